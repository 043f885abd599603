// A crash in a process whose other threads go on: threads being created at the
// moment of the crash, a thread holding stdio's lock of standard error, a
// standard error nobody reads, a blocked SIGALRM, a main thread about to return,
// threads writing files, a thread that blocks every signal and reads on, and a
// thread that takes a signal of its own while the crash is handled. The crash
// must reach the reporter (or end by the alarm), and nothing the other threads
// do may change the outcome.
#include "crashpathtest.h"

#include <QtTest/QtTest>

#include <csignal>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestCrashThreads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadsComingAndGoing_data();
    void threadsComingAndGoing();
    void blockedStandardError_data();
    void blockedStandardError();
    void alarmBlockedByApplication();
    void workerCrashWhileMainReturns();
    void writersDuringTheWait();
    void unparkableReaderOfReleasedDescriptor();
    void otherThreadSignalDuringTheCrash_data();
    void otherThreadSignalDuringTheCrash();
};

namespace {

int loggedNumber(const Result &result, const QByteArray &prefix)
{
    for (const QByteArray &line : result.log) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).toInt();
    }
    return -1;
}

} // namespace

void TestCrashThreads::threadsComingAndGoing_data()
{
    QTest::addColumn<QStringList>("arguments");

    // With auto-restart two children are started while threads come and go.
    const QStringList churn{QStringLiteral("--thread-churn")};
    for (int run = 1; run <= 3; ++run) {
        QTest::addRow("reporter, run %d", run) << churn;
        QTest::addRow("restart and reporter, run %d", run)
            << churn + QStringList{QStringLiteral("--flags"), QStringLiteral("8")};
    }
}

void TestCrashThreads::threadsComingAndGoing()
{
    QFETCH(QStringList, arguments);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run(arguments, 20000);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(sandbox.waitForReport(result, "done"));
    if (arguments.contains(QStringLiteral("--flags")))
        QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());
    QVERIFY(!result.sanitizerReport);
}

void TestCrashThreads::blockedStandardError_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("messagesSeen");

    QTest::newRow("another thread holds stdio's lock")
        << QStringLiteral("--hold-stderr-lock") << true;
    QTest::newRow("a full pipe nobody reads") << QStringLiteral("--stderr-undrained") << false;
}

void TestCrashThreads::blockedStandardError()
{
    QFETCH(QString, how);
    QFETCH(bool, messagesSeen);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run({how}, 20000);

    // Not SIGALRM: the handler went on past its messages.
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(sandbox.waitForReport(result, "done"));
    if (messagesSeen)
        QVERIFY2(result.standardError.contains("Ostrel: Application 'crashapp' crashing...\n"),
                 result.standardError.constData());
}

void TestCrashThreads::alarmBlockedByApplication()
{
    // Programs that collect signals with sigwait block them; the alarm must
    // still end a save function that hangs.
    Sandbox sandbox;
    sandbox.installReporter();
    QElapsedTimer timer;
    timer.start();
    const Result result = sandbox.run({QStringLiteral("--block-signal"), QString::number(SIGALRM),
                                       QStringLiteral("--hang-in-save")},
                                      20000);
    const qint64 elapsed = timer.elapsed();

    QVERIFY2(result.finished, "the process hung with SIGALRM blocked");
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGALRM);
    QVERIFY(result.log.contains("save 11"));
    QVERIFY2(elapsed >= 2900, QByteArray::number(elapsed).constData());
}

void TestCrashThreads::workerCrashWhileMainReturns()
{
    // main() returns 200 ms after a worker faulted, while the reporter still
    // runs: the crash must end as a crash, not as main's exit status 0.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("sleep=1000");
    Result result = sandbox.run({QStringLiteral("--worker-crash")}, 20000);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
    QVERIFY(!result.log.contains("main returns"));
}

