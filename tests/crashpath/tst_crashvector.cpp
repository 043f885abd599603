// The reporter's command line and its mirror in the metadata file, as the
// stand-in reporter receives them from a real crash of the test application.
#include "crashpathtest.h"

#include <QtTest/QtTest>

using CrashTest::Result;
using CrashTest::Sandbox;

// Each test crashes the test application in a fresh sandbox and then compares text. The first
// takes its cases from a table and checks the command line the reporter received; the second
// checks that the metadata file holds the same data, complete and in the same order, before the
// reporter starts.
class TestCrashVector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this with argumentVector through the _data suffix and calls that test once for
    // each row, so the two must be renamed together.
    void argumentVector_data();
    void argumentVector();
    void metadataFileIsCompleteBeforeTheReporter();
};

namespace {

// Used by the largest table row and by the metadata test, so that both cover the same set of
// entries. The flags value 10 is 8 + 2: the rows below show 2 alone adding --safer and 8 alone
// adding --restarted.
const QByteArrayList largestArguments
    = {"--gui", "--nolvainit", "--about", "1.0,prog,bugs@example.org,Product", "--flags", "10"};

// The table keeps byte arrays because the expected values are compared with raw output, while the
// sandbox is started with a string list. An empty list stays empty, which is the plain "core
// application" case.
QStringList toStrings(const QByteArrayList &list)
{
    QStringList strings;
    for (const QByteArray &item : list)
        strings << QString::fromLocal8Bit(item);
    return strings;
}

} // namespace

// The expected vectors are written in full and in order, because the test compares whole lists.
// Words between @ signs stand for values known only at run time, such as the process id;
// argumentVector expands them after the crash.
void TestCrashVector::argumentVector_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArrayList>("vector");
    QTest::addColumn<QByteArray>("appName");
    // True exactly where the expected vector ends in --restarted. Asking for a restart is not
    // enough, as the last row before the signal rows shows.
    QTest::addColumn<bool>("restarts");

    QTest::newRow("smallest: no application object")
        << QByteArrayList{"--no-app", "--init"}
        << QByteArrayList{"@PELCOR@", "--appname", "<unknown>", "--signal", "11", "--pid", "@PID@"}
        << QByteArray("<unknown>") << false;
    QTest::newRow("core application")
        << QByteArrayList{}
        << QByteArrayList{"@PELCOR@", "--appname", "crashapp", "--apppath", "@BIN@",
                          "--signal", "11",        "--pid",    "@PID@"}
        << QByteArray("crashapp") << false;
    // The four comma-separated parts after --about come back as --appversion, --programname,
    // --bugaddress and --productname. Of all the rows only this one passes --gui, and only its
    // vector has --platform.
    QTest::newRow("largest under a platform other than xcb")
        << largestArguments << QByteArrayList{"@PELCOR@",      "--platform",
                                              "offscreen",     "--appname",
                                              "crashapp",      "--nolvainit",
                                              "--apppath",     "@BIN@",
                                              "--signal",      "11",
                                              "--pid",         "@PID@",
                                              "--appversion",  "1.0",
                                              "--programname", "prog",
                                              "--bugaddress",  "bugs@example.org",
                                              "--productname", "Product",
                                              "--safer",       "--restarted"}
        << QByteArray("crashapp") << true;
    // The third part is empty, so the option is left out together with its value instead of being
    // passed with an empty string.
    QTest::newRow("about data without a bug address")
        << QByteArrayList{"--about", "2.5,prog,,Product"}
        << QByteArrayList{"@PELCOR@", "--appname",     "crashapp", "--apppath",
                          "@BIN@",    "--signal",      "11",       "--pid",
                          "@PID@",    "--appversion",  "2.5",      "--programname",
                          "prog",     "--productname", "Product"}
        << QByteArray("crashapp") << false;
    QTest::newRow("nolvainit") << QByteArrayList{"--nolvainit"}
                               << QByteArrayList{"@PELCOR@",    "--appname", "crashapp",
                                                 "--nolvainit", "--apppath", "@BIN@",
                                                 "--signal",    "11",        "--pid",
                                                 "@PID@"}
                               << QByteArray("crashapp") << false;
    QTest::newRow("safer dialog") << QByteArrayList{"--flags", "2"}
                                  << QByteArrayList{"@PELCOR@",  "--appname", "crashapp",
                                                    "--apppath", "@BIN@",     "--signal",
                                                    "11",        "--pid",     "@PID@",
                                                    "--safer"}
                                  << QByteArray("crashapp") << false;
    QTest::newRow("auto-restart with a command line")
        << QByteArrayList{"--flags", "8"}
        << QByteArrayList{"@PELCOR@", "--appname", "crashapp", "--apppath", "@BIN@",
                          "--signal", "11",        "--pid",    "@PID@",     "--restarted"}
        << QByteArray("crashapp") << true;
    // Flag 8 is set as in the row above, yet without an application object the vector equals that
    // of the smallest row: no --restarted, and no restart announced.
    QTest::newRow("auto-restart without a command line")
        << QByteArrayList{"--no-app", "--init", "--flags", "8"}
        << QByteArrayList{"@PELCOR@", "--appname", "<unknown>", "--signal", "11", "--pid", "@PID@"}
        << QByteArray("<unknown>") << false;

    // The name goes to the test application, the number is what the reporter must receive as text.
    // The numbers are those of Linux on common processors; SIGBUS, for one, differs on some
    // others.
    const QList<QPair<QByteArray, QByteArray>> signalRows
        = {{"BUS", "7"}, {"FPE", "8"}, {"ILL", "4"}, {"ABRT", "6"}};
    for (const auto &row : signalRows) {
        QTest::newRow(("signal " + row.first).constData())
            << QByteArrayList{"--signal", row.first}
            << QByteArrayList{"@PELCOR@", "--appname", "crashapp", "--apppath", "@BIN@",
                              "--signal", row.second,  "--pid",    "@PID@"}
            << QByteArray("crashapp") << false;
    }
}

