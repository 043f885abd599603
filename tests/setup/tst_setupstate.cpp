// What set-up says about where it stands, at the debug level of the library's
// category: the reporter found (or where it was looked for), the metadata file,
// the handler, the GUI companion, the crash facts hooks and what CI changes at
// a crash. Judged by the lines on standard error alone.
#include "setuptest.h"

#include <QtTest/QtTest>

using namespace SetupTest;

namespace {

// The same text serves as the value of QT_LOGGING_RULES and as a line in the [Rules] section of a
// qtlogging.ini.
const QString debugRules = QStringLiteral("ambra.crash.debug=true");
const QByteArray coredumpdPattern = "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n";
// Cores go to a program here, but not to systemd-coredump; the rows about CI need only the first.
const QByteArray pipedPattern = "|/bin/false %p\n";

// With Qt's default message pattern, whatever the machine's.
void askForDebugLines(CrashTest::Sandbox &sandbox, bool enabled)
{
    // categoryLines() depends on the default pattern, which puts the category and a colon before
    // the message. QT_LOGGING_CONF would bring in rules from another file, and rules inherited
    // from the caller's environment are removed when no debug lines are wanted.
    sandbox.environment().remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    sandbox.environment().remove(QStringLiteral("QT_LOGGING_CONF"));
    if (enabled)
        sandbox.environment().insert(QStringLiteral("QT_LOGGING_RULES"), debugRules);
    else
        sandbox.environment().remove(QStringLiteral("QT_LOGGING_RULES"));
}

// "NAME=value" sets, "NAME" alone removes.
void applyEnvironment(CrashTest::Sandbox &sandbox, const QStringList &assignments)
{
    // "CI=false" sets the variable, "CI=" sets it to an empty value and "CI" takes it out. The
    // split is at the first '=', so a value may contain others.
    for (const QString &assignment : assignments) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        if (equals < 0)
            sandbox.environment().remove(assignment);
        else
            sandbox.environment().insert(assignment.left(equals), assignment.mid(equals + 1));
    }
}

// The category's lines on standard error, without the category's name.
QByteArrayList categoryLines(const QByteArray &standardError)
{
    QByteArrayList lines;
    for (const QByteArray &line : standardError.split('\n')) {
        if (line.startsWith("ambra.crash: "))
            lines << line.mid(13);
    }
    return lines;
}

// Compared as a whole line, so a change to the list of signals or to the size of the stack in the
// library's message has to be made here too.
const QByteArray libraryHandler
    = "The library's crash handler is installed for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, "
      "with an alternate signal stack of 1024 KiB on this thread";
const QByteArray chainedHooks
    = "The crash facts hooks are in place: the terminate handler and the Qt message handler are "
      "chained";
// Only the start of the line; the list of searched places is put behind it for each run.
const QByteArray notFound = "Could not find pelcor in search paths: ";

} // namespace

// Apart from guiCompanionLine(), the tests end the probe normally, because the lines are written
// during set-up and no crash is needed to see them.
class tst_SetupState : public QObject
{
    Q_OBJECT

private slots:
    void debugLines_data();
    void debugLines();
    void nothingWithoutTheRule();
    void rulesFromElsewhere_data();
    void rulesFromElsewhere();
    void guiCompanionLine_data();
    void guiCompanionLine();
};

