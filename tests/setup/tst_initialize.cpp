// Initialisation at application start: what the environment rules out, the
// paths and the restart command line recorded, repeated and refused runs of the
// start-up routine, the metadata step, and a crash of an application that does
// nothing but link the library. Each case judges by what the public calls
// return and by what a crash at the end of its steps shows: how the process
// ends, what the reporter is started with and told, the metadata file, the
// restarted program's command line.
#include "setuptest.h"

#include <QtTest/QtTest>

#include <csignal>

#include <sys/stat.h>

using namespace SetupTest;

namespace {

// withoutApplicationObject() counts this text in the probe's errors: two explicit calls without an
// application object must give it twice, one call with an application object not at all.
const QByteArray missingApplication
    = "This process needs a QCoreApplication instance in order to use Ostrel";
// The leading '|' is the kernel's notation for handing a core to a program instead of writing a
// file. The metadata cases use this pattern as the one under which a metadata file is wanted.
const QByteArray coredumpdPattern = "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n";

// Reads the pattern the machine itself uses, for the case where none can be faked. One byte is
// enough, since the kernel pipes the core exactly when the pattern starts with '|'. A file that
// cannot be opened counts as "not piped", so the caller then runs its test instead of skipping it.
bool machineCoresGoToProgram()
{
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return pattern.open(QIODevice::ReadOnly) && pattern.read(1) == "|";
}

// The restart command line: the executable, then the process's own arguments
// as it received them (the probe's steps), whatever argv the application
// object was given.
QByteArray restartVector(const QStringList &steps, const QByteArray &executable = QByteArray())
{
    // Without an executable the probe itself is expected. Entries are joined by '|' with none at
    // the end: the steps "app" and "crash" give "<probe>|app|crash". The executable is encoded as
    // a file name, the steps as local 8-bit text.
    QByteArrayList entries{executable.isEmpty() ? QFile::encodeName(probe()) : executable};
    for (const QString &step : steps)
        entries << step.toLocal8Bit();
    return entries.join('|');
}

// The socket the reporter was told to talk to.
QByteArray reporterSocket(const CrashTest::Result &result)
{
    // The entry is percent-encoded, so it has to be decoded before it can be compared with a plain
    // path; a '%' in a directory name would otherwise never match.
    return QByteArray::fromPercentEncoding(channelEntry(result, "OSTREL_REPORTER_SOCKET"));
}

// The socket name ends in the process id of the crashed probe, so it can only be worked out after
// the run: "/tmp/run" and process 4711 give "/tmp/run/ostrel_4711".
QByteArray expectedSocket(const QString &runtimeDir, const ProbeRun &run)
{
    return QFile::encodeName(runtimeDir) + "/ostrel_" + QByteArray::number(run.result.pid);
}

// A second runtime directory that Qt accepts: owned by the user, mode 0700.
QString secondRuntimeDir(const CrashTest::Sandbox &sandbox,
                         const QString &name = QStringLiteral("runtime2"))
{
    const QString path = sandboxDir(sandbox, name);
    // Set explicitly, because the mode a new directory gets otherwise depends on the umask the
    // test was started with.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Each entry must contain a '='. The split is at the first one, so a value may hold more of them,
// and "OSTREL_NO_METADATA=" sets the variable to an empty value, which is not the same as leaving
// it out.
void insertAll(CrashTest::Sandbox &sandbox, const QStringList &assignments)
{
    for (const QString &assignment : assignments) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        sandbox.environment().insert(assignment.left(equals), assignment.mid(equals + 1));
    }
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name with
// "_data" added. Each test builds its own sandbox and starts the program under test as a child
// process, so a crash ends only the child, and no state is carried from one row to the next.
class tst_Initialize : public QObject
{
    Q_OBJECT

private slots:
    void stateBeforeApplicationObject();
    void environment_data();
    void environment();
    void socketPath_data();
    void socketPath();
    void restartCommandLine_data();
    void restartCommandLine();
    void repeatedInitialize_data();
    void repeatedInitialize();
    void withoutApplicationObject();
    void startupRoutine_data();
    void startupRoutine();
    void libraryLoadedLate_data();
    void libraryLoadedLate();
    void metadataStep_data();
    void metadataStep();
    void metadataDirectoryIsPrivate_data();
    void metadataDirectoryIsPrivate();
    void crashReachesReporter();
    void crashWithReporterRuledOut();
};

// No "app" step is given, so the start-up routine has had no application object to run for. The
// reporter is installed all the same: were it missing, "none" for the handler would prove nothing
// about the order of events.
void tst_Initialize::stateBeforeApplicationObject()
{
    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    const ProbeRun run = runProbe(sandbox, {QStringLiteral("calls=s"), QStringLiteral("crash")});
    QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
    QCOMPARE(run.value("s", "handler"), QByteArray("none"));
    QCOMPARE(run.value("s", "sigsegv"), QByteArray("default"));
    QCOMPARE(run.value("s", "save"), QByteArray("none"));
    // With no handler in place the fault takes its default course and the signal itself ends the
    // process.
    QVERIFY2(endedByTheFault(run), run.diagnostics());
}

// The variables are read in two ways. NOLVA_DEBUG counts as soon as it is present, so "0" and an
// empty value rule the reporter out as "1" does. RUNNING_UNDER_RR and OSTREL_DUMP_ONLY count by
// their number, and only a value other than zero rules it out.
void tst_Initialize::environment_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("enabled");

    const QString debug = QStringLiteral("NOLVA_DEBUG");
    const QString restarted = QStringLiteral("OSTREL_AUTO_RESTARTED");
    QTest::newRow("nothing set") << QString() << QString() << true;
    QTest::newRow("NOLVA_DEBUG=1") << debug << QStringLiteral("1") << false;
    QTest::newRow("NOLVA_DEBUG=0") << debug << QStringLiteral("0") << false;
    QTest::newRow("NOLVA_DEBUG empty") << debug << QString() << false;
    // The numbers follow C notation: "0x10" is 16 and "010" is 8, both not zero, so the reporter
    // is kept off. "0", "abc" and the empty value all come out as zero and leave it on.
    for (const char *name : {"RUNNING_UNDER_RR", "OSTREL_DUMP_ONLY"}) {
        for (const char *value : {"0", "abc", ""})
            QTest::addRow("%s=%s", name, value)
                << QString::fromLatin1(name) << QString::fromLatin1(value) << true;
        for (const char *value : {"1", "0x10", "010"})
            QTest::addRow("%s=%s", name, value)
                << QString::fromLatin1(name) << QString::fromLatin1(value) << false;
    }
    // A restarted instance is reported like any other.
    QTest::newRow("OSTREL_AUTO_RESTARTED=1") << restarted << QStringLiteral("1") << true;
    QTest::newRow("OSTREL_AUTO_RESTARTED empty") << restarted << QString() << true;
    QTest::newRow("OSTREL_NO_METADATA=1")
        << QStringLiteral("OSTREL_NO_METADATA") << QStringLiteral("1") << true;
}

// The reporter is present in every row; only the environment keeps it off. The
// rest of initialisation runs either way, and so does every later call while the
// reporter has not been disabled.
void tst_Initialize::environment()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, enabled);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    // The test is on the name, not the value, because several rows want the variable present but
    // empty.
    if (!name.isEmpty())
        sandbox.environment().insert(name, value);

    // The order matters. "calls=auto" shows what the application object alone brought about,
    // "filepath" then changes the recorded program, and "init" has to undo that; "calls=again"
    // shows the state after the explicit call. The "-x" is given to the application object only
    // and must not turn up in the restart command line.
    const QStringList steps{QStringLiteral("app=setup_probe,-x"),    QStringLiteral("calls=auto"),
                            QStringLiteral("filepath=/usr/bin/app"), QStringLiteral("init"),
                            QStringLiteral("calls=again"),           QStringLiteral("crash")};
    ProbeRun run = runProbe(sandbox, steps);

    QCOMPARE(run.value("auto", "enabled"), QByteArray(enabled ? "yes" : "no"));
    QCOMPARE(run.value("auto", "handler"), QByteArray(enabled ? "default" : "none"));
    QCOMPARE(run.value("auto", "sigsegv"), QByteArray(enabled ? "caught" : "default"));
    // The explicit call must leave the state as the automatic one made it, in the rows where the
    // reporter is ruled out as well as in the others.
    QCOMPARE(run.value("again", "enabled"), run.value("auto", "enabled"));
    QCOMPARE(run.value("again", "handler"), run.value("auto", "handler"));
    // A ruled-out reporter leaves nothing more to compare: the process has to end by the fault's
    // own signal.
    if (!enabled) {
        QVERIFY2(endedByTheFault(run), run.diagnostics());
        return;
    }

    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    const QByteArrayList arguments = run.result.reporterArguments();
    // value(0) yields an empty entry for an empty list, so a reporter without arguments fails the
    // comparison instead of ending the test program.
    QCOMPARE(arguments.value(0),
             QFile::encodeName(sandbox.libexecDir() + QStringLiteral("/pelcor")));
    // The explicit call overwrote what setApplicationFilePath set.
    QCOMPARE(optionValue(arguments, "--appname"), QByteArray("setup_probe"));
    // Had "init" not recorded the paths again, the reporter would be told the name "app" and the
    // directory /usr/bin here, from the "filepath" step.
    QCOMPARE(optionValue(arguments, "--apppath"), QFile::encodeName(probeDir()));
    QCOMPARE(commandLineToRestart(run.result), restartVector(steps));
    QCOMPARE(reporterSocket(run.result), expectedSocket(sandbox.runtimeDir(), run));
}

