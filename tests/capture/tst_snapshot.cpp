// The snapshot pelcor takes of a crashed process (<base>.core beside the
// report): real crashes of the test application with the real pelcor, the
// snapshot read by elfutils' eu-stack as any core is, and what it must leave
// out.
#include "pelcortest.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

#include <csignal>

#include <elf.h>

#include <sys/stat.h>

using namespace CrashTest;
using namespace PelcorTest;

class tst_Snapshot : public QObject
{
    Q_OBJECT

private slots:
    void readByElfutils_data();
    void readByElfutils();
    void noArgumentsOrEnvironment();
    void vectorRegistersOfTheFault();
    void stackOverflow_data();
    void stackOverflow();
    void releasedBeforeTheAnalysisEnds();
    void moduleGoneOrReplaced_data();
    void moduleGoneOrReplaced();
    void moreSegmentsThanTheHeaderCounts();
    void stacksBeyondTheSizeLimit();
};

namespace {

struct StackFrame
{
    quint64 address = 0;
    QString function; // empty when eu-stack knows none
};
using Stacks = QMap<qint64, QVector<StackFrame>>; // by thread id

QString euStack()
{
    return QStandardPaths::findExecutable(QStringLiteral("eu-stack"));
}

// eu-stack's output: "TID <n>:" then "#<i> 0x<address> [function]" lines.
// firstThread gets the thread listed first.
Stacks runEuStack(const QStringList &arguments, qint64 *firstThread = nullptr)
{
    QProcess process;
    process.start(euStack(), arguments);
    process.waitForFinished(120000);
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    Stacks stacks;
    static const QRegularExpression thread(QStringLiteral("^TID (\\d+):$"));
    static const QRegularExpression frame(QStringLiteral("^#\\s*\\d+\\s+0x([0-9a-f]+)\\s*(.*)$"));
    qint64 current = -1;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch threadMatch = thread.match(line);
        if (threadMatch.hasMatch()) {
            current = threadMatch.captured(1).toLongLong();
            if (firstThread && stacks.isEmpty())
                *firstThread = current;
            stacks[current];
            continue;
        }
        const QRegularExpressionMatch frameMatch = frame.match(line);
        if (frameMatch.hasMatch() && current >= 0)
            stacks[current].append({frameMatch.captured(1).toULongLong(nullptr, 16),
                                    frameMatch.captured(2).trimmed()});
    }
    return stacks;
}

