// Starting programs from the crash path and ending the crashed process: what the
// reporter inherits, how the wait for it ends, and how failures before and
// during the start show.
#include "crashpathtest.h"

#include <QtTest/QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestCrashStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void environmentMarker_data();
    void environmentMarker();
    void inheritedState_data();
    void inheritedState();
    void highDescriptorLimit();
    void endAfterReporter_data();
    void endAfterReporter();
    void environmentCapacity_data();
    void environmentCapacity();
    void missingReporter();
    void noReporterFound_data();
    void noReporterFound();
    void faultInSaveFunction();
    void hangBeforeReporter();
    void sigtermWhileWaiting_data();
    void sigtermWhileWaiting();
    void hangingForkHandler();
    void ignoredSigchld();
    void forkedChildCrash();
    void refusedRuntimeDirectory();
};

namespace {

const QByteArray marker = "OSTREL_AUTO_RESTARTED=1";
const QByteArray noSignals = "0000000000000000";

int markerEntries(const QByteArrayList &environment)
{
    int count = 0;
    for (const QByteArray &entry : environment)
        count += entry.startsWith("OSTREL_AUTO_RESTARTED=") ? 1 : 0;
    return count;
}

// Sets up a core pattern for the run: "" is a plain one (faked only where the
// machine pipes its cores), anything else is faked and needs root.
bool applyCorePattern(Sandbox &sandbox, const QByteArray &pattern)
{
    if (pattern.isEmpty())
        return CrashPath::usePlainCorePattern(sandbox);
    if (!CrashTest::canFakeCorePattern())
        return false;
    sandbox.setCorePattern(pattern);
    return true;
}

} // namespace

void TestCrashStart::environmentMarker_data()
{
    QTest::addColumn<QByteArray>("inherited");
    QTest::addColumn<bool>("stays");

    QTest::newRow("no inherited marker") << QByteArray() << false;
    QTest::newRow("inherited marker") << QByteArray("OSTREL_AUTO_RESTARTED=1") << false;
    QTest::newRow("inherited marker with another value")
        << QByteArray("OSTREL_AUTO_RESTARTED=yes") << false;
    QTest::newRow("inherited marker, empty") << QByteArray("OSTREL_AUTO_RESTARTED=") << false;
    QTest::newRow("longer name") << QByteArray("OSTREL_AUTO_RESTARTED_X=1") << true;
}

void TestCrashStart::environmentMarker()
{
    QFETCH(QByteArray, inherited);
    QFETCH(bool, stays);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    QStringList arguments;
    // Set only after set-up: in the environment at set-up the marker would mean
    // "restarted instance" and rule the reporter out.
    if (!inherited.isEmpty())
        arguments << QStringLiteral("--setenv") << QString::fromLatin1(inherited);
    const Result result = sandbox.run(arguments);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    const QByteArrayList environment = result.reporterEnvironmentBeforeChannel();
    QVERIFY(!environment.isEmpty());
    QCOMPARE(environment.last(), marker);
    QCOMPARE(markerEntries(environment), 1);
    QCOMPARE(environment.contains(inherited), stays || inherited == marker);
    QVERIFY(environment.contains("STANDIN_REPORT=" + QFile::encodeName(sandbox.reportPath())));
}

void TestCrashStart::inheritedState_data()
{
    QTest::addColumn<QStringList>("arguments");

    // Descriptors 3 and up are not close-on-exec; a signal is blocked in the
    // crashing thread.
    QTest::newRow("descriptors closed")
        << QStringList{QStringLiteral("--open-fds"), QStringLiteral("5"),
                       QStringLiteral("--block-signal"), QStringLiteral("10")};
    QTest::newRow("KeepFDs: the crashed process keeps them, the reporter does not")
        << QStringList{QStringLiteral("--flags"),        QStringLiteral("1"),
                       QStringLiteral("--open-fds"),     QStringLiteral("5"),
                       QStringLiteral("--block-signal"), QStringLiteral("10")};
}

void TestCrashStart::inheritedState()
{
    QFETCH(QStringList, arguments);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const Result result = sandbox.run(arguments);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.reporterDescriptors(), (QList<int>{0, 1, 2}));
    QCOMPARE(result.values("sigblk "), QByteArrayList{noSignals});
}

