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
    void longValuesAreCut_data();
    void longValuesAreCut();
    void tooBigForExecCutsTheChannel();
    void reporterRunsWithoutThePreload();
    void noHandlerInsideTheReporter();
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
const QByteArrayList awkwardArguments
    = {"two words", "a=b%20c", "line\nbreak", "caf\xe9", QByteArray()};

void runWithAwkwardArguments(Sandbox &sandbox, Result &result, const QStringList &options)
{
    // Through a shell, so that the bytes reach the program unchanged.
    const QString script
        = QStringLiteral("exec \"$0\" \"$@\" 'two words' 'a=b%20c' \"$(printf 'line\\nbreak')\" "
                         "\"$(printf 'caf\\351')\" ''");
    result = sandbox.run(QStringList{QStringLiteral("-c"), script, CrashTest::crashApp()} + options,
                         30000, QStringLiteral("/bin/sh"));
}

// Through a shell that reads them from files: the arguments (one a line, any
// bytes but LF) and the text that crashapp's --identity-hex takes, either of
// which may be too long for a single argument of the shell.
Result runWithFiles(Sandbox &sandbox, const QByteArrayList &arguments, const QByteArray &name,
                    const QByteArray &version, const QString &shellPrefix = QString())
{
    const QString argumentsPath = sandbox.path() + QStringLiteral("/arguments");
    const QString identityPath = sandbox.path() + QStringLiteral("/identity");
    QFile argumentsFile(argumentsPath);
    QFile identityFile(identityPath);
    if (!argumentsFile.open(QIODevice::WriteOnly) || !identityFile.open(QIODevice::WriteOnly))
        return Result();
    argumentsFile.write(arguments.join('\n'));
    identityFile.write(name.toHex() + ',' + version.toHex());
    argumentsFile.close();
    identityFile.close();
    const QString script = shellPrefix
        + QStringLiteral("IFS='\n'; set -f; exec \"$0\" --identity-file \"$1\" $(cat \"$2\")");
    return sandbox.run(QStringList{QStringLiteral("-c"), script, CrashTest::crashApp(),
                                   identityPath, argumentsPath},
                       60000, QStringLiteral("/bin/sh"));
}

// Paths of CJK names, as a file manager passes a selection: three bytes a
// character, nine once encoded.
QByteArrayList cjkPaths(int count)
{
    QByteArrayList paths;
    for (int i = 0; i < count; ++i)
        paths << "/home/\xe7\x94\xa8\xe6\x88\xb7/\xe6\x96\x87\xe6\xa1\xa3/\xe6\x8a\xa5\xe5\x91\x8a-"
                + QByteArray::number(i) + ".txt";
    return paths;
}

// 64 KiB of a CJK character.
QByteArray longUtf8Text()
{
    return QByteArray("\xe5\x90\x8d").repeated(64 * 1024 / 3);
}

bool isUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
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
    QTest::addColumn<QByteArray>("saveEntry");
    // A save function that faults takes the first stage with it, restart and all.
    QTest::addColumn<bool>("restarts");

    const QByteArray noSave = "OSTREL_SAVE_RAN=0";
    QTest::newRow("as set up") << QStringList() << QByteArray("crashapp") << QByteArray() << noSave
                               << true;
    // Changed after set-up, as main() does right after the application object.
    const QByteArray name = "Mein Editor=1 %2F\nzwei";
    const QByteArray version = "2.0 \xce\xb2";
    QTest::newRow("name and version set after set-up")
        << QStringList{QStringLiteral("--identity-hex"),
                       QString::fromLatin1(name.toHex() + ',' + version.toHex())}
        << name << version << noSave << true;
    QTest::newRow("an emergency save function that returns")
        << QStringList{QStringLiteral("--save")} << QByteArray("crashapp") << QByteArray()
        << QByteArray("OSTREL_SAVE_RAN=1") << true;
    QTest::newRow("an emergency save function that faults")
        << QStringList{QStringLiteral("--save-crash")} << QByteArray("crashapp") << QByteArray()
        << noSave << false;
}

