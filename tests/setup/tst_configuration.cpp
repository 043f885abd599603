// setFlags and setEmergencySaveFunction: when they install the default
// handler, also in a restarted application, and the rule that no set-up call
// replaces a handler of the application's own.
#include "setuptest.h"

#include <QtTest/QtTest>


using namespace SetupTest;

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

void tst_Configuration::configurationCalls()
{
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, handler);
    QFETCH(QByteArray, save);
    QFETCH(int, flags);

    CrashTest::Sandbox sandbox;
    // The start-up routine installs nothing here: no reporter, and it is ruled out anyway.
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    // The state is printed twice, so a handler seen at "end" can be put down to the steps between
    // the two labels.
    const ProbeRun run = runProbe(sandbox,
                                  QStringList{QStringLiteral("app"), QStringLiteral("state=start")}
                                      + steps + QStringList{QStringLiteral("state=end")});
    QVERIFY2(run.ok(), run.diagnostics());
    QCOMPARE(run.value("start", "handler"), QByteArray("none"));
    QCOMPARE(run.value("end", "handler"), handler);
    // "handler" is what the library reports and "disposition" is what is in place for SIGSEGV; the
    // two must agree.
    QCOMPARE(run.value("end", "disposition"), handler);
    QCOMPARE(run.value("end", "save"), save);
    QCOMPARE(run.value("end", "flags"), QByteArray::number(flags));
}

void tst_Configuration::ownHandlerKept_data()
{
    QTest::addColumn<bool>("ruledOut"); // NOLVA_DEBUG set
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("launch");

    // The application's handler goes in before "app" here, because constructing the application
    // object is what runs the start-up routine.
    QTest::newRow("start-up routine enabling the reporter")
        << false << QStringList{QStringLiteral("own-handler"), QStringLiteral("app")}
        << QByteArray("1");
    QTest::newRow("setPelcorEnabled")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("enable")}
        << QByteArray("1");
    // No step enables the reporter in this row or the next, so launch stays at -1; the "enable"
    // row above ends at 1.
    QTest::newRow("setEmergencySaveFunction")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"), QStringLiteral("save")}
        << QByteArray("-1");
    QTest::newRow("setFlags with AutoRestart")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("flags=8")}
        << QByteArray("-1");
}

void tst_Configuration::ownHandlerKept()
{
    QFETCH(bool, ruledOut);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, launch);

    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    if (ruledOut)
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const ProbeRun run = runProbe(sandbox, steps + QStringList{QStringLiteral("state=s")});
    QVERIFY2(run.ok(), run.diagnostics());
    // Checking launch as well shows that the reporter setting changed, or stayed put, as the row
    // intends while the handler remained "own".
    QCOMPARE(run.value("s", "launch"), launch);
    QCOMPARE(run.value("s", "handler"), QByteArray("own"));
    QCOMPARE(run.value("s", "disposition"), QByteArray("own"));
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
    sandbox.environment().insert(QStringLiteral("OSTREL_AUTO_RESTARTED"), marker);
    // There is no "loop" step, so the event loop never runs before the state is printed. An
    // installation put off to a timer would show up here as "none".
    const ProbeRun run = runProbe(sandbox, {QStringLiteral("app"), QStringLiteral("flags=8"),
                                            QStringLiteral("state=s")});
    QVERIFY2(run.ok(), run.diagnostics());
    QCOMPARE(run.value("s", "handler"), QByteArray("default"));
    QCOMPARE(run.value("s", "disposition"), QByteArray("default"));
    QCOMPARE(run.value("s", "flags"), QByteArray("8"));
}

QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
