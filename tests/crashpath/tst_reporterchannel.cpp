// What the crashed process tells the reporter beyond its command line: the
// entries of the reporter's environment, read back with pelcor's own reader,
// the same lines in the metadata file, and the saved-context table they point
// at, read out of the crashed process as a reporter would.
#include "crashpathtest.h"

#include "channel.h"

#include <QtTest/QtTest>

#include <csignal>

using CrashTest::Result;
using CrashTest::Sandbox;

class TestReporterChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void factsReachTheReporterOnly_data();
    void factsReachTheReporterOnly();
    void sameFactsInTheMetadataFile();
    void contextTable_data();
    void contextTable();
};

namespace {

QByteArrayList channelEntries(const QByteArrayList &entries)
{
    QByteArrayList found;
    for (const QByteArray &entry : entries) {
        if (Pelcor::isChannelEntry(entry.toStdString()))
            found << entry;
    }
    return found;
}

Pelcor::ChannelFacts readFacts(const QByteArrayList &entries)
{
    Pelcor::ChannelFacts facts;
    for (const QByteArray &entry : entries)
        Pelcor::takeChannelEntry(facts, entry.toStdString());
    return facts;
}

QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

QByteArrayList byteList(const std::vector<std::string> &texts)
{
    QByteArrayList list;
    for (const std::string &text : texts)
        list << bytes(text);
    return list;
}

// Arguments that only an encoding carries: a space, '=', '%', a line break, a
// byte that is not UTF-8, an empty one.
const QByteArrayList awkwardArguments = {"two words", "a=b%20c", "line\nbreak", "caf\xe9",
                                         QByteArray()};

void runWithAwkwardArguments(Sandbox &sandbox, Result &result, const QStringList &options)
{
    // Through a shell, so that the bytes reach the program unchanged.
    const QString script = QStringLiteral(
        "exec \"$0\" \"$@\" 'two words' 'a=b%20c' \"$(printf 'line\\nbreak')\" "
        "\"$(printf 'caf\\351')\" ''");
    result = sandbox.run(QStringList{QStringLiteral("-c"), script, CrashTest::crashApp()} + options,
                         30000, QStringLiteral("/bin/sh"));
}

QByteArrayList latin1(const QStringList &texts)
{
    QByteArrayList list;
    for (const QString &text : texts)
        list << text.toLatin1();
    return list;
}

} // namespace

void TestReporterChannel::factsReachTheReporterOnly_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("version");

    QTest::newRow("as set up") << QStringList() << QByteArray("crashapp") << QByteArray();
    // Changed after set-up, as main() does right after the application object.
    const QByteArray name = "Mein Editor=1 %2F\nzwei";
    const QByteArray version = "2.0 \xce\xb2";
    QTest::newRow("name and version set after set-up")
        << QStringList{QStringLiteral("--identity-hex"),
                       QString::fromLatin1(name.toHex() + ',' + version.toHex())}
        << name << version;
}

void TestReporterChannel::factsReachTheReporterOnly()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, version);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    // As if this instance had been started again by a reporter: entries of the
    // same names must not pass for this crash's.
    sandbox.environment().insert(QStringLiteral("OSTREL_CONTEXT_TABLE"), QStringLiteral("0x1"));
    sandbox.environment().insert(QStringLiteral("OSTREL_APP_NAME"), QStringLiteral("stale"));
    Result result;
    runWithAwkwardArguments(sandbox, result, options + QStringList{QStringLiteral("--flags"),
                                                                    QStringLiteral("8")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);

    const QByteArrayList entries = channelEntries(result.reporterEnvironment());
    QCOMPARE(entries.size(), 8);
    const Pelcor::ChannelFacts facts = readFacts(entries);
    QVERIFY(facts.hasContextTable);
    QVERIFY(facts.contextTableAddress > 1);
    QCOMPARE(bytes(facts.libraryVersion), QByteArray(OSTREL_PROJECT_VERSION));
    QCOMPARE(facts.restartedInstance, false);
    QCOMPARE(facts.restartAllowed, true);
    const QByteArrayList expectedCommandLine = QByteArrayList{CrashPath::canonicalBinDir()
                                                              + "/crashapp"}
        + latin1(options) + QByteArrayList{"--flags", "8"} + awkwardArguments;
    QCOMPARE(byteList(facts.commandLine), expectedCommandLine);
    QCOMPARE(bytes(facts.workingDirectory),
             QFile::encodeName(QFileInfo(sandbox.path()).canonicalFilePath()));
    QCOMPARE(bytes(facts.applicationName), name);
    QCOMPARE(bytes(facts.applicationVersion), version);

    // The restarted instance gets none of it, nor the stale entries.
    const QByteArray restarted
        = CrashPath::waitForLogLineStartingWith(sandbox, result, "restarted-env");
    QCOMPARE(restarted, QByteArray("restarted-env"));
}