void TestCrashVector::argumentVector()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArrayList, vector);
    QFETCH(QByteArray, appName);
    QFETCH(bool, restarts);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    Result result = sandbox.run(toStrings(arguments));

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    // Expansion has to wait until here, since the process id exists only once the application has
    // run.
    QCOMPARE(result.reporterArguments(), CrashPath::expand(vector, sandbox, result.pid));
    QVERIFY(result.standardError.contains("Ostrel: Application '" + appName + "' crashing...\n"));
    // Comparing two booleans checks both directions: the warning must appear in rows with --no-app
    // and must be absent from the others.
    QCOMPARE(result.standardError.contains(
                 "This process needs a QCoreApplication instance in order to use Ostrel"),
             arguments.contains("--no-app"));
    // The crashed process announces a restart before it ends.
    QCOMPARE(result.standardError.contains("Ostrel: Attempting to start "
                                           + CrashPath::canonicalBinDir() + "/crashapp\n"),
             restarts);

    if (restarts) {
        // The restarted instance starts like the reporter: no signal blocked.
        const QByteArray line
            = CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ");
        QVERIFY2(!line.isEmpty(), result.log.join('\n').constData());
        // The arguments must survive the restart unchanged. For the row with flag 8 the line
        // starts with "restarted sigblk=0000000000000000 args=--flags 8".
        QVERIFY2(line.startsWith("restarted sigblk=0000000000000000 args=" + arguments.join(' ')),
                 line.constData());
    }
}

void TestCrashVector::metadataFileIsCompleteBeforeTheReporter()
{
    if (!CrashTest::canFakeCorePattern())
        QSKIP("a systemd-coredump core pattern can only be faked as root");
    Sandbox sandbox;
    sandbox.installReporter();
    sandbox.installCoredumpProcessor();
    // The leading | is what makes the kernel pipe a core to a program instead of writing a file.
    sandbox.setCorePattern("|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
    sandbox.setReporterActions("metadata");
    Result result = sandbox.run(toStrings(largestArguments));

    // Piped cores: after the reporter the signal is raised again.
    QVERIFY(result.finished);
    QVERIFY2(result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, SIGSEGV);
    QVERIFY(result.standardError.endsWith("Re-raising signal for core dump handling.\n"));
    QVERIFY(!result.standardError.contains("Unable to start Pelcor"));

    const QByteArray bin = CrashPath::canonicalBinDir();
    // Same order as the largest vector, after a header and the exe entry. An option with a value,
    // such as --signal 11, becomes signal=11; a bare switch such as --safer becomes safer=true.
    const QByteArrayList lines = {"[Ostrel]",
                                  "exe=" + bin + "/crashapp",
                                  "platform=offscreen",
                                  "appname=crashapp",
                                  "nolvainit=true",
                                  "apppath=" + bin,
                                  "signal=11",
                                  "pid=" + QByteArray::number(result.pid),
                                  "appversion=1.0",
                                  "programname=prog",
                                  "bugaddress=bugs@example.org",
                                  "productname=Product",
                                  "safer=true",
                                  "restarted=true"};
    QCOMPARE(sandbox.metadataFileBeforeChannel(result.pid), lines.join('\n') + '\n');
    // What the reporter read as its first action, so the file was complete then.
    QCOMPARE(result.values("metadata ").mid(0, lines.size()), lines);

    // Each entry was echoed as it was written, all before the crashing message
    // and the start of the reporter; the header is not echoed.
    const QByteArray &err = result.standardError;
    QVERIFY(!err.contains("-- [Ostrel]"));
    // Starting at -1 lets one comparison catch two failures: an entry that is missing (indexOf
    // gives -1) and one that comes before its predecessor.
    int previous = -1;
    for (const QByteArray &line : lines.mid(1)) {
        // The number counts the line with its newline: signal=11 has 9 characters, so its echo is
        // "10 -- signal=11".
        const QByteArray echo = QByteArray::number(line.size() + 1) + " -- " + line + '\n';
        const int at = err.indexOf(echo);
        QVERIFY2(at > previous, echo.constData());
        previous = at;
    }
    const int crashing = err.indexOf("Ostrel: Application 'crashapp' crashing...\n");
    QVERIFY(crashing > previous);
    // The reporter's path is part of the search because the restart is announced with the same
    // opening words.
    QVERIFY(err.indexOf("Ostrel: Attempting to start " + CrashPath::pelcorPath(sandbox))
            > crashing);

    QVERIFY(!CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted ").isEmpty());
}

QTEST_GUILESS_MAIN(TestCrashVector)
#include "tst_crashvector.moc"
