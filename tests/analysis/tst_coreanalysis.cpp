// The analysis of ELF cores. Real crashes leave kernel cores (the kernel's
// core pattern "core" writes them into the crashed program's working
// directory); their frames are judged against gdb on the same core. Bounds,
// cut cores, debug sections that would inflate without end and pelcor's own
// notes are made here from those cores.
#include "coreanalysis.h"
#include "debugbomb.h"
#include "pelcortest.h"
#include "render.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <elf.h>
#include <sys/resource.h>

using namespace Pelcor;

namespace {

QString crasherPath()
{
    return QStringLiteral(CORECRASHER_PATH);
}

// An empty error means that the crasher died by a signal and that core names an existing file.
// When error is set, threads and crashing may still hold what was printed before the failure.
struct Crash
{
    QString core;
    QHash<QString, int> threads; // name -> tid, as the crasher printed them
    int crashing = 0; // the thread that faulted
    QString error;
    bool patternBefore = true; // the core pattern wrote cores here when the crash began
};

// Runs the crasher in dir and returns its kernel core.
bool kernelWritesCoresHere();

// Starts the crasher, reads the thread ids from its output and looks for the core afterwards.
// Failures are returned in error rather than checked here, so that CRASH_OR_FAIL can decide
// between a skip and a failure.
Crash crash(const QString &dir, const QStringList &arguments)
{
    Crash result;
    // Read before the crasher starts, so that a pattern changed meanwhile shows up on one side or
    // the other of the crash.
    result.patternBefore = kernelWritesCoresHere();
    QProcess process;
    process.setWorkingDirectory(dir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       QString::fromLatin1(CrashTest::crashChildAsanOptions));
    process.setProcessEnvironment(environment);
    process.start(crasherPath(), arguments);
    // The kernel finishes writing the core before the dead process can be reaped, so after this
    // wait the file is complete.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.error = QStringLiteral("the crasher did not end");
        return result;
    }
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        // The crasher's lines are told apart by their word count: "thread main 4711" gives
        // threads["main"] = 4711, and "crashing 4711" sets the faulting thread. This relies on
        // thread names without spaces.
        if (words.size() == 3 && words[0] == "thread")
            result.threads.insert(QString::fromUtf8(words[1]), words[2].toInt());
        else if (words.size() == 2 && words[0] == "crashing")
            result.crashing = words[1].toInt();
    }
    // An ordinary exit means that a mode failed early, for example when dlopen could not load the
    // module. The exit code and standard error go into the message.
    if (process.exitStatus() != QProcess::CrashExit) {
        result.error = QStringLiteral("the crasher did not crash: %1 %2")
                           .arg(process.exitCode())
                           .arg(QString::fromLocal8Bit(process.readAllStandardError()));
        return result;
    }
    // The kernel adds ".<pid>" to the name when core_uses_pid is set, so both names are tried. If
    // both exist, the one with this process's id wins, as it comes last.
    for (const QString &name :
         {QStringLiteral("core"), QStringLiteral("core.%1").arg(process.processId())}) {
        if (QFile::exists(dir + QLatin1Char('/') + name))
            result.core = dir + QLatin1Char('/') + name;
    }
    if (result.core.isEmpty())
        result.error = QStringLiteral("no core was written");
    return result;
}

// True only for a plain file name. A pattern that starts with '|' pipes the core to a program, and
// one with a '/' puts it in another directory: "core" passes, "/tmp/core.%p" does not. A pattern
// that cannot be read counts as false, which leads to a skip.
bool kernelWritesCoresHere()
{
    // A file of /proc/sys: its size says 0, so it is read until its end.
    FILE *file = fopen("/proc/sys/kernel/core_pattern", "re");
    if (!file)
        return false;
    char pattern[256] = {};
    const size_t length = fread(pattern, 1, sizeof(pattern) - 1, file);
    fclose(file);
    const QByteArray text = QByteArray(pattern, int(length)).trimmed();
    return !text.isEmpty() && !text.startsWith('|') && !text.contains('/');
}

// A macro and not a function, because QSKIP returns from the function it stands in, and that has
// to be the test itself.
#define SKIP_WITHOUT_KERNEL_CORES()                                                                \
    do {                                                                                           \
        if (!kernelWritesCoresHere())                                                              \
            QSKIP("the kernel's core pattern does not write cores into the working directory");    \
    } while (false)

// A test elsewhere that sets the machine's core pattern for a while (it is
// global) takes the core away: that is a skip, not a failure.
#define CRASH_OR_FAIL(result, dir, arguments)                                                      \
    const Crash result = crash(dir, arguments);                                                    \
    if (!result.error.isEmpty() && (!result.patternBefore || !kernelWritesCoresHere()))            \
        QSKIP("the kernel's core pattern changed during the crash");                               \
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error))

// Returns a pointer into report.threads, or null for an unknown id. It holds only while that list
// is left unchanged.
const Thread *threadById(const Report &report, int tid)
{
    for (const Thread &thread : report.threads) {
        if (thread.id == tid)
            return &thread;
    }
    return nullptr;
}

// A function as gdb prints it: no parameters, "<signal handler called>" for
// the signal trampoline.
QString comparable(QString function)
{
    // gdb prints this text for the signal trampoline where the symbol table has the name
    // __restore_rt.
    if (function == QLatin1String("<signal handler called>"))
        return QStringLiteral("__restore_rt");
    // Has to come before the cut at the first '(', which would otherwise leave nothing of such a
    // name: "(anonymous namespace)::recurseThenFault(int)" becomes "{anon}::recurseThenFault".
    function.replace(QLatin1String("(anonymous namespace)"), QLatin1String("{anon}"));
    const int parameters = function.indexOf(QLatin1Char('('));
    return (parameters < 0 ? function : function.left(parameters)).trimmed();
}