// "%1" and "%2" are the place markers that QString::arg() replaces. A directory named "run%2%1"
// must come through the building of the socket path unchanged, and its '%' signs must also survive
// the percent-encoding on the way to the reporter.
void tst_Initialize::socketPath_data()
{
    QTest::addColumn<QString>("runtimeName");
    QTest::newRow("plain") << QStringLiteral("run");
    QTest::newRow("placeholder in the directory name") << QStringLiteral("run%2%1");
}

void tst_Initialize::socketPath()
{
    QFETCH(QString, runtimeName);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    // The reporter finds the socket by the runtime directory it inherits.
    sandbox.setReporterActions("grant=self");
    // Set in the environment before the probe starts, so that the library and the reporter, which
    // inherits it, work from the same directory.
    const QString runtime = secondRuntimeDir(sandbox, runtimeName);
    sandbox.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    ProbeRun run = runProbe(
        sandbox, {QStringLiteral("app"), QStringLiteral("calls=s"), QStringLiteral("crash")});
    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    // The process id the probe reports is the one the sandbox started. expectedSocket() relies on
    // this when it builds the name from the result's process id.
    QCOMPARE(run.value("s", "pid"), QByteArray::number(run.result.pid));
    QCOMPARE(reporterSocket(run.result), expectedSocket(runtime, run));
    // A matching path does not show that anybody answers there, so the reporter's own report must
    // also hold at least one reply.
    QVERIFY2(!run.result.values("reply ").isEmpty(), run.result.report.join('\n').constData());
}