// A row names only the lines it is about. That the others are there is covered by the total of six
// that debugLines() checks for every row.
void tst_SetupState::debugLines_data()
{
    QTest::addColumn<bool>("reporter"); // a "pelcor" in the sandbox's libexec directory
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("corePattern"); // faked; empty: the machine's own
    // Each must be one of the category's lines; @libexec, @cache, @pid and
    // @searched (the search list in the not-found notation) are filled in.
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("reporter found")
        << true << QStringList() << QByteArray()
        << QByteArrayList{"At a crash the reporter @libexec/pelcor is started", libraryHandler,
                          "The GUI companion is not loaded: the application object is not a "
                          "QGuiApplication",
                          chainedHooks};
    QTest::newRow("none found, with the places searched")
        << false << QStringList() << QByteArray()
        << QByteArrayList{notFound + "@searched", "No crash handler is installed"};
    QTest::newRow("reporter ruled out")
        << true << QStringList{QStringLiteral("NOLVA_DEBUG=1")} << QByteArray()
        << QByteArrayList{"At a crash no reporter is started: NOLVA_DEBUG is set",
                          "No crash handler is installed"};
    QTest::newRow("metadata off by OSTREL_NO_METADATA")
        << true << QStringList{QStringLiteral("OSTREL_NO_METADATA=1")} << QByteArray()
        << QByteArrayList{"At a crash no metadata file is written: OSTREL_NO_METADATA is set"};
    QTest::newRow("metadata off: cores not for systemd-coredump")
        << true << QStringList() << QByteArray("core\n")
        << QByteArrayList{"At a crash no metadata file is written: core dumps do not go to "
                          "systemd-coredump"};
    QTest::newRow("metadata written")
        << true << QStringList() << coredumpdPattern
        << QByteArrayList{"At a crash the metadata file @cache/ostrel-metadata/@pid.ini is "
                          "written"};
    // These four rows pair CI with the core pattern. Only with a plain pattern does CI make a
    // difference: status 253 without it, the signal with it. With a piped pattern the process ends
    // by its signal in either case, and only the wording changes.
    QTest::newRow("CI set, plain core pattern")
        << true << QStringList{QStringLiteral("CI=true")} << QByteArray("core\n")
        << QByteArrayList{"CI is set: after the reporter the process ends by its signal, not "
                          "with status 253"};
    QTest::newRow("CI set, piped core pattern")
        << true << QStringList{QStringLiteral("CI=1")} << pipedPattern
        << QByteArrayList{"CI is set and changes nothing: core dumps go to a program, so after "
                          "the reporter the process ends by its signal anyway"};
    // The value counts here, not just the presence: "false" is treated like a variable that is not
    // set.
    QTest::newRow("CI=false, plain core pattern")
        << true << QStringList{QStringLiteral("CI=false")} << QByteArray("core\n")
        << QByteArrayList{"CI is not set: after the reporter the process exits with status 253"};
    QTest::newRow("CI unset, piped core pattern")
        << true << QStringList() << pipedPattern
        << QByteArrayList{"CI is not set; core dumps go to a program, so after the reporter the "
                          "process ends by its signal"};
}

void tst_SetupState::debugLines()
{
    QFETCH(bool, reporter);
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, corePattern);
    QFETCH(QByteArrayList, expected);

    CrashTest::Sandbox sandbox;
    if (!corePattern.isEmpty()) {
        // Only rows that fake a pattern are skipped when that is not possible; the others run
        // anywhere.
        if (!CrashTest::canFakeCorePattern())
            QSKIP("needs root and unshare to give the process a core-pattern fixture");
        sandbox.setCorePattern(corePattern);
    }
    if (reporter)
        sandbox.installReporter();
    // Installed in every row, so that a missing processor is never the reason for a metadata line.
    sandbox.installCoredumpProcessor();
    askForDebugLines(sandbox, true);
    // Applied last, so that the row's own settings have the final say over the preparation.
    applyEnvironment(sandbox, environment);

    // "calls=s" is there for the process id, which the name of the metadata file contains.
    const ProbeRun run = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("calls=s")});
    QVERIFY2(run.ok(), run.diagnostics());

    // The sandbox's libexec directory comes first, followed by the fixed places that depend on the
    // probe's directory. The order is part of the expected text.
    const QByteArray searched
        = listNotation(QStringList{sandbox.libexecDir()} + fixedEntries(probeDir()));
    const QByteArrayList lines = categoryLines(run.result.standardError);
    // Taken by value, because the placeholders are filled in on the copy.
    for (QByteArray line : expected) {
        line.replace("@libexec", QFile::encodeName(sandbox.libexecDir()));
        line.replace("@cache", QFile::encodeName(sandbox.cacheDir()));
        line.replace("@pid", run.value("s", "pid"));
        line.replace("@searched", searched);
        // Exactly once: a line that is missing fails, and so does one written twice.
        QVERIFY2(lines.count(line) == 1, run.diagnostics() + "\n--- expected once:\n" + line);
    }
    // One line each: the reporter, the metadata file, the handler, the GUI
    // companion, the crash facts hooks, the end after the reporter.
    QCOMPARE(lines.size(), 6);
}