QStringList functionsOf(const Thread &thread)
{
    QStringList functions;
    for (const Frame &frame : thread.frames)
        functions << comparable(frame.function.value_or(QStringLiteral("??")));
    return functions;
}

// Every thread's functions as gdb shows them on the core, by thread id, past
// main too.
QHash<int, QStringList> gdbBacktraces(const QString &core)
{
    QProcess gdb;
    // -nx keeps the user's gdb start-up files from changing the output. Without past-main gdb
    // stops at main, and the frames out to _start would be missing from the comparison.
    gdb.start(QStringLiteral("gdb"),
              {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
               QStringLiteral("set pagination off"), QStringLiteral("-ex"),
               QStringLiteral("set backtrace past-main on"), QStringLiteral("-ex"),
               QStringLiteral("thread apply all bt"), crasherPath(), core});
    // Also false when gdb cannot be started. The empty result then fails the callers' size checks
    // instead of passing as a match.
    if (!gdb.waitForFinished(120000))
        return {};
    // The LWP number is the kernel's thread id, the same number that the crasher prints and the
    // report uses. gdb's own thread number is ignored.
    static const QRegularExpression heading(QStringLiteral("^Thread \\d+ \\(.*LWP (\\d+)\\)"));
    // gdb leaves out the "0x... in" part when a frame's address is the start of a source line, so
    // that part is optional.
    static const QRegularExpression frame(QStringLiteral("^#\\d+\\s+(?:0x[0-9a-f]+ in )?(.*)$"));
    QHash<int, QStringList> threads;
    int current = 0;
    for (const QString &line : QString::fromLocal8Bit(gdb.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch thread = heading.match(line);
        if (thread.hasMatch()) {
            current = thread.captured(1).toInt();
            continue;
        }
        const QRegularExpressionMatch match = frame.match(line);
        // Until the first heading current is 0. gdb prints the crashed thread's innermost frame
        // once while it loads the core, and that line must not be counted as part of a backtrace.
        if (!match.hasMatch() || !current)
            continue;
        QString function = match.captured(1);
        function.replace(QLatin1String("(anonymous namespace)"), QLatin1String("{anon}"));
        // Cuts off gdb's arguments and source place: "{anon}::recurseThenFault (depth=3) at ..."
        // leaves "{anon}::recurseThenFault". "<signal handler called>" has no " (" and reaches
        // comparable() whole.
        threads[current] << comparable(function.section(QLatin1String(" ("), 0, 0));
    }
    return threads;
}

// "function:line" of every frame in the crasher's own source, in order, as gdb
// shows them on the core, by thread id.
QHash<int, QStringList> gdbSourcePlaces(const QString &core)
{
    QProcess gdb;
    // Width 0 stops gdb from wrapping lines. The pattern below needs a frame's function and its
    // source place on one line.
    gdb.start(QStringLiteral("gdb"),
              {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
               QStringLiteral("set width 0"), QStringLiteral("-ex"),
               QStringLiteral("set backtrace past-main on"), QStringLiteral("-ex"),
               QStringLiteral("thread apply all bt"), crasherPath(), core});
    if (!gdb.waitForFinished(120000))
        return {};
    static const QRegularExpression heading(QStringLiteral("^Thread \\d+ \\(.*LWP (\\d+)\\)"));
    // Matches only frames that end in a place in corecrasher.cpp, so frames of the C library drop
    // out: "#1  0x4011d6 in main (argc=3) at /src/corecrasher.cpp:150" yields "main:150".
    static const QRegularExpression frame(QStringLiteral(
        "^#\\d+\\s+(?:0x[0-9a-f]+ in )?(.*) \\(.*\\) at \\S*/corecrasher\\.cpp:(\\d+)$"));
    QHash<int, QStringList> threads;
    int current = 0;
    for (const QString &line : QString::fromLocal8Bit(gdb.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch thread = heading.match(line);
        if (thread.hasMatch())
            current = thread.captured(1).toInt();
        const QRegularExpressionMatch match = frame.match(line);
        if (match.hasMatch() && current)
            threads[current] << comparable(match.captured(1)) + QLatin1Char(':')
                    + match.captured(2);
    }
    return threads;
}

// The report's counterpart of gdbSourcePlaces(), in the same "function:line" form. Frames without
// a file or a line are passed over, as gdb's are when they do not match its pattern.
QStringList sourcePlacesOf(const Thread &thread)
{
    QStringList places;
    for (const Frame &frame : thread.frames) {
        if (frame.file && frame.file->endsWith(QLatin1String("/corecrasher.cpp")) && frame.line)
            places << comparable(frame.function.value_or(QStringLiteral("??"))) + QLatin1Char(':')
                    + QString::number(*frame.line);
    }
    return places;
}

// The functions of the crasher's own frames, in order: where libdw and gdb
// name the C library's frames alike is the symboliser's matter, not the walk's.
QStringList ownFunctions(const QStringList &functions, const QSet<QString> &own)
{
    // Order and repeats are kept, so one recursion frame too many or too few still shows. The
    // trampoline stays although it belongs to the C library, because it marks where a walk crossed
    // from a handler into the interrupted code.
    QStringList result;
    for (const QString &function : functions) {
        if (own.contains(function) || function == QLatin1String("__restore_rt"))
            result << function;
    }
    return result;
}

// Collects names by the module of the report's frames, which also takes in functions without line
// information such as _start. Callers filter both the report's and gdb's lists with this one set.
QSet<QString> crasherFunctions(const Thread &thread)
{
    QSet<QString> own;
    for (const Frame &frame : thread.frames) {
        if (frame.module == crasherPath() && frame.function)
            own.insert(comparable(*frame.function));
    }
    return own;
}

quint64 childrenPeakBytes()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    // Linux gives ru_maxrss in KiB. For RUSAGE_CHILDREN it is the largest single child waited for
    // since this process began, not a sum, so the crasher and gdb runs of earlier tests count as
    // well.
    return quint64(usage.ru_maxrss) * 1024;
}

// ---- fixtures made from files -------------------------------------------

QByteArray note(const QByteArray &owner, quint32 type, const QByteArray &desc)
{
    // ELF notes are laid out in units of four bytes: the name and the descriptor are each filled
    // up with zeros, while the header keeps their unpadded sizes.
    auto padded = [](QByteArray bytes) {
        while (bytes.size() % 4)
            bytes.append('\0');
        return bytes;
    };
    // The name size includes the terminating null: "OSTREL" counts as 7 bytes and takes up 8.
    const QByteArray name = owner + '\0';
    Elf64_Nhdr header{quint32(name.size()), quint32(desc.size()), type};
    return QByteArray(reinterpret_cast<const char *>(&header), sizeof(header)) + padded(name)
        + padded(desc);
}

// The core with one more note segment at its end. What follows the program
// headers moves a page on, so that every segment keeps its alignment.
bool addNotes(const QString &from, const QString &to, const QByteArray &notes)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray core = in.readAll();
    Elf64_Ehdr header;
    memcpy(&header, core.constData(), sizeof(header));
    // Moving the contents by exactly one page leaves each p_offset the same modulo 4096, which is
    // what the alignment against p_vaddr depends on.
    const quint64 shift = 4096;
    const quint64 tableEnd = header.e_phoff + quint64(header.e_phnum) * sizeof(Elf64_Phdr);
    QVector<Elf64_Phdr> programs(header.e_phnum);
    memcpy(programs.data(), core.constData() + header.e_phoff, tableEnd - header.e_phoff);
    // Segments that start behind the table move along with their bytes. One that starts before its
    // end, such as at offset 0, stays where it is.
    for (Elf64_Phdr &program : programs) {
        if (program.p_offset >= tableEnd)
            program.p_offset += shift;
    }
    QByteArray body = core.mid(int(tableEnd));
    // The new table entry takes 56 of the 4096 bytes and 4040 zeros fill the rest, so what
    // followed the old table lands exactly shift bytes further on.
    body.prepend(QByteArray(int(shift - sizeof(Elf64_Phdr)), '\0'));
    Elf64_Phdr extra{};
    extra.p_type = PT_NOTE;
    // The place where the final append puts the notes: behind the old table, the one new entry and
    // the padded body. It has to be worked out after the padding has been added to body.
    extra.p_offset = tableEnd + sizeof(Elf64_Phdr) + quint64(body.size());
    extra.p_filesz = quint64(notes.size());
    extra.p_align = 4;
    programs << extra;
    header.e_phnum = quint16(programs.size());
    // Put together in file order: ELF header, whatever lies between it and the program headers,
    // the longer table, the moved contents, the notes.
    QByteArray result(reinterpret_cast<const char *>(&header), sizeof(header));
    result.append(core.mid(sizeof(header), int(header.e_phoff - sizeof(header))));
    result.append(reinterpret_cast<const char *>(programs.constData()),
                  int(programs.size() * sizeof(Elf64_Phdr)));
    result.append(body);
    result.append(notes);
    QFile out(to);
    return out.open(QIODevice::WriteOnly) && out.write(result) == result.size();
}

} // namespace