// The last row passes "app=" with nothing after it, the extreme case of an application object
// whose argument list says nothing about how the program was started.
void tst_Initialize::restartCommandLine_data()
{
    QTest::addColumn<QString>("arguments"); // the application object's argv, comma-separated

    QTest::newRow("arguments") << QStringLiteral("app,-x,y");
    QTest::newRow("program name only") << QStringLiteral("app");
    QTest::newRow("empty argument list") << QString();
}

// The application object's argv does not matter: a restart runs the program
// as it was started, the reporter is told so, and after setApplicationFilePath
// the restart runs that file with the same arguments, as the reporter is told.
void tst_Initialize::restartCommandLine()
{
    QFETCH(QString, arguments);
    // For the first row this makes the step "app=app,-x,y". The expected restart of the first half
    // is then "<probe>|app=app,-x,y|crash": the step itself appears as an argument, while "-x" and
    // "y" never do as entries of their own.
    const QString application = QStringLiteral("app=") + arguments;
    {
        // The first half leaves the file path alone, so the probe is what gets restarted. It has
        // its own scope so that this sandbox is gone before the second half sets up another.
        CrashTest::Sandbox sandbox;
        prepareCrash(sandbox);
        sandbox.installReporter();
        const QStringList steps{application, QStringLiteral("crash")};
        ProbeRun run = runProbe(sandbox, steps);
        QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
        QCOMPARE(commandLineToRestart(run.result), restartVector(steps));
        QCOMPARE(optionValue(run.result.reporterArguments(), "--appname"),
                 QByteArray("setup_probe"));
    }

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    // The file the restart runs: it writes down the command line it got.
    const QString program = placeRestartRecorder(sandbox);
    // The reporter is told the directory and the name separately, so the directory of the recorder
    // is compared with "--apppath" and the file's own name with "--appname".
    const QString directory = QFileInfo(program).path();
    const QStringList steps{application, QStringLiteral("filepath=") + program,
                            QStringLiteral("flags=8"), QStringLiteral("crash")};
    ProbeRun run = runProbe(sandbox, steps);
    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    // The name follows the new file path and no longer the probe, which the first half expects as
    // "setup_probe".
    QCOMPARE(optionValue(run.result.reporterArguments(), "--appname"), QByteArray("app"));
    QCOMPARE(optionValue(run.result.reporterArguments(), "--apppath"),
             QFile::encodeName(directory));
    // The reporter's Restart starts the program that the library's restart starts.
    QCOMPARE(commandLineToRestart(run.result), restartVector(steps, QFile::encodeName(program)));
    // This is the command line the restarted program really received, while the line above checks
    // what the reporter was told. The recorder puts a '|' after each entry, the last included,
    // whereas restartVector() only puts it between them; hence the one added here.
    QCOMPARE(waitForRestart(sandbox), restartVector(steps, QFile::encodeName(program)) + '|');
}

