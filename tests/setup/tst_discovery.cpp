// Where the library looks for the reporter, which file it takes, and how
// enabling and disabling move the reporter's state. Each case judges by the
// public calls, the messages on standard error and, at a crash at the end of
// its steps, by which reporter is started.
#include "setuptest.h"

#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

using namespace SetupTest;

namespace {

const QString debugRules = QStringLiteral("ambra.crash.debug=true");
const QByteArray notFound = "Could not find pelcor in search paths:";
// What the crash path says where the reporter is enabled but was not found.
const QByteArray notFoundAtCrash = "Ostrel: No crash reporter was found (looked for pelcor in ";

// Replaces the placeholders @libexec, @empty and @reporter in a step.
QString expand(QString step, const CrashTest::Sandbox &sandbox)
{
    // Plain text replacement, so a placeholder also works inside a step:
    // "setenv=LIBEXEC_PATH=@libexec" becomes an assignment of the sandbox's directory. Steps
    // without a placeholder come back unchanged.
    step.replace(QStringLiteral("@reporter"), sandbox.libexecDir() + QStringLiteral("/pelcor"));
    step.replace(QStringLiteral("@libexec"), sandbox.libexecDir());
    step.replace(QStringLiteral("@empty"), sandboxDir(sandbox, QStringLiteral("empty")));
    return step;
}

} // namespace

// The tests run the probe as a process of its own, with an environment prepared in a sandbox and a
// list of steps carried out in order. A "state=s" step reports the library's state under the label
// s, which run.value("s", ...) reads back. For "launch", 1 means enabled, 0 disabled or not found,
// and -1 not decided yet. The not-found message on standard error is the second source, since it
// shows both that a search failed and where it looked.
class tst_Discovery : public QObject
{
    Q_OBJECT

private slots:
    void searchList_data();
    void searchList();
    void notFoundMessageLevel_data();
    void notFoundMessageLevel();
    void firstMatch_data();
    void firstMatch();
    void sameFileAsQt_data();
    void sameFileAsQt();
    void resourcePathNeverMatches();
    void enableDisable_data();
    void enableDisable();
};

void tst_Discovery::searchList_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("libexecPath");
    // What LIBEXEC_PATH should contribute, in front of the fixed entries.
    QTest::addColumn<QStringList>("leading");

    // Splitting "/a::/b" at the colons gives "/a", an empty piece and "/b". If the empty piece
    // were kept, the message would show "" between the two.
    QTest::newRow("empty piece dropped") << true << QStringLiteral("/a::/b")
                                         << QStringList{QStringLiteral("/a"), QStringLiteral("/b")};
    QTest::newRow("leading and trailing colons")
        << true << QStringLiteral(":/a:") << QStringList{QStringLiteral("/a")};
    // An empty variable and an absent one take different branches in the test, yet both must leave
    // just the fixed entries.
    QTest::newRow("empty") << true << QString() << QStringList();
    QTest::newRow("unset") << false << QString() << QStringList();
}

// The list is only visible through the debug message of a failed search.
void tst_Discovery::searchList()
{
    QFETCH(bool, set);
    QFETCH(QString, libexecPath);
    QFETCH(QStringList, leading);

    CrashTest::Sandbox sandbox;
    if (set)
        sandbox.environment().insert(QStringLiteral("LIBEXEC_PATH"), libexecPath);
    else
        sandbox.environment().remove(QStringLiteral("LIBEXEC_PATH"));
    sandbox.environment().insert(QStringLiteral("QT_LOGGING_RULES"), debugRules);

    const ProbeRun run = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("calls=s")});
    QVERIFY2(run.ok(), run.diagnostics());
    QCOMPARE(run.value("s", "enabled"), QByteArray("no"));

    const QByteArray expected = notFound + ' ' + listNotation(leading + fixedEntries(probeDir()));
    QVERIFY2(run.result.standardError.contains(expected),
             run.diagnostics() + "\n--- expected:\n" + expected);
    QCOMPARE(run.errorCount(notFound), 1);
}