void TestCrashStart::highDescriptorLimit()
{
    // 1048576 where the hard limit can be raised, else as high as it goes.
    const rlim_t limit = highestSettableDescriptorLimit(1 << 20);
    if (limit < 8192)
        QSKIP("the soft descriptor limit cannot be set high enough here");
    if (limit != rlim_t(1 << 20))
        qInfo("the hard descriptor limit cannot be raised here; running at %llu",
              static_cast<unsigned long long>(limit));

    // The guard makes close_range unavailable and kills the process at a close()
    // of a descriptor at or above half the limit: the crashed process and the
    // child that becomes the reporter must close only what is open, and still
    // close the descriptor placed at a quarter of the limit.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    QElapsedTimer timer;
    timer.start();
    const Result result = sandbox.run(
        {QStringLiteral("--nofile"), QString::number(limit), QStringLiteral("--open-fds"),
         QStringLiteral("5"), QStringLiteral("--dup-to"), QString::number(limit / 4),
         QStringLiteral("--close-guard"), QString::number(limit / 2)});
    if (result.finished && !result.crashed && result.exitCode == 78)
        QSKIP("seccomp filters are not available here");

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.reporterDescriptors(), (QList<int>{0, 1, 2}));
    // Far from the alarm of the crash handler, which would end a slow close.
    QVERIFY2(timer.elapsed() < 20000, QByteArray::number(timer.elapsed()).constData());
}

void TestCrashStart::endAfterReporter_data()
{
    QTest::addColumn<QByteArray>("corePattern");

    QTest::newRow("plain core pattern") << QByteArray();
    QTest::newRow("piped core pattern") << QByteArray("|/bin/false %p\n");
}

void TestCrashStart::endAfterReporter()
{
    QFETCH(QByteArray, corePattern);

    Sandbox sandbox;
    if (!applyCorePattern(sandbox, corePattern))
        QSKIP("this core pattern cannot be faked here (needs root)");
    sandbox.installReporter();
    // A reporter that never connects: the crashed process notices its end by
    // itself.
    const Result result = sandbox.run({});

    QVERIFY(result.finished);
    QVERIFY(result.reporterStarted());
    const QByteArray &err = result.standardError;
    const int crashing = err.indexOf("Ostrel: Application 'crashapp' crashing...\n");
    QVERIFY(crashing >= 0);
    QVERIFY(err.indexOf("Ostrel: Attempting to start " + CrashPath::pelcorPath(sandbox) + '\n')
            > crashing);
    QVERIFY(!CrashPath::socketFileExists(sandbox, result.pid));

    // The reporter ran: nothing may claim otherwise.
    QVERIFY(!err.contains("Unable to start Pelcor"));
    if (corePattern.isEmpty()) {
        CRASHPATH_VERIFY_REPORTER_DONE(result);
        QVERIFY(!err.contains("Re-raising"));
    } else {
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, SIGSEGV);
        QVERIFY(err.endsWith("Re-raising signal for core dump handling.\n"));
    }
}

void TestCrashStart::environmentCapacity_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("starts");

    QTest::newRow("1021 entries") << 1021 << true;
    QTest::newRow("1022 entries") << 1022 << false;
}

void TestCrashStart::environmentCapacity()
{
    QFETCH(int, entries);
    QFETCH(bool, starts);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const Result result = sandbox.run({QStringLiteral("--env-fill"), QString::number(entries)});

    QVERIFY(result.finished);
    const QByteArray tooSmall = "environ_data in Ostrel not big enough!\n";
    if (starts) {
        CRASHPATH_VERIFY_REPORTER_DONE(result);
        // All of them, and the marker; the reporter's own entries come on top.
        QCOMPARE(result.reporterEnvironmentBeforeChannel().size(), entries + 1);
        QCOMPARE(result.reporterEnvironmentBeforeChannel().last(), marker);
        QVERIFY(!result.standardError.contains(tooSmall));
    } else {
        QVERIFY(!result.reporterStarted());
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 255);
        const int at = result.standardError.indexOf(tooSmall);
        QVERIFY2(at >= 0, result.standardError.constData());
        QVERIFY(result.standardError.indexOf("Unable to start Pelcor\n") > at);
    }
}