// The reporter is used only in the last row. The first has none to find, the second has one that
// the environment rules out, and in both the repeated call must not bring a handler about.
void tst_Initialize::repeatedInitialize_data()
{
    QTest::addColumn<bool>("reporter");
    QTest::addColumn<bool>("ruledOut"); // NOLVA_DEBUG set

    QTest::newRow("reporter not found") << false << false;
    QTest::newRow("reporter ruled out") << true << true;
    QTest::newRow("reporter found: runs again") << true << false;
}

// Between the two calls the runtime directory and the command line are changed,
// so that a second run shows in both, at the crash.
void tst_Initialize::repeatedInitialize()
{
    QFETCH(bool, reporter);
    QFETCH(bool, ruledOut);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    if (reporter)
        sandbox.installReporter();
    if (ruledOut)
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    // Created before the run, since the probe only switches XDG_RUNTIME_DIR to it and the socket's
    // directory has to exist by then.
    const QString runtime2 = secondRuntimeDir(sandbox);

    // The first run happens at "app", with the sandbox's own runtime directory. The variable and
    // the file path change after that, so whatever the crash shows of the new directory can only
    // come from "init".
    const QStringList steps{QStringLiteral("app"),
                            QStringLiteral("calls=first"),
                            QStringLiteral("setenv=XDG_RUNTIME_DIR=") + runtime2,
                            QStringLiteral("filepath=/usr/bin/app"),
                            QStringLiteral("init"),
                            QStringLiteral("calls=second"),
                            QStringLiteral("crash")};
    ProbeRun run = runProbe(sandbox, steps);
    // Over the three rows this is false, false, true.
    const bool found = reporter && !ruledOut;
    QCOMPARE(run.value("first", "handler"), QByteArray(found ? "default" : "none"));
    // A repeated call changes neither the handler nor the enabled state, whichever the first run
    // arrived at.
    QCOMPARE(run.value("second", "handler"), run.value("first", "handler"));
    QCOMPARE(run.value("second", "enabled"), run.value("first", "enabled"));
    if (!found) {
        QVERIFY2(endedByTheFault(run), run.diagnostics());
        return;
    }
    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    // The two changes are expected to end differently: the new runtime directory is taken over,
    // because the second run reads the environment again, while the name and the command line go
    // back to those of the probe, because it records them again.
    QCOMPARE(reporterSocket(run.result), expectedSocket(runtime2, run));
    QCOMPARE(commandLineToRestart(run.result), restartVector(steps));
    QCOMPARE(optionValue(run.result.reporterArguments(), "--appname"), QByteArray("setup_probe"));
}