void tst_Discovery::notFoundMessageLevel_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("level"); // with the default rules; empty: not shown

    // Only linked: nothing else asked for a handler, so nothing protects the program.
    QTest::newRow("nothing asked for a handler") << QStringList{QStringLiteral("app")}
                                                 << QByteArray("warning");
    // The crash path says it at the crash.
    QTest::newRow("a save function asked for one")
        << QStringList{QStringLiteral("save"), QStringLiteral("app")} << QByteArray();
    // The save function has put a handler in place before the application object exists, so
    // neither the start-up routine nor the later enable may show the message under the default
    // rules.
    QTest::newRow("enabled again later, after a handler")
        << QStringList{QStringLiteral("save"), QStringLiteral("app"), QStringLiteral("disable"),
                       QStringLiteral("enable")}
        << QByteArray();
}

void tst_Discovery::notFoundMessageLevel()
{
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, level);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.environment().remove(QStringLiteral("QT_LOGGING_RULES"));
    sandbox.environment().remove(QStringLiteral("QT_LOGGING_CONF"));
    sandbox.environment().insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                                 QStringLiteral("%{type} %{category}: %{message}"));

    const ProbeRun run = runProbe(
        sandbox, steps + QStringList{QStringLiteral("calls=s"), QStringLiteral("crash")});
    QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
    if (level.isEmpty()) {
        QCOMPARE(run.errorCount(notFound), 0);
        QVERIFY2(endedByTheLibraryWithoutReporter(run, "setup_probe"), run.diagnostics());
        QCOMPARE(run.errorCount(notFoundAtCrash), 1);
    } else {
        QCOMPARE(run.errorCount(notFound), 1);
        QVERIFY2(run.result.standardError.contains(level + " ambra.crash: " + notFound),
                 run.diagnostics().constData());
        QVERIFY2(endedByTheFault(run), run.diagnostics());
    }
}

void tst_Discovery::firstMatch_data()
{
    QTest::addColumn<QStringList>("libexecDirs"); // in LIBEXEC_PATH order
    QTest::addColumn<QStringList>("executables"); // directories holding an executable "pelcor"
    QTest::addColumn<QStringList>("plainFiles"); // directories holding a non-executable one
    QTest::addColumn<QString>("expected"); // directory of the stored path; empty: none

    // These names are directories inside the sandbox, with "app" holding the copied probe. "own"
    // further down is a label that the test maps to another path.
    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), app = QStringLiteral("app");
    // Both directories hold an executable, so the result can come from nothing but the order
    // "a:b".
    QTest::newRow("first LIBEXEC_PATH entry wins")
        << QStringList{a, b} << QStringList{a, b} << QStringList() << a;
    QTest::newRow("directory without it skipped")
        << QStringList{a, b} << QStringList{b} << QStringList() << b;
    QTest::newRow("LIBEXEC_PATH before application directory")
        << QStringList{a} << QStringList{a, app} << QStringList() << a;
    QTest::newRow("application directory searched")
        << QStringList{a} << QStringList{app} << QStringList() << app;
    // The file in a has the right name but no execute permission, so the search must go on to b
    // instead of stopping at the name.
    QTest::newRow("non-executable file passed over")
        << QStringList{a, b} << QStringList{b} << QStringList{a} << b;
    QTest::newRow("non-executable file only")
        << QStringList{a} << QStringList() << QStringList{a} << QString();
    // "qt" is Qt's directory for helper programs, as the qt.conf beside the
    // application sets it.
    const QString qt = QStringLiteral("qt");
    QTest::newRow("LIBEXEC_PATH before Qt's directory")
        << QStringList{a} << QStringList{a, qt} << QStringList() << a;
    QTest::newRow("application directory before Qt's directory")
        << QStringList{a} << QStringList{app, qt} << QStringList() << app;
    // "own" is where the library looks for the pelcor installed with it.
    const QString own = QStringLiteral("own");
    QTest::newRow("application directory before the library's own")
        << QStringList{a} << QStringList{app, own} << QStringList() << app;
    QTest::newRow("library's own before Qt's directory")
        << QStringList{a} << QStringList{own, qt} << QStringList() << own;
    // Here the search passes a non-executable file in a, an empty b, and the application's and the
    // library's own directories before it reaches qt.
    QTest::newRow("Qt's directory from qt.conf searched")
        << QStringList{a, b} << QStringList{qt} << QStringList{a} << qt;
    QTest::newRow("nowhere") << QStringList{a} << QStringList() << QStringList() << QString();
}