void TestCrashStart::missingReporter()
{
    // Found at set-up, gone at the crash.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const Result result = sandbox.run({QStringLiteral("--unlink-before-crash"),
                                       QString::fromLocal8Bit(CrashPath::pelcorPath(sandbox))});

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!result.reporterStarted());
    QVERIFY(result.standardError.contains("Ostrel failed to exec(), errno = 2\n"));
    QVERIFY(!result.standardError.contains("Unable to start Pelcor"));
}

void TestCrashStart::noReporterFound_data()
{
    QTest::addColumn<QString>("ruledOutBy"); // an environment variable set to 1
    QTest::addColumn<bool>("said");

    QTest::newRow("looked for and not found") << QString() << true;
    // Not looked for at all: nothing is missing.
    QTest::newRow("ruled out by the environment") << QStringLiteral("NOLVA_DEBUG") << false;
}

void TestCrashStart::noReporterFound()
{
    QFETCH(QString, ruledOutBy);
    QFETCH(bool, said);

    Sandbox sandbox; // no reporter on LIBEXEC_PATH
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    if (!ruledOutBy.isEmpty())
        sandbox.environment().insert(ruledOutBy, QStringLiteral("1"));
    const Result result = sandbox.run({QStringLiteral("--save")});

    QVERIFY(result.finished);
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGSEGV);
    const QByteArray crashing = "Ostrel: Application 'crashapp' crashing...\n";
    const QByteArray line = "Ostrel: No crash reporter was found (looked for pelcor in "
        + QFile::encodeName(sandbox.libexecDir()) + ", " + CrashPath::canonicalBinDir() + ", ";
    QCOMPARE(result.standardError.contains(crashing + line), said);
    if (said) {
        const QByteArray err = result.standardError;
        const QByteArray written = err.mid(err.indexOf(line)).split('\n').first();
        QVERIFY2(written.endsWith(", /usr/lib/libexec)"), written.constData());
    }
    QVERIFY(!result.standardError.contains("No crash reporter") || said);
    QVERIFY(!result.standardError.contains("Unable to start Pelcor"));
}

void TestCrashStart::faultInSaveFunction()
{
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const Result result = sandbox.run(
        {QStringLiteral("--save-crash"), QStringLiteral("--flags"), QStringLiteral("8")});

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.log.count("save 11"), 1);
    // No restart: the crashed process would have announced its start.
    QVERIFY(!result.standardError.contains("Ostrel: Attempting to start "
                                           + CrashPath::canonicalBinDir() + "/crashapp"));
    // The reporter stage ran in the second entry; auto-restart is still configured.
    QVERIFY(result.reporterArguments().contains("--restarted"));
}

void TestCrashStart::hangBeforeReporter()
{
    Sandbox sandbox;
    sandbox.installReporter();
    QElapsedTimer timer;
    timer.start();
    const Result result = sandbox.run({QStringLiteral("--hang-in-save")});
    const qint64 elapsed = timer.elapsed();

    QVERIFY(result.finished);
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGALRM);
    QVERIFY(result.log.contains("save 11"));
    QVERIFY(!result.reporterStarted());
    // The alarm is armed for 3 seconds at the entry of the handler.
    QVERIFY2(elapsed >= 2900 && elapsed < 20000, QByteArray::number(elapsed).constData());
}

void TestCrashStart::sigtermWhileWaiting_data()
{
    QTest::addColumn<QByteArray>("corePattern");

    QTest::newRow("plain core pattern") << QByteArray();
    QTest::newRow("piped core pattern") << QByteArray("|/bin/false %p\n");
}

