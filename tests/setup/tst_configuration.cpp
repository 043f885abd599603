// setFlags and setEmergencySaveFunction: when they install the default
// handler, also in a restarted application, and the rule that no set-up call
// replaces a handler of the application's own. Each case judges by the public
// calls and sigaction, then by a crash at the end of its steps.
#include "setuptest.h"

#include <QtTest/QtTest>

using namespace SetupTest;

namespace {

// Ostrel::CrashFlag's values.
constexpr int saferDialogBit = 2;
constexpr int autoRestartBit = 8;

} // namespace

// Checks which set-up calls install the default crash handler and which leave the current one
// alone. Each test has a data function that lists probe steps with the state expected after them.
// The test body passes those steps to a fresh setup_probe process in its own sandbox, then
// compares the "label.key" values parsed from its output. Handler state is process-wide, so the
// rows cannot affect one another and none of the calls under test run in the test process itself.
class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    void configurationCalls_data();
    void configurationCalls();
    void ownHandlerKept_data();
    void ownHandlerKept();
    void restartedInstanceInstallsAtOnce_data();
    void restartedInstanceInstallsAtOnce();
};

void tst_Configuration::configurationCalls_data()
{
    // The column names and types must match the QFETCH lines in configurationCalls(), because
    // QtTest looks the values up by name at run time.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<QByteArray>("save");
    QTest::addColumn<int>("flags");

    const QString autoRestart = QStringLiteral("flags=8");
    const QString save = QStringLiteral("save"), saveNull = QStringLiteral("save-null");
    QTest::newRow("AutoRestart installs")
        << QStringList{autoRestart} << QByteArray("default") << QByteArray("none") << 8;
    // 12 is 8 + 4, so the AutoRestart bit must be recognised among others and not only when the
    // value equals 8.
    QTest::newRow("AutoRestart with AlwaysDirectly installs")
        << QStringList{QStringLiteral("flags=12")} << QByteArray("default") << QByteArray("none")
        << 12;
    QTest::newRow("SaferDialog alone installs nothing")
        << QStringList{QStringLiteral("flags=2")} << QByteArray("none") << QByteArray("none") << 2;
    QTest::newRow("no flags install nothing")
        << QStringList{QStringLiteral("flags=0")} << QByteArray("none") << QByteArray("none") << 0;
    // 258 is 256 + 2. The value has to come back unmasked, and without the 8 bit the handler stays
    // "none".
    QTest::newRow("unknown bits stored, nothing installed")
        << QStringList{QStringLiteral("flags=258")} << QByteArray("none") << QByteArray("none")
        << 258;
    // Two steps in order: flags=8 installs the handler, then flags=0 overwrites the stored flags.
    // The end state is therefore flags 0 with the handler still "default".
    QTest::newRow("clearing AutoRestart keeps the handler")
        << QStringList{autoRestart, QStringLiteral("flags=0")} << QByteArray("default")
        << QByteArray("none") << 0;
    QTest::newRow("emergency save installs")
        << QStringList{save} << QByteArray("default") << QByteArray("set") << 0;
    QTest::newRow("null save clears only the function")
        << QStringList{save, saveNull} << QByteArray("default") << QByteArray("none") << 0;
    QTest::newRow("null save installs nothing")
        << QStringList{saveNull} << QByteArray("none") << QByteArray("none") << 0;
}