QString coreOf(const Sandbox &sandbox)
{
    const QStringList cores = reportFiles(reportsDir(sandbox), QStringLiteral(".core"));
    return cores.size() == 1 ? cores.first() : QString();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The capture's facts in the snapshot ("key=value" lines of its own note).
QByteArrayList factLines(const QByteArray &core, const QByteArray &key)
{
    QByteArrayList lines;
    for (int at = core.indexOf('\n' + key + '='); at >= 0;
         at = core.indexOf('\n' + key + '=', at + 1)) {
        const int end = core.indexOf('\n', at + 1);
        lines << core.mid(at + 1, end - at - 1);
    }
    return lines;
}

struct Crash
{
    Result result;
    QJsonObject report;
    QString corePath;
};

Crash crash(Sandbox &sandbox, const QStringList &arguments)
{
    Crash crash;
    crash.result = sandbox.run(arguments, 60000, reportApp());
    waitForAnalysis(sandbox, crash.result);
    const QStringList json = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    if (json.size() == 1)
        crash.report = readJson(json.first());
    crash.corePath = coreOf(sandbox);
    return crash;
}

QString describe(const Crash &crash)
{
    return QString::fromLocal8Bit(crash.result.standardError);
}

QStringList stackFunctions(const QVector<StackFrame> &frames, int count)
{
    QStringList functions;
    for (int i = 0; i < frames.size() && i < count; ++i)
        functions << frames.at(i).function;
    return functions;
}

// "f(int, char)" -> "f": the symbol table's demangled name carries the
// parameters, the debug information's does not.
// A sanitizer's interceptor is an alias of the function it stands for
// ("__interceptor_poll" and "poll"): either name is the frame's.
QString withoutInterceptorPrefix(const QString &function)
{
    static const QString prefix = QStringLiteral("__interceptor_");
    return function.startsWith(prefix) ? function.mid(prefix.size()) : function;
}

QString withoutParameters(QString function)
{
    function = withoutInterceptorPrefix(function);
    if (!function.endsWith(QLatin1Char(')')))
        return function;
    int depth = 0;
    for (int i = function.size() - 1; i >= 0; --i) {
        depth += function.at(i) == QLatin1Char(')') ? 1
            : function.at(i) == QLatin1Char('(')    ? -1
                                                    : 0;
        if (depth == 0)
            return function.left(i);
    }
    return function;
}

// The report's sleeper threads, and those of them whose frames lack the
// function they sleep in.
struct Sleepers
{
    int count = 0;
    QStringList awayFromTheirFunction;
};

Sleepers sleepersOf(const QJsonObject &report)
{
    Sleepers sleepers;
    for (const QJsonValue &value : report.value(QStringLiteral("threads")).toArray()) {
        const QJsonObject thread = value.toObject();
        const QString name = thread.value(QStringLiteral("name")).toString();
        if (!name.startsWith(QLatin1String("sleeper-")))
            continue;
        ++sleepers.count;
        bool sleeps = false;
        for (const QJsonValue &frame : thread.value(QStringLiteral("frames")).toArray())
            sleeps = sleeps
                || frame.toObject()
                       .value(QStringLiteral("function"))
                       .toString()
                       .contains(QLatin1String("sleeperSleeps"));
        if (!sleeps)
            sleepers.awayFromTheirFunction << name;
    }
    return sleepers;
}

} // namespace

void tst_Snapshot::readByElfutils_data()
{
    QTest::addColumn<QString>("onThread");
    QTest::newRow("crash on the main thread") << QStringLiteral("main");
    QTest::newRow("crash on a worker") << QStringLiteral("worker");
}

