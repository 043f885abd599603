// In sanitizer builds a report in a crashing child must not pass for an ordinary
// outcome: the sandbox flags it in Result::sanitizerReport.
#include "crashtest.h"

#include <QtTest/QtTest>

using namespace CrashTest;

// Runs the test application once with a deliberate heap fault and once with a plain crash, and
// compares the sandbox's flag with each row's expectation, so a flag stuck at either value fails
// in an AddressSanitizer build.
class tst_Sanitizers : public QObject
{
    Q_OBJECT

private slots:
    void reportInCrashChildIsNoticed_data();
    void reportInCrashChildIsNoticed();
};

void tst_Sanitizers::reportInCrashChildIsNoticed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("report");
    QTest::newRow("heap overflow before the crash")
        << QStringList{QStringLiteral("--sanitizer-fault")} << true;
    QTest::newRow("plain crash handled by the library") << QStringList{} << false;
}

void tst_Sanitizers::reportInCrashChildIsNoticed()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, report);
    // Only the fault row depends on the build; the plain crash row still runs without
    // AddressSanitizer.
    if (report && !builtWithAddressSanitizer())
        QSKIP("Only a build with AddressSanitizer reports the overflow");

    Sandbox sandbox;
    sandbox.installReporter();
    sandbox.setSanitizerReportExpected(report);
    Result result = sandbox.run(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.sanitizerReport, report);
    if (report) {
        // UndefinedBehaviorSanitizer's object-size check may see it before AddressSanitizer.
        QVERIFY(result.standardError.contains("heap-buffer-overflow")
                || result.standardError.contains("insufficient space for an object"));
        // The fault has to end the run before the library starts the reporter, so there is no
        // report to wait for here.
        QVERIFY(!result.reporterStarted());
    } else {
        // A clear flag alone would also fit a child that never crashed; the finished report and
        // the library's message show that the crash was handled.
        QVERIFY(sandbox.waitForReport(result, "done"));
        QVERIFY(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));
    }
}

QTEST_GUILESS_MAIN(tst_Sanitizers)
#include "tst_sanitizers.moc"