void TestReporterChannel::factsReachTheReporterOnly()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, saveEntry);
    QFETCH(bool, restarts);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    // As if this instance had been started again by a reporter: entries of the
    // same names must not pass for this crash's.
    sandbox.environment().insert(QStringLiteral("OSTREL_CONTEXT_TABLE"), QStringLiteral("0x1"));
    sandbox.environment().insert(QStringLiteral("OSTREL_CRASH_FACTS"), QStringLiteral("0x1"));
    sandbox.environment().insert(QStringLiteral("OSTREL_APP_NAME"), QStringLiteral("stale"));
    sandbox.environment().insert(QStringLiteral("OSTREL_SAVE_RAN"), QStringLiteral("1"));
    sandbox.environment().insert(QStringLiteral("OSTREL_REPORTER_SOCKET"),
                                 QStringLiteral("/stale/ostrel_1"));
    Result result;
    runWithAwkwardArguments(sandbox, result,
                            options + QStringList{QStringLiteral("--flags"), QStringLiteral("8")});
    CRASHPATH_VERIFY_REPORTER_DONE(result);

    const QByteArrayList entries = channelEntries(result.reporterEnvironment());
    QCOMPARE(entries.size(), 12);
    QVERIFY(entries.contains("OSTREL_REPORTER_PROCESS=1"));
    QCOMPARE(entries.count(saveEntry), 1);
    QByteArrayList crashFacts;
    for (const QByteArray &entry : entries) {
        if (entry.startsWith("OSTREL_CRASH_FACTS="))
            crashFacts << entry;
    }
    QCOMPARE(crashFacts.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^OSTREL_CRASH_FACTS=0x[0-9a-f]{4,16}$"))
                 .match(QString::fromLatin1(crashFacts.first()))
                 .hasMatch(),
             crashFacts.first().constData());
    const Pelcor::ChannelFacts facts = readFacts(entries);
    // The socket the reporter is to talk to, never found by its name.
    QCOMPARE(bytes(facts.reporterSocket),
             QFile::encodeName(sandbox.runtimeDir() + QStringLiteral("/ostrel_")
                               + QString::number(result.pid)));
    QVERIFY(facts.cut.empty());
    QVERIFY(facts.hasContextTable);
    QVERIFY(facts.contextTableAddress > 1);
    QCOMPARE(bytes(facts.libraryVersion), QByteArray(OSTREL_PROJECT_VERSION));
    QCOMPARE(facts.restartedInstance, false);
    QCOMPARE(facts.restartAllowed, true);
    QCOMPARE(facts.emergencySaveRan, std::optional<bool>(saveEntry.endsWith('1')));
    const QByteArrayList expectedCommandLine
        = QByteArrayList{CrashPath::canonicalBinDir() + "/crashapp"} + latin1(options)
        + QByteArrayList{"--flags", "8"} + awkwardArguments;
    QCOMPARE(byteList(facts.commandLine), expectedCommandLine);
    QCOMPARE(bytes(facts.workingDirectory),
             QFile::encodeName(QFileInfo(sandbox.path()).canonicalFilePath()));
    QCOMPARE(bytes(facts.applicationName), name);
    QCOMPARE(bytes(facts.applicationVersion), version);

    // The restarted instance gets none of it, nor the stale entries.
    if (!restarts)
        return;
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
    // Longer than an option's line may be: the channel's lines hold their own bounds.
    const QByteArray version(1500, '3');
    Result result;
    runWithAwkwardArguments(sandbox, result,
                            {QStringLiteral("--save"), QStringLiteral("--identity-hex"),
                             QString::fromLatin1(name.toHex() + ',' + version.toHex())});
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
    QCOMPARE(bytes(facts.applicationVersion), version);
    QVERIFY(channel.contains("OSTREL_APP_VERSION=" + version));
    // Written after the save function returned, as the environment was.
    QVERIFY(channel.contains("OSTREL_SAVE_RAN=1"));
    QCOMPARE(byteList(facts.commandLine).mid(4), awkwardArguments);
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
    QTest::newRow("two threads at once")
        << QStringList{QStringLiteral("--threads-fault")} << 2 << false;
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
    QCOMPARE(fields.at(0), QByteArray("OSTRCTX2"));
    QCOMPARE(fields.at(1), QByteArray("65536"));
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
        QVERIFY2(entry.size() >= 6, line.constData());
        // Every thread has a name: the process's, unless it was given its own.
        QVERIFY2(!entry.at(5).isEmpty(), line.constData());
        recorded << entry.at(0);
        const bool isCrashed = entry.at(0) == crashed;
        // Both addresses point into the frame the kernel built for the handler.
        const qint64 distance = entry.at(4).toLongLong();
        QVERIFY2(distance > 0 && distance < 4096, line.constData());
        if (entry.at(2).toInt() == SIGSEGV) {
            ++faults;
            QVERIFY2(entry.at(3).toInt() > 0, line.constData()); // sent by the kernel
            QCOMPARE(entry.at(1), QByteArray(isCrashed ? "1" : "0"));
        } else {
            QVERIFY2(!isCrashed, line.constData());
            QCOMPARE(entry.at(1), QByteArray("2")); // parked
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

void TestReporterChannel::longValuesAreCut_data()
{
    QTest::addColumn<int>("arguments");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("cut");

    QTest::newRow("2,000 CJK path arguments") << 2000 << QByteArray("crashapp") << QByteArray("1")
                                              << QByteArray("OSTREL_APP_COMMAND_LINE");
    QTest::newRow("64 KiB application name")
        << 0 << longUtf8Text() << QByteArray("1") << QByteArray("OSTREL_APP_NAME");
    QTest::newRow("64 KiB application version")
        << 0 << QByteArray("crashapp") << longUtf8Text() << QByteArray("OSTREL_APP_VERSION");
}

void TestReporterChannel::longValuesAreCut()
{
    QFETCH(int, arguments);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, cut);

    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const QByteArrayList paths = cjkPaths(arguments);
    const Result result = runWithFiles(sandbox, paths, name, version);
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY2(result.reporterStarted(), result.standardError.constData());
    QVERIFY(!result.standardError.contains("failed to exec"));

    const QByteArrayList entries = channelEntries(result.reporterEnvironment());
    for (const QByteArray &entry : entries)
        QVERIFY2(entry.size() <= 25 * 1024, entry.left(40).constData());
    const Pelcor::ChannelFacts facts = readFacts(entries);
    QCOMPARE(facts.cut, std::vector<std::string>{cut.toStdString()});

    // What came is the beginning of the value: whole arguments, whole characters.
    const QByteArrayList commandLine = byteList(facts.commandLine);
    const QByteArrayList full
        = QByteArrayList{CrashPath::canonicalBinDir() + "/crashapp", "--identity-file",
                         QFile::encodeName(sandbox.path() + QStringLiteral("/identity"))}
        + paths;
    QCOMPARE(commandLine, full.mid(0, commandLine.size()));
    const QByteArray gotName = bytes(facts.applicationName);
    const QByteArray gotVersion = bytes(facts.applicationVersion);
    QVERIFY(name.startsWith(gotName) && isUtf8(gotName));
    QVERIFY(version.startsWith(gotVersion) && isUtf8(gotVersion));
    const bool commandLineCut = cut == "OSTREL_APP_COMMAND_LINE";
    QCOMPARE(commandLine.size() < full.size(), commandLineCut);
    QVERIFY(commandLine.size() >= 3);
    QCOMPARE(gotName.size() < name.size(), cut == "OSTREL_APP_NAME");
    QVERIFY(!gotName.isEmpty() && !gotVersion.isEmpty());
    // No Restart from a command line that is not whole.
    QCOMPARE(facts.restartFactsCut(), commandLineCut);
}