// Qt Test runs each slot once per row of its _data companion, or once if it has none. Apart from
// notACore, the tests make a real crash first and are skipped where the kernel does not leave
// cores in the working directory.
class tst_CoreAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void framesAsGdbShowsThem_data();
    void framesAsGdbShowsThem();
    void deepRecursionKeepsBothEnds();
    void stackOverflowNamed_data();
    void stackOverflowNamed();
    void debugSectionBombs_data();
    void debugSectionBombs();
    void boundsStillGiveTheCore_data();
    void boundsStillGiveTheCore();
    void threadLimitKeepsTheCrashedThread();
    void truncatedCore();
    void snapshotNotes();
    void notACore();

private:
    // Holds the crash directories, cores and fixtures, and is removed with the test object. The
    // crashes run in subdirectories of it, since crash() finds a core only by its name in the
    // directory it was given.
    QTemporaryDir m_dir;
};

void tst_CoreAnalysis::framesAsGdbShowsThem_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("expectedOwn"); // the crashed thread's functions in the crasher

    // A depth of n gives n + 1 frames of this function, as depth 0 has a call of its own that
    // faults: "recurse 4" goes through 4, 3, 2, 1 and 0, which makes five.
    const QString recurse = QStringLiteral("{anon}::recurseThenFault");
    QTest::newRow("main thread") << QStringList{"--threads", "3", "recurse", "4"} << SIGSEGV
                                 << QStringList{"{anon}::faultAtDead",
                                                recurse,
                                                recurse,
                                                recurse,
                                                recurse,
                                                recurse,
                                                "main",
                                                "_start"};
    // Depth 2 makes three recursion frames. The list ends at the thread's body, because what
    // called it lies in the C library and not in the crasher.
    QTest::newRow("worker") << QStringList{"--threads", "2", "recurse-worker", "2"} << SIGSEGV
                            << QStringList{"{anon}::faultAtDead", recurse, recurse, recurse,
                                           "{anon}::faulter"};
    // The handler aborts on the alternate stack: the walk passes the signal
    // frame into the code that faulted.
    QTest::newRow("alternate stack")
        << QStringList{"--threads", "1", "altstack"} << SIGABRT
        << QStringList{"{anon}::abortOnAlternateStack", "__restore_rt", "{anon}::faultAtDead",
                       "{anon}::faultWithHandlerOnAlternateStack", "{anon}::altstackThread"};
}