void tst_Initialize::withoutApplicationObject()
{
    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const ProbeRun run = runProbe(sandbox,
                                  {QStringLiteral("init"), QStringLiteral("init"),
                                   QStringLiteral("calls=s"), QStringLiteral("crash")});
    // Two calls give two warnings, so the refusal is repeated for each call and not reported once
    // per process.
    QCOMPARE(run.errorCount(missingApplication), 2);
    QCOMPARE(run.value("s", "handler"), QByteArray("none"));
    QVERIFY2(endedByTheFault(run), run.diagnostics());

    // The warning belongs to the explicit call only, not to the start-up routine.
    const ProbeRun withApp = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("init")});
    QVERIFY2(withApp.ok(), withApp.diagnostics());
    QCOMPARE(withApp.errorCount(missingApplication), 0);
}

// The probe prints a "preroutine" line for each application object, with what can be seen at that
// moment. The rows differ in what the first object finds, and the outcome for the later object
// depends on that.
void tst_Initialize::startupRoutine_data()
{
    QTest::addColumn<QStringList>(
        "before"); // steps before the application object that is looked at
    QTest::addColumn<QByteArray>("preRoutine"); // what the routine saw the first time
    QTest::addColumn<bool>("initialised");

    QTest::newRow("later application object initialises again")
        << QStringList{QStringLiteral("app"), QStringLiteral("quit-app")}
        << QByteArray("preroutine instance=yes starting=yes dispatcher=yes") << true;
    // Qt's application-wide event dispatcher is the main thread's; an application
    // object built on another thread leaves the main thread without one.
    QTest::newRow("first application object without event dispatcher")
        << QStringList{QStringLiteral("thread-app")}
        << QByteArray("preroutine instance=yes starting=yes dispatcher=no") << false;
}

void tst_Initialize::startupRoutine()
{
    QFETCH(QStringList, before);
    QFETCH(QByteArray, preRoutine);
    QFETCH(bool, initialised);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    const QString runtime2 = secondRuntimeDir(sandbox);
    // The runtime directory is switched right before the last "app" step, so a socket in the
    // second directory proves that this later object initialised again and that the first one's
    // values are not still in use.
    ProbeRun run
        = runProbe(sandbox,
                   QStringList(before) << QStringLiteral("setenv=XDG_RUNTIME_DIR=") + runtime2
                                       << QStringLiteral("app") << QStringLiteral("calls=s")
                                       << QStringLiteral("crash"));
    QVERIFY2(run.lines.value(0) == preRoutine, run.diagnostics());
    // In the first row both objects find everything in place, which makes two such lines. In the
    // second the object on the other thread prints "dispatcher=no", so only the later one counts.
    QCOMPARE(run.lines.count("preroutine instance=yes starting=yes dispatcher=yes"),
             initialised ? 2 : 1);

    if (initialised) {
        QCOMPARE(run.value("s", "enabled"), QByteArray("yes"));
        QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
        QCOMPARE(reporterSocket(run.result), expectedSocket(runtime2, run));
        QCOMPARE(optionValue(run.result.reporterArguments(), "--appname"),
                 QByteArray("setup_probe"));
    } else {
        // The later object did have an event dispatcher, as the count above shows, and still
        // nothing is initialised: the first object's failure holds for the rest of the process.
        QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
        QCOMPARE(run.value("s", "handler"), QByteArray("none"));
        QVERIFY2(endedByTheFault(run), run.diagnostics());
    }
}

