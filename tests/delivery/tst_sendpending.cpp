// `pelcor-followup --send-pending` against what it may find: pending reports
// that are FIFOs, links to devices, truncated or huge; servers that answer
// with an endless body (plain or gzip-encoded), with escape sequences, or not
// at all; a DSN that would smuggle a header line. What is checked is what a
// person sees: the exit status, standard error, and the markers left behind.
#include "fakesentry.h"
#include "fixturereport.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char key[] = "pend1ngK3yNeverShown";
const QString base = QStringLiteral("20261221-120000-crashapp-4242");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The reports directory, the configuration and the environment of one run.
class Queue
{
public:
    Queue()
    {
        QDir().mkpath(reports());
        QFile::setPermissions(
            reports(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"),
                             m_dir.path() + QStringLiteral("/data"));
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                             m_dir.path() + QStringLiteral("/config"));
        m_environment.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                             m_dir.path() + QStringLiteral("/none"));
        m_environment.remove(QStringLiteral("SENTRY_DSN"));
        // The sanitizers' leak check would judge Qt's network thread at exit.
        m_environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    }
    QString reports() const { return m_dir.path() + QStringLiteral("/data/ostrel/reports"); }
    QString file(const char *suffix) const
    {
        return reports() + QLatin1Char('/') + base + QLatin1String(suffix);
    }
    void setDsn(const QString &dsn) { m_environment.insert(QStringLiteral("SENTRY_DSN"), dsn); }
    QProcessEnvironment &environment() { return m_environment; }

    bool addPendingReport(const QByteArray &pending = "{\"reason\":\"earlier\"}\n")
    {
        return writeFile(file(".json"), QJsonDocument(fixtureReport()).toJson())
            && writeFile(file(".pending"), pending);
    }

    struct Run
    {
        bool finished = false;
        int exitCode = -1;
        QByteArray errors;
    };
    // Runs --send-pending while the event loop serves the test's own servers.
    Run sendPending(int timeoutMs = 60000)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(QStringLiteral(PELCOR_FOLLOWUP), {QStringLiteral("--send-pending")});
        Run run;
        if (!process.waitForStarted(10000))
            return run;
        QElapsedTimer timer;
        timer.start();
        while (process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        } else {
            run.finished = process.exitStatus() == QProcess::NormalExit;
            run.exitCode = process.exitCode();
        }
        run.errors = process.readAllStandardError();
        return run;
    }

    QStringList markers() const
    {
        QStringList found;
        for (const char *suffix : {".pending", ".sent", ".refused", ".sending"}) {
            if (QFileInfo::exists(file(suffix)))
                found << QLatin1String(suffix);
        }
        return found;
    }

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
};

// Put together without arg(): a key may hold "%0d".
QString localDsn(quint16 port, const QString &withKey = QLatin1String(key))
{
    return QStringLiteral("http://") + withKey + QStringLiteral("@127.0.0.1:")
        + QString::number(port) + QStringLiteral("/1");
}

// Nothing from a server reaches the terminal raw: no escape, no bell, no line of
// its own, no text turned around.
QString rawServerText(const QByteArray &text)
{
    for (const char *bad : {"\x1b", "\x07", "\nFAKE LINE", "\r", "\xe2\x80\xae", "\xe2\x80\xa8"}) {
        if (text.contains(bad))
            return QStringLiteral("holds %1").arg(QString::fromLatin1(QByteArray(bad).toHex()));
    }
    return QString();
}

using Arrange = std::function<bool(Queue &)>;

// A server in a child process of its own that answers one request with
// headers and then writes body (once, or again and again with repeat) until
// the client goes away or limit bytes are out. Its port is known before it
// runs; the child allocates nothing.
class StreamingServer
{
public:
    StreamingServer(const QByteArray &headers, const QByteArray &body, bool repeat, qint64 limit)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0
            || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_child = ::fork();
        if (m_child == 0)
            serve(headers, body, repeat, limit);
    }
    ~StreamingServer()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    bool isRunning() const { return m_child > 0; }

