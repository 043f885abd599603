// A stack overflow is handled like any other crash: the handler runs on the
// alternate signal stack the library gave the set-up thread and every thread
// started after it was loaded, reaches the emergency save function and the
// reporter and restarts the application. So does a plain fault on a thread whose
// own stack is too small for the handler.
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
    void otherThreadCrashIsHandled_data();
    void otherThreadCrashIsHandled();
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

void tst_StackOverflow::otherThreadCrashIsHandled_data()
{
    QTest::addColumn<QStringList>("crash");
    QTest::newRow("overflow on a QThread")
        << QStringList{QStringLiteral("--overflow-on"), QStringLiteral("qthread")};
    QTest::newRow("overflow on a std::thread")
        << QStringList{QStringLiteral("--overflow-on"), QStringLiteral("std")};
    QTest::newRow("overflow on a QThreadPool thread")
        << QStringList{QStringLiteral("--overflow-on"), QStringLiteral("pool")};
    QTest::newRow("null dereference on a 16 KiB stack")
        << QStringList{QStringLiteral("--small-stack-fault")};
    // The handler's own frames are small enough for what is left of such a stack,
    // for threads that have no signal stack of the library's (started before it
    // was loaded, or where it was loaded later with dlopen).
    QTest::newRow("null dereference on a 16 KiB stack, no signal stack")
        << QStringList{QStringLiteral("--small-stack-fault-alone")};
}

void tst_StackOverflow::otherThreadCrashIsHandled()
{
    QFETCH(QStringList, crash);
    if (builtWithAddressSanitizer() && crash.contains(QStringLiteral("--small-stack-fault-alone")))
        QSKIP("AddressSanitizer's red zones make the handler's frames too large for this stack");

    Sandbox sandbox;
    if (!Hardening::useFilePattern(sandbox))
        QSKIP("The machine pipes core dumps and the pattern cannot be replaced for the run");
    sandbox.installReporter();

    Result result = sandbox.run(
        QStringList{QStringLiteral("--save"), QStringLiteral("--flags"), QStringLiteral("8")}
        + crash);
    QVERIFY(result.finished);
    QVERIFY2(!result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, 253);
    QVERIFY2(result.log.contains("save 11"), result.log.join('\n').constData());
    QVERIFY(sandbox.waitForReport(result, "done"));
    QCOMPARE(Hardening::reporterOption(result, "--signal"), QByteArray("11"));
    QVERIFY(sandbox.waitForLog(result,
                               "restarted sigblk=0000000000000000 args=--save --flags 8 "
                                   + crash.join(QLatin1Char(' ')).toLocal8Bit()));
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_StackOverflow)
#include "tst_stackoverflow.moc"
