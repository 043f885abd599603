// Faults from outside and inside the crash path, each with a clear outcome: the
// reporter cannot be started, misbehaves or hangs, two threads crash at once,
// the handler faults in its own reporter stage, paths and values sit at their
// limits, and the metadata directory cannot take the file.
#include "hardening.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace CrashTest;
using Hardening::copyApplicationInto;
using Hardening::reporterOption;

class tst_Faults : public QObject
{
    Q_OBJECT

private slots:
    void forkRefused_data();
    void forkRefused();
    void reporterCrashes();
    void reporterHangsUntilKilled();
    void simultaneousFaultsOnTwoThreads();
    void faultInReporterStage_data();
    void faultInReporterStage();
    void applicationPathNearPathMax();
    void largeEnvironmentValue_data();
    void largeEnvironmentValue();
    void metadataDirectoryUnusable_data();
    void metadataDirectoryUnusable();
    void doubleFreeWithDrainedCaches();
};

namespace {

// A user id that owns no process, so that a process limit of 1 leaves it room
// for exactly the test application.
constexpr uid_t unusedUid = 61917;

qint64 parentOf(const QString &statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // "pid (comm) state ppid ...": comm may hold anything, so look after its last ')'.
    const QByteArrayList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(1).toLongLong();
}

// The first child of pid, found through /proc; 0 when there is none.
qint64 childOf(qint64 pid)
{
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 candidate = entry.toLongLong(&number);
        if (number && parentOf(QStringLiteral("/proc/%1/stat").arg(entry)) == pid)
            return candidate;
    }
    return 0;
}

bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int at = text.lastIndexOf(')') + 2;
    const char state = at < text.size() ? text.at(at) : 'X';
    return state != 'Z' && state != 'X';
}

// The metadata file the crash handler writes for a crashed process without
// platform, about data and flags.
QByteArray plainMetadata(const QString &appFilePath, qint64 pid)
{
    const QByteArray exe = QFile::encodeName(appFilePath);
    return "[Ostrel]\nexe=" + exe + "\nappname=crashapp\napppath=" + exe.left(exe.lastIndexOf('/'))
        + "\nsignal=11\npid=" + QByteArray::number(pid) + '\n';
}

} // namespace

void tst_Faults::forkRefused_data()
{
    QTest::addColumn<QByteArray>("corePattern");
    QTest::addColumn<bool>("reraised");
    QTest::newRow("file pattern: exit 255") << QByteArray("core\n") << false;
    QTest::newRow("piped pattern: re-raised") << QByteArray("|/bin/false\n") << true;
}

