// faultdemo started as "./faultdemo <flag>" from a directory of its own: its log
// shows whether the crash handler saved, restarted, or left the process alone.
#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <csignal>

#include <unistd.h>

namespace {

const QString logName = QStringLiteral("ostreltest_log");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Polls every 100 ms for up to 15 s until the log holds exactly what is expected.
QByteArray waitForLog(const QString &path, const QByteArray &expected)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray content = readFile(path);
    while (content != expected && timer.elapsed() < 15000) {
        QThread::msleep(100);
        content = readFile(path);
    }
    return content;
}

// True while some process runs the executable at path (each run has a copy of
// its own, so this finds exactly that run's instances).
bool instanceRuns(const QString &path)
{
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.at(0).isDigit()
            && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry)) == path)
            return true;
    }
    return false;
}

// Waits up to 15 s for every instance of the program at path to end.
bool waitForInstancesToEnd(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    while (instanceRuns(path)) {
        if (timer.elapsed() > 15000)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A sandbox holding its own copy of faultdemo, run as "./faultdemo" from there.
class FaultdemoRun
{
public:
    FaultdemoRun()
    {
        QFile::copy(CrashTest::binDir() + QStringLiteral("/faultdemo"), program());
        auto &env = m_sandbox.environment();
        env.insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Leaves the fault to the crash handler in sanitizer builds, after what the
        // sandbox already asked for.
        const QString given = env.value(QStringLiteral("ASAN_OPTIONS"));
        const QString faultOptions = QStringLiteral("handle_segv=0,poison_heap=0");
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   given.isEmpty() ? faultOptions : given + QLatin1Char(',') + faultOptions);
    }

    bool isReady() const { return QFileInfo(program()).isExecutable(); }
    QString dir() const { return m_sandbox.path(); }
    QString program() const { return dir() + QStringLiteral("/faultdemo"); }
    QString logPath() const { return dir() + QLatin1Char('/') + logName; }
    QProcessEnvironment &environment() { return m_sandbox.environment(); }

    // Runs ./faultdemo, or launcher with arguments that end up starting it.
    CrashTest::Result run(const QStringList &arguments, const QString &launcher = QString())
    {
        if (launcher.isEmpty())
            return m_sandbox.run(arguments, 30000, QStringLiteral("./faultdemo"));
        return m_sandbox.run(arguments, 30000, launcher);
    }

private:
    CrashTest::Sandbox m_sandbox;
};

bool diedOfTheFault(const CrashTest::Result &result)
{
    // glibc's allocator faults on the pointer; others abort.
    return result.crashed && (result.exitCode == SIGSEGV || result.exitCode == SIGABRT);
}

// Runs a command in a private mount namespace where dir is mounted read-only.
QStringList readOnlyMountWrapper(const QString &dir, const QString &command)
{
    return {QStringLiteral("--mount"),
            QStringLiteral("--propagation"),
            QStringLiteral("private"),
            QStringLiteral("sh"),
            QStringLiteral("-c"),
            QStringLiteral(
                "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && cd \"$0\" && ")
                + command,
            dir};
}

bool canMountReadOnly(const QString &dir)
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                readOnlyMountWrapper(dir, QStringLiteral("! touch probe")));
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
}

bool canCreateFileIn(const QString &dir)
{
    QFile probe(dir + QStringLiteral("/probe"));
    const bool created = probe.open(QIODevice::WriteOnly);
    if (created)
        probe.remove();
    return created;
}

} // namespace

class tst_Faultdemo : public QObject
{
    Q_OBJECT

private slots:
    void run_data();
    void run();
    void unwritableDirectory();
};

