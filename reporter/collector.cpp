// The walk follows eu-stack: report the modules from /proc/PID/maps, attach,
// visit every thread and its frames, and symbolise return addresses at pc - 1.
#include "collector.h"

#include "symboliser.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <sys/time.h>
#include <sys/uio.h>

namespace Pelcor {

namespace {

// A no-op handler without SA_RESTART: once the budget is spent, a blocking
// wait inside libdwfl (for a thread that does not stop) fails with EINTR
// instead of hanging the reporter.
void interruptOnly(int) { }

// Keeps SIGALRM firing while it lives. The signal does no work itself; it only breaks blocking
// calls, and the callbacks then notice through Walk::overBudget that time is up.
class BudgetAlarm
{
public:
    explicit BudgetAlarm(int budgetMs)
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = interruptOnly;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &m_previous);
        itimerval timer;
        // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
        timer.it_value = {budgetMs / 1000, (budgetMs % 1000) * 1000};
        // Repeats every 100 ms, because a single signal could arrive just before a wait begins and
        // be lost on it.
        timer.it_interval = {0, 100 * 1000};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~BudgetAlarm()
    {
        const itimerval off = {{0, 0}, {0, 0}};
        // The timer stops before the old handler returns; in the other order a late SIGALRM could
        // meet the default action, which ends the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    Q_DISABLE_COPY_MOVE(BudgetAlarm)

private:
    struct sigaction m_previous;
};

// Lets unique_ptr end the libdwfl session on the early error returns too.
struct DwflDeleter
{
    void operator()(Dwfl *dwfl) const { dwfl_end(dwfl); }
};

QString dwflError()
{
    return QString::fromLocal8Bit(dwfl_errmsg(-1));
}

// Returns a null string when the file cannot be opened, as when the thread has ended meanwhile. At
// most 4096 bytes are read.
QString threadFile(pid_t pid, pid_t tid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/task/%2/%3").arg(pid).arg(tid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(4096));
}

// Field 3 of the stat line; comm (field 2) may hold anything, so look after its last ')'.
QString threadState(const QString &stat)
{
    // In "12 (a) b) S 1" the last ')' is followed by a space, so the state is the one character
    // two places on: "S".
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    return close < 0 ? QString() : stat.mid(close + 2, 1);
}

struct ThreadFacts
{
    QString name;
    QString state;
    int syscall = -1;
};

// "nr arg1 ... sp pc" for a thread blocked in a system call, "running" otherwise.
int blockedSyscall(const QString &text)
{
    bool ok = false;
    // "202 0x7f..." gives 202; "running" and an empty text are no numbers and give -1.
    const int number = text.section(QLatin1Char(' '), 0, 0).toInt(&ok);
    return ok ? number : -1;
}

// Read before any thread is stopped, so the state is the one the crash left.
QHash<pid_t, ThreadFacts> readThreadFacts(pid_t pid)
{
    QHash<pid_t, ThreadFacts> facts;
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        const pid_t tid = task.toInt();
        // A thread that ends during the listing still gets an entry, with empty texts and -1. The
        // kernel ends comm with a newline, hence the trimming.
        facts.insert(tid,
                     {threadFile(pid, tid, "comm").trimmed(),
                      threadState(threadFile(pid, tid, "stat")),
                      blockedSyscall(threadFile(pid, tid, "syscall"))});
    }
    return facts;
}

// All or nothing: process_vm_readv may return a short count when part of the range is unmapped,
// and that counts as failure here.
bool readMemory(pid_t tid, quint64 address, void *buffer, size_t size)
{
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(quintptr(address)), size};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

// x86-64 (arch/x86/include/asm/sigframe.h, uapi/asm/sigcontext.h): at a signal
// trampoline's frame the stack pointer points at the kernel's ucontext, whose
// sigcontext begins after flags, link and stack_t (40 bytes).
std::optional<SignalContext> readSignalContext(pid_t tid, Dwfl_Frame *frame)
{
#if defined(__x86_64__)
    constexpr unsigned stackPointerRegister = 7; // DWARF numbering of rsp
    constexpr quint64 sigcontextOffset = 40;
    // Indexes of 8-byte words within the sigcontext. Rip, for one, lies at sp + 40 + 16 * 8, that
    // is sp + 168. Words is one past the last index used, so one read covers them all.
    enum : int {
        Rdi = 8,
        Rsi = 9,
        Rdx = 12,
        Rip = 16,
        Err = 19,
        Trapno = 20,
        Cr2 = 22,
        Words = 23
    };
    Dwarf_Word sp = 0;
    if (dwfl_frame_reg(frame, stackPointerRegister, &sp) != 0)
        return std::nullopt;
    quint64 words[Words];
    if (!readMemory(tid, sp + sigcontextOffset, words, sizeof(words)))
        return std::nullopt;
    SignalContext context;
    context.rip = words[Rip];
    context.trapNumber = words[Trapno];
    context.errorCode = words[Err];
    context.faultAddress = words[Cr2];
    context.rdi = words[Rdi];
    context.rsi = words[Rsi];
    context.rdx = words[Rdx];
    char code[16];
    // Two bytes before the instruction pointer and fourteen from it on. The test keeps the
    // subtraction from wrapping below zero. After a jump to an unmapped address the read fails,
    // and the context is returned with no code.
    if (context.rip >= 2 && readMemory(tid, context.rip - 2, code, sizeof(code)))
        context.code = QByteArray(code, sizeof(code));
    return context;
#else
    Q_UNUSED(tid);
    Q_UNUSED(frame);
    return std::nullopt;
#endif
}

// One frame as the unwinder gave it, before any symbol lookup. activation means that pc is the
// exact instruction rather than a return address.
struct RawFrame
{
    Dwarf_Addr pc = 0;
    bool activation = false;
    std::optional<SignalContext> signalContext;
};

// State shared by the libdwfl callbacks, which receive it through their void pointer. rawFrames is
// scratch space for one thread; the other results pile up over the whole walk.
struct Walk
{
    Dwfl *dwfl = nullptr;
    pid_t pid = 0;
    const CollectionLimits *limits = nullptr;
    QElapsedTimer timer;
    QHash<pid_t, ThreadFacts> facts;
    Collection *collection = nullptr;
    QVector<RawFrame> rawFrames; // of the thread being walked
    // Must grow in step with collection->threads, since frames are matched to their thread by
    // index at the end.
    QVector<QVector<RawFrame>> rawThreads; // as collection->threads
    int attached = 0;
    bool budgetSpent = false;
    bool threadsCut = false;