void TestCrashThreads::writersDuringTheWait()
{
    // Two threads write into files of their own while the descriptors are
    // closed and the reporter runs for a second.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("sleep=1000");
    const QString dir = sandbox.path() + QStringLiteral("/written");
    QVERIFY(QDir().mkpath(dir));
    Result result = sandbox.run({QStringLiteral("--writer-threads"), dir}, 20000);
    CRASHPATH_VERIFY_REPORTER_DONE(result);

    int files = 0;
    int foreign = 0;
    const QStringList names = QDir(dir).entryList(QDir::Files);
    for (const QString &name : names) {
        QFile file(dir + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray owner
            = "writer " + name.mid(1, name.indexOf(QLatin1Char('-')) - 1).toLatin1();
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty() && line != owner)
                ++foreign;
        }
        ++files;
    }
    QVERIFY(files >= 2);
    QVERIFY2(foreign == 0,
             qPrintable(QStringLiteral("%1 records in another thread's file").arg(foreign)));
}

void TestCrashThreads::unparkableReaderOfReleasedDescriptor()
{
    // The reader blocks every signal, so it cannot be parked; a failed read
    // would end the process with its breakpoint's SIGTRAP instead of the
    // crash's end. Its descriptor must lead nowhere instead, and the pipe it
    // read must be released all the same.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("peerfds,sleep=200");
    Result result = sandbox.run({QStringLiteral("--unparkable-reader")}, 20000);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(arguments.indexOf("--signal") + 1), QByteArray("11"));

    const int readerFd = loggedNumber(result, "reader fd ");
    QVERIFY(readerFd >= 3);
    QByteArray readerFile;
    for (const QByteArray &line : result.log) {
        if (line.startsWith("reader file "))
            readerFile = line.mid(12);
    }
    QVERIFY(readerFile.startsWith("pipe:"));
    bool readerSeen = false;
    for (const QByteArray &entry : result.values("peerfd ")) {
        const int fd = entry.left(entry.indexOf(' ')).toInt();
        const QByteArray target = entry.mid(entry.indexOf(' ') + 1);
        QVERIFY2(target != readerFile, entry.constData());
        if (fd == readerFd) {
            readerSeen = true;
            QVERIFY2(target.startsWith("socket:"), entry.constData());
        }
    }
    QVERIFY(readerSeen);
    QVERIFY(!result.sanitizerReport);
}

void TestCrashThreads::otherThreadSignalDuringTheCrash_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signal");

    QTest::newRow("breakpoint") << QStringLiteral("breakpoint") << int(SIGTRAP);
    QTest::newRow("fault") << QStringLiteral("segv") << int(SIGSEGV);
    QTest::newRow("bad system call") << QStringLiteral("SYS") << int(SIGSYS);
    QTest::newRow("CPU time limit") << QStringLiteral("XCPU") << int(SIGXCPU);
    QTest::newRow("file size limit") << QStringLiteral("XFSZ") << int(SIGXFSZ);
}

void TestCrashThreads::otherThreadSignalDuringTheCrash()
{
    // The emergency save function runs before the other threads are parked:
    // the other thread's signal comes while the crash path runs, and must stop
    // that thread rather than end the process with the wrong signal.
    QFETCH(QString, kind);
    QFETCH(int, signal);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("context-table");
    Result result = sandbox.run({QStringLiteral("--other-thread-in-save"), kind}, 20000);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
    QVERIFY2(result.log.contains("other stopped"), result.log.join('\n').constData());
    QVERIFY(result.log.contains("save 11"));
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(arguments.indexOf("--signal") + 1), QByteArray("11"));

    // The reporter sees the other thread where its own signal stopped it.
    const QByteArray other = QByteArray::number(loggedNumber(result, "other "));
    QByteArrayList entries;
    for (const QByteArray &entry : result.values("ctxentry ")) {
        if (entry.startsWith(other + ' '))
            entries << entry;
    }
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().split(' ').value(2), QByteArray::number(signal));
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(TestCrashThreads)
#include "tst_crashthreads.moc"
