// The restart at a crash and what every started program inherits: a restarted
// instance that crashes within a minute of its start is reported but not
// restarted again, the restart marker does
// not outlive set-up, the started programs get the signal dispositions the
// application started with, the restart is reaped, and it runs with the
// program's own argument bytes.
#include "crashpathtest.h"

#include <QtTest/QtTest>

#include <csignal>
#include <memory>
#include <vector>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestCrashRestart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void restartedInstanceCrashingAtStart_data();
    void restartedInstanceCrashingAtStart();
    void restartGuard();
    void markerRemovedAtSetUp();
    void dispositionsOfStartedPrograms();
    void restartReapedDuringTheWait();
    void originalArgumentBytes();
};

namespace {

QByteArrayList logLinesStartingWith(const Result &result, const QByteArray &prefix)
{
    QByteArrayList found;
    for (const QByteArray &line : result.log) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

QByteArray field(const QByteArray &line, const QByteArray &name)
{
    for (const QByteArray &part : line.split(' ')) {
        if (part.startsWith(name + '='))
            return part.mid(name.size() + 1);
    }
    return QByteArray();
}

// Runs crashapp through a shell, so that a test can give it bytes that are not
// UTF-8 and signals ignored from the start.
Result runThroughShell(Sandbox &sandbox, const QString &script, const QStringList &arguments)
{
    return sandbox.run(QStringList{QStringLiteral("-c"), script, CrashTest::crashApp()} + arguments,
                       30000, QStringLiteral("/bin/sh"));
}

} // namespace

void TestCrashRestart::restartedInstanceCrashingAtStart_data()
{
    QTest::addColumn<QStringList>("configuration");

    // The quick start's calls, in either order: each installs the handler at once.
    const QStringList save{QStringLiteral("--save")};
    const QStringList restart{QStringLiteral("--flags"), QStringLiteral("8")};
    QTest::newRow("save function, then auto-restart") << save + restart;
    QTest::newRow("auto-restart, then save function") << restart + save;
}

void TestCrashRestart::restartedInstanceCrashingAtStart()
{
    QFETCH(QStringList, configuration);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    // Standard error goes to a file that outlives the first process, so that
    // the restarted instance's handler can write its messages too.
    const QString errors = sandbox.path() + QStringLiteral("/stderr");
    Result result = runThroughShell(
        sandbox, QStringLiteral("exec \"$0\" \"$@\" 2>>'%1'").arg(errors),
        configuration + QStringList{QStringLiteral("--crash-when-restarted")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);

    // The restarted instance crashes at once. Had it restarted, a second
    // instance would log within about a second of its crash.
    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT((sandbox.reread(result), result.log.count("crashing") == 2), 15000);
    QThread::msleep(4000);
    sandbox.reread(result);
    QCOMPARE(logLinesStartingWith(result, "restarted ").size(), 1);
    // Its save function still ran, and its crash was reported too.
    QCOMPARE(result.log.count("save 11"), 2);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QTRY_COMPARE_WITH_TIMEOUT((sandbox.reread(result), result.report.count("done")), 2, 15000);
}

// The restarted instance crashes a while after its start. Before the bound (a
// minute) it is reported and not restarted again; after it, it is reported and
// restarted. All cases run side by side: the last one takes over a minute.
void TestCrashRestart::restartGuard()
{
    struct Case
    {
        const char *name;
        int crashAfterMs;
        bool restartedAgain;
    };
    QList<Case> cases = {{"2 s after its start", 2000, false},
                         {"12 s after its start", 12000, false}};
    if (OSTREL_TEST_REAL_TIME)
        cases.append({"after the bound", 61000, true});
    std::vector<std::unique_ptr<Sandbox>> sandboxes;
    std::vector<Result> results;
    for (const Case &c : cases) {
        sandboxes.push_back(std::make_unique<Sandbox>());
        Sandbox &sandbox = *sandboxes.back();
        CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
        sandbox.installReporter();
        results.push_back(sandbox.run({QStringLiteral("--flags"), QStringLiteral("8"),
                                       QStringLiteral("--restarted-crash-after"),
                                       QString::number(c.crashAfterMs)}));
        CRASHPATH_VERIFY_REPORTER_DONE(results.back());
    }

    for (std::size_t i = 0; i < sandboxes.size(); ++i) {
        const Case &c = cases.at(int(i));
        Sandbox &sandbox = *sandboxes[i];
        Result &result = results[i];
        const QByteArray context = QByteArray(c.name) + ":\n" + result.log.join('\n');
        // Both crashes reported: the stand-in appends a record per start.
        QVERIFY2(sandbox.waitForReport(result, "done"), context.constData());
        QTRY_VERIFY2_WITH_TIMEOUT((sandbox.reread(result), result.report.count("done") == 2),
                                  context.constData(), 90000);
        // A second restart comes a second after the crash; on a busy machine
        // the restarted instance may take much longer to log its start.
        if (c.restartedAgain) {
            QTRY_COMPARE_WITH_TIMEOUT(
                (sandbox.reread(result), logLinesStartingWith(result, "restarted ").size()), 2,
                30000);
        } else {
            QThread::msleep(3000);
            sandbox.reread(result);
            QCOMPARE(logLinesStartingWith(result, "restarted ").size(), 1);
        }

        // What the second reporter was told.
        const int second = result.report.lastIndexOf("arg " + QFile::encodeName(
                                                                 sandbox.libexecDir())
                                                     + "/pelcor");
        QVERIFY2(second > 0, context.constData());
        const QByteArrayList secondRun = result.report.mid(second);
        QVERIFY(secondRun.contains("env OSTREL_RESTARTED_INSTANCE=1"));
        QVERIFY(secondRun.contains(QByteArray("env OSTREL_RESTART_ALLOWED=")
                                   + (c.restartedAgain ? "1" : "0")));
        QCOMPARE(secondRun.contains("arg --restarted"), c.restartedAgain);
    }
    if (!OSTREL_TEST_REAL_TIME)
        QSKIP("the cases before the bound passed; the case after it (a minute of real time) "
              "runs in the Qt 5 build's suite only (OSTREL_TEST_REAL_TIME=OFF here)");
}

void TestCrashRestart::markerRemovedAtSetUp()
{
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run({QStringLiteral("--flags"), QStringLiteral("8"),
                                 QStringLiteral("--log-start")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());

    // Two "start" lines (the crashed process and its restart), two "set up".
    const QByteArrayList starts = logLinesStartingWith(result, "start ");
    const QByteArrayList setUps = logLinesStartingWith(result, "set up ");
    QCOMPARE(starts.size(), 2);
    QCOMPARE(setUps.size(), 2);
    // The restarted instance was started with the marker and no longer has it
    // once set up, so what it starts later is not taken for a restart.
    QCOMPARE(field(starts.at(1), "marker"), QByteArray("yes"));
    QCOMPARE(field(setUps.at(1), "marker"), QByteArray("no"));
    // Programs started at a crash still get it.
    QVERIFY(result.reporterEnvironment().contains("OSTREL_AUTO_RESTARTED=1"));
}

void TestCrashRestart::dispositionsOfStartedPrograms()
{
    // Started with SIGHUP ignored (as under nohup); SIGCHLD, SIGPIPE and SIGINT
    // are ignored by the application itself later.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = runThroughShell(sandbox, QStringLiteral("trap '' HUP; exec \"$0\" \"$@\""),
                                    {QStringLiteral("--log-start"), QStringLiteral("--flags"),
                                     QStringLiteral("8"), QStringLiteral("--ignore-signals")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());

    const QByteArrayList starts = logLinesStartingWith(result, "start ");
    QCOMPARE(starts.size(), 2);
    const QByteArray atStart = field(starts.at(0), "sigign");
    QVERIFY2(atStart.toULongLong(nullptr, 16) & (1ULL << (SIGHUP - 1)), atStart.constData());
    QVERIFY2(!(atStart.toULongLong(nullptr, 16) & (1ULL << (SIGCHLD - 1))), atStart.constData());
    QCOMPARE(result.values("sigign "), QByteArrayList{atStart});
    QCOMPARE(field(starts.at(1), "sigign"), atStart);
}

void TestCrashRestart::restartReapedDuringTheWait()
{
    // The restarted instance ends at once; the reporter looks for unreaped
    // children of the crashed process a while later.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("sleep=2500,zombies");
    Result result = sandbox.run({QStringLiteral("--flags"), QStringLiteral("8")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());
    QCOMPARE(result.values("zombies "), QByteArrayList{"0"});
}

void TestCrashRestart::originalArgumentBytes()
{
    // A Latin-1 file name and a Qt option that the application object takes out.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = runThroughShell(
        sandbox, QStringLiteral("exec \"$0\" \"$@\" \"$(printf 'caf\\351.txt')\""),
        {QStringLiteral("--gui"), QStringLiteral("-platform"), QStringLiteral("offscreen"),
         QStringLiteral("--log-start"), QStringLiteral("--flags"), QStringLiteral("8")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());

    const QByteArrayList starts = logLinesStartingWith(result, "start ");
    QCOMPARE(starts.size(), 2);
    const auto arguments = [](const QByteArray &line) {
        QByteArrayList list = QByteArray::fromHex(field(line, "cmdline")).split('\0');
        list.removeFirst(); // the program: the path it was started by
        return list;
    };
    const QByteArrayList original = arguments(starts.at(0));
    QVERIFY(original.contains("caf\xe9.txt"));
    QVERIFY(original.contains("-platform"));
    QCOMPARE(arguments(starts.at(1)), original);
}

QTEST_GUILESS_MAIN(TestCrashRestart)
#include "tst_crashrestart.moc"