void TestReporterChannel::sameFactsInTheMetadataFile()
{
    if (!CrashTest::canFakeCorePattern())
        QSKIP("a systemd-coredump core pattern can only be faked as root");
    Sandbox sandbox;
    sandbox.installReporter();
    sandbox.installCoredumpProcessor();
    sandbox.setCorePattern("|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
    const QByteArray name = "Ed %\nitor";
    Result result;
    runWithAwkwardArguments(sandbox, result,
                            {QStringLiteral("--identity-hex"),
                             QString::fromLatin1(name.toHex() + ',' + QByteArray("3").toHex())});
    QVERIFY(result.finished);
    QVERIFY2(result.crashed, result.standardError.constData());

    QByteArrayList lines = sandbox.metadataFile(result.pid).split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    // The lines the file has always had come first, unchanged; the reporter's
    // entries follow, the same texts as in its environment.
    const QByteArrayList channel = channelEntries(lines);
    QCOMPARE(channel, channelEntries(result.reporterEnvironment()));
    QCOMPARE(lines.mid(lines.size() - channel.size()), channel);
    QCOMPARE(lines.first(), QByteArray("[Ostrel]"));
    QCOMPARE(lines.at(1), "exe=" + CrashPath::canonicalBinDir() + "/crashapp");
    QVERIFY(lines.contains("pid=" + QByteArray::number(result.pid)));
    const Pelcor::ChannelFacts facts = readFacts(channel);
    QCOMPARE(bytes(facts.applicationName), name);
    QCOMPARE(bytes(facts.applicationVersion), QByteArray("3"));
    QCOMPARE(byteList(facts.commandLine).mid(3), awkwardArguments);
    // Not echoed to standard error, as the file's other lines are.
    QVERIFY(!result.standardError.contains("OSTREL_APP_COMMAND_LINE"));
}

void TestReporterChannel::contextTable_data()
{
    QTest::addColumn<QStringList>("options");
    // The threads that fault; a second one may be parked before its fault.
    QTest::addColumn<int>("maxFaultingThreads");
    QTest::addColumn<bool>("mainCrashes");

    const QString writerDir = QStringLiteral("@DIR@");
    QTest::newRow("main thread, writers running")
        << QStringList{QStringLiteral("--writer-threads"), writerDir, QStringLiteral("--fault"),
                       QStringLiteral("null")}
        << 1 << true;
    QTest::newRow("worker thread, main returning")
        << QStringList{QStringLiteral("--worker-crash")} << 1 << false;
    QTest::newRow("two threads at once") << QStringList{QStringLiteral("--threads-fault")} << 2
                                         << false;
    // The crash comes while the other thread blocks every signal for a moment;
    // it parks once it takes them again.
    QTest::newRow("a thread blocking signals for a moment")
        << QStringList{QStringLiteral("--briefly-blocking-thread"), QStringLiteral("--fault"),
                       QStringLiteral("null")}
        << 1 << true;
}

void TestReporterChannel::contextTable()
{
    QFETCH(QStringList, options);
    QFETCH(int, maxFaultingThreads);
    QFETCH(bool, mainCrashes);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.setReporterActions("context-table");
    options.replaceInStrings(QStringLiteral("@DIR@"), sandbox.path());
    Result result = sandbox.run(options);
    CRASHPATH_VERIFY_REPORTER_DONE(result);

    const QByteArrayList header = result.values("ctx ");
    QCOMPARE(header.size(), 1);
    const QByteArrayList fields = header.first().split(' ');
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields.at(0), QByteArray("OSTRCTX1"));
    QCOMPARE(fields.at(1), QByteArray("512"));
    const QByteArrayList tasks = result.values("task ");
    QVERIFY(tasks.size() >= 2);
    // Every thread once: the crashed one, and each other one from where it was
    // parked or, when it faulted too, from its own fault.
    QCOMPARE(fields.at(2).toInt(), tasks.size());
    const QByteArray crashed = fields.at(3);
    QVERIFY2(tasks.contains(crashed), crashed.constData());
    QCOMPARE(crashed == QByteArray::number(result.pid), mainCrashes);

    QByteArrayList recorded;
    int faults = 0;
    for (const QByteArray &line : result.values("ctxentry ")) {
        const QByteArrayList entry = line.split(' ');
        QCOMPARE(entry.size(), 5);
        recorded << entry.at(0);
        const bool isCrashed = entry.at(0) == crashed;
        QCOMPARE(entry.at(1), QByteArray(isCrashed ? "1" : "0"));
        // Both addresses point into the frame the kernel built for the handler.
        const qint64 distance = entry.at(4).toLongLong();
        QVERIFY2(distance > 0 && distance < 4096, line.constData());
        if (entry.at(2).toInt() == SIGSEGV) {
            ++faults;
            QVERIFY2(entry.at(3).toInt() > 0, line.constData()); // sent by the kernel
        } else {
            QVERIFY2(!isCrashed, line.constData());
            QCOMPARE(entry.at(2).toInt(), SIGRTMAX - 2);
            QCOMPARE(entry.at(3).toInt(), SI_TKILL);
        }
    }
    QVERIFY(faults >= 1 && faults <= maxFaultingThreads);
    std::sort(recorded.begin(), recorded.end());
    QByteArrayList expected = tasks;
    std::sort(expected.begin(), expected.end());
    QCOMPARE(recorded, expected);
}

QTEST_GUILESS_MAIN(TestReporterChannel)
#include "tst_reporterchannel.moc"