void tst_Snapshot::readByElfutils()
{
    QFETCH(QString, onThread);
    if (euStack().isEmpty())
        QSKIP("eu-stack is not installed (build.sh installs elfutils)");
    Sandbox sandbox;
    usePelcor(sandbox);
    const Crash crash = ::crash(
        sandbox,
        {QStringLiteral("--threads"), QStringLiteral("2"), QStringLiteral("--on"), onThread});
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    QVERIFY2(!crash.report.isEmpty(), qPrintable(describe(crash)));
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(crash.corePath).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(
        QFileInfo(crash.corePath).completeBaseName() + QStringLiteral(".json"),
        QFileInfo(reportFiles(reportsDir(sandbox), QStringLiteral(".json")).first()).fileName());

    qint64 first = 0;
    const Stacks stacks = runEuStack(
        {QStringLiteral("--core"), crash.corePath, QStringLiteral("-n"), QStringLiteral("64")},
        &first);
    // Every thread, the crashed one first, as the report and the capture name it.
    QSet<qint64> reported;
    for (const QJsonValue &thread : crash.report.value(QStringLiteral("threads")).toArray())
        reported.insert(thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong());
    const QList<qint64> tids = stacks.keys();
    QCOMPARE(QSet<qint64>(tids.begin(), tids.end()), reported);
    QCOMPARE(reported.size(), onThread == QLatin1String("worker") ? 4 : 3);
    const qint64 crashed
        = crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong();
    QCOMPARE(first, crashed);
    const QByteArray core = readAll(crash.corePath);
    QCOMPARE(factLines(core, "crashed"), QByteArrayList{"crashed=" + QByteArray::number(crashed)});
    // A fault at a wild address is no stack overflow, on whichever stack.
    QCOMPARE(factLines(core, "overflow"), QByteArrayList());
    QVERIFY(!crash.report.value(QStringLiteral("signal"))
                 .toObject()
                 .value(QStringLiteral("stackOverflow"))
                 .toBool());

    // The same frames on top of every thread, through the signal frame into
    // the interrupted code and on (the crash handler's frames, then the fault):
    // the same addresses, and the same names in the application's and the
    // library's code (the C library's functions have several names each).
    for (auto it = stacks.constBegin(); it != stacks.constEnd(); ++it) {
        QJsonArray frames;
        for (const QJsonValue &thread : crash.report.value(QStringLiteral("threads")).toArray()) {
            if (thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong() == it.key())
                frames = thread.toObject().value(QStringLiteral("frames")).toArray();
        }
        QVector<QJsonObject> physical;
        for (const QJsonValue &frame : frames) {
            if (!frame.toObject().value(QStringLiteral("inlined")).toBool() && physical.size() < 10)
                physical << frame.toObject();
        }
        QVERIFY2(physical.size() >= 5, QJsonDocument(frames).toJson().constData());
        QVERIFY(it.value().size() >= physical.size());
        for (int i = 0; i < physical.size(); ++i) {
            const QJsonObject &frame = physical.at(i);
            const StackFrame &fromCore = it.value().at(i);
            QCOMPARE(fromCore.address,
                     frame.value(QStringLiteral("address")).toString().toULongLong(nullptr, 16));
            const QString module = frame.value(QStringLiteral("module")).toString();
            if (module.endsWith(QLatin1String("/reportapp"))
                || module.contains(QLatin1String("/libOstrel")))
                QVERIFY2(
                    withoutParameters(fromCore.function)
                        == withoutParameters(frame.value(QStringLiteral("function")).toString()),
                    qPrintable(QStringLiteral("thread %1, frame %2: %3 in the snapshot, %4 in "
                                              "the report")
                                   .arg(it.key())
                                   .arg(i)
                                   .arg(fromCore.function,
                                        frame.value(QStringLiteral("function")).toString())));
        }
    }
    const QStringList crashedFromCore = stackFunctions(stacks.value(crashed), 64);
    QVERIFY2(crashedFromCore.filter(QStringLiteral("faultWithSegv")).size() == 1,
             qPrintable(crashedFromCore.join(QLatin1Char('\n'))));
}

void tst_Snapshot::noArgumentsOrEnvironment()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    const QByteArray argument
        = "planted-argument-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray environment
        = "planted-environment-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    sandbox.environment().insert(QStringLiteral("PLANTED"), QString::fromLatin1(environment));
    const Crash crash = ::crash(
        sandbox, {QStringLiteral("--threads"), QStringLiteral("1"), QString::fromLatin1(argument)});
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    const QByteArray core = readAll(crash.corePath);
    // The search finds what is there: the main thread's stack top, the
    // auxiliary vector, the thread names.
    QVERIFY(core.contains("sleeper-1"));
    QVERIFY(core.contains("capture=ptrace\n"));
    QVERIFY(!core.contains(argument));
    QVERIFY(!core.contains(environment));
    const QStringList json = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(json.size(), 1);
    QVERIFY(!readAll(json.first()).contains(environment));
}