// Goes through the start-up routine, as an application that only links the library does.
void tst_Discovery::firstMatch()
{
    QFETCH(QStringList, libexecDirs);
    QFETCH(QStringList, executables);
    QFETCH(QStringList, plainFiles);
    QFETCH(QString, expected);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    const QString program = canonical(copyProbe(sandboxDir(sandbox, QStringLiteral("app"))));
    QStringList searchPath;
    for (const QString &dir : libexecDirs)
        searchPath << sandboxDir(sandbox, dir);
    sandbox.environment().insert(QStringLiteral("LIBEXEC_PATH"), searchPath.join(QLatin1Char(':')));
    const QString applicationDir = QFileInfo(program).path();
    const auto directory = [&](const QString &name) {
        if (name != QLatin1String("own"))
            return sandboxDir(sandbox, name);
        QDir().mkpath(ownReporterDir(applicationDir));
        return ownReporterDir(applicationDir);
    };
    if (executables.contains(QLatin1String("own"))
        && !ownReporterDir(applicationDir).startsWith(sandbox.path()))
        QSKIP("this build's pelcor directory is an absolute one, outside the sandbox");
    for (const QString &dir : executables)
        placeReporter(directory(dir));
    for (const QString &dir : plainFiles)
        placeReporter(directory(dir), false);
    const QString qtDir = sandboxDir(sandbox, QStringLiteral("qt"));
    QFile qtConf(applicationDir + QStringLiteral("/qt.conf"));
    QVERIFY(qtConf.open(QIODevice::WriteOnly));
    qtConf.write("[Paths]\nLibraryExecutables=" + QFile::encodeName(qtDir) + '\n');
    qtConf.close();
    sandbox.environment().insert(QStringLiteral("QT_LOGGING_RULES"), debugRules);

    ProbeRun run = runProbe(
        sandbox, {QStringLiteral("app"), QStringLiteral("calls=s"), QStringLiteral("crash")},
        program);
    if (expected.isEmpty()) {
        QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
        QCOMPARE(run.value("s", "handler"), QByteArray("none"));
        QVERIFY2(endedByTheFault(run), run.diagnostics());
        const QByteArray message = notFound + ' '
            + listNotation(searchPath
                           + QStringList{applicationDir, ownReporterDir(applicationDir), qtDir,
                                         QStringLiteral("/usr/lib/libexec")});
        QVERIFY2(run.result.standardError.contains(message),
                 run.diagnostics() + "\n--- expected:\n" + message);
    } else {
        QCOMPARE(run.value("s", "enabled"), QByteArray("yes"));
        QCOMPARE(run.value("s", "handler"), QByteArray("default"));
        QCOMPARE(run.errorCount(notFound), 0);
        // LIBEXEC_PATH entries are taken as they are, the application's directory is canonical.
        const QString found = expected == QLatin1String("app") ? applicationDir
            : expected == QLatin1String("own")                 ? ownReporterDir(applicationDir)
                                                               : sandbox.path() + QLatin1Char('/') + expected;
        QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
        QCOMPARE(run.result.reporterArguments().value(0),
                 QFile::encodeName(found + QStringLiteral("/pelcor")));
    }
}

void tst_Discovery::sameFileAsQt_data()
{
    QTest::addColumn<QString>("libexecPath"); // @ is the sandbox, also the working directory
    QTest::addColumn<QStringList>("executables"); // sandbox directories holding an executable
    QTest::addColumn<QString>("expected"); // the stored path, @ the sandbox

    // The stored path must be absolute, so that it still leads to the file after the program
    // changes its working directory.
    QTest::newRow("relative entry, against the working directory")
        << QStringLiteral("rel") << QStringList{QStringLiteral("rel")}
        << QStringLiteral("@/rel/pelcor");
    // Cleaning drops ".", cancels "x/.." and folds the double slash, which leaves "@/b". Directory
    // x gets a file as well, so that the unclean path also exists on disk.
    QTest::newRow("entry in unclean form")
        << QStringLiteral("@/x/./../b//") << QStringList{QStringLiteral("x"), QStringLiteral("b")}
        << QStringLiteral("@/b/pelcor");
    // Directories usually carry execute permission too, so checking that alone would accept
    // "@/d/pelcor".
    QTest::newRow("directory named pelcor passed over")
        << QStringLiteral("@/d:@/b") << QStringList{QStringLiteral("b")}
        << QStringLiteral("@/b/pelcor");
    // The link in l points to the file in b. Expecting the path in l shows that the link is
    // followed for the check but not resolved in the result.
    QTest::newRow("link to an executable, under its own name")
        << QStringLiteral("@/l:@/b") << QStringList{QStringLiteral("b")}
        << QStringLiteral("@/l/pelcor");
}

