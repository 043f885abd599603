// The pieces of the reporter socket that can be driven without a crash: the
// request parser that decides what may trace the crashed process, and the
// exact-length transfers.
#include "ostrel_p.h"

#include <QtTest/QtTest>

#include <climits>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

class TestReporterSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ptracerFromRequest_data();
    void ptracerFromRequest();
    void readSocketCollectsPieces();
    void readSocketTakesNoMoreThanAsked();
    void readSocketFailsOnEarlyClose();
    void writeSocketToClosedPeerFails();
};

namespace {

struct SocketPair
{
    SocketPair() { QVERIFY(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0); }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0)
            close(fds[end]);
        fds[end] = -1;
    }
    int fds[2] = {-1, -1};
};

// Exit status of a forked child running body, or 128 + signal.
template<typename Body>
int inChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

void TestReporterSocket::ptracerFromRequest_data()
{
    // request: the first msize bytes of the message (shorter texts are
    // NUL-padded). The message is followed in memory by more digits, which a
    // parser that reads past msize bytes would take in.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<qulonglong>("tracer");

    QTest::newRow("plain id") << QByteArray("123") << true << 123ull;
    QTest::newRow("leading spaces") << QByteArray("  42") << true << 42ull;
    QTest::newRow("leading tab and newline") << QByteArray("\t\n 9") << true << 9ull;
    QTest::newRow("plus sign") << QByteArray("+7") << true << 7ull;
    QTest::newRow("trailing garbage") << QByteArray("12abc") << true << 12ull;
    QTest::newRow("zero clears") << QByteArray("0") << true << 0ull;
    QTest::newRow("minus zero clears") << QByteArray("-0") << true << 0ull;
    QTest::newRow("not a number clears") << QByteArray("abc") << true << 0ull;
    QTest::newRow("empty clears") << QByteArray("") << true << 0ull;
    QTest::newRow("largest int") << QByteArray("2147483647") << true << 2147483647ull;
    QTest::newRow("minus one") << QByteArray("-1") << false << 0ull;
    QTest::newRow("negative after space") << QByteArray(" -5") << false << 0ull;
    QTest::newRow("smallest int") << QByteArray("-2147483648") << false << 0ull;
    QTest::newRow("just above int") << QByteArray("2147483648") << false << 0ull;
    QTest::newRow("all ones in 32 bits") << QByteArray("4294967295") << false << 0ull;
    QTest::newRow("20 digits") << QByteArray("99999999999999999999") << false << 0ull;
    QTest::newRow("21 digits without NUL") << QByteArray("123456789012345678901") << false << 0ull;
    QTest::newRow("21 bytes without NUL, small value")
        << QByteArray("000000000000000000042") << true << 42ull;
    QTest::newRow("20 spaces and a digit") << QByteArray(20, ' ') + '5' << true << 5ull;
    QTest::newRow("21 spaces") << QByteArray(21, ' ') << true << 0ull;
    QTest::newRow("sign as last byte") << QByteArray(20, ' ') + '-' << true << 0ull;
}

void TestReporterSocket::ptracerFromRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, granted);
    QFETCH(qulonglong, tracer);
    QVERIFY(request.size() <= Ostrel::msize);

    char memory[Ostrel::msize + 12];
    memset(memory, 0, sizeof(memory));
    memcpy(memory, request.constData(), size_t(request.size()));
    memcpy(memory + Ostrel::msize, "99999999999", 11);

    unsigned long parsed = 0xdeadbeef;
    QCOMPARE(Ostrel::ptracerFromRequest(memory, &parsed), granted);
    if (granted) {
        QCOMPARE(qulonglong(parsed), tracer);
        // Whatever the text, never "any process may trace".
        QVERIFY(parsed != static_cast<unsigned long>(-1));
        QVERIFY(parsed <= static_cast<unsigned long>(INT_MAX));
    }
}

void TestReporterSocket::readSocketCollectsPieces()
{
    SocketPair pair;
    const char message[] = "12345\0abcdefghijklmno"; // 21 bytes, NUL inside
    const pid_t writer = fork();
    if (writer == 0) {
        // Three pieces, so the reader has to loop.
        for (int offset = 0; offset < Ostrel::msize; offset += 7) {
            if (write(pair.fds[1], message + offset, 7) != 7)
                _exit(1);
            usleep(20 * 1000);
        }
        _exit(0);
    }
    char buffer[Ostrel::msize + 1];
    memset(buffer, 'X', sizeof(buffer));
    QCOMPARE(Ostrel::read_socket(pair.fds[0], buffer, Ostrel::msize), 0);
    QCOMPARE(QByteArray(buffer, Ostrel::msize), QByteArray(message, Ostrel::msize));
    QCOMPARE(buffer[Ostrel::msize], 'X');
    int status = 0;
    waitpid(writer, &status, 0);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void TestReporterSocket::readSocketTakesNoMoreThanAsked()
{
    SocketPair pair;
    const QByteArray sent = QByteArray(Ostrel::msize, 'a') + "tail";
    QCOMPARE(write(pair.fds[1], sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
    char buffer[64];
    QCOMPARE(Ostrel::read_socket(pair.fds[0], buffer, Ostrel::msize), 0);
    pair.closeEnd(1);
    char rest[16];
    QCOMPARE(read(pair.fds[0], rest, sizeof(rest)), ssize_t(4));
    QCOMPARE(QByteArray(rest, 4), QByteArray("tail"));
}

void TestReporterSocket::readSocketFailsOnEarlyClose()
{
    SocketPair pair;
    QCOMPARE(write(pair.fds[1], "12345", 5), ssize_t(5));
    pair.closeEnd(1);
    char buffer[Ostrel::msize];
    QCOMPARE(Ostrel::read_socket(pair.fds[0], buffer, Ostrel::msize), -1);
}

void TestReporterSocket::writeSocketToClosedPeerFails()
{
    SocketPair pair;
    pair.closeEnd(1);
    // In a child with SIGPIPE at its default action, as in a crashed
    // application: the failure must come back as -1, not end the process.
    const int fd = pair.fds[0];
    const int status = inChild([fd] {
        signal(SIGPIPE, SIG_DFL);
        char message[Ostrel::msize] = "42";
        return Ostrel::write_socket(fd, message, Ostrel::msize) == -1 ? 0 : 1;
    });
    QCOMPARE(status, 0);
}

QTEST_GUILESS_MAIN(TestReporterSocket)
#include "tst_reportersocket.moc"