void tst_Faultdemo::run_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("marker"); // null: unset
    QTest::addColumn<QByteArray>("earlierLog"); // null: no log before the run
    QTest::addColumn<QByteArray>("expectedLog");
    QTest::addColumn<bool>("crashes");
    QTest::addColumn<bool>("handled"); // whether the library's handler announces the crash

    const QByteArray unset;
    const QByteArray noLog;
    QTest::newRow("AR restarts once")
        << QStringList{"AR"} << unset << noLog << QByteArray("starting AR\nautorestarted AR\n")
        << true << true;
    QTest::newRow("ARD restarts once")
        << QStringList{"ARD"} << unset << noLog << QByteArray("starting ARD\nautorestarted ARD\n")
        << true << true;
    QTest::newRow("ES saves, no restart")
        << QStringList{"ES"} << unset << noLog << QByteArray("starting ES\nsaveFunction called\n")
        << true << true;
    QTest::newRow("no argument") << QStringList{} << unset << noLog << QByteArray("starting \n")
                                 << true << false;
    QTest::newRow("lower-case ar is no flag")
        << QStringList{"ar"} << unset << noLog << QByteArray("starting ar\n") << true << false;
    QTest::newRow("existing log appended to")
        << QStringList{"AR"} << unset << QByteArray("earlier run\n")
        << QByteArray("earlier run\nstarting AR\nautorestarted AR\n") << true << true;
    QTest::newRow("marker set: restarted instance")
        << QStringList{"AR"} << QByteArray("1") << noLog << QByteArray("autorestarted AR\n")
        << false << false;
    QTest::newRow("marker empty: first instance")
        << QStringList{"ES"} << QByteArray("") << noLog
        << QByteArray("starting ES\nsaveFunction called\n") << true << true;
}

void tst_Faultdemo::run()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, marker);
    QFETCH(QByteArray, earlierLog);
    QFETCH(QByteArray, expectedLog);
    QFETCH(bool, crashes);
    QFETCH(bool, handled);

    FaultdemoRun demo;
    QVERIFY(demo.isReady());
    if (!marker.isNull())
        demo.environment().insert(QStringLiteral("OSTREL_AUTO_RESTARTED"),
                                  QString::fromLatin1(marker));
    QFile::remove(demo.logPath());
    if (!earlierLog.isNull()) {
        QFile log(demo.logPath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(earlierLog);
    }

    const CrashTest::Result result = demo.run(arguments);
    QVERIFY2(result.finished, "faultdemo did not end within 30 s");
    if (crashes) {
        QVERIFY2(diedOfTheFault(result), result.standardError.constData());
    } else {
        QVERIFY2(!result.crashed, result.standardError.constData());
        QCOMPARE(result.exitCode, 0);
    }
    QCOMPARE(waitForLog(demo.logPath(), expectedLog), expectedLog);
    QVERIFY2(result.standardError.contains("Ostrel: Application 'faultdemo' crashing...\n")
                 == handled,
             result.standardError.constData());

    // A restart is forked before the crashed process ends, so once no instance
    // runs any more, a restart that should not have happened (or a second one)
    // has written its line.
    QVERIFY2(waitForInstancesToEnd(QFileInfo(demo.program()).canonicalFilePath()),
             "an instance of faultdemo still runs 15 s after the crash");
    QCOMPARE(readFile(demo.logPath()), expectedLog);
}

void tst_Faultdemo::unwritableDirectory()
{
    FaultdemoRun demo;
    QVERIFY(demo.isReady());
    QFile::remove(demo.logPath());

    CrashTest::Result result;
    if (geteuid() == 0) {
        // Modes do not stop root; a read-only mount does.
        if (!canMountReadOnly(demo.dir()))
            QSKIP("running as root and cannot mount the directory read-only in a private mount "
                  "namespace");
        result = demo.run(readOnlyMountWrapper(demo.dir(), QStringLiteral("exec ./faultdemo AR")),
                          QStringLiteral("unshare"));
    } else {
        const QFileDevice::Permissions writable = QFile::permissions(demo.dir());
        QFile::setPermissions(demo.dir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        if (canCreateFileIn(demo.dir())) {
            QFile::setPermissions(demo.dir(), writable);
            QSKIP("the directory stays writable without its write permission");
        }
        result = demo.run({QStringLiteral("AR")});
        QFile::setPermissions(demo.dir(), writable);
    }

    QVERIFY2(result.finished, "faultdemo did not end within 30 s");
    QVERIFY2(!result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, 1);
    QVERIFY(!QFile::exists(demo.logPath()));
    QVERIFY2(!result.standardError.contains("crashing"), result.standardError.constData());
}

QTEST_GUILESS_MAIN(tst_Faultdemo)
#include "tst_faultdemo.moc"
