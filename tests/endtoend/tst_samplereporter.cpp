// The sample reporter installed as "pelcor": it shows the command line and the
// metadata file it was given, wins tracing for its helper over the socket, and
// the helper (gdb, when installed) reads the crashed process's stack.
#include "crashtest.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

namespace {

bool machineCoresGoToProgram()
{
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return pattern.open(QIODevice::ReadOnly) && pattern.read(1) == "|";
}

} // namespace

class tst_SampleReporter : public QObject
{
    Q_OBJECT

private slots:
    void crashHandedToReporter_data();
    void crashHandedToReporter();
};

void tst_SampleReporter::crashHandedToReporter_data()
{
    QTest::addColumn<QByteArray>("corePattern"); // empty: plain if fakeable, no metadata

    QTest::newRow("no metadata file") << QByteArray();
    QTest::newRow("metadata file")
        << QByteArray("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
}

void tst_SampleReporter::crashHandedToReporter()
{
    QFETCH(QByteArray, corePattern);

    CrashTest::Sandbox sandbox;
    QVERIFY(QFile::link(CrashTest::binDir() + QStringLiteral("/ostrel-sample-reporter"),
                        sandbox.libexecDir() + QStringLiteral("/pelcor")));
    if (!corePattern.isEmpty()) {
        if (!CrashTest::canFakeCorePattern())
            QSKIP("a piped core pattern needs a private mount namespace (root)");
        sandbox.setCorePattern(corePattern);
        sandbox.installCoredumpProcessor();
    } else {
        sandbox.environment().insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
        // A plain pattern where possible, so that the end after the reporter is status 253.
        if (CrashTest::canFakeCorePattern())
            sandbox.setCorePattern("core\n");
    }
    const bool piped
        = !corePattern.isEmpty() || (!CrashTest::canFakeCorePattern() && machineCoresGoToProgram());

    const CrashTest::Result result = sandbox.run({}, 60000);
    QVERIFY2(result.finished, result.standardError.constData());
    const QByteArray out = result.standardOutput;
    const QByteArray pid = QByteArray::number(result.pid);
    QVERIFY2(out.contains("sample-reporter:   --pid " + pid + '\n'), out.constData());
    QVERIFY2(out.contains("sample-reporter:   --appname crashapp\n"), out.constData());

    if (corePattern.isEmpty()) {
        QVERIFY2(out.contains("sample-reporter: no metadata file at "), out.constData());
    } else {
        QVERIFY2(out.contains("sample-reporter:   [Ostrel]\n"), out.constData());
        QVERIFY2(out.contains("sample-reporter:   exe=" + QFile::encodeName(CrashTest::crashApp())
                              + '\n'),
                 out.constData());
        QVERIFY2(out.contains("sample-reporter:   pid=" + pid + '\n'), out.constData());
    }
    if (piped) {
        // Cores go to a program: the signal is raised again once the reporter is done.
        QVERIFY(result.crashed);
        QCOMPARE(result.exitCode, int(SIGSEGV));
    } else {
        QVERIFY(!result.crashed);
        QCOMPARE(result.exitCode, 253);
    }

    // The grant went to the helper the reporter announced, not to the reporter.
    const QRegularExpressionMatch started
        = QRegularExpression(QStringLiteral("sample-reporter: started helper (\\d+)"))
              .match(QString::fromLatin1(out));
    QVERIFY2(started.hasMatch(), out.constData());
    const QByteArray helper = started.captured(1).toLatin1();
    QVERIFY2(out.contains("echoed the request; helper " + helper + " may now trace process " + pid
                          + '\n'),
             out.constData());
    QVERIFY2(result.standardError.contains("Ostrel: ptrace access transferred to " + helper + '\n'),
             result.standardError.constData());

    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty()) {
        QVERIFY2(out.contains("gdb is missing"), out.constData());
    } else {
        // The stack of the crashed process, seen from inside its handler.
        QVERIFY2(out.contains("defaultCrashHandler"), out.constData());
        QVERIFY2(out.contains("<signal handler called>"), out.constData());
    }
    QVERIFY2(out.contains("sample-reporter: helper " + helper + " ended with status 0\n"),
             out.constData());
}

QTEST_GUILESS_MAIN(tst_SampleReporter)
#include "tst_samplereporter.moc"