// Both variables would give set-up something particular to say, about the metadata file and about
// the end of the process, so there is material to keep quiet about.
void tst_SetupState::nothingWithoutTheRule()
{
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    askForDebugLines(sandbox, false);
    sandbox.environment().insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    sandbox.environment().insert(QStringLiteral("CI"), QStringLiteral("1"));

    const ProbeRun run = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("calls=s")});
    QVERIFY2(run.ok(), run.diagnostics());
    // Shows that set-up did run and find the reporter; without this check the silence could simply
    // mean that nothing had happened.
    QCOMPARE(run.value("s", "enabled"), QByteArray("yes"));
    // Searches all of standard error for the name, so a line in another form than the one
    // categoryLines() knows is noticed as well.
    QVERIFY2(!run.result.standardError.contains("ambra.crash"), run.diagnostics());
}

// Rules the environment does not carry: one from the user's configuration
// file, which set-up finds itself, and one the application sets in code after
// its application object, which only the event loop's first turn sees.
void tst_SetupState::rulesFromElsewhere_data()
{
    QTest::addColumn<bool>("configurationFile");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("configuration file, no event loop")
        << true << QStringList{QStringLiteral("app"), QStringLiteral("calls=s")};
    // The rule comes after "app", when set-up is already over, so "loop" has to follow it: the
    // lines can only appear once the event loop has turned.
    QTest::newRow("set in code, then the event loop")
        << false
        << QStringList{QStringLiteral("app"), QStringLiteral("rules=ambra.crash.debug=true"),
                       QStringLiteral("loop=50"), QStringLiteral("calls=s")};
}

void tst_SetupState::rulesFromElsewhere()
{
    QFETCH(bool, configurationFile);
    QFETCH(QStringList, steps);

    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    askForDebugLines(sandbox, false);
    const QString configHome = sandbox.path() + QStringLiteral("/config");
    QVERIFY(QDir().mkpath(configHome + QStringLiteral("/QtProject")));
    // Both variables point into the sandbox, so neither the user's nor the system's qtlogging.ini
    // can add rules. In the row without a file the directory stays empty.
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), configHome);
    if (configurationFile) {
        QFile file(configHome + QStringLiteral("/QtProject/qtlogging.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Rules]\n" + debugRules.toUtf8() + '\n');
    }

    const ProbeRun run = runProbe(sandbox, steps);
    QVERIFY2(run.ok(), run.diagnostics());
    const QByteArrayList lines = categoryLines(run.result.standardError);
    // Once in both rows, so the lines given during set-up are not given again later, and those
    // held back until the event loop come a single time.
    QVERIFY2(lines.count(libraryHandler) == 1, run.diagnostics());
    QCOMPARE(lines.size(), 6);
}

// The two programs give different reasons for the same outcome: the first has a GUI application
// object but the wrong platform, the second has no GUI application object at all.
void tst_SetupState::guiCompanionLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("GUI application")
        << CrashTest::crashApp() << QStringList{QStringLiteral("--gui")}
        << QByteArray("The GUI companion is not loaded: the platform is offscreen, not xcb");
    QTest::newRow("core application")
        << CrashTest::coreApp() << QStringList()
        << QByteArray("The GUI companion is not loaded: the application object is not a "
                      "QGuiApplication");
}

// The probe has no GUI; these programs crash after set-up.
void tst_SetupState::guiCompanionLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    askForDebugLines(sandbox, true);

    // Run directly and not through runProbe(), as these programs know none of the probe's steps.
    // They end in a crash, so only that they finished is required, not a normal exit.
    const CrashTest::Result result = sandbox.run(arguments, 30000, program);
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY2(categoryLines(result.standardError).count(line) == 1,
             result.standardError.constData());
}

QTEST_GUILESS_MAIN(tst_SetupState)
#include "tst_setupstate.moc"
