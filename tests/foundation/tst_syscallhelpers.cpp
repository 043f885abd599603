// The descriptor owner and the EINTR retry that the library and pelcor share.
#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <QtCore/QVector>
#include <QtTest/QtTest>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

// A pipe whose write end the test hands to a UniqueFd: the read end sees end
// of file exactly when that end is closed.
struct Pipe
{
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            reader = UniqueFd(ends[0]);
            writer = ends[1];
        }
    }
    bool writerOpen() const
    {
        char byte;
        return ::read(reader.get(), &byte, 1) < 0 && errno == EAGAIN;
    }
    UniqueFd reader;
    int writer = -1;
};

} // namespace

class TstSyscallHelpers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void moveHandsOverOwnership();
    void moveAssignmentClosesWhatWasHeld();
    void resetClosesAndKeepsErrno();
    void releaseLeavesTheDescriptorOpen();
    void retriesOnlyOnEintr_data();
    void retriesOnlyOnEintr();
};

void TstSyscallHelpers::moveHandsOverOwnership()
{
    Pipe pipe;
    QVERIFY(pipe.writer >= 0);
    std::optional<UniqueFd> taken;
    {
        UniqueFd first(pipe.writer);
        taken.emplace(std::move(first));
        QVERIFY(!first);
    }
    QVERIFY(pipe.writerOpen());
    QCOMPARE(taken->get(), pipe.writer);
    taken.reset();
    QVERIFY(!pipe.writerOpen());
}

void TstSyscallHelpers::moveAssignmentClosesWhatWasHeld()
{
    Pipe old, replacement;
    QVERIFY(old.writer >= 0 && replacement.writer >= 0);
    UniqueFd held(old.writer);
    held = UniqueFd(replacement.writer);
    QVERIFY(!old.writerOpen());
    QVERIFY(replacement.writerOpen());
    QCOMPARE(held.get(), replacement.writer);
}

void TstSyscallHelpers::resetClosesAndKeepsErrno()
{
    Pipe pipe;
    QVERIFY(pipe.writer >= 0);
    UniqueFd held(pipe.writer);
    held.reset();
    QVERIFY(!pipe.writerOpen());
    QVERIFY(!held);

    // A close that fails (the number is no longer open) must not overwrite
    // the error that the caller is about to report.
    held.reset(pipe.writer);
    errno = ENOSPC;
    held.reset();
    QCOMPARE(errno, ENOSPC);
}

void TstSyscallHelpers::releaseLeavesTheDescriptorOpen()
{
    Pipe pipe;
    QVERIFY(pipe.writer >= 0);
    int released = -1;
    {
        UniqueFd held(pipe.writer);
        released = held.release();
        QVERIFY(!held);
    }
    QCOMPARE(released, pipe.writer);
    QVERIFY(pipe.writerOpen());
    ::close(released);
    QVERIFY(!pipe.writerOpen());
}

void TstSyscallHelpers::retriesOnlyOnEintr_data()
{
    // What each call in turn gives: a result >= 0, or -1 with errno -n.
    QTest::addColumn<QVector<int>>("outcomes");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("error");

    QTest::newRow("success at once") << QVector<int>{7} << 1 << 7 << 0;
    QTest::newRow("zero is a result") << QVector<int>{0} << 1 << 0 << 0;
    QTest::newRow("interrupted twice, then success")
        << QVector<int>{-EINTR, -EINTR, 3} << 3 << 3 << 0;
    QTest::newRow("another error is final") << QVector<int>{-EAGAIN, 5} << 1 << -1 << EAGAIN;
    QTest::newRow("interrupted, then another error")
        << QVector<int>{-EINTR, -EIO, 5} << 2 << -1 << EIO;
}

void TstSyscallHelpers::retriesOnlyOnEintr()
{
    QFETCH(QVector<int>, outcomes);
    QFETCH(int, calls);
    QFETCH(int, result);
    QFETCH(int, error);

    int made = 0;
    const ssize_t got = retryOnEintr([&]() -> ssize_t {
        const int outcome = outcomes.value(made++, -EFAULT);
        if (outcome >= 0)
            return outcome;
        errno = -outcome;
        return -1;
    });
    QCOMPARE(made, calls);
    QCOMPARE(got, ssize_t(result));
    if (got < 0)
        QCOMPARE(errno, error);
}

QTEST_GUILESS_MAIN(TstSyscallHelpers)
#include "tst_syscallhelpers.moc"
