// The reporter socket as the started reporter meets it: requests are echoed and
// announced, strangers end the listening, broken requests do not (nor requests
// that never come whole), and the socket path limits hold.
#include "crashpathtest.h"

#include <QtTest/QtTest>

using CrashTest::Result;
using CrashTest::Sandbox;

// Runs the crash application in a sandbox with a scripted reporter and judges each run by two
// records: the lines the reporter wrote about its exchanges and the standard error of the crashed
// process. Each test secures a plain core pattern, installs the reporter, sets its actions and
// only then runs, because the run has to find all of this in place. Two of the tests are table
// driven: their _data slot fills the columns that the test fetches by name.
class TestCrashHandshake : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requests_data();
    void requests();
    void socketPathLength_data();
    void socketPathLength();
    void noSocketPath();
};

namespace {

// The reporter's records of its exchanges, in order.
QByteArrayList exchanges(const Result &result)
{
    QByteArrayList found;
    for (const QByteArray &line : result.report) {
        for (const char *prefix :
             {"reply", "noreply", "noconnect", "impostor", "orphan", "socket", "stalled"}) {
            if (line.startsWith(prefix)) {
                found << line;
                break;
            }
        }
    }
    return found;
}

QByteArray transferred(const QByteArray &text)
{
    // The newline ends the match: the text for "4242" does not match an announcement of "42421".
    return "Ostrel: ptrace access transferred to " + text + '\n';
}

} // namespace

void TestCrashHandshake::requests_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("actions");
    QTest::addColumn<QByteArrayList>("expected");
    // Each of these texts must appear on standard error, in this order.
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArrayList>("absent");

    const QByteArray mismatch = "Warning: peer pid does not match Pelcor pid\n";

    QTest::newRow("request echoed and announced")
        << QStringList() << QByteArray("grant=4242") << QByteArrayList{"reply 4242"}
        << QByteArrayList{transferred("4242")} << QByteArrayList{"Warning:"};
    QTest::newRow("second request on a new connection")
        << QStringList() << QByteArray("grant=4242,grant=  77")
        << QByteArrayList{"reply 4242", "reply   77"}
        << QByteArrayList{transferred("4242"), transferred("  77")} << QByteArrayList{};
    QTest::newRow("text that is no number is still echoed")
        << QStringList() << QByteArray("raw=abc") << QByteArrayList{"reply abc"}
        << QByteArrayList{transferred("abc")} << QByteArrayList{};
    QTest::newRow("negative id is echoed")
        << QStringList() << QByteArray("raw=-1") << QByteArrayList{"reply -1"}
        << QByteArrayList{transferred("-1")} << QByteArrayList{};
    QTest::newRow("short request: no reply, listening goes on")
        << QStringList() << QByteArray("short,grant=4242")
        << QByteArrayList{"noreply", "reply 4242"} << QByteArrayList{transferred("4242")}
        << QByteArrayList{transferred("12345")};
    // The reporter waits 10 s for an answer: the crashed process gives up first.
    QTest::newRow("silent peer: given up, listening goes on")
        << QStringList() << QByteArray("stall=0,grant=4242")
        << QByteArrayList{"stalled closed", "reply 4242"} << QByteArrayList{transferred("4242")}
        << QByteArrayList{"Warning:"};
    QTest::newRow("half a request, kept open: given up, listening goes on")
        << QStringList() << QByteArray("stall=10,grant=4242")
        << QByteArrayList{"stalled closed", "reply 4242"} << QByteArrayList{transferred("4242")}
        << QByteArrayList{transferred("7777")};
    QTest::newRow("request in two parts, half a second apart: echoed")
        << QStringList() << QByteArray("halves=500") << QByteArrayList{"reply 4242"}
        << QByteArrayList{transferred("4242")} << QByteArrayList{"Warning:"};
    QTest::newRow("reply to a peer that has gone: listening goes on")
        << QStringList() << QByteArray("orphan,grant=4242")
        << QByteArrayList{"orphan sent", "reply 4242"} << QByteArrayList{transferred("4242")}
        << QByteArrayList{"Warning:"};
    QTest::newRow("impostor ends the listening")
        << QStringList() << QByteArray("impostor,wait-socket-gone,grant=4242")
        << QByteArrayList{"impostor noreply", "socket gone", "noconnect 2"}
        << QByteArrayList{mismatch} << QByteArrayList{"Ostrel: ptrace access transferred"};
    QTest::newRow("stale file at the socket path")
        << QStringList{QStringLiteral("--stale-socket-file")} << QByteArray("grant=4242")
        << QByteArrayList{"reply 4242"} << QByteArrayList{transferred("4242")}
        << QByteArrayList{"Warning:"};
}