void tst_CoreAnalysis::framesAsGdbShowsThem()
{
    SKIP_WITHOUT_KERNEL_CORES();
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(QStringList, expectedOwn);
    // The row's name serves as the directory name, so "main thread" crashes in "main-thread".
    const QString dir = m_dir.path() + QLatin1Char('/')
        + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(QDir().mkpath(dir));
    CRASH_OR_FAIL(result, dir, arguments);

    Report report;
    analyseCore(result.core, report);
    QCOMPARE(report.signal.number, signal);
    QCOMPARE(report.crashedThread, std::optional<int>(result.crashing));
    QVERIFY(!report.threads.isEmpty());
    // The crashed thread has to come first in the report. The later checks and the other tests
    // rely on this when they take threads.first().
    QCOMPARE(report.threads.first().id, result.crashing);
    QVERIFY(report.threads.first().crashed);
    // The alternate stack row ends in abort(), whose signal carries no fault address. In the other
    // rows the write to the unmapped 0xdead is the signal itself.
    if (signal == SIGSEGV) {
        QCOMPARE(report.signal.address, std::optional<quint64>(0xdead));
        QCOMPARE(report.signal.codeName, std::optional<QString>(QStringLiteral("SEGV_MAPERR")));
    }
    QVERIFY(!report.signal.stackOverflow);
    // With the default bounds nothing may be left out. An entry here would mean that the
    // comparison with gdb runs on a partial result.
    QVERIFY2(report.incomplete.isEmpty(), qPrintable(report.incomplete.join('\n')));

    // Every thread, named as it named itself.
    QCOMPARE(report.threads.size(), result.threads.size());
    for (auto named = result.threads.constBegin(); named != result.threads.constEnd(); ++named) {
        const Thread *thread = threadById(report, named.value());
        QVERIFY2(thread, qPrintable(named.key()));
        // A kernel core records a command name for the process, not one for each thread, so
        // threads other than the main one, whose id is the pid, are expected without a name.
        if (named.value() != int(report.application.pid))
            QCOMPARE(thread->name, QString());
    }

    const QHash<int, QStringList> gdb = gdbBacktraces(result.core);
    QCOMPARE(gdb.size(), report.threads.size());
    // Function and line of each frame in the crasher's own source.
    const QHash<int, QStringList> gdbPlaces = gdbSourcePlaces(result.core);
    // Each thread has at least one frame in the crasher's source, if only sleeper() or main(). The
    // check for an empty list matters, since two empty lists would compare as equal.
    for (const Thread &thread : report.threads) {
        const QStringList ours = sourcePlacesOf(thread);
        QVERIFY2(!ours.isEmpty() && ours == gdbPlaces.value(thread.id),
                 qPrintable(QStringLiteral("thread %1:\n  pelcor: %2\n  gdb:    %3")
                                .arg(thread.id)
                                .arg(ours.join(' '), gdbPlaces.value(thread.id).join(' '))));
    }
    // A second comparison by name alone also covers crasher functions without source lines, such
    // as _start, and the signal trampoline.
    for (const Thread &thread : report.threads) {
        const QSet<QString> own = crasherFunctions(thread);
        const QStringList ours = ownFunctions(functionsOf(thread), own);
        const QStringList theirs = ownFunctions(gdb.value(thread.id), own);
        QVERIFY2(ours == theirs,
                 qPrintable(QStringLiteral("thread %1:\n  pelcor: %2\n  gdb:    %3")
                                .arg(thread.id)
                                .arg(ours.join(' '), theirs.join(' '))));
    }
    const Thread &crashed = report.threads.first();
    // Checks against the fixed list of the row, so that an error shared by the walk and gdb would
    // not go unnoticed.
    QCOMPARE(ownFunctions(functionsOf(crashed), crasherFunctions(crashed)), expectedOwn);
    for (const Module &module : report.modules) {
        if (module.path == crasherPath())
            QVERIFY(module.buildId);
    }
}