// The flags are only seen at a crash: the reporter, enabled after the calls
// were judged, is started with or without "--safer" and "--restarted", and
// the restart runs or not.
void tst_Configuration::configurationCalls()
{
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, handler);
    QFETCH(QByteArray, save);
    QFETCH(int, flags);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    // Ruled out, the start-up routine installs nothing; setPelcorEnabled still finds the reporter.
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const QString program = placeRestartRecorder(sandbox);
    const QStringList before{QStringLiteral("app"), QStringLiteral("filepath=") + program,
                             QStringLiteral("calls=start")};
    const QStringList after{QStringLiteral("calls=end"), QStringLiteral("enable"),
                            QStringLiteral("crash")};
    ProbeRun run = runProbe(sandbox, before + steps + after);
    QCOMPARE(run.value("start", "handler"), QByteArray("none"));
    QCOMPARE(run.value("start", "sigsegv"), QByteArray("default"));
    QCOMPARE(run.value("end", "handler"), handler);
    QCOMPARE(run.value("end", "sigsegv"), QByteArray(handler == "none" ? "default" : "caught"));
    QCOMPARE(run.value("end", "save"), save);

    QVERIFY2(reachedReporter(sandbox, run), run.diagnostics());
    QCOMPARE(run.lines.contains("emergency save"), save == "set");
    const QByteArrayList arguments = run.result.reporterArguments();
    QCOMPARE(arguments.contains("--safer"), bool(flags & saferDialogBit));
    const bool restart = flags & autoRestartBit;
    QCOMPARE(arguments.contains("--restarted"), restart);
    const QByteArray restartLine = QFile::encodeName(program) + '|'
        + (before + steps + after).join(QLatin1Char('|')).toLocal8Bit() + '|';
    QCOMPARE(waitForRestart(sandbox, restart ? 15000 : 0), restart ? restartLine : QByteArray());
}

void tst_Configuration::ownHandlerKept_data()
{
    QTest::addColumn<bool>("ruledOut"); // NOLVA_DEBUG set
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("start-up routine enabling the reporter")
        << false << QStringList{QStringLiteral("own-handler"), QStringLiteral("app")} << true;
    QTest::newRow("setPelcorEnabled")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("enable")}
        << true;
    QTest::newRow("setEmergencySaveFunction")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"), QStringLiteral("save")}
        << false;
    QTest::newRow("setFlags with AutoRestart")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("flags=8")}
        << false;
}

// The reporter is found in every row: a crash that still started it would show.
void tst_Configuration::ownHandlerKept()
{
    QFETCH(bool, ruledOut);
    QFETCH(QStringList, steps);
    QFETCH(bool, enabled);

    CrashTest::Sandbox sandbox;
    prepareCrash(sandbox);
    sandbox.installReporter();
    if (ruledOut)
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const ProbeRun run = runProbe(
        sandbox, steps + QStringList{QStringLiteral("calls=s"), QStringLiteral("crash")});
    QCOMPARE(run.value("s", "enabled"), QByteArray(enabled ? "yes" : "no"));
    QCOMPARE(run.value("s", "handler"), QByteArray("own"));
    QCOMPARE(run.value("s", "sigsegv"), QByteArray("caught"));
    QVERIFY2(endedByOwnHandler(run), run.diagnostics());
}

void tst_Configuration::restartedInstanceInstallsAtOnce_data()
{
    QTest::addColumn<QString>("marker"); // value of OSTREL_AUTO_RESTARTED

    QTest::newRow("marker 1") << QStringLiteral("1");
    QTest::newRow("marker empty") << QString();
}

// A restarted instance is covered from its start, like any other: its crash in
// the first seconds is reported too.
void tst_Configuration::restartedInstanceInstallsAtOnce()
{
    QFETCH(QString, marker);

    CrashTest::Sandbox sandbox; // no reporter: only setFlags installs a handler
    prepareCrash(sandbox);
    sandbox.environment().insert(QStringLiteral("OSTREL_AUTO_RESTARTED"), marker);
    const ProbeRun run
        = runProbe(sandbox,
                   {QStringLiteral("app"), QStringLiteral("calls=before"),
                    QStringLiteral("flags=8"), QStringLiteral("calls=s"), QStringLiteral("crash")});
    QCOMPARE(run.value("before", "handler"), QByteArray("none"));
    QCOMPARE(run.value("s", "handler"), QByteArray("default"));
    QCOMPARE(run.value("s", "sigsegv"), QByteArray("caught"));
    QVERIFY2(endedByTheLibraryWithoutReporter(run, "setup_probe"), run.diagnostics());
}

QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