// The crashed thread's vector registers in the snapshot are those of the code
// that faulted, not those of the signal handler the thread was stopped in
// (which copies strings, the environment among them, through them).
void tst_Snapshot::vectorRegistersOfTheFault()
{
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("eu-readelf"));
    if (readelf.isEmpty())
        QSKIP("eu-readelf is not installed");
    Sandbox sandbox;
    usePelcor(sandbox);
    const Crash crash = ::crash(sandbox,
                                {QStringLiteral("--threads"), QStringLiteral("1"),
                                 QStringLiteral("--signal"), QStringLiteral("VECTOR")});
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    QProcess notes;
    notes.start(readelf, {QStringLiteral("--notes"), crash.corePath});
    QVERIFY(notes.waitForFinished(60000));
    const QString output = QString::fromLatin1(notes.readAllStandardOutput());
    // The crashed thread's notes come first.
    static const QRegularExpression firstXmm0(
        QStringLiteral("FPREGSET\\s+xmm0:\\s+0x([0-9a-f]{32})"));
    const QRegularExpressionMatch match = firstXmm0.match(output);
    QVERIFY2(match.hasMatch(), qPrintable(output.left(4000)));
    const quint64 pid = quint64(crash.result.pid);
    const QString marker = QStringLiteral("%1%2")
                               .arg(0x7665637400000000ULL ^ pid, 16, 16, QLatin1Char('0'))
                               .arg(0x6d61726b00000000ULL ^ pid, 16, 16, QLatin1Char('0'));
    QCOMPARE(match.captured(1), marker);
}

void tst_Snapshot::stackOverflow_data()
{
    QTest::addColumn<QString>("onThread");
    QTest::addColumn<QString>("outermost"); // where every stack of that thread begins
    QTest::newRow("main thread") << QStringLiteral("main") << QStringLiteral("_start");
    QTest::newRow("worker") << QStringLiteral("worker") << QStringLiteral("__clone3");
}

void tst_Snapshot::stackOverflow()
{
    QFETCH(QString, onThread);
    QFETCH(QString, outermost);
    if (euStack().isEmpty())
        QSKIP("eu-stack is not installed (build.sh installs elfutils)");
    Sandbox sandbox;
    usePelcor(sandbox);
    const Crash crash = ::crash(
        sandbox,
        {QStringLiteral("--signal"), QStringLiteral("OVERFLOW"), QStringLiteral("--on"), onThread});
    QVERIFY2(endedAfterReporter(crash.result, SIGSEGV), qPrintable(describe(crash)));
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    const QByteArrayList fault = logEntry(crash.result, "fault");
    QVERIFY(fault.size() >= 4);
    const QByteArray tid = fault.at(3);
    const QByteArray core = readAll(crash.corePath);
    QCOMPARE(factLines(core, "overflow"), QByteArrayList{"overflow=" + tid});

    // Both ends of the recursion: the innermost call right after the signal
    // frame, and the thread's first frame.
    const Stacks stacks = runEuStack(
        {QStringLiteral("--core"), crash.corePath, QStringLiteral("-n"), QStringLiteral("0")});
    const QStringList functions = stackFunctions(stacks.value(tid.toLongLong()), INT_MAX);
    const int signalFrame = functions.indexOf(QStringLiteral("__restore_rt"));
    QVERIFY2(signalFrame >= 0 && signalFrame + 1 < functions.size(),
             qPrintable(functions.mid(0, 20).join(QLatin1Char('\n'))));
    QVERIFY2(functions.at(signalFrame + 1)
                 .startsWith(QLatin1String("(anonymous namespace)::recurseUntilTheStackEnds")),
             qPrintable(functions.at(signalFrame + 1)));
    QVERIFY2(functions.filter(QStringLiteral("recurseUntilTheStackEnds")).size() > 1000,
             qPrintable(QString::number(functions.size())));
    QVERIFY2(functions.contains(QStringLiteral("(anonymous namespace)::faultWithOverflow()")),
             qPrintable(functions.mid(functions.size() - 20).join(QLatin1Char('\n'))));
    QCOMPARE(functions.last(), outermost);
}