// The file taken is the one QStandardPaths::findExecutable takes from the same list.
void tst_Discovery::sameFileAsQt()
{
    QFETCH(QString, libexecPath);
    QFETCH(QStringList, executables);
    QFETCH(QString, expected);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    const auto inSandbox
        = [&](QString text) { return text.replace(QLatin1Char('@'), sandbox.path()); };
    for (const QString &dir : executables)
        placeReporter(sandboxDir(sandbox, dir));
    QDir().mkpath(sandbox.path() + QStringLiteral("/d/pelcor"));
    sandboxDir(sandbox, QStringLiteral("l"));
    QVERIFY(QFile::link(sandbox.path() + QStringLiteral("/b/pelcor"),
                        sandbox.path() + QStringLiteral("/l/pelcor"))
            || !executables.contains(QStringLiteral("b")));
    sandbox.environment().insert(QStringLiteral("LIBEXEC_PATH"), inSandbox(libexecPath));

    ProbeRun run = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("crash")});
    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    const QByteArray started = run.result.reporterArguments().value(0);
    QCOMPARE(started, QFile::encodeName(inSandbox(expected)));

    const QString workingDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(sandbox.path()));
    const QString byQt = QStandardPaths::findExecutable(
        QStringLiteral("pelcor"),
        inSandbox(libexecPath).split(QLatin1Char(':'), Qt::SkipEmptyParts)
            + fixedEntries(probeDir()));
    QDir::setCurrent(workingDir);
    QCOMPARE(started, QFile::encodeName(byQt));
}

// Qt takes a path that begins with ':' for a resource, and a resource is never executable, even
// where a directory of that name lies in the working directory. Only qt.conf can give such an
// entry; in LIBEXEC_PATH ':' separates entries.
void tst_Discovery::resourcePathNeverMatches()
{
    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    const QString program = canonical(copyProbe(sandboxDir(sandbox, QStringLiteral("app"))));
    QFile qtConf(QFileInfo(program).path() + QStringLiteral("/qt.conf"));
    QVERIFY(qtConf.open(QIODevice::WriteOnly));
    qtConf.write("[Paths]\nLibraryExecutables=:rq\n");
    qtConf.close();
    placeReporter(sandboxDir(sandbox, QStringLiteral(":rq")));
    sandbox.environment().insert(QStringLiteral("LIBEXEC_PATH"),
                                 sandboxDir(sandbox, QStringLiteral("empty")));

    const ProbeRun run = runProbe(
        sandbox, {QStringLiteral("app"), QStringLiteral("calls=s"), QStringLiteral("crash")},
        program);
    QCOMPARE(run.value("s", "enabled"), QByteArray("no"));
    QVERIFY2(endedByTheFault(run), run.diagnostics());
}