void TestCrashHandshake::requests()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, actions);
    QFETCH(QByteArrayList, expected);
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArrayList, absent);

    Sandbox sandbox;
    // Has to stand in the test function itself, since QSKIP returns from the function it expands
    // in, and before the run, since it may fake the pattern in the sandbox.
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions(actions);
    const Result result = sandbox.run(arguments);

    // Whatever happened on the socket, the crashed process waited for the
    // reporter to finish all its actions.
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
    QCOMPARE(exchanges(result), expected);
    // Each search starts one past the previous match, which enforces the order. A missing text
    // gives -1, which fails even for the first message, as -1 > -1 is false.
    int previous = -1;
    for (const QByteArray &message : messages) {
        const int at = result.standardError.indexOf(message, previous + 1);
        QVERIFY2(at > previous, (message + "\nin:\n" + result.standardError).constData());
        previous = at;
    }
    for (const QByteArray &text : absent)
        QVERIFY2(!result.standardError.contains(text), result.standardError.constData());
    QVERIFY(!CrashPath::socketFileExists(sandbox, result.pid));
}

void TestCrashHandshake::socketPathLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("served");

    // A Linux socket address holds 108 bytes of path including the terminating zero, so 107 is the
    // longest path that fits.
    QTest::newRow("107 bytes") << 107 << true;
    QTest::newRow("108 bytes") << 108 << false;
}

void TestCrashHandshake::socketPathLength()
{
    QFETCH(int, length);
    QFETCH(bool, served);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242");
    const QString base = sandbox.path() + QStringLiteral("/s");
    QVERIFY(QDir().mkpath(base));
    // Of the 20 characters, 9 go to the two slashes and "ostrel_", leaving 11 for the directory
    // name and the process id. A base of 88 skips the 107 case (108 > 107) but still runs the 108
    // case.
    if (base.size() + 20 > length)
        QSKIP("the temporary directory's path is too long for this case");
    const Result result = sandbox.run(
        {QStringLiteral("--runtime-dir-for-socket-length"), QString::number(length), base});

    // The fixture made the path that long: <dir>/ostrel_<pid>.
    const QStringList dirs = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(dirs.size(), 1);
    const QByteArray socketPath = QFile::encodeName(base + QLatin1Char('/') + dirs.first())
        + "/ostrel_" + QByteArray::number(result.pid);
    // Confirms the exact length first; otherwise the checks below could pass or fail for a path
    // that misses the boundary.
    QCOMPARE(socketPath.size(), length);

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    const QByteArray tooLong = "Warning: socket path is too long\n";
    if (served) {
        QCOMPARE(result.values("reply "), QByteArrayList{"4242"});
        QVERIFY(!result.standardError.contains(tooLong));
    } else {
        // Too long a path costs only the socket: the reporter is still started and waited for, but
        // its single grant finds nothing to connect to.
        QVERIFY(result.standardError.contains(tooLong));
        QVERIFY(result.values("reply ").isEmpty());
        QCOMPARE(result.values("noconnect ").size(), 1);
    }
    QVERIFY(!QFileInfo::exists(QFile::decodeName(socketPath)));
}

void TestCrashHandshake::noSocketPath()
{
    // Without an application object nothing forms the socket path, yet the
    // reporter is enabled: it is started and waited for without a socket.
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("grant=4242");
    const Result result
        = sandbox.run({QStringLiteral("--no-app"), QStringLiteral("--enable-pelcor")});

    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY(result.report.contains("done"));
    // The whole argument vector is compared. With no application object the name falls back to
    // "<unknown>", and 11 is SIGSEGV; the process id is filled in after the run, when it is known.
    QCOMPARE(result.reporterArguments(),
             CrashPath::expand(
                 {"@PELCOR@", "--appname", "<unknown>", "--signal", "11", "--pid", "@PID@"},
                 sandbox, result.pid));
    QVERIFY(result.values("reply ").isEmpty());
    QCOMPARE(result.values("noconnect ").size(), 1);
    QVERIFY(!result.standardError.contains("bind()"));
}

QTEST_GUILESS_MAIN(TestCrashHandshake)
#include "tst_crashhandshake.moc"