// "first" and "second" are complete lines of the loader's output, so each row fixes both the
// enabled state and the handler at two points of the run.
void tst_Initialize::libraryLoadedLate_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");

    QTest::newRow("loaded before the application object")
        << QStringLiteral("before") << QByteArray("first enabled=yes handler=yes")
        << QByteArray("second enabled=yes handler=yes");
    // qAddPreRoutine runs the routine at once when an application object exists;
    // it is past starting up then, and the routine turns itself off for good.
    QTest::newRow("loaded after start-up")
        << QStringLiteral("after") << QByteArray("first enabled=no handler=no")
        << QByteArray("second enabled=no handler=no");
}

void tst_Initialize::libraryLoadedLate()
{
    QFETCH(QString, when);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    // The loader takes the place of the probe, since the probe has the library from its start.
    // Nothing crashes here, so the run must end with exit code 0 before its output is looked at.
    const CrashTest::Result result = sandbox.run({when}, 30000, loader());
    QVERIFY2(result.finished && !result.crashed && result.exitCode == 0, result.standardError);
    const QByteArrayList lines = result.standardOutput.trimmed().split('\n');
    // The whole output is compared, so a missing, additional or swapped line fails too.
    QCOMPARE(lines, (QByteArrayList{first, second}));
}

// NOLVA_DEBUG=1 is in every row. It keeps the reporter out, so that a handler, where there is one,
// is there for the metadata file alone. The two expected values differ only in the last row.
void tst_Initialize::metadataStep_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=VALUE; @file is a regular file
    QTest::addColumn<bool>("processor");
    QTest::addColumn<QByteArray>("corePattern");
    QTest::addColumn<bool>("metadata");
    QTest::addColumn<bool>("handler");

    const QString debug = QStringLiteral("NOLVA_DEBUG=1");
    QTest::newRow("wanted, reporter disabled")
        << QStringList{debug} << true << coredumpdPattern << true << true;
    QTest::newRow("OSTREL_NO_METADATA set")
        << QStringList{debug, QStringLiteral("OSTREL_NO_METADATA=1")} << true << coredumpdPattern
        << false << false;
    // Presence decides here as well: an empty value turns the metadata file off just as "1" does.
    QTest::newRow("OSTREL_NO_METADATA empty")
        << QStringList{debug, QStringLiteral("OSTREL_NO_METADATA=")} << true << coredumpdPattern
        << false << false;
    QTest::newRow("processor missing")
        << QStringList{debug} << false << coredumpdPattern << false << false;
    // A pipe alone is not enough, the program behind it must be systemd-coredump.
    QTest::newRow("cores piped to another program")
        << QStringList{debug} << true << QByteArray("|/usr/bin/false %p\n") << false << false;
    QTest::newRow("cores to a file")
        << QStringList{debug} << true << QByteArray("core\n") << false << false;
    // The handler does not depend on the directory.
    QTest::newRow("directory cannot be created")
        << QStringList{debug, QStringLiteral("XDG_CACHE_HOME=@file")} << true << coredumpdPattern
        << false << true;
}

