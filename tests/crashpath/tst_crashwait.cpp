// How the crashed process starts its reporter and notices its end: the end is
// seen at once through a process descriptor, and within the one-second cycle
// where the kernel has none; the child shares the crashed process's memory
// until it executes the reporter, and is forked where that is refused, with the
// same outcomes either way; a process holding gigabytes of memory still gets
// its reporter.
#include "crashpathtest.h"

#include <QtTest/QtTest>

#include <ctime>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestCrashWait : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reporterEndNoticed_data();
    void reporterEndNoticed();
    void sharedMemoryCloneRefused();
    void largeProcess();
};

namespace {

qint64 monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

qint64 availableMemoryMb()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return 0;
}

bool guardUnsupported(const Result &result)
{
    return result.finished && !result.crashed && result.exitCode == 78;
}

} // namespace

void TestCrashWait::reporterEndNoticed_data()
{
    QTest::addColumn<bool>("pidfd");
    QTest::addColumn<qint64>("limitMs");

    // After a served request the crashed process waits for the next one; the
    // reporter exits 100 ms later. Only a wait that also watches the reporter
    // sees that before its one-second timeout.
    QTest::newRow("process descriptor") << true << qint64(500);
    QTest::newRow("no process descriptor: the one-second cycle") << false << qint64(5000);
}

void TestCrashWait::reporterEndNoticed()
{
    QFETCH(bool, pidfd);
    QFETCH(qint64, limitMs);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242,sleep=100,stamp-exit");
    QStringList arguments;
    if (!pidfd)
        arguments << QStringLiteral("--no-pidfd");
    Result result = sandbox.run(arguments);
    const qint64 endedNs = monotonicNs();
    if (guardUnsupported(result))
        QSKIP("seccomp filters are not available here");

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.values("reply "), QByteArrayList{"4242"});
    const QByteArrayList exiting = result.values("exiting ");
    QCOMPARE(exiting.size(), 1);
    const qint64 lagMs = (endedNs - exiting.first().toLongLong()) / 1000000;
    QVERIFY2(lagMs < limitMs, QByteArray::number(lagMs).constData());
    QVERIFY(!CrashPath::socketFileExists(sandbox, result.pid));
}

void TestCrashWait::sharedMemoryCloneRefused()
{
    // Both children, the restart and the reporter, are forked instead.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242");
    Result result = sandbox.run({QStringLiteral("--no-shared-memory-clone"),
                                 QStringLiteral("--flags"), QStringLiteral("8"),
                                 QStringLiteral("--open-fds"), QStringLiteral("3")});
    if (guardUnsupported(result))
        QSKIP("seccomp filters are not available here");

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!result.standardError.contains("failed to fork"));
    QCOMPARE(result.values("reply "), QByteArrayList{"4242"});
    QCOMPARE(result.reporterDescriptors(), (QList<int>{0, 1, 2}));
    QCOMPARE(result.values("sigblk "), QByteArrayList{"0000000000000000"});
    QCOMPARE(result.reporterEnvironmentBeforeChannel().last(), QByteArray("OSTREL_AUTO_RESTARTED=1"));
    const QByteArray restarted
        = CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ");
    QVERIFY2(restarted.startsWith("restarted sigblk=0000000000000000"), restarted.constData());
}

void TestCrashWait::largeProcess()
{
    constexpr qint64 megabytes = 2560;
    if (availableMemoryMb() < 2 * megabytes)
        QSKIP("not enough free memory for a process of several gigabytes here");
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run({QStringLiteral("--touch-mb"), QString::number(megabytes)}, 60000);

    QVERIFY(result.log.contains("memory touched"));
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
}

QTEST_GUILESS_MAIN(TestCrashWait)
#include "tst_crashwait.moc"