void TestCrashStart::sigtermWhileWaiting()
{
    QFETCH(QByteArray, corePattern);

    Sandbox sandbox;
    if (!applyCorePattern(sandbox, corePattern))
        QSKIP("this core pattern cannot be faked here (needs root)");
    sandbox.installReporter();
    // The reporter terminates its parent and then never ends: only the SIGTERM
    // handling can end the crashed process.
    sandbox.setReporterActions("record-pid,term-parent,hang");
    const Result result = sandbox.run({}, 20000);

    const QByteArrayList reporterPid = result.values("pid ");
    if (reporterPid.size() == 1)
        kill(pid_t(reporterPid.first().toLongLong()), SIGKILL);

    QVERIFY2(result.finished, "SIGTERM did not end the crashed process");
    // The crash's signal is raised in place of SIGTERM and enters the handler a
    // third time: only the final stage runs. The reporter had started, so
    // nothing claims it could not be, and the socket file is gone.
    QVERIFY2(!result.standardError.contains("Unable to start Pelcor"),
             result.standardError.constData());
    QVERIFY(!CrashPath::socketFileExists(sandbox, result.pid));
    QVERIFY(result.standardError.endsWith(
        corePattern.isEmpty() ? QByteArray("Ostrel: Attempting to start " + CrashPath::pelcorPath(sandbox) + "\n")
                              : QByteArray("Re-raising signal for core dump handling.\n")));
    if (corePattern.isEmpty()) {
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 255);
    } else {
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, SIGSEGV);
    }
}

void TestCrashStart::hangingForkHandler()
{
    // Fork handlers are not run on the crash path: a handler that never returns
    // does not keep the restart or the reporter from starting.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run(
        {QStringLiteral("--fork-handler-hang"), QStringLiteral("--flags"), QStringLiteral("8")});

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.reporterStarted());
    const QByteArray restarted
        = CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ");
    QVERIFY2(restarted.startsWith("restarted sigblk=" + noSignals), restarted.constData());
}

void TestCrashStart::ignoredSigchld()
{
    // The kernel reaps the reporter itself; the wait must still end.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242");
    const Result result = sandbox.run({QStringLiteral("--ignore-sigchld")}, 20000);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.values("reply "), QByteArrayList{"4242"});
    QVERIFY(!CrashPath::socketFileExists(sandbox, result.pid));
}

void TestCrashStart::forkedChildCrash()
{
    // A worker forked without exec crashes: its reporter is told its id and
    // reaches it over a socket of its own; the parent's socket path is never
    // used.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242");
    Result result = sandbox.run({QStringLiteral("--fork-crash")});

    QVERIFY(result.finished);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.log.contains("fork child ended"));
    QByteArray child;
    for (const QByteArray &line : result.log) {
        if (line.startsWith("child crashing "))
            child = line.mid(15);
    }
    QVERIFY(!child.isEmpty());
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(arguments.indexOf("--pid") + 1), child);
    QCOMPARE(result.values("reply "), QByteArrayList{"4242"});
    QVERIFY(!result.standardError.contains("Warning:"));
    QVERIFY(!CrashPath::socketFileExists(sandbox, child.toLongLong()));
}

void TestCrashStart::refusedRuntimeDirectory()
{
    // Another user owns the runtime directory and the fallback Qt tries next
    // (runtime-<user> in the temporary directory), so Qt gives none: there is
    // no socket, and certainly none in the filesystem's root.
    if (geteuid() != 0)
        QSKIP("handing the runtime directory to another user needs root");
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const QString squatted = sandbox.path() + QStringLiteral("/squatted");
    const QString temporary = sandbox.path() + QStringLiteral("/tmp");
    const QString fallback
        = temporary + QStringLiteral("/runtime-") + qEnvironmentVariable("USER", QStringLiteral("root"));
    for (const QString &dir : {squatted, fallback}) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(chown(QFile::encodeName(dir).constData(), 65534, 65534) == 0);
        QVERIFY(chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    }
    sandbox.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), squatted);
    sandbox.environment().insert(QStringLiteral("TMPDIR"), temporary);
    sandbox.setReporterActions("grant=4242");
    Result result = sandbox.run({});

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY2(result.standardError.contains(
                 "Warning: no socket path for communication with Pelcor\n"),
             result.standardError.constData());
    QCOMPARE(result.values("noconnect ").size(), 1);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/ostrel_%1").arg(result.pid)));
}

QTEST_GUILESS_MAIN(TestCrashStart)
#include "tst_crashstart.moc"