private:
    [[noreturn]] void serve(const QByteArray &headers, const QByteArray &body, bool repeat,
                            qint64 limit)
    {
        ::signal(SIGPIPE, SIG_IGN);
        const int connection = ::accept(m_listener, nullptr, nullptr);
        char request[65536];
        std::size_t have = 0;
        while (!::memmem(request, have, "\r\n\r\n", 4)) {
            const ssize_t got = ::read(connection, request + have, sizeof request - have);
            if (got <= 0 || (have += std::size_t(got)) == sizeof request)
                ::_exit(1);
        }
        if (::write(connection, headers.constData(), size_t(headers.size())) != headers.size())
            ::_exit(1);
        // 32 MiB a second, a fast link: what reaches a client before it can
        // react to the first bytes stays small, so that the bound is what the
        // client's own reading allows, not what a loaded machine's scheduler does.
        constexpr qint64 bytesPerSecond = qint64(32) << 20;
        struct timespec start = {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        qint64 sent = 0;
        while (sent < limit) {
            struct timespec now = {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const qint64 elapsedUs
                = (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
            if (sent > bytesPerSecond * elapsedUs / 1000000) {
                const struct timespec pause = {0, 2000000};
                ::nanosleep(&pause, nullptr);
                continue;
            }
            const qint64 offset = repeat ? 0 : sent;
            const size_t piece = size_t(std::min<qint64>(body.size() - offset, limit - sent));
            if (piece == 0)
                break;
            const ssize_t written = ::write(connection, body.constData() + offset, piece);
            if (written <= 0)
                ::_exit(0);
            sent += written;
        }
        // Keeps the connection open until the client lets go.
        while (::read(connection, request, sizeof request) > 0) { }
        ::_exit(0);
    }

    int m_listener = -1;
    pid_t m_child = -1;
    quint16 m_port = 0;
};

// The peak resident size of pelcor-followup --send-pending, in KiB, from the
// kernel's own account of the child (wait4); -1 when it did not end normally.
long peakOfSendPending(Queue &queue, int *exitCode)
{
    QByteArrayList environment;
    const QStringList keys = queue.environment().keys();
    for (const QString &name : keys)
        environment << (name + QLatin1Char('=') + queue.environment().value(name)).toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    QByteArray program(PELCOR_FOLLOWUP);
    QByteArray option("--send-pending");
    char *argv[] = {program.data(), option.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status))
        return -1;
    *exitCode = WEXITSTATUS(status);
    return usage.ru_maxrss;
}

// gzip of count bytes of zeros, made as a stream so that the zeros never exist.
QByteArray gzipOfZeros(qint64 count)
{
    z_stream stream = {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    static const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[65536];
    for (qint64 left = count; left >= 0;) {
        const int take = int(std::min<qint64>(left, zeros.size()));
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(take);
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&stream);
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Arrange)

class tst_SendPending : public QObject
{
    Q_OBJECT

private slots:
    void unsendablePendingReport_data();
    void unsendablePendingReport();
    void exitStatus_data();
    void exitStatus();
    void everyWaitingReportSaysWhy();
    void serverTextFiltered_data();
    void serverTextFiltered();
    void endlessAnswer_data();
    void endlessAnswer();
};

void tst_SendPending::unsendablePendingReport_data()
{
    QTest::addColumn<Arrange>("arrange"); // makes base.json
    QTest::addColumn<QByteArray>("reason"); // what the refused marker and stderr say

    QTest::newRow("FIFO") << Arrange([](Queue &q) {
        return ::mkfifo(QFile::encodeName(q.file(".json")).constData(), 0600) == 0;
    }) << QByteArray("is a FIFO");
    QTest::newRow("link to /dev/zero") << Arrange([](Queue &q) {
        return QFile::link(QStringLiteral("/dev/zero"), q.file(".json"));
    }) << QByteArray("is a symbolic link");
    QTest::newRow("truncated") << Arrange([](Queue &q) {
        return writeFile(q.file(".json"), QJsonDocument(fixtureReport()).toJson().left(300));
    }) << QByteArray("is not a report");
    QTest::newRow("larger than any report") << Arrange([](Queue &q) {
        QFile file(q.file(".json"));
        return file.open(QIODevice::WriteOnly) && file.resize(qint64(17) << 20);
    }) << QByteArray("is larger than");
    QTest::newRow("a directory") << Arrange([](Queue &q) { return QDir().mkdir(q.file(".json")); })
                                 << QByteArray("is a directory");
}

// Never blocks, never reads without end, and stops retrying: marked refused
// with the reason, and nothing left pending.
void tst_SendPending::unsendablePendingReport()
{
    QFETCH(Arrange, arrange);
    QFETCH(QByteArray, reason);
    Queue queue;
    FakeSentry server;
    QVERIFY(server.listen());
    queue.setDsn(localDsn(server.port()));
    QVERIFY(arrange(queue));
    QVERIFY(writeFile(queue.file(".pending"), "{\"reason\":\"earlier\"}\n"));

    const Queue::Run run = queue.sendPending(30000);
    QVERIFY2(run.finished, run.errors.constData());
    QVERIFY2(run.errors.contains(reason), run.errors.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(queue.markers(), QStringList{QStringLiteral(".refused")});
    QVERIFY2(readFile(queue.file(".refused")).contains(reason),
             readFile(queue.file(".refused")).constData());
    QCOMPARE(server.requests().size(), 0);
    // The next run has nothing left to do.
    QCOMPARE(queue.sendPending(30000).exitCode, 0);
}

void tst_SendPending::exitStatus_data()
{
    QTest::addColumn<QString>("dsn"); // "local": the fake server's; "none": no DSN at all
    QTest::addColumn<int>("status"); // of the fake server's answer; 0: none pending
    QTest::addColumn<QByteArray>("pending"); // the marker's content
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("marker");
    // What standard error says of the report, with <server> for the fake
    // server's name; empty: it says nothing of it waiting.
    QTest::addColumn<QByteArray>("said");

    const QByteArray earlier("{\"reason\":\"earlier\"}\n");
    const QByteArray report = "pelcor: " + base.toLatin1() + ".json: ";
    QTest::newRow("nothing pending")
        << "local" << 0 << QByteArray() << 0 << 0 << QString() << QByteArray();
    QTest::newRow("sent") << "local" << 200 << earlier << 0 << 1 << ".sent"
                          << QByteArray("sent to <server> as event");
    // Asking for --send-pending is the consent that nobody could give at the crash.
    QTest::newRow("kept for consent")
        << "local" << 200
        << QByteArray("{\"reason\":\"not sent: nobody could be asked\",\"waitsForConsent\":true}\n")
        << 0 << 1 << ".sent" << QByteArray("sent to <server> as event");
    QTest::newRow("refused by the server")
        << "local" << 400 << earlier << 0 << 1 << ".refused" << QByteArray();
    QTest::newRow("server error") << "local" << 500 << earlier << 1 << 1 << ".pending"
                                  << report + "server error: <server>: HTTP 500 Reason";
    QTest::newRow("rate limited") << "local" << 429 << earlier << 1 << 1 << ".pending"
                                  << report + "<server> asked for a pause until 20";
    QTest::newRow("pause the server asked for") << "local" << 200
                                                << QByteArray("{\"reason\":\"x\",\"retryAfter\":\"")
            + QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate).toLatin1()
            + "\",\"server\":\"x\"}\n" << 1 << 0 << ".pending"
                                                << report + "x asked for a pause until 20";
    QTest::newRow("no server listening")
        << "closed" << 200 << earlier << 1 << 0 << ".pending"
        << report + "server unreachable: <server>: Connection refused";
    QTest::newRow("no DSN") << "none" << 200 << earlier << 2 << 0 << ".pending"
                            << report + "no DSN for crashapp (dsn= in pelcor.conf's [crashapp]";
    // Would put a header line of its own into the request.
    QTest::newRow("CR LF in the DSN's key")
        << "crlf" << 200 << earlier << 2 << 0 << ".pending" << report + "SENTRY_DSN is ";
    QTest::newRow("not a DSN") << "nonsense" << 200 << earlier << 2 << 0 << ".pending"
                               << report + "SENTRY_DSN is ";
}

void tst_SendPending::exitStatus()
{
    QFETCH(QString, dsn);
    QFETCH(int, status);
    QFETCH(QByteArray, pending);
    QFETCH(int, exitCode);
    QFETCH(int, requests);
    QFETCH(QString, marker);
    QFETCH(QByteArray, said);
    Queue queue;
    FakeSentry server;
    QVERIFY(server.listen());
    FakeSentry::Answer answer;
    answer.status = status;
    answer.reason = "Reason";
    server.setAnswer(answer);
    quint16 port = server.port();
    if (dsn == QLatin1String("closed")) {
        server.close();
    }
    if (dsn != QLatin1String("none"))
        queue.setDsn(dsn == QLatin1String("crlf")
                         ? localDsn(port, QLatin1String(key) + "%0d%0aX-Injected:%20yes")
                         : dsn == QLatin1String("nonsense")
                         ? QLatin1String(key) + QStringLiteral(" at sentry")
                         : localDsn(port));
    if (!pending.isEmpty())
        QVERIFY(queue.addPendingReport(pending));

    const Queue::Run run = queue.sendPending();
    QVERIFY2(run.finished, run.errors.constData());
    QVERIFY2(run.exitCode == exitCode, run.errors.constData());
    QCOMPARE(server.requests().size(), requests);
    if (!pending.isEmpty())
        QCOMPARE(queue.markers(), QStringList{marker});
    said.replace("<server>", "http://127.0.0.1:" + QByteArray::number(port) + "/1");
    QVERIFY2(said.isEmpty() || run.errors.contains(said), run.errors.constData());
    // A report that waits is named once: why it waits, not also how the sending went.
    const bool waits = marker == QLatin1String(".pending");
    if (waits)
        QCOMPARE(run.errors.count(base.toLatin1() + ".json"), 1);
    QCOMPARE(run.errors.contains("1 report(s) still waiting to be sent"), waits);
    QVERIFY2(!run.errors.contains(key), run.errors.constData());
    QVERIFY2(!readFile(queue.file(".pending")).contains(key), "the key is in the marker");
}

// Reports of two applications, one with a server that is down and one without
// a DSN: each says why it waits, oldest first, and the configuration's part
// decides the status.
void tst_SendPending::everyWaitingReportSaysWhy()
{
    Queue queue;
    FakeSentry server;
    QVERIFY(server.listen());
    const quint16 port = server.port();
    server.close();
    const QString config = queue.environment().value(QStringLiteral("XDG_CONFIG_HOME"));
    QVERIFY(QDir().mkpath(config + QStringLiteral("/ostrel")));
    QVERIFY(writeFile(config + QStringLiteral("/ostrel/pelcor.conf"),
                      "[crashapp]\ndsn=" + localDsn(port).toLatin1() + '\n'));
    const QStringList bases{QStringLiteral("20261221-120000-crashapp-1"),
                            QStringLiteral("20261221-120001-myeditor-2"),
                            QStringLiteral("20261221-120002-crashapp-3")};
    for (const QString &name : bases) {
        QJsonObject report = fixtureReport();
        QJsonObject application = report.value(QLatin1String("application")).toObject();
        application.insert(QStringLiteral("name"), name.section(QLatin1Char('-'), 2, 2));
        report.insert(QStringLiteral("application"), application);
        const QString path = queue.reports() + QLatin1Char('/') + name;
        QVERIFY(writeFile(path + QStringLiteral(".json"), QJsonDocument(report).toJson()));
        QVERIFY(writeFile(path + QStringLiteral(".pending"), "{\"reason\":\"earlier\"}\n"));
    }

    const Queue::Run run = queue.sendPending();
    QVERIFY2(run.finished, run.errors.constData());
    QVERIFY2(run.exitCode == 2, run.errors.constData());
    const QString unreachable = QStringLiteral(": server unreachable: http://127.0.0.1:")
        + QString::number(port) + QStringLiteral("/1: Connection refused");
    const QStringList expected{
        QStringLiteral("pelcor: ") + bases.at(0) + QStringLiteral(".json") + unreachable,
        QStringLiteral("pelcor: ") + bases.at(1)
            + QStringLiteral(".json: no DSN for myeditor (dsn= in pelcor.conf's [myeditor] or "
                             "[General], or SENTRY_DSN)"),
        QStringLiteral("pelcor: ") + bases.at(2) + QStringLiteral(".json") + unreachable,
        QStringLiteral("pelcor: 3 report(s) still waiting to be sent")};
    QCOMPARE(QString::fromUtf8(run.errors).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}

void tst_SendPending::serverTextFiltered_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("marker");

    QTest::newRow("event id with escape sequences")
        << 200 << QByteArray("OK")
        << QByteArray(R"({"id":"\u001b]0;owned\u0007\u001b[2J\nFAKE LINE"})") << ".sent";
    QTest::newRow("event id of the wrong form")
        << 200 << QByteArray("OK") << QByteArray(R"({"id":"not-an-id"})") << ".sent";
    QTest::newRow("reason phrase with escape sequences, refused")
        << 400 << QByteArray("Bad\x1b]0;owned\x07\x1b[2J Request") << QByteArray() << ".refused";
    QTest::newRow("reason phrase with a bidi override, pending") << 500
                                                                 << QByteArray("Server \xe2\x80\xae"
                                                                               "Error")
                                                                 << QByteArray() << ".pending";
}

void tst_SendPending::serverTextFiltered()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(QString, marker);
    Queue queue;
    FakeSentry server;
    QVERIFY(server.listen());
    FakeSentry::Answer answer;
    answer.status = status;
    answer.reason = reason;
    answer.body = body;
    server.setAnswer(answer);
    queue.setDsn(localDsn(server.port()));
    QVERIFY(queue.addPendingReport());

    const Queue::Run run = queue.sendPending();
    QVERIFY2(run.finished, run.errors.constData());
    QCOMPARE(queue.markers(), QStringList{marker});
    const QByteArray content = readFile(queue.file(marker.toLatin1().constData()));
    const QString inErrors = rawServerText(run.errors);
    QVERIFY2(inErrors.isEmpty(),
             qPrintable(inErrors + QLatin1String(": ") + QString::fromLatin1(run.errors)));
    const QString inMarker = rawServerText(content.trimmed());
    QVERIFY2(inMarker.isEmpty(), qPrintable(inMarker));
    if (marker == QLatin1String(".sent")) {
        // Not the server's id: the one the report was sent as.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\n$"))
                     .match(QString::fromLatin1(content))
                     .hasMatch(),
                 content.constData());
        QVERIFY(server.requests().value(0).body.startsWith("{\"event_id\":\"" + content.trimmed()
                                                           + '"'));
    }
}