void tst_Initialize::metadataStep()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, processor);
    QFETCH(QByteArray, corePattern);
    QFETCH(bool, metadata);
    QFETCH(bool, handler);

    if (!CrashTest::canFakeCorePattern())
        QSKIP("needs root and unshare to give the process a core-pattern fixture");

    CrashTest::Sandbox sandbox;
    if (processor)
        sandbox.installCoredumpProcessor();
    sandbox.setCorePattern(corePattern);
    const QString blocker = sandbox.path() + QStringLiteral("/file");
    // Opening the temporary for writing creates an empty file, which is closed again at the end of
    // the statement. With XDG_CACHE_HOME pointing at it, no directory can be made below it.
    QFile(blocker).open(QIODevice::WriteOnly);
    insertAll(sandbox, environment.replaceInStrings(QStringLiteral("@file"), blocker));

    const ProbeRun run = runProbe(
        sandbox, {QStringLiteral("app"), QStringLiteral("calls=s"), QStringLiteral("crash")});
    QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
    QCOMPARE(run.value("s", "handler"), QByteArray(handler ? "default" : "none"));
    // The metadata file does not change how the process ends. For a crashed process the exit code
    // is the number of the signal.
    QVERIFY2(run.result.finished && run.result.crashed && run.result.exitCode == SIGSEGV,
             run.diagnostics());
    QVERIFY(!run.result.reporterStarted());

    const QString directory = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
    QCOMPARE(QFileInfo(directory).isDir(), metadata);
    const QByteArray written = sandbox.metadataFile(run.result.pid);
    // One comparison serves both outcomes: the line must be there when metadata is expected and
    // absent when not. The line breaks on both sides pin the whole line, so a longer name does not
    // pass.
    QVERIFY2(written.contains("\nappname=setup_probe\n") == metadata, written.constData());
}

// Others being able to read the directory is accepted, others being able to write to it is not,
// and write access for the group alone is already too much. A link is refused whatever it leads
// to.
void tst_Initialize::metadataDirectoryIsPrivate_data()
{
    QTest::addColumn<QString>("existing"); // none, a mode in octal, or "link"
    QTest::addColumn<QByteArray>("problem"); // empty: the path is set

    QTest::newRow("created 0700 under umask 0") << QStringLiteral("none") << QByteArray();
    QTest::newRow("existing 0755 is kept") << QStringLiteral("0755") << QByteArray();
    QTest::newRow("existing, writable by others")
        << QStringLiteral("0777") << QByteArray(" is writable by other users");
    QTest::newRow("existing, group-writable")
        << QStringLiteral("0770") << QByteArray(" is writable by other users");
    QTest::newRow("a link to a private directory")
        << QStringLiteral("link") << QByteArray(": Not a directory");
}