void tst_Snapshot::releasedBeforeTheAnalysisEnds()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    sandbox.environment().insert(QStringLiteral("PELCOR_ANALYSE_DELAY_MS"), QStringLiteral("5000"));
    Result result
        = sandbox.run({QStringLiteral("--threads"), QStringLiteral("2")}, 60000, reportApp());
    // The crashed process has ended; the analysis has not.
    QVERIFY(endedAfterReporter(result, SIGSEGV));
    QVERIFY(analysisRunning(sandbox));
    QVERIFY(!coreOf(sandbox).isEmpty());
    QVERIFY(reportFiles(reportsDir(sandbox), QStringLiteral(".json")).isEmpty());
    sandbox.reread(result);
    const QByteArray headline = "pelcor: reportapp (pid " + QByteArray::number(result.pid)
        + ") crashed: SIGSEGV at 0xdead (SEGV_MAPERR); report to follow in ";
    QVERIFY2(result.standardError.contains(headline), result.standardError.constData());
    QVERIFY(!result.standardError.contains("report written to"));

    QVERIFY(waitForAnalysis(sandbox, result));
    const QStringList json = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(json.size(), 1);
    QVERIFY2(result.standardError.contains("pelcor: report written to "
                                           + QFile::encodeName(json.first())),
             result.standardError.constData());
    QVERIFY(result.standardError.contains("faultWithSegv"));
}

void tst_Snapshot::moduleGoneOrReplaced_data()
{
    QTest::addColumn<bool>("replaced"); // by another build, else removed
    QTest::newRow("removed after loading") << false;
    QTest::newRow("replaced by another build") << true;
}

void tst_Snapshot::moduleGoneOrReplaced()
{
    QFETCH(bool, replaced);
    if (euStack().isEmpty())
        QSKIP("eu-stack is not installed (build.sh installs elfutils)");
    Sandbox sandbox;
    usePelcor(sandbox);
    const QString module = sandbox.path() + QStringLiteral("/libsnapmodule.so");
    QVERIFY(QFile::copy(QStringLiteral(SNAPMODULE_1), module));
    const QString go = sandbox.path() + QStringLiteral("/go");

    // The module thread's stack as elfutils sees it in the live process, taken
    // while the module's file is still there; then the file goes, or another
    // build takes its name, as an update does; then the crash.
    Stacks before;
    qint64 moduleThread = 0;
    sandbox.setOnStarted([&](qint64 pid) {
        // "thread module-thread <tid>" in the application's log.
        QElapsedTimer waited;
        waited.start();
        while (moduleThread == 0 && waited.elapsed() < 30000) {
            Result log;
            sandbox.reread(log);
            for (int i = 0; logEntry(log, "thread", i).size() >= 3; ++i) {
                if (logEntry(log, "thread", i).at(1) == "module-thread")
                    moduleThread = logEntry(log, "thread", i).at(2).toLongLong();
            }
            QThread::msleep(20);
        }
        QTest::qWait(200); // into its pause()
        before = runEuStack({QStringLiteral("-p"), QString::number(pid)});
        if (replaced) {
            const QString next = module + QStringLiteral(".next");
            QFile::copy(QStringLiteral(SNAPMODULE_2), next);
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(module).constData());
        } else {
            QFile::remove(module);
        }
        QFile(go).open(QIODevice::WriteOnly);
    });
    const Crash crash
        = ::crash(sandbox, {QStringLiteral("--module"), module, QStringLiteral("--wait-for"), go});
    QVERIFY2(!crash.report.isEmpty(), qPrintable(describe(crash)));
    QVERIFY(moduleThread != 0);
    const QStringList live = stackFunctions(before.value(moduleThread), 64);
    QVERIFY2(live.contains(QStringLiteral("moduleSleeps")),
             qPrintable(live.join(QLatin1Char('\n'))));

    // The module's frame is in the snapshot and in the report at the address
    // the live process had, with the module as it was mapped and the offset in
    // it: the snapshot holds the module's image, which is all that is left of
    // it. (From there outwards elfutils does not always find the right caller
    // in an image read from memory, so the frames beyond are not compared.)
    const quint64 moduleAddress
        = before.value(moduleThread).at(live.indexOf(QStringLiteral("moduleSleeps"))).address;
    const Stacks snapshot = runEuStack(
        {QStringLiteral("--core"), crash.corePath, QStringLiteral("-n"), QStringLiteral("64")});
    bool inSnapshot = false;
    for (const StackFrame &frame : snapshot.value(moduleThread))
        inSnapshot = inSnapshot || frame.address == moduleAddress;
    QVERIFY2(inSnapshot,
             qPrintable(stackFunctions(snapshot.value(moduleThread), 64).join(QLatin1Char('\n'))));
    QJsonArray frames;
    for (const QJsonValue &thread : crash.report.value(QStringLiteral("threads")).toArray()) {
        if (thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong() == moduleThread)
            frames = thread.toObject().value(QStringLiteral("frames")).toArray();
    }
    QJsonObject moduleFrame;
    for (const QJsonValue &frame : frames) {
        const QJsonObject object = frame.toObject();
        if (object.value(QStringLiteral("module")).toString().startsWith(module)
            && object.value(QStringLiteral("address")).toString().toULongLong(nullptr, 16)
                == moduleAddress)
            moduleFrame = object;
    }
    QVERIFY2(!moduleFrame.isEmpty(), QJsonDocument(frames).toJson().constData());
    QVERIFY(!moduleFrame.value(QStringLiteral("offset")).toString().isEmpty());
    QCOMPARE(moduleFrame.value(QStringLiteral("function")).toString(),
             QStringLiteral("moduleSleeps"));
}