void tst_Faults::forkRefused()
{
    QFETCH(QByteArray, corePattern);
    QFETCH(bool, reraised);
    if (!canFakeCorePattern())
        QSKIP("Needs root: a process limit for another user and a private mount namespace");

    Sandbox sandbox;
    // A copy, not the usual link into the build tree: the other user must find it
    // executable.
    QFile::copy(standinReporter(), sandbox.libexecDir() + QStringLiteral("/pelcor"));
    sandbox.setCorePattern(corePattern);
    const QString app = copyApplicationInto(sandbox.path() + QStringLiteral("/app"));
    sandbox.environment().insert(QStringLiteral("LD_LIBRARY_PATH"),
                                 sandbox.path() + QStringLiteral("/app/lib"));
    chownTree(sandbox.path(), unusedUid);
    // The limit is checked against the real user's processes; root is exempt.
    const QString uid = QString::number(unusedUid);
    Result result = sandbox.run({QStringLiteral("--nproc=1"), QStringLiteral("setpriv"),
                                 QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                                 QStringLiteral("--clear-groups"), app},
                                30000, QStringLiteral("prlimit"));
    QVERIFY(result.finished);
    QVERIFY2(result.log.contains("crashing"), result.standardError.constData());
    QVERIFY2(result.standardError.contains("Ostrel failed to fork(), errno = 11\n"),
             result.standardError.constData());
    QVERIFY(result.standardError.contains("Unable to start Pelcor\n"));
    QVERIFY(!result.reporterStarted());
    QCOMPARE(result.standardError.contains("Re-raising signal for core dump handling.\n"),
             reraised);
    QCOMPARE(result.crashed, reraised);
    QCOMPARE(result.exitCode, reraised ? SIGSEGV : 255);
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::reporterCrashes()
{
    Sandbox sandbox;
    if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    sandbox.installReporter();
    sandbox.setReporterActions("crash");

    Result result = sandbox.run({});
    QVERIFY(result.finished);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 253);
    QVERIFY(result.reporterStarted());
    QVERIFY(!result.report.contains("done"));
    QVERIFY(!result.standardError.contains("Unable to start Pelcor"));
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::reporterHangsUntilKilled()
{
    Sandbox sandbox;
    if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    sandbox.installReporter();
    sandbox.setReporterActions("hang");

    qint64 reporterPid = 0;
    bool waitedPastAlarm = false;
    sandbox.setOnStarted([&](qint64 pid) {
        QElapsedTimer timer;
        timer.start();
        // The reporter is a child of the crashed process (unshare and sh exec).
        while (timer.elapsed() < 20000) {
            const qint64 child = childOf(pid);
            if (child && QFile::exists(sandbox.reportPath())) {
                reporterPid = child;
                break;
            }
            QThread::msleep(50);
        }
        if (!reporterPid)
            return;
        // Past the handler's 3-second alarm: the wait for a started reporter has no limit.
        QThread::sleep(4);
        waitedPastAlarm = isRunning(pid);
        ::kill(pid_t(reporterPid), SIGKILL);
    });

    Result result = sandbox.run({});
    QVERIFY(reporterPid > 0);
    QVERIFY(waitedPastAlarm);
    QVERIFY(result.finished);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 253);
    QVERIFY(result.reporterStarted());
    QVERIFY(!result.standardError.contains("Unable to start Pelcor"));
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::simultaneousFaultsOnTwoThreads()
{
    // Run several times: the two faults race.
    for (int round = 0; round < 3; ++round) {
        Sandbox sandbox;
        sandbox.installReporter();
        const bool metadata = canFakeCorePattern();
        if (metadata)
            Hardening::useCoredumpd(sandbox);
        sandbox.setReporterActions("sleep=200");

        Result result = sandbox.run({QStringLiteral("--threads-fault")});
        QVERIFY(result.finished);
        QVERIFY(sandbox.waitForReport(result, "done"));
        // One handler run: one reporter, one crashing message.
        QCOMPARE(result.standardError.count("Ostrel: Application 'crashapp' crashing..."), 1);
        QCOMPARE(result.reporterArguments().count("--appname"), 1);
        QCOMPARE(reporterOption(result, "--signal"), QByteArray("11"));
        if (metadata) {
            QVERIFY(result.crashed);
            QCOMPARE(result.exitCode, SIGSEGV);
            QCOMPARE(sandbox.metadataFileBeforeChannel(result.pid), plainMetadata(crashApp(), result.pid));
        }
        QVERIFY(!result.sanitizerReport);
    }
}

void tst_Faults::faultInReporterStage_data()
{
    QTest::addColumn<bool>("coredumpd");
    QTest::newRow("file pattern: exit 255") << false;
    QTest::newRow("coredumpd: metadata up to the fault, re-raised") << true;
}

// The about-data record is corrupted (its version item points at an inaccessible
// page), as heap corruption could leave it: reading it in the reporter stage
// faults inside the handler.
void tst_Faults::faultInReporterStage()
{
    QFETCH(bool, coredumpd);

    Sandbox sandbox;
    sandbox.installReporter();
    if (coredumpd) {
        if (!canFakeCorePattern())
            QSKIP("A piped core pattern for the run needs root (private mount namespace)");
        Hardening::useCoredumpd(sandbox);
    } else if (!Hardening::useFilePattern(sandbox)) {
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    }

    Result result = sandbox.run({QStringLiteral("--about"), QStringLiteral("1.0,prog,bugs,product"),
                                 QStringLiteral("--about-corrupt")});
    QVERIFY(result.finished);
    QVERIFY(!result.log.contains("about data not corrupted"));
    QVERIFY(result.standardError.contains("Unable to start Pelcor\n"));
    QVERIFY(!result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));
    QVERIFY(!result.reporterStarted());
    if (coredumpd) {
        QVERIFY(result.standardError.contains("Re-raising signal for core dump handling.\n"));
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, SIGSEGV);
        // The lines before the fault are complete; the file ends where it struck.
        QCOMPARE(sandbox.metadataFileBeforeChannel(result.pid), plainMetadata(crashApp(), result.pid));
    } else {
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 255);
    }
    QVERIFY(!result.sanitizerReport);
}