void tst_Discovery::enableDisable_data()
{
    QTest::addColumn<bool>("reporter"); // a "pelcor" in the sandbox's libexec directory
    QTest::addColumn<QString>("libexecPath");
    QTest::addColumn<QStringList>("steps"); // after constructing the application object
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<int>("searchesFailed");

    const QString libexec = QStringLiteral("@libexec");
    QTest::newRow("enable finds it") << true << libexec << QStringList{QStringLiteral("enable")}
                                     << true << QByteArray("default") << 0;
    // The second call would install the handler again if it did not return early.
    QTest::newRow("enable twice returns early")
        << true << libexec
        << QStringList{QStringLiteral("enable"), QStringLiteral("clear-handler"),
                       QStringLiteral("enable")}
        << true << QByteArray("none") << 0;
    QTest::newRow("enable without reporter searches each time")
        << false << libexec << QStringList{QStringLiteral("enable"), QStringLiteral("enable")}
        << false << QByteArray("none") << 2;
    QTest::newRow("disable before enabling")
        << true << libexec << QStringList{QStringLiteral("disable")} << false << QByteArray("none")
        << 0;
    // That the path is kept as well shows once it is enabled again (the next row).
    QTest::newRow("disable keeps path and handler")
        << true << libexec << QStringList{QStringLiteral("enable"), QStringLiteral("disable")}
        << false << QByteArray("default") << 0;
    // A search after removing the file would fail and leave the reporter disabled;
    // the crash path tries the stored path.
    QTest::newRow("enable again reuses the stored path")
        << true << libexec
        << QStringList{QStringLiteral("enable"), QStringLiteral("disable"),
                       QStringLiteral("rm=@reporter"), QStringLiteral("enable")}
        << true << QByteArray("default") << 0;
    QTest::newRow("enable again installs a removed handler")
        << true << libexec
        << QStringList{QStringLiteral("enable"), QStringLiteral("disable"),
                       QStringLiteral("clear-handler"), QStringLiteral("enable")}
        << true << QByteArray("default") << 0;
    QTest::newRow("search list fixed at first use")
        << true << QStringLiteral("@empty")
        << QStringList{QStringLiteral("enable"), QStringLiteral("setenv=LIBEXEC_PATH=@libexec"),
                       QStringLiteral("enable")}
        << false << QByteArray("none") << 2;
    // The start-up routine fixes the list even where it does not look for the reporter.
    QTest::newRow("search list fixed by the start-up routine")
        << true << QStringLiteral("@empty")
        << QStringList{QStringLiteral("setenv=LIBEXEC_PATH=@libexec"), QStringLiteral("enable")}
        << false << QByteArray("none") << 1;
    QTest::newRow("application's handler kept")
        << true << libexec << QStringList{QStringLiteral("own-handler"), QStringLiteral("enable")}
        << true << QByteArray("own") << 0;
}

// The crash at the end shows who takes it: the application's handler, none,
// the library's without a reporter, or the library's starting the reporter
// found in the sandbox's libexec directory.
void tst_Discovery::enableDisable()
{
    QFETCH(bool, reporter);
    QFETCH(QString, libexecPath);
    QFETCH(QStringList, steps);
    QFETCH(bool, enabled);
    QFETCH(QByteArray, handler);
    QFETCH(int, searchesFailed);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    if (reporter)
        sandbox.installReporter();
    // Keeps the start-up routine from enabling the reporter, so that the steps start from "not
    // decided".
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    sandbox.environment().insert(QStringLiteral("QT_LOGGING_RULES"), debugRules);
    sandbox.environment().insert(QStringLiteral("LIBEXEC_PATH"), expand(libexecPath, sandbox));

    QStringList all{QStringLiteral("app"), QStringLiteral("calls=start")};
    for (const QString &step : steps)
        all << expand(step, sandbox);
    all << QStringLiteral("calls=end") << QStringLiteral("crash");

    ProbeRun run = runProbe(sandbox, all);
    QCOMPARE(run.value("start", "enabled"), QByteArray("no"));
    QCOMPARE(run.value("end", "enabled"), QByteArray(enabled ? "yes" : "no"));
    QCOMPARE(run.value("end", "handler"), handler);
    QCOMPARE(run.value("end", "sigsegv"), QByteArray(handler == "none" ? "default" : "caught"));
    QCOMPARE(run.errorCount(notFound), searchesFailed);

    const QByteArray reporterPath
        = QFile::encodeName(sandbox.libexecDir() + QStringLiteral("/pelcor"));
    if (handler == "own") {
        QVERIFY2(endedByOwnHandler(run), run.diagnostics());
    } else if (handler == "none") {
        QVERIFY2(endedByTheFault(run), run.diagnostics());
    } else if (!enabled) {
        QVERIFY2(endedByTheLibraryWithoutReporter(run, "setup_probe"), run.diagnostics());
        QCOMPARE(run.errorCount(notFoundAtCrash), 0);
    } else if (QFile::exists(QFile::decodeName(reporterPath))) {
        QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
        QCOMPARE(run.result.reporterArguments().value(0), reporterPath);
    } else {
        QVERIFY2(run.result.finished && !run.result.reporterStarted(), run.diagnostics());
        QVERIFY2(
            run.result.standardError.contains("Ostrel: Attempting to start " + reporterPath + '\n'),
            run.diagnostics());
        QVERIFY2(run.result.standardError.contains("Ostrel failed to exec(), errno = 2"),
                 run.diagnostics());
    }
}

QTEST_GUILESS_MAIN(tst_Discovery)
#include "tst_discovery.moc"