// A process whose map is as large as the kernel allows, with enough threads
// that the stacks copied out of their mappings take the snapshot past the
// 65535 program headers that e_phnum can count.
void tst_Snapshot::moreSegmentsThanTheHeaderCounts()
{
    QFile limitFile(QStringLiteral("/proc/sys/vm/max_map_count"));
    QVERIFY(limitFile.open(QIODevice::ReadOnly));
    const int limit = limitFile.readAll().trimmed().toInt();
    if (limit < 65536 - 256 || limit > 300000)
        QSKIP(qPrintable(QStringLiteral("vm.max_map_count is %1: no map just under it passes "
                                        "65535 segments here at a small cost")
                             .arg(limit)));
    // Room for what the process maps on the way to its fault (the sanitizer's
    // allocator, for one).
    const int mappings = limit - 256;
    const int threads = 500;
    Sandbox sandbox;
    usePelcor(sandbox);
    const Crash crash = ::crash(sandbox,
                                {QStringLiteral("--threads"), QString::number(threads),
                                 QStringLiteral("--mappings"), QString::number(mappings)});
    const QByteArrayList filled = logEntry(crash.result, "mappings");
    QVERIFY2(filled.size() == 2 && filled.at(1).toInt() >= mappings - 2,
             qPrintable(describe(crash)));
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    VERIFY_CRASH(!crash.report.isEmpty(), crash);

    // Extended numbering: e_phnum says PN_XNUM, section header 0 the count.
    QFile core(crash.corePath);
    QVERIFY(core.open(QIODevice::ReadOnly));
    Elf64_Ehdr header;
    QCOMPARE(core.read(reinterpret_cast<char *>(&header), sizeof(header)), qint64(sizeof(header)));
    QCOMPARE(header.e_phnum, Elf64_Half(PN_XNUM));
    QCOMPARE(header.e_shnum, Elf64_Half(1));
    Elf64_Shdr first;
    QVERIFY(core.seek(qint64(header.e_shoff)));
    QCOMPARE(core.read(reinterpret_cast<char *>(&first), sizeof(first)), qint64(sizeof(first)));
    QVERIFY2(first.sh_info > 65535, qPrintable(QString::number(first.sh_info)));
    QVERIFY(header.e_phoff + quint64(first.sh_info) * sizeof(Elf64_Phdr) <= header.e_shoff);

    // The crashed thread from the fault outwards, at the line the fault was
    // logged from, and every sleeper the analysis kept (256 threads of all)
    // in its own function. (eu-stack reads the snapshot too, but takes a
    // second for each 30 threads of a map this size.)
    const QByteArrayList fault = logEntry(crash.result, "fault");
    QVERIFY(fault.size() >= 4);
    const QJsonObject thread = threadById(crash.report, fault.at(3).toLongLong());
    QVERIFY(thread.value(QStringLiteral("crashed")).toBool());
    QStringList functions;
    QJsonObject faulting;
    for (const QJsonValue &value : thread.value(QStringLiteral("frames")).toArray()) {
        const QJsonObject frame = value.toObject();
        if (frame.value(QStringLiteral("handler")).toBool())
            continue;
        functions << withoutParameters(frame.value(QStringLiteral("function")).toString());
        if (functions.size() == 1)
            faulting = frame;
    }
    QCOMPARE(functions.mid(0, 3),
             QStringList({QStringLiteral("(anonymous namespace)::faultWithSegv"),
                          QStringLiteral("(anonymous namespace)::fault"), QStringLiteral("main")}));
    QCOMPARE(faulting.value(QStringLiteral("line")).toInt(), fault.at(2).toInt());
    // The analysis keeps 256 of the threads, each sleeper in its own function.
    const Sleepers sleepers = sleepersOf(crash.report);
    VERIFY_CRASH(sleepers.awayFromTheirFunction.isEmpty(), crash);
    VERIFY_CRASH(sleepers.count >= 200, crash);
}