// An application whose absolute path is close to PATH_MAX: the reporter gets the
// whole directory, the restart executes the whole path, and the metadata lines
// that would not fit their buffer are left out while the others are complete.
void tst_Faults::applicationPathNearPathMax()
{
    Sandbox sandbox;
    sandbox.installReporter();
    const bool metadata = canFakeCorePattern();
    if (metadata)
        Hardening::useCoredumpd(sandbox);
    else if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");

    // PATH_MAX (4096) counts the terminating NUL; stay a little below it.
    QString dir = sandbox.path();
    const int target = 4000 - int(qstrlen("/crashapp"));
    while (dir.size() < target) {
        const int room = target - dir.size() - 1;
        dir += QLatin1Char('/') + QString(qMin(room, 200), QLatin1Char('d'));
    }
    QVERIFY(QDir().mkpath(dir));
    const QString app = dir + QStringLiteral("/crashapp");
    QCOMPARE(app.size(), 4000);
    // A hard link: the kernel reports the path it was started by as its executable.
    if (::link(QFile::encodeName(crashApp()).constData(), QFile::encodeName(app).constData()) != 0)
        QVERIFY(QFile::copy(crashApp(), app));

    Result result = sandbox.run({QStringLiteral("--flags"), QStringLiteral("8")}, 30000, app);
    QVERIFY(result.finished);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QCOMPARE(reporterOption(result, "--apppath"), QFile::encodeName(dir));
    QCOMPARE(reporterOption(result, "--appname"), QByteArray("crashapp"));
    QVERIFY(result.reporterArguments().contains("--restarted"));
    QVERIFY(sandbox.waitForLog(result, "restarted sigblk=0000000000000000 args=--flags 8"));
    if (metadata) {
        QVERIFY(result.standardError.contains("Failed to generate metadata line for '--exe', '"
                                              + QFile::encodeName(app) + "'\n"));
        QVERIFY(
            result.standardError.contains("Failed to generate metadata line for '--apppath', '"));
        QCOMPARE(sandbox.metadataFileBeforeChannel(result.pid),
                 "[Ostrel]\nappname=crashapp\nsignal=11\npid=" + QByteArray::number(result.pid)
                     + "\nrestarted=true\n");
    } else {
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 253);
    }
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::largeEnvironmentValue_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("4 KiB") << 4096;
    // The kernel takes at most 128 KiB per environment string, NUL included.
    QTest::newRow("just below the kernel's 128 KiB per string")
        << 128 * 1024 - int(qstrlen("HARDENING_LARGE=")) - 1;
}