void tst_CoreAnalysis::deepRecursionKeepsBothEnds()
{
    SKIP_WITHOUT_KERNEL_CORES();
    const QString dir = m_dir.path() + QStringLiteral("/deep");
    QVERIFY(QDir().mkpath(dir));
    // The parentheses keep the preprocessor from splitting the braced list at its comma into two
    // macro arguments. Depth 3000 gives 3001 recursion frames, far more than the limit below.
    CRASH_OR_FAIL(result, dir, (QStringList{"recurse", "3000"}));

    CoreAnalysisBounds bounds;
    // The limit counts the frames kept at both ends together. What lies between them is described
    // only by crashed.gap.
    bounds.maxFrames = 100;
    Report report;
    report.time = QDateTime::currentDateTimeUtc();
    analyseCore(result.core, report, bounds);
    const Thread &crashed = report.threads.first();
    QCOMPARE(crashed.id, result.crashing);
    QCOMPARE(crashed.frames.size(), 100);
    QVERIFY(crashed.gap);

    const QStringList gdb = gdbBacktraces(result.core).value(result.crashing);
    QVERIFY(gdb.size() > 3000);
    // The innermost frames up to the gap, the outermost after it, and between
    // them exactly what was left out.
    const QStringList functions = functionsOf(crashed);
    // The kept frames and the gap must add up to gdb's full count: if gdb shows 3006 frames, 100
    // are kept and the gap has to say 2906.
    QCOMPARE(crashed.frames.size() + crashed.gap->count, int(gdb.size()));
    const QSet<QString> own = crasherFunctions(crashed);
    // gap->at is the index of the first frame behind the gap. If it were 60, the first 60 entries
    // would have to equal gdb's first 60, and the other 40 would be held against gdb's last 40.
    QCOMPARE(functions.mid(0, crashed.gap->at), gdb.mid(0, crashed.gap->at));
    // The outer end runs through the C library's start-up code, which the two may name
    // differently, so only the crasher's own functions are compared there.
    QCOMPARE(ownFunctions(functions.mid(crashed.gap->at), own),
             ownFunctions(gdb.mid(gdb.size() - (100 - crashed.gap->at)), own));
    QCOMPARE(functions.last(), QStringLiteral("_start"));
    QVERIFY(functions.contains(QStringLiteral("main")));
    QVERIFY(!report.signal.stackOverflow);

    const QString text = toText(report);
    QVERIFY2(text.contains(QStringLiteral("... %1 frames left out ...").arg(crashed.gap->count)),
             qPrintable(text));
    const QString json = m_dir.path() + QStringLiteral("/deep.json");
    QFile file(json);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(toJsonBytes(report));
    file.close();
    // The text and JSON forms must both carry the gap. schemaErrors() is expected to return an
    // empty string for a valid file.
    QCOMPARE(PelcorTest::schemaErrors({json}), QString());
    const QJsonObject thread
        = PelcorTest::readJson(json).value("threads").toArray().first().toObject();
    QCOMPARE(thread.value("framesLeftOut").toObject().value("count").toInt(), crashed.gap->count);
    QCOMPARE(thread.value("framesLeftOut").toObject().value("after").toInt(), crashed.gap->at);
}

// The outermost function shows that the walk got to the far end of the overflowed stack: the
// program's entry for the main thread, the C library's thread start for a worker.
void tst_CoreAnalysis::stackOverflowNamed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("outermost");
    QTest::newRow("main thread") << "overflow"
                                 << "_start";
    QTest::newRow("worker") << "overflow-worker"
                            << "clone3"; // __clone3 in the symbol table
}

void tst_CoreAnalysis::stackOverflowNamed()
{
    SKIP_WITHOUT_KERNEL_CORES();
    QFETCH(QString, mode);
    QFETCH(QString, outermost);
    const QString dir = m_dir.path() + QLatin1Char('/') + mode;
    QVERIFY(QDir().mkpath(dir));
    // One sleeper runs beside main, so the core holds two threads for "overflow" and three for
    // "overflow-worker", where the recursion has a thread of its own.
    CRASH_OR_FAIL(result, dir, (QStringList{"--threads", "1", mode}));

    Report report;
    analyseCore(result.core, report);
    QCOMPARE(report.signal.number, SIGSEGV);
    QCOMPARE(report.crashedThread, std::optional<int>(result.crashing));
    QVERIFY(report.signal.stackOverflow);
    const Thread &crashed = report.threads.first();
    QVERIFY(crashed.gap);
    // Small frames on a stack of ordinary size make a recursion far deeper than the default frame
    // limit, so most of it has to end up in the gap.
    QVERIFY(crashed.gap->count > 1000);
    const QStringList functions = functionsOf(crashed);
    QCOMPARE(functions.first(), QStringLiteral("{anon}::recurseForever"));
    // The first frame behind the gap is still in the recursion, so both edges of the gap lie
    // inside the repeated part and the frames that lead into it are kept.
    QCOMPARE(functions.at(crashed.gap->at), QStringLiteral("{anon}::recurseForever"));
    // Compares only the end of the name, so that both "clone3" and "__clone3" match.
    QVERIFY2(functions.last().endsWith(outermost), qPrintable(functions.last()));
    // The other thread is there too, and is no overflow.
    QCOMPARE(report.threads.size(), 3 - (mode == QLatin1String("overflow") ? 1 : 0));

    QVERIFY(toText(report).contains(
        QStringLiteral("Stack overflow: thread %1 ran out of stack").arg(result.crashing)));
    QVERIFY(toJson(report).value("signal").toObject().value("stackOverflow").toBool());
}

// Both sizes lie above the 512 MiB that the test grants a child, so inflating either in full would
// show. 3 GiB is also more than a signed 32-bit int can hold.
void tst_CoreAnalysis::debugSectionBombs_data()
{
    QTest::addColumn<quint64>("inflated");
    QTest::newRow("1 GiB") << (quint64(1) << 30);
    QTest::newRow("3 GiB") << (quint64(3) << 30);
}