// 96 threads with 1 MiB of stack each want more than a snapshot may hold
// (64 MiB): every thread stays, each with its innermost frames, and the report
// says what was cut.
void tst_Snapshot::stacksBeyondTheSizeLimit()
{
    constexpr qint64 limit = qint64(64) << 20;
    // Headers, notes and the modules' first pages come on top of the memory.
    constexpr qint64 headersAndNotes = qint64(8) << 20;
    const int threads = 96;
    Sandbox sandbox;
    usePelcor(sandbox);
    const Crash crash = ::crash(sandbox,
                                {QStringLiteral("--threads"), QString::number(threads),
                                 QStringLiteral("--deep-stacks"), QStringLiteral("1024")});
    QVERIFY2(!crash.corePath.isEmpty(), qPrintable(describe(crash)));
    VERIFY_CRASH(!crash.report.isEmpty(), crash);
    const qint64 size = QFileInfo(crash.corePath).size();
    QVERIFY2(size <= limit + headersAndNotes, qPrintable(QString::number(size)));

    const Sleepers sleepers = sleepersOf(crash.report);
    VERIFY_CRASH(sleepers.awayFromTheirFunction.isEmpty(), crash);
    QCOMPARE(sleepers.count, threads);
    const QStringList incomplete
        = crash.report.value(QStringLiteral("incomplete")).toVariant().toStringList();
    const QStringList shared = incomplete.filter(QRegularExpression(
        QStringLiteral("^\\d+ of \\d+ stacks cut to \\d+ KiB each: a snapshot holds "
                       "at most 64 MiB of the process's memory$")));
    QVERIFY2(shared.size() == 1, qPrintable(incomplete.join(QLatin1Char('\n'))));
    QVERIFY2(incomplete.filter(QStringLiteral("bytes of its stack left out of the snapshot")).size()
                 >= threads / 2,
             qPrintable(incomplete.join(QLatin1Char('\n'))));
    // The crashed thread keeps its whole frames.
    const QByteArrayList fault = logEntry(crash.result, "fault");
    QVERIFY(fault.size() >= 4);
    const QString crashedThread
        = QStringLiteral("thread %1: ").arg(QString::fromLatin1(fault.at(3)));
    VERIFY_CRASH(incomplete.filter(crashedThread).isEmpty(), crash);
}

QTEST_GUILESS_MAIN(tst_Snapshot)
#include "tst_snapshot.moc"
