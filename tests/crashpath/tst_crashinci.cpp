// CI, as CI services set it: once the reporter is done, the crashed process
// ends by its signal rather than with status 253, so that a test runner
// reports a crash and not a failure.
#include "crashpathtest.h"

#include <QtTest/QtTest>

#include <csignal>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestCrashInCi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endAfterReporter_data();
    void endAfterReporter();
    void reporterNotStarted_data();
    void reporterNotStarted();
    void ctestVerdict_data();
    void ctestVerdict();
};

namespace {

const QByteArray ciMessage = "Re-raising signal for CI (CI is set).\n";

// A null value leaves CI unset.
void setCi(Sandbox &sandbox, const QByteArray &value)
{
    if (!value.isNull())
        sandbox.environment().insert(QStringLiteral("CI"), QString::fromLatin1(value));
}

// The values that count as unset, and a few that do not.
void addCiRows()
{
    QTest::addColumn<QByteArray>("ci");
    QTest::addColumn<bool>("bySignal");

    QTest::newRow("CI=1") << QByteArray("1") << true;
    QTest::newRow("CI=true") << QByteArray("true") << true;
    QTest::newRow("CI=yes") << QByteArray("yes") << true;
    QTest::newRow("CI=0") << QByteArray("0") << false;
    QTest::newRow("CI=false") << QByteArray("false") << false;
    QTest::newRow("CI=FALSE") << QByteArray("FALSE") << false;
    QTest::newRow("CI empty") << QByteArray("") << false;
    QTest::newRow("CI unset") << QByteArray() << false;
}

} // namespace

void TestCrashInCi::endAfterReporter_data()
{
    addCiRows();
}

// The reporter sleeps before it ends: its last line is in the report when the
// run returns only if the crashed process waited for it.
void TestCrashInCi::endAfterReporter()
{
    QFETCH(QByteArray, ci);
    QFETCH(bool, bySignal);

    for (const int sig : {SIGSEGV, SIGABRT}) {
        Sandbox sandbox;
        CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
        sandbox.installReporter();
        sandbox.setReporterActions("sleep=300");
        setCi(sandbox, ci);
        const QString signalName = sig == SIGSEGV ? QStringLiteral("SEGV") : QStringLiteral("ABRT");
        const Result result = sandbox.run({QStringLiteral("--signal"), signalName});

        QVERIFY(!result.sanitizerReport);
        QVERIFY2(result.finished, result.standardError.constData());
        QVERIFY2(result.report.contains("done"), result.standardError.constData());
        const QByteArrayList arguments = result.reporterArguments();
        QCOMPARE(arguments.value(arguments.indexOf("--signal") + 1), QByteArray::number(sig));
        // pelcor reads CI for its summary: the reporter gets it as it was.
        const QByteArrayList environment = result.reporterEnvironment();
        QCOMPARE(environment.contains("CI=" + ci), !ci.isNull());
        if (bySignal) {
            QVERIFY2(result.crashed, result.standardError.constData());
            QCOMPARE(result.exitCode, sig);
            QVERIFY2(result.standardError.endsWith(ciMessage), result.standardError.constData());
        } else {
            CRASHPATH_VERIFY_REPORTER_DONE(result);
            QVERIFY(!result.standardError.contains("Re-raising"));
        }
    }
}

void TestCrashInCi::reporterNotStarted_data()
{
    addCiRows();
}

// An environment too big for the crash path's copy: the reporter cannot be
// started, and the process ends by its signal in CI, else with status 255.
void TestCrashInCi::reporterNotStarted()
{
    QFETCH(QByteArray, ci);
    QFETCH(bool, bySignal);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    setCi(sandbox, ci);
    const Result result = sandbox.run({QStringLiteral("--env-fill"), QStringLiteral("1022")});

    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(!result.reporterStarted());
    QVERIFY2(result.standardError.contains("Unable to start Pelcor\n"),
             result.standardError.constData());
    QCOMPARE(result.crashed, bySignal);
    QCOMPARE(result.exitCode, bySignal ? SIGSEGV : 255);
}

void TestCrashInCi::ctestVerdict_data()
{
    QTest::addColumn<QByteArray>("ci");
    QTest::addColumn<QByteArray>("verdict"); // ctest's word for the test

    QTest::newRow("CI=1") << QByteArray("1") << QByteArray("***Exception: SegFault");
    QTest::newRow("CI=false") << QByteArray("false") << QByteArray("***Failed");
    QTest::newRow("CI unset") << QByteArray() << QByteArray("***Failed");
}

// A Qt Test program that crashes, in a CTest project of one test, as an
// application's suite runs in a CI job.
void TestCrashInCi::ctestVerdict()
{
    QFETCH(QByteArray, ci);
    QFETCH(QByteArray, verdict);

    Sandbox sandbox;
    // In CI the crash ends by its signal whatever the core pattern; elsewhere
    // status 253 needs a plain one.
    if (!CrashPath::usePlainCorePattern(sandbox) && !ci.startsWith('1'))
        QSKIP("cores are piped to a program here and no plain pattern can be faked (needs root)");
    sandbox.installReporter();
    setCi(sandbox, ci);
    QFile project(sandbox.path() + QStringLiteral("/CTestTestfile.cmake"));
    QVERIFY(project.open(QIODevice::WriteOnly));
    project.write("add_test(crashing \"" CRASHING_QTEST "\")\n");
    project.close();

    const Result result = sandbox.run({QStringLiteral("--output-on-failure")}, 120000,
                                      QStringLiteral(OSTREL_CTEST_COMMAND));

    const QByteArray output = result.standardOutput + result.standardError;
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.finished, output.constData());
    QVERIFY2(output.contains("Test #1: crashing"), output.constData());
    QVERIFY2(output.contains(verdict), output.constData());
    // The reporter ran to its end for the crashed test program.
    QVERIFY2(result.report.contains("done"), output.constData());
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(arguments.indexOf("--appname") + 1), QByteArray("crashingqtest"));
}

QTEST_GUILESS_MAIN(TestCrashInCi)
#include "tst_crashinci.moc"