void tst_CoreAnalysis::debugSectionBombs()
{
    SKIP_WITHOUT_KERNEL_CORES();
    QFETCH(quint64, inflated);
    const QString dir = m_dir.path() + QStringLiteral("/bomb-%1").arg(inflated >> 30);
    QVERIFY(QDir().mkpath(dir));
    const QString bomb = dir + QStringLiteral("/libbomb.so");
    // Written before the crash, because the crasher loads this very copy. Debug sections are not
    // mapped at run time, so bombFault() runs as it does in the unchanged module.
    QVERIFY(DebugBomb::write(QStringLiteral(BOMBMODULE_PATH), bomb, inflated));
    CRASH_OR_FAIL(result, dir, (QStringList{"module", bomb}));

    QElapsedTimer timer;
    timer.start();
    Report report;
    analyseCore(result.core, report);
    // Time and memory are both bounded, since a reader that believed the declared size would show
    // up in one or the other. The peak covers earlier children too, so a large one from another
    // test would count here.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(childrenPeakBytes() <= quint64(512) << 20,
             qPrintable(QString::number(childrenPeakBytes() >> 20)));

    const Thread &crashed = report.threads.first();
    QCOMPARE(crashed.id, result.crashing);
    int inBomb = 0;
    for (const Frame &frame : crashed.frames) {
        if (frame.module != bomb)
            continue;
        // Frames in the module keep their module and offset, which need no debug information, but
        // must have neither file nor line, as those would have to come from the refused section.
        ++inBomb;
        QVERIFY(frame.offset);
        QVERIFY(!frame.file);
        QVERIFY(!frame.line);
    }
    QCOMPARE(inBomb, 2); // bombInner, bombFault
    // The frames outside it are symbolised as ever.
    QVERIFY(functionsOf(crashed).contains(QStringLiteral("main")));
    const QString why = report.incomplete.join('\n');
    // The report has to name both the file and the declared size: 1 GiB appears as "1024 MiB", 3
    // GiB as "3072 MiB".
    QVERIFY2(why.contains(bomb) && why.contains(QStringLiteral("%1 MiB").arg(inflated >> 20)),
             qPrintable(why));
}