void tst_Initialize::metadataDirectoryIsPrivate()
{
    QFETCH(QString, existing);
    QFETCH(QByteArray, problem);
    if (!CrashTest::canFakeCorePattern())
        QSKIP("needs root and unshare to give the process a core-pattern fixture");

    CrashTest::Sandbox sandbox;
    sandbox.installCoredumpProcessor();
    sandbox.setCorePattern(coredumpdPattern);
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const QString directory = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
    if (existing == QLatin1String("link")) {
        // The target is a directory with mode 0700, which would be accepted by itself, so the link
        // is the only thing left to refuse.
        const QString real = sandboxDir(sandbox, QStringLiteral("real"));
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
        QVERIFY(QFile::link(real, directory));
    } else if (existing != QLatin1String("none")) {
        // mkpath() is subject to the umask, so the mode is set afterwards. The row's text is read
        // as octal: "0755" gives rwxr-xr-x.
        QVERIFY(QDir().mkpath(directory));
        QVERIFY(
            ::chmod(QFile::encodeName(directory).constData(), mode_t(existing.toUInt(nullptr, 8)))
            == 0);
    }

    // The probe inherits this mask. With nothing masked out, a directory created without an
    // explicit mode would come out open to everybody, so 0700 below can only be the library's
    // choice. The mask belongs to the whole test process and is put back right after the run.
    const mode_t previousMask = umask(0);
    const ProbeRun run = runProbe(
        sandbox, {QStringLiteral("app"), QStringLiteral("calls=s"), QStringLiteral("crash")});
    umask(previousMask);
    QVERIFY2(run.result.finished && run.result.crashed, run.diagnostics());

    // Expected in every row: a refused directory costs the metadata file, not the handler.
    QCOMPARE(run.value("s", "handler"), QByteArray("default"));
    const QByteArray written = sandbox.metadataFile(run.result.pid);
    if (problem.isEmpty()) {
        QVERIFY2(written.contains("\nappname=setup_probe\n"), run.diagnostics());
        struct stat info = {};
        QCOMPARE(stat(QFile::encodeName(directory).constData(), &info), 0);
        // The mask drops the file type and keeps the permission bits. A directory that was there
        // before keeps its 0755.
        QCOMPARE(info.st_mode & 07777,
                 existing == QLatin1String("none") ? mode_t(0700) : mode_t(0755));
        QVERIFY(!run.result.standardError.contains("No metadata file"));
    } else {
        QVERIFY2(written.isEmpty(), written.constData());
        const QByteArray errors = run.result.standardError;
        const int at = errors.indexOf("No metadata file will be written at a crash: ");
        QVERIFY2(at >= 0, run.diagnostics());
        // Cut down to the one line, so that the directory and the reason must both stand in this
        // warning and not somewhere else on standard error.
        const QByteArray message = errors.mid(at, errors.indexOf('\n', at) - at);
        QVERIFY2(message.contains(QFile::encodeName(directory)), message.constData());
        QVERIFY2(message.contains(problem), message.constData());
    }
}

// The program started here is the sandbox's default one, which makes no call to the library, so
// everything the reporter is told comes from the automatic initialisation.
void tst_Initialize::crashReachesReporter()
{
    CrashTest::Sandbox sandbox;
    // Status 253 after the reporter needs cores that are not piped to a program.
    if (CrashTest::canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    else if (machineCoresGoToProgram())
        QSKIP("cores are piped to a program here and no plain pattern can be faked (needs root)");
    sandbox.installReporter();
    CrashTest::Result result = sandbox.run({});
    QVERIFY2(result.finished, result.standardError);
    QVERIFY2(!result.crashed, result.standardError);
    QCOMPARE(result.exitCode, 253);
    // The reporter is a process of its own and may still be writing when the crashed program has
    // ended, so its arguments are read only after "done" has appeared.
    QVERIFY(sandbox.waitForReport(result, "done"));

    // The full command line in its order: one option more or less, or two exchanged, fails the
    // comparison.
    const QByteArrayList expected{
        QFile::encodeName(sandbox.libexecDir() + QStringLiteral("/pelcor")),
        "--appname",
        "crashapp",
        "--apppath",
        QFile::encodeName(QFileInfo(canonical(CrashTest::crashApp())).path()),
        "--signal",
        QByteArray::number(SIGSEGV),
        "--pid",
        QByteArray::number(result.pid)};
    QCOMPARE(result.reporterArguments(), expected);
    QVERIFY(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));
}

void tst_Initialize::crashWithReporterRuledOut()
{
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    // Set but empty, which is enough to rule the reporter out for a program that never calls the
    // library.
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QString());
    const CrashTest::Result result = sandbox.run({});
    QVERIFY2(result.finished, result.standardError);
    QVERIFY2(result.crashed, result.standardError);
    // The signal number and not 253, the status that follows a reporter in the case above.
    QCOMPARE(result.exitCode, SIGSEGV);
    QVERIFY(!result.reporterStarted());
}

QTEST_GUILESS_MAIN(tst_Initialize)
#include "tst_initialize.moc"