void tst_SendPending::endlessAnswer_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::newRow("plain") << false;
    QTest::newRow("gzip-encoded") << true;
}

// An answer that never ends is abandoned after a small bound, counted before
// anything inflates it: the follow-up's peak stays near that of a normal
// answer, and the report stays pending with that reason.
void tst_SendPending::endlessAnswer()
{
    QFETCH(bool, gzip);
    Queue normal;
    long normalPeak = 0;
    {
        const QByteArray body(R"({"id":"fedcba9876543210fedcba9876543210"})");
        StreamingServer server(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            QByteArray(), false, 0);
        QVERIFY(server.isRunning());
        normal.setDsn(localDsn(server.port()));
        QVERIFY(normal.addPendingReport());
        int exitCode = -1;
        normalPeak = peakOfSendPending(normal, &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(normal.markers(), QStringList{QStringLiteral(".sent")});
    }

    // 256 MiB as it is (8 s at the server's pace), or 1 GiB of zeros gzip-encoded
    // (about 1 MiB on the wire).
    const QByteArray compressed = gzip ? gzipOfZeros(qint64(1) << 30) : QByteArray();
    const QByteArray headers = QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
        + (gzip ? "Content-Encoding: gzip\r\nContent-Length: "
                   + QByteArray::number(compressed.size())
                : QByteArray("Content-Length: 100000000000"))
        + "\r\n\r\n";
    const QByteArray filler(1 << 16, '{');
    StreamingServer server(headers, gzip ? compressed : filler, !gzip,
                           gzip ? compressed.size() : qint64(256) << 20);
    QVERIFY(server.isRunning());
    Queue queue;
    queue.setDsn(localDsn(server.port()));
    QVERIFY(queue.addPendingReport());
    int exitCode = -1;
    const long peak = peakOfSendPending(queue, &exitCode);
    QVERIFY(peak > 0);
    QCOMPARE(exitCode, 1);
    QCOMPARE(queue.markers(), QStringList{QStringLiteral(".pending")});
    const QByteArray pending = readFile(queue.file(".pending"));
    QVERIFY2(pending.contains("larger than 65536 bytes"), pending.constData());
    qInfo("peak %ld KiB, against %ld KiB for a normal answer", peak, normalPeak);
    // Generous for a loaded machine and allocators that keep what they had.
    QVERIFY2(peak < 64 * 1024 && peak - normalPeak < 32 * 1024,
             qPrintable(QStringLiteral("peak %1 KiB against %2 KiB for a normal answer")
                            .arg(peak)
                            .arg(normalPeak)));
}

QTEST_GUILESS_MAIN(tst_SendPending)
#include "tst_sendpending.moc"