    // Stays true once the budget is spent, so the caller can tell afterwards that the walk was cut
    // short by time.
    bool overBudget()
    {
        if (!budgetSpent && timer.elapsed() >= limits->budgetMs)
            budgetSpent = true;
        return budgetSpent;
    }
};

// Appends first and tests the limit afterwards, so a walk stores exactly maxFrames frames at most.
// Aborting makes dwfl_thread_getframes return the callback's value, which visitThread can tell
// from libdwfl's own -1.
int visitFrame(Dwfl_Frame *frame, void *arg)
{
    Walk &walk = *static_cast<Walk *>(arg);
    RawFrame raw;
    if (!dwfl_frame_pc(frame, &raw.pc, &raw.activation))
        return DWARF_CB_ABORT;
    // Past the first frame, an activation is either a signal trampoline or the
    // frame it interrupted; which one is settled once the next frame is known.
    if (raw.activation && !walk.rawFrames.isEmpty())
        raw.signalContext = readSignalContext(dwfl_thread_tid(dwfl_frame_thread(frame)), frame);
    walk.rawFrames.append(raw);
    if (walk.rawFrames.size() >= walk.limits->maxFrames || walk.overBudget())
        return DWARF_CB_ABORT;
    return DWARF_CB_OK;
}

// The pair of pc and exact must be the same one lookupsByModule asked for, or the symbols are not
// found. An address without symbols still yields a frame, so the stack has no gaps.
void appendSymbolised(const RawFrame &raw, bool exact, bool signalFrame, const Symbols &symbols,
                      QVector<Frame> &frames)
{
    const auto found = symbols.constFind(Lookup(raw.pc, exact));
    if (found != symbols.constEnd())
        frames += *found;
    else
        frames += unknownFrame(raw.pc);
    frames.last().signalFrame = signalFrame;
    if (signalFrame)
        frames.last().signalContext = raw.signalContext;
}

// A signal trampoline is an activation followed by another (the frame it
// interrupted, whose pc is exact too).
bool isTrampoline(const QVector<RawFrame> &raw, int i)
{
    // The first frame is an activation in its own right and never counts. With activations 1, 0,
    // 1, 1, 0, index 2 is the trampoline and index 3 the frame it interrupted. An activation at
    // the very end has no successor and is not marked.
    return i > 0 && raw[i].activation && i + 1 < raw.size() && raw[i + 1].activation;
}

QVector<Frame> framesOf(const QVector<RawFrame> &raw, const Symbols &symbols, int maxFrames)
{
    QVector<Frame> frames;
    for (int i = 0; i < raw.size() && frames.size() < maxFrames; ++i) {
        const bool trampoline = isTrampoline(raw, i);
        appendSymbolised(raw[i], raw[i].activation, trampoline, symbols, frames);
        if (trampoline) {
            // Taken together with its trampoline, so that the interrupted frame is not tested as a
            // trampoline itself when yet another activation follows.
            ++i; // the interrupted frame, an activation too
            appendSymbolised(raw[i], true, false, symbols, frames);
        }
    }
    // A trampoline adds its partner without a new look at the limit: with 9 frames and a limit of
    // 10, one frame for each makes 11.
    if (frames.size() > maxFrames)
        frames.resize(maxFrames);
    return frames;
}

// What loading a module's debug information costs, roughly: the size of its
// separate debug file (by build-id), or of the module itself.
qint64 lookupCost(const Module &module)
{
    // A build-id "abcdef" is looked up as ab/cdef.debug; the length test makes sure something is
    // left for the file name. When neither file exists the cost is 0.
    if (module.buildId && module.buildId->size() > 2) {
        const QFileInfo debugFile(QStringLiteral("/usr/lib/debug/.build-id/%1/%2.debug")
                                      .arg(module.buildId->left(2), module.buildId->mid(2)));
        if (debugFile.exists())
            return debugFile.size();
    }
    return QFileInfo(module.path).size();
}

// Every address of the walk, by the module that holds it.
QVector<ModuleLookups> lookupsByModule(Dwfl *dwfl, const QVector<QVector<RawFrame>> &threads,
                                       const QVector<Module> &modules)
{
    QHash<quint64, int> moduleIndex;
    // Runs parallel to modules while addresses are sorted in, so the index found by a module's
    // start serves both. Unused modules are removed only at the end, because removal shifts the
    // indexes.
    QVector<ModuleLookups> lookups(modules.size());
    for (int i = 0; i < modules.size(); ++i) {
        moduleIndex.insert(modules[i].start, i);
        lookups[i].cost = lookupCost(modules[i]);
    }
    // Threads often wait at the same place, so each address is asked for once. The same pc as
    // exact and as return address makes two lookups.
    QSet<Lookup> seen;
    for (const QVector<RawFrame> &raw : threads) {
        for (int i = 0; i < raw.size(); ++i) {
            const bool exact = raw[i].activation;
            const Lookup lookup(raw[i].pc, exact);
            if (seen.contains(lookup))
                continue;
            seen.insert(lookup);
            // A return address may already lie past the calling function, even past its module,
            // when the call was the last instruction. Stepping back one byte lands inside the
            // call. A pc of 0 is kept, as it would wrap around to the highest address.
            const Dwarf_Addr address = exact || raw[i].pc == 0 ? raw[i].pc : raw[i].pc - 1;
            Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
            Dwarf_Addr start = 0, end = 0;
            if (module)
                dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
            const auto index = moduleIndex.constFind(start);
            // The range is checked again, so an address outside the module's bounds is not charged
            // to it. Such an address gets no lookup and later becomes an unknown frame.
            if (module && address >= start && address < end && index != moduleIndex.constEnd())
                lookups[*index].lookups << lookup;
        }
    }
    lookups.erase(std::remove_if(lookups.begin(), lookups.end(),
                                 [](const ModuleLookups &m) { return m.lookups.isEmpty(); }),
                  lookups.end());
    return lookups;
}

int visitThread(Dwfl_Thread *dwflThread, void *arg)
{
    Walk &walk = *static_cast<Walk *>(arg);
    // Checked before the thread is unwound, so no further thread is started on once time is up.
    if (walk.overBudget())
        return DWARF_CB_ABORT;
    if (walk.collection->threads.size() >= walk.limits->maxThreads) {
        walk.threadsCut = true;
        return DWARF_CB_ABORT;
    }
    const pid_t tid = dwfl_thread_tid(dwflThread);
    Thread thread;
    thread.id = tid;
    const ThreadFacts facts = walk.facts.value(tid);
    // A thread started after readThreadFacts has no entry, so its name is read now; its state
    // stays empty and its system call -1.
    thread.name = facts.name.isEmpty() ? threadFile(walk.pid, tid, "comm").trimmed() : facts.name;
    thread.state = facts.state;
    thread.syscall = facts.syscall;

    walk.rawFrames.clear();
    const int result = dwfl_thread_getframes(dwflThread, visitFrame, &walk);
    // One frame is enough to show that the process could be traced; collectProcess treats a count
    // of 0 as failure.
    if (!walk.rawFrames.isEmpty())
        ++walk.attached;
    // -1 is libdwfl's own error. A walk that visitFrame cut short returns another value and is
    // noted below only if the frame limit was reached; a spent time budget is noted once for the
    // whole collection.
    if (result == -1) {
        if (walk.rawFrames.isEmpty())
            walk.collection->incomplete
                << QStringLiteral("thread %1: no frames: %2").arg(tid).arg(dwflError());
        else
            walk.collection->incomplete
                << QStringLiteral("thread %1: stack walk stopped after %2 frames: %3")
                       .arg(tid)
                       .arg(walk.rawFrames.size())
                       .arg(dwflError());
    } else if (walk.rawFrames.size() >= walk.limits->maxFrames) {
        walk.collection->incomplete
            << QStringLiteral("thread %1: frames cut at %2").arg(tid).arg(walk.limits->maxFrames);
    }
    // Added even without frames, so the thread still appears in the report and both lists stay the
    // same length.
    walk.rawThreads.append(walk.rawFrames);
    walk.collection->threads.append(thread);
    return DWARF_CB_OK;
}

// Returns DWARF_CB_OK for skipped files too, since any other value would end the listing at that
// module.
int visitModule(Dwfl_Module *module, void **, const char *name, Dwarf_Addr start, void *arg)
{
    auto &modules = *static_cast<QVector<Module> *>(arg);
    // Mapped files that are not ELF objects (locale data, caches) are no modules.
    Dwarf_Addr bias = 0;
    if (!dwfl_module_getelf(module, &bias))
        return DWARF_CB_OK;
    Module entry;
    entry.path = QString::fromUtf8(name ? name : "");
    entry.start = start;
    Dwarf_Addr end = 0;
    dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
    entry.end = end;
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    // 0 means the module has no build-id and a negative value is an error; in both cases the field
    // stays unset. The bytes 0a ff become "0aff".
    if (length > 0)
        entry.buildId
            = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bits), length).toHex());
    modules.append(entry);
    return DWARF_CB_OK;
}

} // namespace

