// A stack overflow is handled like any other crash: the handler runs on the
// alternate signal stack the library gave the set-up thread, reaches the
// reporter and restarts the application.
#include "hardening.h"

#include <QtTest/QtTest>

#include <csignal>

using namespace CrashTest;

class tst_StackOverflow : public QObject
{
    Q_OBJECT

private slots:
    void mainThreadOverflowIsHandled_data();
    void mainThreadOverflowIsHandled();
};

void tst_StackOverflow::mainThreadOverflowIsHandled_data()
{
    QTest::addColumn<bool>("reporter");
    QTest::newRow("reporter enabled") << true;
    QTest::newRow("reporter disabled, default action") << false;
}

void tst_StackOverflow::mainThreadOverflowIsHandled()
{
    QFETCH(bool, reporter);

    Sandbox sandbox;
    if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    if (reporter)
        sandbox.installReporter();
    else
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));

    Result result = sandbox.run(
        {QStringLiteral("--overflow"), QStringLiteral("--flags"), QStringLiteral("8")});
    QVERIFY(result.finished);
    QVERIFY2(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."),
             result.standardError.constData());
    QVERIFY(
        sandbox.waitForLog(result, "restarted sigblk=0000000000000000 args=--overflow --flags 8"));
    if (reporter) {
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 253);
        QVERIFY(sandbox.waitForReport(result, "done"));
        QCOMPARE(Hardening::reporterOption(result, "--signal"), QByteArray("11"));
        QVERIFY(result.reporterArguments().contains("--restarted"));
    } else {
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, SIGSEGV);
        QVERIFY(!result.reporterStarted());
    }
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_StackOverflow)
#include "tst_stackoverflow.moc"