void tst_Faults::largeEnvironmentValue()
{
    QFETCH(int, size);

    Sandbox sandbox;
    sandbox.installReporter();
    QByteArray value(size, 'v');
    value[0] = 'A';
    value[size - 1] = 'Z';
    sandbox.environment().insert(QStringLiteral("HARDENING_LARGE"), QString::fromLatin1(value));

    Result result = sandbox.run({QStringLiteral("--flags"), QStringLiteral("8")});
    QVERIFY(result.finished);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY(result.reporterEnvironment().contains("HARDENING_LARGE=" + value));
    QCOMPARE(result.reporterEnvironment().count("OSTREL_AUTO_RESTARTED=1"), 1);
    QVERIFY(sandbox.waitForLog(result, "restarted sigblk=0000000000000000 args=--flags 8"));
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::metadataDirectoryUnusable_data()
{
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<bool>("fileCreated");
    QTest::newRow("read-only") << QStringLiteral(
        "mount --bind \"$dir\" \"$dir\" && mount -o remount,bind,ro \"$dir\"")
                               << false;
    // One page of tmpfs, taken by a filler: the file can be created, nothing written.
    // Mode 0700: the library refuses a metadata directory that others may write.
    QTest::newRow("full") << QStringLiteral(
        "mount -t tmpfs -o size=4k,mode=0700 tmpfs \"$dir\" && "
        "{ cat /dev/zero > \"$dir/filler\" 2>/dev/null; true; }")
                          << true;
}

void tst_Faults::metadataDirectoryUnusable()
{
    QFETCH(QString, prepare);
    QFETCH(bool, fileCreated);
    if (!canFakeCorePattern())
        QSKIP("Needs root: mounts in a private mount namespace");

    Sandbox sandbox;
    sandbox.installReporter();
    Hardening::useCoredumpd(sandbox);
    const QString dir = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
    const QString out = sandbox.path() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(out));

    // The mounts vanish with the namespace: copy out what the directory holds.
    const QString script = QStringLiteral("dir=\"$1\"; out=\"$2\"; shift 2; ") + prepare
        + QStringLiteral(" || exit 90; \"$@\"; status=$?; "
                         "for f in \"$dir\"/*.ini; do [ -e \"$f\" ] && cp \"$f\" \"$out/\"; done; "
                         "exit $status");
    Result result
        = sandbox.run({QStringLiteral("-c"), script, QStringLiteral("sh"), dir, out, crashApp()},
                      30000, QStringLiteral("sh"));
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode != 90, result.standardError.constData());
    QVERIFY(sandbox.waitForReport(result, "done"));

    // The argument vector is complete all the same.
    QCOMPARE(reporterOption(result, "--appname"), QByteArray("crashapp"));
    QCOMPARE(reporterOption(result, "--signal"), QByteArray("11"));
    const QByteArray pid = reporterOption(result, "--pid");
    QVERIFY(pid.toLongLong() > 0);
    // The re-raised SIGSEGV, as the shell reports it.
    QCOMPARE(result.exitCode, 128 + SIGSEGV);

    const QStringList copied = QDir(out).entryList(QDir::Files);
    if (fileCreated) {
        QCOMPARE(copied, QStringList{QString::fromLatin1(pid) + QStringLiteral(".ini")});
        QCOMPARE(QFileInfo(out + QLatin1Char('/') + copied.first()).size(), 0);
    } else {
        QVERIFY(copied.isEmpty());
        QVERIFY(
            result.standardError.contains("Failed to open metadata file: Read-only file system\n"));
    }
    QVERIFY(!result.sanitizerReport);
}

void tst_Faults::doubleFreeWithDrainedCaches()
{
    // glibc aborts on the double free with its arena lock taken, and the
    // thread's cache holds no small blocks: the handler gets through only if it
    // allocates nothing.
    if (builtWithAddressSanitizer())
        QSKIP("The sanitizer's allocator reports the double free itself");
    Sandbox sandbox;
    if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    sandbox.installReporter();
    Result result
        = sandbox.run({QStringLiteral("--gui"), QStringLiteral("--double-free")}, 20000);

    QVERIFY(result.finished);
    QVERIFY2(!result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, 253);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QCOMPARE(reporterOption(result, "--signal"), QByteArray::number(SIGABRT));
    QCOMPARE(reporterOption(result, "--platform"), QByteArray("offscreen"));
}

QTEST_GUILESS_MAIN(tst_Faults)
#include "tst_faults.moc"