void TestReporterChannel::tooBigForExecCutsTheChannel()
{
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    // Under a 512 KiB stack limit the kernel takes 128 KiB of arguments and
    // environment in all: enough for the application, with a large environment
    // of its own, but not for the reporter with the channel besides.
    sandbox.environment().insert(QStringLiteral("LARGE_ENTRY"),
                                 QString(104 * 1024, QLatin1Char('x')));
    const Result result = runWithFiles(sandbox, cjkPaths(400), longUtf8Text(), longUtf8Text(),
                                       QStringLiteral("ulimit -s 512 || exit 77; "));
    QVERIFY2(result.exitCode != 77, "the stack limit cannot be lowered");
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QVERIFY2(result.reporterStarted(), result.standardError.constData());
    QVERIFY(result.standardError.contains(
        "Ostrel: the reporter's environment is too large; starting it with the channel cut\n"));
    QVERIFY(!result.standardError.contains("failed to exec"));

    const QByteArrayList entries = channelEntries(result.reporterEnvironment());
    const Pelcor::ChannelFacts facts = readFacts(entries);
    QVERIFY(facts.hasContextTable);
    QVERIFY(facts.reporterProcess);
    QVERIFY(!facts.hasCommandLine);
    QVERIFY(facts.applicationName.empty());
    QCOMPARE(facts.emergencySaveRan, std::optional<bool>(false));
    for (const char *name : {"OSTREL_APP_COMMAND_LINE", "OSTREL_APP_WORKING_DIRECTORY",
                             "OSTREL_APP_NAME", "OSTREL_APP_VERSION"})
        QVERIFY2(facts.wasCut(name), name);
    QVERIFY(facts.restartFactsCut());
}