namespace {

// Kills the first child process this process starts while it lives, from a
// thread of its own, as someone outside would. Children that were there before
// (an earlier analysis's, still ending) are not its business.
class ChildKiller
{
public:
    // Lists the existing children before the thread starts, so the object must be made before the
    // call whose child is to be killed.
    ChildKiller()
        : m_before(children())
        , m_thread([this] { watch(); })
    {
    }
    // The flag has to be set before the join: if no new child ever appeared, watch() would
    // otherwise loop on and the join would not return.
    ~ChildKiller()
    {
        m_stop = true;
        m_thread.join();
    }
    // True only once kill() has succeeded. The caller may ask while the thread is still watching,
    // hence the atomic.
    bool killed() const { return m_killed; }

private:
    void watch()
    {
        // Polls every 100 microseconds to catch a child early in its life. It makes one attempt at
        // most: if kill() fails, killed() stays false and the caller can try again.
        while (!m_stop) {
            for (const pid_t child : children()) {
                if (!m_before.contains(child) && isRunning(child)) {
                    m_killed = ::kill(child, SIGKILL) == 0;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // The kernel lists children under the thread that created them, so each thread of this process
    // is looked at. A thread that ends during the scan has no file to open any more and is passed
    // over.
    static QList<pid_t> children()
    {
        QList<pid_t> found;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile list(tasks.filePath(task + QStringLiteral("/children")));
            if (!list.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &pid : list.readAll().simplified().split(' ')) {
                if (!pid.isEmpty())
                    found << pid_t(pid.toInt());
            }
        }
        return found;
    }
    // A child that has ended but has not been reaped is still listed, and kill() succeeds on it
    // without any effect. Counting that as a kill would make the test expect a reason that cannot
    // come.
    static bool isRunning(pid_t pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray fields = stat.readAll();
        // The command name stands in parentheses and may itself contain spaces or ')', so the
        // state is looked up behind the last one: in "42 (a) b) Z 1" it is the letter two places
        // further on, Z.
        const int end = fields.lastIndexOf(')');
        return end > 0 && fields.mid(end + 2, 1) != "Z";
    }

    const QList<pid_t> m_before;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_killed{false};
    // Has to stay the last member: members are initialised in the order of their declaration, and
    // the thread uses m_before, m_stop and m_killed as soon as it starts.
    std::thread m_thread;
};

// Under a tight memory bound the analysing child fails an allocation inside Qt,
// which may say so through qFatal. With Qt Test's message handler inherited,
// the child would log a failure into a test that passes; meanwhile children
// get Qt's plain handler.
class PlainMessagesInChildren
{
public:
    // Installing a null handler selects Qt's default one and returns the handler that was set,
    // which the destructor puts back. The change holds for this whole process, so the object
    // should live only as long as the analysis.
    PlainMessagesInChildren()
        : m_testHandler(qInstallMessageHandler(nullptr))
    {
    }
    ~PlainMessagesInChildren() { qInstallMessageHandler(m_testHandler); }
    // A copy would put the test handler back a second time, at the end of its own life.
    PlainMessagesInChildren(const PlainMessagesInChildren &) = delete;
    PlainMessagesInChildren &operator=(const PlainMessagesInChildren &) = delete;

private:
    const QtMessageHandler m_testHandler;
};

} // namespace

void tst_CoreAnalysis::boundsStillGiveTheCore_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("killFromOutside"); // SIGKILL the analysing child as it starts
    // The bound ends the unwinding, or, where the walk was quick enough, the
    // look-up of its symbols: either way the reason names it.
    QTest::newRow("no time") << 1 << (quint64(512) << 20) << "time (1 ms)" << false;
    // Whether the child fails to map the core, refuses every debug file or
    // cannot even start, the reason names the bound.
    QTest::newRow("no memory") << 10000 << quint64(1) << "memory bound" << false;
    // Far from its bound, a child killed by someone else is not said to have
    // met it.
    QTest::newRow("killed from outside")
        << 10000 << (quint64(512) << 20) << "killed from outside (SIGKILL)" << true;
}

void tst_CoreAnalysis::boundsStillGiveTheCore()
{
    SKIP_WITHOUT_KERNEL_CORES();
    QFETCH(int, milliseconds);
    QFETCH(quint64, memory);
    QFETCH(QString, reason);
    QFETCH(bool, killFromOutside);
    // Only the row with a memory bound of one byte falls below these 64 MiB. The other two use 512
    // MiB and run under AddressSanitizer as well.
    if (CrashTest::builtWithAddressSanitizer() && memory < (quint64(64) << 20))
        QSKIP("AddressSanitizer reports its own allocations failing under so small a limit");
    const QString dir = m_dir.path() + QStringLiteral("/bounds-%1").arg(milliseconds);
    QVERIFY(QDir().mkpath(dir));
    CRASH_OR_FAIL(result, dir, (QStringList{"--threads", "2", "recurse", "3"}));

    CoreAnalysisBounds bounds;
    bounds.time = std::chrono::milliseconds(milliseconds);
    bounds.memoryBytes = memory;
    Report report;
    // A child may finish before the killer sees it: then once more.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt starts from an empty report, so that the checks below do not see threads or
        // reasons from an attempt whose child got away.
        report = Report();
        // Goes out of scope at the end of each round, also through break, so the checks after the
        // loop run with Qt Test's handler again.
        const PlainMessagesInChildren plainMessages;
        if (!killFromOutside) {
            analyseCore(result.core, report, bounds);
            break;
        }
        // Made after the crasher has ended and just before the analysis, so the first new child it
        // meets is the analysing one. Leaving the round joins its thread.
        ChildKiller killer;
        analyseCore(result.core, report, bounds);
        // Both are needed: the signal was delivered, and it came early enough to cost the analysis
        // something. After five attempts without that, the check of the reason fails.
        if (killer.killed() && !report.incomplete.isEmpty())
            break;
    }
    const QString why = report.incomplete.join('\n');
    QVERIFY2(why.contains(reason), qPrintable(why));
    if (killFromOutside)
        QVERIFY2(!why.contains(QStringLiteral("memory bound")), qPrintable(why));
    // Signal, crashed thread and thread count must survive whichever bound was met. The three
    // threads are main and the two sleepers.
    QCOMPARE(report.crashedThread, std::optional<int>(result.crashing));
    QCOMPARE(report.threads.size(), 3);
    QCOMPARE(report.signal.number, SIGSEGV);
    // Every frame with its address, module and offset; the crasher's module
    // with its build-id.
    for (const Thread &thread : report.threads) {
        // Function names are not asked for here, because looking up symbols may be just what the
        // bound cut short. Address, module and offset must be there even so.
        QVERIFY(!thread.frames.isEmpty());
        for (const Frame &frame : thread.frames) {
            QVERIFY(frame.address);
            QVERIFY(frame.module);
            QVERIFY(frame.offset);
        }
    }
    QCOMPARE(report.threads.first().frames.first().module, std::optional<QString>(crasherPath()));
    // The module is searched by path, as its position in the list is not fixed by anything here.
    const auto crasher = std::find_if(report.modules.begin(), report.modules.end(),
                                      [](const Module &m) { return m.path == crasherPath(); });
    QVERIFY(crasher != report.modules.end());
    QVERIFY(crasher->buildId);
}

void tst_CoreAnalysis::threadLimitKeepsTheCrashedThread()
{
    SKIP_WITHOUT_KERNEL_CORES();
    const QString dir = m_dir.path() + QStringLiteral("/threads");
    QVERIFY(QDir().mkpath(dir));
    // The worker that faults is the last thread created: the kernel lists it
    // first, the others after it.
    CRASH_OR_FAIL(result, dir, (QStringList{"--threads", "5", "recurse-worker", "1"}));
    CoreAnalysisBounds bounds;
    // Lower than the seven threads of the crash: main, five sleepers and the faulting worker. The
    // crashed one must be among the two that are kept, and first.
    bounds.maxThreads = 2;
    Report report;
    analyseCore(result.core, report, bounds);
    QCOMPARE(report.threads.size(), 2);
    QCOMPARE(report.threads.first().id, result.crashing);
    QVERIFY(report.threads.first().crashed);
    QVERIFY2(report.incomplete.contains(QStringLiteral("threads cut at 2 of 7")),
             qPrintable(report.incomplete.join('\n')));
}

void tst_CoreAnalysis::truncatedCore()
{
    SKIP_WITHOUT_KERNEL_CORES();
    const QString dir = m_dir.path() + QStringLiteral("/truncated");
    QVERIFY(QDir().mkpath(dir));
    CRASH_OR_FAIL(result, dir, (QStringList{"--threads", "2", "recurse-worker", "3"}));
    // Analysed before the cut, because the core is shortened in place and the full result is the
    // measure for the cut one.
    Report whole;
    analyseCore(result.core, whole);

    // Cut inside the segments: the notes stay, most memory goes.
    QFile core(result.core);
    QVERIFY(core.open(QIODevice::ReadWrite));
    const qint64 fullSize = core.size();
    // Keeps the first eighth. The notes stand near the start of a kernel core and hold the
    // registers of each thread, while the stacks lie in the memory behind them.
    QVERIFY(core.resize(fullSize / 8));
    core.close();
    Report report;
    analyseCore(result.core, report);
    QVERIFY2(report.incomplete.join('\n').contains(
                 QStringLiteral("the core is truncated: %1 of %2 bytes")
                     .arg(fullSize / 8)
                     .arg(fullSize)),
             qPrintable(report.incomplete.join('\n')));
    QCOMPARE(report.crashedThread, whole.crashedThread);
    QCOMPARE(report.signal.number, SIGSEGV);
    QCOMPARE(report.threads.size(), whole.threads.size());
    // Only the innermost frame is compared, since its address comes from the registers in the
    // notes. Frames further out need stack memory that may have been cut off, so their number is
    // left open.
    for (int i = 0; i < report.threads.size(); ++i) {
        QCOMPARE(report.threads[i].id, whole.threads[i].id);
        QVERIFY(!report.threads[i].frames.isEmpty());
        QCOMPARE(report.threads[i].frames.first().address, whole.threads[i].frames.first().address);
        QCOMPARE(report.threads[i].frames.first().module, whole.threads[i].frames.first().module);
    }
}

void tst_CoreAnalysis::snapshotNotes()
{
    SKIP_WITHOUT_KERNEL_CORES();
    const QString dir = m_dir.path() + QStringLiteral("/snapshot");
    QVERIFY(QDir().mkpath(dir));
    CRASH_OR_FAIL(result, dir, (QStringList{"--threads", "2", "recurse", "2"}));
    // A sleeper is named as the crashed thread on purpose. The thread that really faulted is
    // another one, so the checks show that these notes take precedence over the kernel's.
    const int sleeper = result.threads.value(QStringLiteral("sleeper-1"));
    // value() gives 0 for a name that was not printed, and 0 is no thread id.
    QVERIFY(sleeper);

    // Builds records of 20 bytes: the thread id in 4, then the name in 16, filled with nulls.
    // "noted-sleeper-0" has 15 characters and just fits with its null, while "noted-main" gets
    // six.
    QByteArray names;
    for (auto named = result.threads.constBegin(); named != result.threads.constEnd(); ++named) {
        const quint32 tid = quint32(named.value());
        QByteArray name = ("noted-" + named.key()).toUtf8().left(15);
        name.append(QByteArray(16 - name.size(), '\0'));
        names.append(reinterpret_cast<const char *>(&tid), 4);
        names.append(name);
    }
    // One "key=value" per line, where each %1 becomes the sleeper's id. The value of the env line
    // contains '=' itself, so the test also shows that only the first one separates.
    const QByteArray facts = QStringLiteral("capture=ptrace\ncrashed=%1\nstate=%1 S\n"
                                            "overflow=%1\nstackcut=%1 4096\n"
                                            "incomplete=the capture missed something\n"
                                            "env:OSTREL_EXAMPLE=a value=with equals\n")
                                 .arg(sleeper)
                                 .toUtf8();
    const QString snapshot = dir + QStringLiteral("/snapshot.core");
    // Both notes go into one new segment: type 1 carries the names, type 2 the facts. The original
    // core stays as it was and serves for comparison below.
    QVERIFY(addNotes(result.core, snapshot, note("OSTREL", 1, names) + note("OSTREL", 2, facts)));

    Report report;
    analyseCore(snapshot, report);
    QCOMPARE(report.crashedThread, std::optional<int>(sleeper));
    QCOMPARE(report.threads.first().id, sleeper);
    QCOMPARE(report.threads.first().state, QStringLiteral("S"));
    // The crash itself was a plain fault at 0xdead and no overflow, so this can only come from the
    // "overflow" line of the facts.
    QVERIFY(report.signal.stackOverflow);
    for (auto named = result.threads.constBegin(); named != result.threads.constEnd(); ++named)
        QCOMPARE(threadById(report, named.value())->name, ("noted-" + named.key()).left(15));
    QVERIFY(report.incomplete.contains(QStringLiteral("the capture missed something")));
    QVERIFY(report.incomplete.contains(
        QStringLiteral("thread %1: 4096 bytes of its stack left out of the snapshot")
            .arg(sleeper)));
    // The entry comes back without its "env:" prefix, and the lines for other facts are not among
    // the results. A core without these notes gives an empty list.
    QCOMPARE(snapshotChannelEntries(snapshot),
             QStringList{QStringLiteral("OSTREL_EXAMPLE=a value=with equals")});
    QCOMPARE(snapshotChannelEntries(result.core), QStringList());
    // The kernel's notes are read as before: the faulting thread still has its frames.
    QCOMPARE(functionsOf(*threadById(report, result.crashing)).first(),
             QStringLiteral("{anon}::faultAtDead"));
}

void tst_CoreAnalysis::notACore()
{
    const QString path = m_dir.path() + QStringLiteral("/not-a-core");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Long enough to hold an ELF header but without the magic bytes at its start, so it is the
    // content that must be refused and not the length.
    file.write(QByteArray(4096, 'x'));
    file.close();
    Report report;
    analyseCore(path, report);
    // The refusal is told through report.incomplete, with no threads made up. The test needs no
    // crash and so runs on machines without kernel cores too.
    QVERIFY(report.threads.isEmpty());
    QVERIFY2(report.incomplete.join('\n').contains(QStringLiteral("is not a 64-bit ELF core")),
             qPrintable(report.incomplete.join('\n')));
}

// Gives the test a QCoreApplication, so it runs without a display. The include after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_CoreAnalysis)
#include "tst_coreanalysis.moc"