// Works in two stages: with libdwfl attached it gathers only raw addresses and modules, then it
// lets the process go and does the slow symbol lookup. error is set when nothing could be walked;
// limits that were hit are noted in incomplete, and the partial result is kept.
Collection collectProcess(pid_t pid, const CollectionLimits &limits)
{
    Collection collection;
    Walk walk;
    walk.pid = pid;
    walk.limits = &limits;
    walk.collection = &collection;
    // Started ahead of the /proc reading, so that this counts against the budget as well.
    walk.timer.start();
    walk.facts = readThreadFacts(pid);

    // Debug information on this machine only: a report must not wait for the network.
    static char *debuginfoPath = nullptr;
    // Static because libdwfl keeps the pointer to the callbacks. A null path selects its default
    // search path for debug files.
    static const Dwfl_Callbacks callbacks
        = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfoPath};
    std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
    if (!dwfl) {
        collection.error = QStringLiteral("cannot start the unwinder: %1").arg(dwflError());
        return collection;
    }
    walk.dwfl = dwfl.get();
    dwfl_report_begin(dwfl.get());
    const int reported = dwfl_linux_proc_report(dwfl.get(), pid);
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
    if (reported != 0) {
        // /proc/PID/maps is readable exactly when the process may be traced.
        collection.error
            = QStringLiteral("cannot trace process %1: %2")
                  .arg(pid)
                  .arg(QString::fromLocal8Bit(strerror(reported > 0 ? reported : EIO)));
        return collection;
    }
    // false makes libdwfl attach to the threads itself instead of expecting them to be stopped
    // already. A positive result is an errno value, a negative one an error of libdwfl.
    const int attach = dwfl_linux_proc_attach(dwfl.get(), pid, false);
    if (attach != 0) {
        collection.error
            = QStringLiteral("cannot trace process %1: %2")
                  .arg(pid)
                  .arg(attach > 0 ? QString::fromLocal8Bit(strerror(attach)) : dwflError());
        return collection;
    }

    {
        // The inner scope ends the alarm with the walk, so later file reads are not interrupted by
        // it. The result of the call is not needed: the flags and counts in walk tell how it went.
        BudgetAlarm alarm(limits.budgetMs);
        dwfl_getthreads(dwfl.get(), visitThread, &walk);
    }
    if (walk.threadsCut)
        collection.incomplete << QStringLiteral("threads cut at %1 of %2")
                                     .arg(limits.maxThreads)
                                     .arg(walk.facts.size());
    if (walk.budgetSpent)
        collection.incomplete << QStringLiteral("collection stopped after the time budget of %1 ms")
                                     .arg(limits.budgetMs);
    if (walk.attached == 0) {
        collection.error
            = QStringLiteral("cannot trace process %1: %2")
                  .arg(pid)
                  .arg(collection.incomplete.isEmpty() ? dwflError()
                                                       : collection.incomplete.first());
        return collection;
    }
    dwfl_getmodules(dwfl.get(), visitModule, &collection.modules, 0);
    // Has to come before the reset below, since finding the module of an address needs the open
    // libdwfl session.
    const QVector<ModuleLookups> lookups
        = lookupsByModule(dwfl.get(), walk.rawThreads, collection.modules);
    dwfl.reset(); // lets every thread go

    // Gets the timer that has been running since the start, so the walk and the lookup share one
    // budget.
    const Symbols symbols = symbolise(pid, lookups, walk.timer, limits.budgetMs);
    int unresolved = 0;
    for (const ModuleLookups &module : lookups) {
        // Counts only addresses that belong to a module; those outside were never asked for.
        for (const Lookup &lookup : module.lookups)
            unresolved += symbols.contains(lookup) ? 0 : 1;
    }
    if (unresolved > 0)
        collection.incomplete << QStringLiteral(
                                     "%1 addresses not looked up within the time budget of %2 ms")
                                     .arg(unresolved)
                                     .arg(limits.budgetMs);
    // Relies on visitThread having appended to both lists together: index i is the same thread in
    // each.
    for (int i = 0; i < collection.threads.size(); ++i)
        collection.threads[i].frames = framesOf(walk.rawThreads[i], symbols, limits.maxFrames);
    return collection;
}

} // namespace Pelcor