void TestReporterChannel::reporterRunsWithoutThePreload()
{
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    const QByteArray preload = OSTREL_LIBRARY_FILE ":" CRASHPRELOAD_LIBRARY;
    sandbox.environment().insert(QStringLiteral("LD_PRELOAD"), QString::fromLocal8Bit(preload));
    const Result result = sandbox.run({});
    CRASHPATH_VERIFY_REPORTER_DONE(result);
    QCOMPARE(result.standardError.count("crashing..."), 1);

    const QByteArrayList environment = result.reporterEnvironment();
    for (const QByteArray &entry : environment)
        QVERIFY2(!entry.startsWith("LD_PRELOAD="), entry.constData());
    QVERIFY(environment.contains("OSTREL_REPORTER_PROCESS=1"));
    const Pelcor::ChannelFacts facts = readFacts(channelEntries(environment));
    QVERIFY(facts.hasPreload);
    QCOMPARE(bytes(facts.preload), preload);

    // Restart, from the reporter's environment, has the application's back.
    std::vector<std::string> reporterEntries;
    for (const QByteArray &entry : environment)
        reporterEntries.push_back(entry.toStdString());
    QByteArrayList restart;
    for (const std::string &entry : Pelcor::applicationEnvironment(reporterEntries))
        restart << bytes(entry);
    QVERIFY(restart.contains("LD_PRELOAD=" + preload));
    QCOMPARE(restart.count("LD_PRELOAD=" + preload), 1);
    for (const QByteArray &entry : restart)
        QVERIFY2(!entry.startsWith("OSTREL_"), entry.constData());
}

void TestReporterChannel::noHandlerInsideTheReporter()
{
    Sandbox sandbox;
    CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox);
    sandbox.installReporter();
    sandbox.environment().insert(QStringLiteral("OSTREL_REPORTER_PROCESS"), QStringLiteral("1"));
    // As configured as a program can be: still no handler of the library.
    const Result result = sandbox.run({QStringLiteral("--save"), QStringLiteral("--flags"),
                                       QStringLiteral("8"), QStringLiteral("--enable-pelcor")});
    QVERIFY(result.finished);
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGSEGV);
    QVERIFY(!result.reporterStarted());
    QVERIFY(!result.standardError.contains("Ostrel:"));
}

QTEST_GUILESS_MAIN(TestReporterChannel)
#include "tst_reporterchannel.moc"
