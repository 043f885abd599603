#include "snapshot.h"

#include "abortmessage.h"
#include "corewriter.h"
#include "elfid.h"
#include "elfimage.h"
#include "procfs.h"
#include "snapshotnotes.h"
#include "socketmemory.h"
#include "stackoverflow.h"

#include "contract/contexttable.h"

#include "contract/cpu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <elf.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace Pelcor {

namespace {

using Clock = std::chrono::steady_clock;
namespace Cpu = Ostrel::Cpu;

constexpr std::uint64_t pageSize = Cpu::pageSize;
constexpr std::uint64_t redZone = Cpu::redZone;

std::uint64_t pageDown(std::uint64_t address)
{
    return address & ~(pageSize - 1);
}
std::uint64_t pageUp(std::uint64_t address)
{
    return (address + pageSize - 1) & ~(pageSize - 1);
}

std::string hexText(std::uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// --- The saved-context table of the crash library (fixed layout) ----------

namespace Contract = Ostrel::Contract;

struct SavedContext
{
    std::uint64_t ucontextAddress = 0;
    std::uint64_t siginfoAddress = 0;
    bool crashed = false;
    std::uint64_t sp = 0; // of the interrupted code
    std::uint64_t fpstateAddress = 0;
    std::optional<mcontext_t> interrupted; // its registers, where the table's entry was read
};

struct ContextTable
{
    bool read = false;
    std::uint64_t crashedTid = 0;
    std::map<pid_t, SavedContext> contexts;
};

ContextTable readContextTable(RemoteMemory &memory, std::uint64_t address,
                              std::vector<std::string> &incomplete)
{
    ContextTable table;
    if (address == 0)
        return table;
    Contract::ContextTableHeader header;
    if (!memory.read(address, &header, sizeof(header))
        || std::memcmp(header.magic, Contract::ContextTable::magic, sizeof(header.magic)) != 0
        || header.capacity > Contract::ContextTable::maxReadableCapacity) {
        incomplete.push_back("the table of saved contexts at " + hexText(address)
                             + " is not readable");
        return table;
    }
    std::vector<Contract::ContextTableEntry> entries(header.capacity);
    if (!memory.read(address + sizeof(header), entries.data(),
                     entries.size() * sizeof(Contract::ContextTableEntry))) {
        incomplete.push_back("the entries of the table of saved contexts are not readable");
        return table;
    }
    table.read = true;
    table.crashedTid = header.crashedTid;
    if (header.claimed > header.capacity)
        incomplete.push_back("the table of saved contexts was full: "
                             + std::to_string(header.claimed - header.capacity)
                             + " threads' contexts were not recorded");
    for (const Contract::ContextTableEntry &entry : entries) {
        if (entry.tid == 0)
            continue;
        SavedContext context;
        context.ucontextAddress = entry.ucontextAddress;
        context.siginfoAddress = entry.siginfoAddress;
        context.crashed = entry.flags & Contract::ContextTable::crashedThread;
        ucontext_t ucontext;
        if (memory.read(entry.ucontextAddress, &ucontext, sizeof(ucontext))) {
            context.sp = Cpu::stackPointer(ucontext.uc_mcontext);
            context.fpstateAddress = std::uint64_t(std::uintptr_t(ucontext.uc_mcontext.fpregs));
            context.interrupted = ucontext.uc_mcontext;
        }
        table.contexts[pid_t(entry.tid)] = context;
        if (context.crashed && table.crashedTid == 0)
            table.crashedTid = entry.tid;
    }
    return table;
}

// Without the table (a library that keeps none, or an entry that was not
// filled): the kernel's signal frame found on the stack the handler runs on.
// The saved stack_t is the alternate stack itself, which holds the frame, and
// the restorer and the saved pc lie in code: that tells a frame from other
// bytes.
constexpr std::size_t frameScanBytes = 64 * 1024;
using FrameWords = Cpu::SignalFrame::Words;

// The kernel lists the mappings in address order, without overlaps: a map of
// tens of thousands of them is searched, not walked, for each address.
std::vector<Mapping>::const_iterator firstEndingAfter(const std::vector<Mapping> &mappings,
                                                      std::uint64_t address)
{
    return std::upper_bound(
        mappings.begin(), mappings.end(), address,
        [](std::uint64_t value, const Mapping &mapping) { return value < mapping.end; });
}

const Mapping *mappingHolding(const std::vector<Mapping> &mappings, std::uint64_t address)
{
    const auto found = firstEndingAfter(mappings, address);
    return found != mappings.end() && found->contains(address) ? &*found : nullptr;
}

bool inCode(const std::vector<Mapping> &mappings, std::uint64_t address)
{
    const Mapping *mapping = mappingHolding(mappings, address);
    return mapping && mapping->executable;
}

std::optional<SavedContext> findSignalFrame(RemoteMemory &memory,
                                            const std::vector<Mapping> &mappings, std::uint64_t sp)
{
    const Mapping *stack = mappingHolding(mappings, sp);
    if (!stack)
        return std::nullopt;
    const std::uint64_t from = sp & ~std::uint64_t(7);
    const std::uint64_t to = std::min(stack->end, from + frameScanBytes);
    std::vector<std::uint64_t> words((to - from) / 8);
    if (words.empty() || !memory.read(from, words.data(), words.size() * 8))
        return std::nullopt;
    const std::size_t frameWords = sizeof(FrameWords) / 8;
    for (std::size_t i = 0; i + frameWords <= words.size(); ++i) {
        FrameWords frame;
        std::memcpy(&frame, &words[i], sizeof(frame));
        const std::uint64_t address = from + i * 8;
        const bool onAlternateStack = frame.stackSize > 0 && frame.stackPointer <= address
            && address - frame.stackPointer < frame.stackSize;
        const std::uint64_t flags
            = frame.stackFlags & ~(std::uint64_t(1) << 31) /* SS_AUTODISARM */;
        if (frame.link != 0 || !onAlternateStack || (flags != 0 && flags != SS_ONSTACK)
            || !inCode(mappings, frame.restorer)
            || !inCode(mappings, Cpu::SignalFrame::programCounter(frame)))
            continue;
        SavedContext context;
        context.ucontextAddress = address + Cpu::SignalFrame::ucontextOffset;
        context.siginfoAddress = address + Cpu::SignalFrame::siginfoOffset;
        context.sp = Cpu::SignalFrame::stackPointer(frame);
        std::uint64_t fpstate = 0;
        if (memory.read(context.ucontextAddress + Cpu::SignalFrame::fpstatePointerOffset, &fpstate,
                        sizeof(fpstate)))
            context.fpstateAddress = fpstate;
        return context;
    }
    return std::nullopt;
}

// --- Stopping the threads ------------------------------------------------

struct CapturedThread
{
    pid_t tid = 0;
    ThreadState before; // read before it was stopped
    bool seized = false;
    bool stopped = false;
    int pendingSignal = 0; // a signal that arrived meanwhile, given back on detach
    Cpu::Registers registers{};
    std::vector<unsigned char> fpregs;
    std::vector<unsigned char> xstate;
};

bool getRegisterSet(pid_t tid, int type, void *buffer, std::size_t &size)
{
    iovec vector = {buffer, size};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(std::intptr_t(type)), &vector) != 0)
        return false;
    size = vector.iov_len;
    return true;
}

class Tracer
{
public:
    Tracer(pid_t pid, const SnapshotLimits &limits, Clock::time_point deadline)
        : m_pid(pid)
        , m_limits(limits)
        , m_deadline(deadline)
    {
    }
    ~Tracer() { detachAll(); }
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Seizes every thread, new ones too, and interrupts it. Returns the error
    // of the main thread when even that one cannot be traced.
    int seizeAll(std::vector<std::string> &incomplete)
    {
        int mainError = 0;
        std::size_t listed = 0;
        for (int pass = 0; pass < 16; ++pass) {
            bool found = false;
            const std::vector<pid_t> ids = threadIds(m_pid);
            listed = std::max(listed, ids.size());
            for (pid_t tid : ids) {
                if (m_threads.count(tid))
                    continue;
                if (m_threads.size() >= m_limits.maxThreads)
                    break;
                found = true;
                CapturedThread &thread = m_threads[tid];
                thread.tid = tid;
                thread.before = readThreadState(m_pid, tid);
                if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                    if (tid == m_pid)
                        mainError = errno;
                    continue;
                }
                thread.seized = true;
                ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            }
            if (!found)
                break;
        }
        if (listed > m_threads.size())
            incomplete.push_back("threads cut at " + std::to_string(m_threads.size()) + " of "
                                 + std::to_string(listed));
        return mainError;
    }

    // Waits, within the deadline, until every seized thread has stopped.
    void waitForStops(std::vector<std::string> &incomplete)
    {
        std::size_t waiting = 0;
        for (;;) {
            waiting = 0;
            for (auto &[tid, thread] : m_threads) {
                if (!thread.seized || thread.stopped)
                    continue;
                int status = 0;
                const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
                if (got == tid && WIFSTOPPED(status)) {
                    thread.stopped = true;
                    const int event = status >> 16;
                    // A signal that came meanwhile stops the thread too; it
                    // gets the signal back when it goes on.
                    if (event == 0 && WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP)
                        thread.pendingSignal = WSTOPSIG(status);
                } else if (got == tid || (got < 0 && errno == ECHILD)) {
                    thread.seized = false; // it ended
                } else {
                    ++waiting;
                }
            }
            if (waiting == 0 || Clock::now() >= m_deadline)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (waiting > 0)
            incomplete.push_back(std::to_string(waiting)
                                 + " threads did not stop within the capture's time budget");
    }

    void readRegisters(std::vector<std::string> &incomplete)
    {
        for (auto &[tid, thread] : m_threads) {
            if (!thread.stopped)
                continue;
            std::size_t size = sizeof(thread.registers);
            if (!getRegisterSet(tid, NT_PRSTATUS, &thread.registers, size)) {
                incomplete.push_back("thread " + std::to_string(tid)
                                     + ": registers not readable: " + strerror(errno));
                thread.stopped = false;
                continue;
            }
            thread.fpregs.resize(Cpu::FloatingPoint::fxsaveSize);
            size = thread.fpregs.size();
            if (getRegisterSet(tid, NT_PRFPREG, thread.fpregs.data(), size))
                thread.fpregs.resize(size);
            else
                thread.fpregs.clear();
            thread.xstate.resize(Cpu::FloatingPoint::maxXstateSize);
            size = thread.xstate.size();
            if (getRegisterSet(tid, int(Cpu::extendedStateNote), thread.xstate.data(), size))
                thread.xstate.resize(size);
            else
                thread.xstate.clear();
        }
    }

    void detachAll()
    {
        for (auto &[tid, thread] : m_threads) {
            if (thread.seized)
                ptrace(PTRACE_DETACH, tid, nullptr,
                       reinterpret_cast<void *>(std::intptr_t(thread.pendingSignal)));
            thread.seized = false;
        }
    }

    std::map<pid_t, CapturedThread> &threads() { return m_threads; }

private:
    pid_t m_pid;
    const SnapshotLimits &m_limits;
    Clock::time_point m_deadline;
    std::map<pid_t, CapturedThread> m_threads;
};

void waitUntilSettled(pid_t pid, Clock::time_point until)
{
    for (;;) {
        bool running = false;
        for (pid_t tid : threadIds(pid)) {
            const std::vector<std::string> fields = statFields(readSmallFile(
                "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"));
            running = running || (!fields.empty() && fields[0] == "R");
        }
        if (!running || Clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// --- Without tracing --------------------------------------------------------

// How the snapshot was filled: tracing every thread, or, where a sandbox
// refuses ptrace, from the saved contexts with the memory read by
// process_vm_readv or sent by the crashed process itself.
enum class Road { Ptrace, ProcessVmReadv, Socket };

const char *roadName(Road road)
{
    switch (road) {
    case Road::Ptrace:
        return "ptrace";
    case Road::ProcessVmReadv:
        return "process_vm_readv";
    case Road::Socket:
        return "socket";
    }
    return "ptrace";
}

// A filter refuses the call (EPERM), or hides it (ENOSYS); other errors are
// about the address and show later.
bool processVmReadvRefused(pid_t pid, std::uint64_t address)
{
    char byte = 0;
    iovec local = {&byte, 1};
    iovec remote = {reinterpret_cast<void *>(std::uintptr_t(address)), 1};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1)
        return false;
    return errno == EPERM || errno == ENOSYS || errno == EACCES;
}

// The floating-point state of a signal frame: the fxsave area, and the whole
// xsave area where the kernel marked one.
void readFloatingPoint(RemoteMemory &memory, std::uint64_t fpstate, CapturedThread &thread)
{
    namespace FloatingPoint = Cpu::FloatingPoint;
    thread.fpregs.resize(FloatingPoint::fxsaveSize);
    if (!memory.read(fpstate, thread.fpregs.data(), thread.fpregs.size())) {
        thread.fpregs.clear();
        return;
    }
    std::uint32_t magic = 0, xstateSize = 0;
    std::memcpy(&magic, thread.fpregs.data() + FloatingPoint::softwareBytesOffset, sizeof(magic));
    std::memcpy(&xstateSize, thread.fpregs.data() + FloatingPoint::xstateSizeOffset,
                sizeof(xstateSize));
    if (magic != FloatingPoint::xstateMagic || xstateSize <= thread.fpregs.size()
        || xstateSize > FloatingPoint::maxXstateSize)
        return;
    thread.xstate.resize(xstateSize);
    if (!memory.read(fpstate, thread.xstate.data(), thread.xstate.size()))
        thread.xstate.clear();
}

// Every thread that recorded its saved context, with the registers of the code
// it interrupted. The others run on and are named in incomplete.
std::map<pid_t, CapturedThread> threadsFromTable(pid_t pid, const std::vector<pid_t> &listed,
                                                 const ContextTable &table, RemoteMemory &memory,
                                                 const SnapshotLimits &limits,
                                                 std::vector<std::string> &incomplete)
{
    std::map<pid_t, CapturedThread> threads;
    for (pid_t tid : listed) {
        const auto context = table.contexts.find(tid);
        if (context == table.contexts.end()) {
            incomplete.push_back("thread " + std::to_string(tid)
                                 + ": no saved context (it blocks the parking signal, or the "
                                   "table was full)");
            continue;
        }
        if (threads.size() >= limits.maxThreads) {
            incomplete.push_back("threads cut at " + std::to_string(threads.size()) + " of "
                                 + std::to_string(listed.size()));
            break;
        }
        if (!context->second.interrupted) {
            incomplete.push_back("thread " + std::to_string(tid)
                                 + ": its saved context is not readable");
            continue;
        }
        CapturedThread &thread = threads[tid];
        thread.tid = tid;
        thread.before = readThreadState(pid, tid);
        thread.stopped = true;
        thread.registers = Cpu::registersOf(*context->second.interrupted);
        if (context->second.fpstateAddress)
            readFloatingPoint(memory, context->second.fpstateAddress, thread);
    }
    return threads;
}

// --- What to copy --------------------------------------------------------

using Range = CopiedRange;

class CopyPlan
{
public:
    CopyPlan(const std::vector<Mapping> &mappings)
        : m_mappings(mappings)
    {
        for (const Mapping &mapping : mappings)
            m_areas.push_back({mapping.start, mapping.end, mapping.readable, mapping.writable,
                               mapping.executable});
    }

    const Mapping *mappingAt(std::uint64_t address) const
    {
        return mappingHolding(m_mappings, address);
    }

    // The stack that sp belongs to (see stackAreaOf).
    const Mapping *stackOf(std::uint64_t sp) const
    {
        const MemoryArea *stack = stackAreaOf(m_areas, sp);
        return stack ? &m_mappings[std::size_t(stack - m_areas.data())] : nullptr;
    }

    bool overflowed(const StackFault &fault) const { return overflowedStack(m_areas, fault); }

    // Adds [start, end), clipped to readable mappings.
    void add(std::uint64_t start, std::uint64_t end)
    {
        for (auto mapping = firstEndingAfter(m_mappings, start);
             mapping != m_mappings.end() && mapping->start < end; ++mapping) {
            if (!mapping->readable)
                continue;
            const std::uint64_t from = std::max(start, mapping->start);
            const std::uint64_t to = std::min(end, mapping->end);
            if (from < to)
                m_ranges.push_back({pageDown(from), std::min(pageUp(to), mapping->end)});
        }
    }

    // The ranges sorted and merged.
    std::vector<Range> ranges() const
    {
        std::vector<Range> sorted = m_ranges;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Range &a, const Range &b) { return a.start < b.start; });
        std::vector<Range> merged;
        for (const Range &range : sorted) {
            if (!merged.empty() && range.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, range.end);
            else
                merged.push_back(range);
        }
        return merged;
    }

private:
    const std::vector<Mapping> &m_mappings;
    MemoryAreas m_areas; // the same mappings, for the stack rule
    std::vector<Range> m_ranges;
};

// --- Writing -------------------------------------------------------------

void zeroOverlap(char *buffer, std::uint64_t at, std::uint64_t size, std::uint64_t start,
                 std::uint64_t end)
{
    const std::uint64_t from = std::max(at, start);
    const std::uint64_t to = std::min(at + size, end);
    if (from < to)
        std::memset(buffer + (from - at), 0, to - from);
}

// One stack to copy, from (page-aligned, below the stack pointer's red zone)
// up to at most the stack's end.
struct StackCopy
{
    pid_t tid;
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t end; // of the stack's mapping
    bool overflow; // copied whole, both ends of the recursion
    bool first; // the crashed thread's or an overflowed one: copied before the others
};

std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

// Shares the snapshot's limit among the stacks. The crashed thread's and the
// overflowed ones come first, whole; every other stack then gets the same
// share, and what a short one leaves over goes to the longer ones. So a
// process with many deep stacks keeps every thread, each with its innermost
// frames (the stack is cut at its outer end), rather than losing the last
// threads altogether. Returns how many stacks the share cut, and the share.
std::pair<std::size_t, std::uint64_t> shareStacks(std::vector<StackCopy> &stacks,
                                                  std::uint64_t &budgetLeft,
                                                  std::vector<std::string> &incomplete)
{
    std::vector<StackCopy *> others;
    for (StackCopy &stack : stacks) {
        if (!stack.first) {
            others.push_back(&stack);
            continue;
        }
        if (stack.to - stack.from > budgetLeft) {
            incomplete.push_back("thread " + std::to_string(stack.tid)
                                 + ": stack cut by the snapshot's size limit");
            stack.to = stack.from + pageDown(budgetLeft);
        }
        budgetLeft -= stack.to - stack.from;
    }
    std::sort(others.begin(), others.end(), [](const StackCopy *a, const StackCopy *b) {
        return a->to - a->from < b->to - b->from;
    });
    std::size_t cut = 0;
    std::uint64_t share = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        StackCopy &stack = *others[i];
        share = std::max(pageSize, pageDown(budgetLeft / (others.size() - i)));
        share = std::min(share, pageDown(budgetLeft));
        if (stack.to - stack.from > share) {
            stack.to = stack.from + share;
            ++cut;
        }
        budgetLeft -= stack.to - stack.from;
    }
    return {cut, share};
}

// --- Reaching the process ---------------------------------------------------

struct Access
{
    Road road = Road::Ptrace;
    std::string traceError;
    std::unique_ptr<SocketMemory> socketMemory;
    std::unique_ptr<RemoteMemory> memory;
};

// Where ptrace is refused (a sandbox's filter, say), the saved contexts that
// the crash library recorded stand in for the stopped threads.
std::optional<Access> reachProcess(const SnapshotRequest &request, Tracer &tracer,
                                   Clock::time_point deadline, Snapshot &snapshot)
{
    const pid_t pid = request.pid;
    Access access;
    const int mainError = tracer.seizeAll(snapshot.incomplete);
    access.traceError = "cannot trace process " + std::to_string(pid) + ": " + strerror(mainError);
    if (mainError != 0) {
        tracer.detachAll();
        if (request.contextTable == 0) {
            snapshot.error = access.traceError;
            return std::nullopt;
        }
        access.road = processVmReadvRefused(pid, request.contextTable) ? Road::Socket
                                                                       : Road::ProcessVmReadv;
    }
    if (access.road == Road::Socket) {
        access.socketMemory = std::make_unique<SocketMemory>(pid, deadline);
        std::string why;
        if (!access.socketMemory->open(why)) {
            snapshot.error = access.traceError + ", and " + why;
            return std::nullopt;
        }
    }
    RemoteMemory::Reader sent;
    if (SocketMemory *socket = access.socketMemory.get()) {
        sent = [socket](std::uint64_t address, void *buffer, std::size_t size) {
            return socket->read(address, buffer, size);
        };
    }
    access.memory = std::make_unique<RemoteMemory>(pid, sent);
    return access;
}

// --- What the process says of itself -----------------------------------------

struct ProcessState
{
    std::vector<Mapping> mappings;
    StringAreas strings;
    std::string auxv;
    ContextTable table;
};

// The pages read next one by one: each module's first one, the vDSO.
void prefetchModulePages(SocketMemory &socketMemory, const std::vector<Mapping> &mappings)
{
    std::vector<std::uint64_t> pages;
    for (const Mapping &mapping : mappings) {
        if (mapping.readable
            && ((mapping.isFile() && mapping.offset == 0) || mapping.path == "[vdso]"))
            pages.push_back(mapping.start);
    }
    socketMemory.prefetchPages(pages);
}

// A process that is not dumpable keeps its map, its auxiliary vector and
// where its strings lie from everyone but root; the library sends them.
std::optional<ProcessState> readProcessState(const SnapshotRequest &request, const Access &access,
                                             Snapshot &snapshot)
{
    const pid_t pid = request.pid;
    SocketMemory *socketMemory = access.socketMemory.get();
    ProcessState process;
    process.mappings = readMappings(pid);
    if (process.mappings.empty() && socketMemory)
        process.mappings = parseMappings(socketMemory->processFact(ProcessFact::MemoryMap));
    if (process.mappings.empty()) {
        snapshot.error = "cannot read the memory map of process " + std::to_string(pid);
        if (socketMemory)
            snapshot.error += ", and the crashed process does not send it over its reporter socket";
        return std::nullopt;
    }
    if (socketMemory)
        prefetchModulePages(*socketMemory, process.mappings);
    process.strings = readStringAreas(pid);
    if (process.strings.argStart == 0 && process.strings.envStart == 0 && socketMemory)
        process.strings = stringAreasOf(socketMemory->processFact(ProcessFact::StatLine));
    process.auxv = readSmallFile("/proc/" + std::to_string(pid) + "/auxv", 64 * 1024);
    if (process.auxv.empty() && socketMemory)
        process.auxv = socketMemory->processFact(ProcessFact::AuxiliaryVector);
    process.table = readContextTable(*access.memory, request.contextTable, snapshot.incomplete);
    return process;
}

// The threads as their saved contexts give them, where the process is not traced.
std::optional<std::map<pid_t, CapturedThread>> untracedThreads(const SnapshotRequest &request,
                                                               const Access &access,
                                                               const ProcessState &process,
                                                               Snapshot &snapshot)
{
    if (!process.table.read) {
        snapshot.error = access.traceError + ", and its saved contexts are not readable";
        return std::nullopt;
    }
    // The process's own list where it sends one: the threads its table
    // belongs to, seen from inside.
    std::vector<pid_t> listed;
    if (access.socketMemory)
        listed = parseThreadIds(access.socketMemory->processFact(ProcessFact::ThreadList));
    if (listed.empty())
        listed = threadIds(request.pid);
    std::map<pid_t, CapturedThread> threads = threadsFromTable(
        request.pid, listed, process.table, *access.memory, request.limits, snapshot.incomplete);
    if (threads.empty()) {
        snapshot.error = access.traceError + ", and no thread's saved context is readable";
        return std::nullopt;
    }
    return threads;
}

// --- The threads' signal frames -----------------------------------------------

// Every thread's saved context: from the table, else from its stack.
std::map<pid_t, SavedContext> savedContexts(const ProcessState &process, RemoteMemory &memory,
                                            const std::map<pid_t, CapturedThread> &captured)
{
    std::map<pid_t, SavedContext> contexts = process.table.contexts;
    for (const auto &[tid, thread] : captured) {
        if (!thread.stopped || contexts.count(tid))
            continue;
        if (const std::optional<SavedContext> found
            = findSignalFrame(memory, process.mappings, Cpu::stackPointer(thread.registers)))
            contexts[tid] = *found;
    }
    return contexts;
}

std::map<pid_t, int> frameSignalsOf(const std::map<pid_t, SavedContext> &contexts,
                                    RemoteMemory &memory)
{
    std::map<pid_t, int> frameSignals;
    for (const auto &[tid, context] : contexts) {
        siginfo_t info;
        if (context.siginfoAddress && memory.read(context.siginfoAddress, &info, sizeof(info)))
            frameSignals[tid] = info.si_signo;
    }
    return frameSignals;
}

// A traced thread that stopped in a signal handler has the handler's own
// floating-point and vector registers, whatever it copied through them
// (the environment, say); the state of the code it interrupted is the one
// the kernel saved in its signal frame.
void takeInterruptedFloatingPoint(std::map<pid_t, CapturedThread> &captured,
                                  const std::map<pid_t, SavedContext> &contexts,
                                  RemoteMemory &memory)
{
    for (auto &[tid, thread] : captured) {
        const auto context = contexts.find(tid);
        if (!thread.stopped || context == contexts.end() || !context->second.fpstateAddress)
            continue;
        CapturedThread interrupted;
        readFloatingPoint(memory, context->second.fpstateAddress, interrupted);
        if (interrupted.fpregs.empty())
            continue;
        thread.fpregs = std::move(interrupted.fpregs);
        thread.xstate = std::move(interrupted.xstate);
    }
}

// Without the table: a thread in a handler for the crash's signal that waits
// for pelcor in poll (another thread that faulted meanwhile waits in pause).
pid_t crashedThreadOf(const std::vector<CapturedThread *> &threads, const ContextTable &table,
                      const std::map<pid_t, int> &frameSignals, int requestSignal)
{
    pid_t crashed = pid_t(table.crashedTid);
    if (crashed != 0)
        return crashed;
    for (const CapturedThread *thread : threads) {
        const auto signal = frameSignals.find(thread->tid);
        const bool polls = thread->before.syscall == Cpu::pollSyscall
            || thread->before.syscall == Cpu::ppollSyscall;
        if (signal != frameSignals.end() && requestSignal > 0 && signal->second == requestSignal
            && (polls || crashed == 0))
            crashed = thread->tid;
    }
    return crashed;
}

std::vector<CapturedThread *> stoppedThreads(std::map<pid_t, CapturedThread> &captured)
{
    std::vector<CapturedThread *> threads;
    for (auto &[tid, thread] : captured) {
        if (thread.stopped)
            threads.push_back(&thread);
    }
    return threads;
}

// --- What to copy --------------------------------------------------------------

// Stacks, from each stack pointer outwards; the interrupted ones too.
void planStacks(const SnapshotRequest &request, const std::vector<CapturedThread *> &threads,
                const std::map<pid_t, SavedContext> &contexts, pid_t crashed, CopyPlan &plan,
                CaptureFacts &facts, std::uint64_t &budgetLeft, Snapshot &snapshot)
{
    namespace Fact = SnapshotNotes::Fact;
    std::vector<StackCopy> stacks;
    auto copyStack = [&](pid_t tid, std::uint64_t sp, bool overflow) {
        const Mapping *stack = plan.stackOf(sp);
        if (!stack)
            return;
        std::uint64_t from
            = overflow ? stack->start : pageDown(std::max(sp, stack->start + redZone) - redZone);
        // A handler that runs on the stack it interrupted: one copy from the
        // lower of the two stack pointers.
        for (StackCopy &known : stacks) {
            if (known.tid == tid && known.end == stack->end) {
                known.from = std::min(known.from, from);
                known.overflow = known.overflow || overflow;
                known.first = known.first || overflow;
                return;
            }
        }
        stacks.push_back({tid, from, stack->end, stack->end, overflow, overflow || tid == crashed});
    };
    for (const CapturedThread *thread : threads) {
        const auto context = contexts.find(thread->tid);
        bool overflow = false;
        if (context != contexts.end() && context->second.sp != 0) {
            const SavedContext &saved = context->second;
            StackFault fault;
            fault.sp = saved.sp;
            if (thread->tid == crashed) {
                fault.signal = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal;
                if (snapshot.siginfoKnown)
                    fault.address = std::uint64_t(std::uintptr_t(snapshot.siginfo.si_addr));
            }
            overflow = plan.overflowed(fault);
            if (overflow) {
                facts.add(Fact::overflow, std::to_string(thread->tid));
                snapshot.overflows.push_back(thread->tid);
            }
            copyStack(thread->tid, saved.sp, overflow);
            // The signal frame: the saved context and siginfo, wherever they lie.
            plan.add(saved.ucontextAddress, saved.ucontextAddress + sizeof(ucontext_t));
            if (saved.fpstateAddress)
                plan.add(saved.fpstateAddress, saved.fpstateAddress + 4096);
            if (saved.siginfoAddress)
                plan.add(saved.siginfoAddress, saved.siginfoAddress + sizeof(siginfo_t));
        }
        // Traced, a thread stands in a handler, on its own stack or an alternate one.
        if (context == contexts.end() || context->second.sp != Cpu::stackPointer(thread->registers))
            copyStack(thread->tid, Cpu::stackPointer(thread->registers), false);
    }

    for (StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to - stack.from > request.limits.stackBytes)
            stack.to = stack.from + request.limits.stackBytes;
    }
    const auto [sharedOut, share] = shareStacks(stacks, budgetLeft, snapshot.incomplete);
    for (const StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to < stack.end)
            facts.add(Fact::stackCut,
                      std::to_string(stack.tid) + " " + std::to_string(stack.end - stack.to));
        plan.add(stack.from, stack.to);
    }
    if (sharedOut > 0)
        snapshot.incomplete.push_back(
            std::to_string(sharedOut) + " of " + std::to_string(stacks.size()) + " stacks cut to "
            + std::to_string(share >> 10) + " KiB each: a snapshot holds at most "
            + mebibytes(request.limits.totalBytes) + " of the process's memory");
}

// The first page of every module (its ELF header, program headers and
// build-id note), and the whole image of one whose file is gone or no longer
// the one mapped.
void planModuleImages(const std::vector<Mapping> &mappings, RemoteMemory &memory, CopyPlan &plan,
                      std::uint64_t &budgetLeft, Snapshot &snapshot)
{
    std::map<std::string, std::string> checked; // path -> verdict
    for (const Mapping &mapping : mappings) {
        char magic[SELFMAG];
        if (mapping.isFile() && mapping.offset == 0 && mapping.readable
            && memory.read(mapping.start, magic, sizeof(magic))
            && std::memcmp(magic, ELFMAG, SELFMAG) == 0)
            plan.add(mapping.start, std::min(mapping.end, mapping.start + pageSize));
        if (mapping.path == "[vdso]")
            plan.add(mapping.start, mapping.end);
    }
    for (const Mapping &mapping : mappings) {
        if (!mapping.isFile() || mapping.offset != 0 || checked.count(mapping.path))
            continue;
        // The file the process mapped is still at its path: no need to compare
        // build-ids (a file rewritten in place changes the unwritten pages of
        // the mapping with it).
        struct stat file;
        if (!mapping.deleted && stat(mapping.path.c_str(), &file) == 0
            && std::uint64_t(file.st_ino) == mapping.inode
            && std::uint64_t(file.st_dev) == mapping.device) {
            checked[mapping.path] = std::string();
            continue;
        }
        const std::string inMemory = mappedBuildId(memory, mapping.start);
        if (inMemory.empty())
            continue; // not an ELF object
        std::string verdict;
        if (mapping.deleted)
            verdict = "deleted";
        else if (fileBuildId(mapping.path) != inMemory)
            verdict = "replaced";
        checked[mapping.path] = verdict;
        if (verdict.empty())
            continue;
        std::uint64_t imageBytes = 0;
        for (const Mapping &part : mappings) {
            if (part.path == mapping.path && part.inode == mapping.inode && part.readable)
                imageBytes += part.end - part.start;
        }
        if (imageBytes > budgetLeft) {
            snapshot.incomplete.push_back(mapping.path + " is " + verdict
                                          + " and its image is beyond the snapshot's size limit");
            continue;
        }
        budgetLeft -= imageBytes;
        for (const Mapping &part : mappings) {
            if (part.path == mapping.path && part.inode == mapping.inode)
                plan.add(part.start, part.end);
        }
    }
}

// Every mapping but the kernel's data pages, which no reader of a core needs
// and some refuse to be read.
std::vector<MemoryArea> coreAreas(const std::vector<Mapping> &mappings)
{
    std::vector<MemoryArea> areas;
    for (const Mapping &mapping : mappings) {
        if (mapping.path == "[vvar]" || mapping.path == "[vvar_vclock]"
            || mapping.path == "[vsyscall]")
            continue;
        areas.push_back(
            {mapping.start, mapping.end, mapping.readable, mapping.writable, mapping.executable});
    }
    return areas;
}

// Reads the memory for the core in chunks, page by page where a chunk is not
// readable as a whole, with the argument and environment strings left out.
class MemoryFill
{
public:
    MemoryFill(RemoteMemory &memory, const StringAreas &strings)
        : m_memory(memory)
        , m_strings(strings)
    {
    }
    void operator()(std::uint64_t address, char *buffer, std::size_t size)
    {
        if (!m_memory.read(address, buffer, size)) {
            for (std::size_t page = 0; page < size; page += pageSize) {
                const std::size_t part = std::min<std::size_t>(pageSize, size - page);
                if (!m_memory.read(address + page, buffer + page, part)) {
                    std::memset(buffer + page, 0, part);
                    m_unreadable += part;
                }
            }
        }
        zeroOverlap(buffer, address, size, m_strings.argStart, m_strings.argEnd);
        zeroOverlap(buffer, address, size, m_strings.envStart, m_strings.envEnd);
    }
    void restart() { m_unreadable = 0; }
    std::uint64_t unreadable() const { return m_unreadable; }

private:
    RemoteMemory &m_memory;
    const StringAreas &m_strings;
    std::uint64_t m_unreadable = 0;
};

// --- The notes ------------------------------------------------------------------

class StatFields
{
public:
    explicit StatFields(pid_t pid)
        : m_fields(statFields(readSmallFile("/proc/" + std::to_string(pid) + "/stat")))
    {
    }
    long number(std::size_t index) const
    {
        return index < m_fields.size() ? std::strtol(m_fields[index].c_str(), nullptr, 10) : 0;
    }
    char state() const { return m_fields.empty() || m_fields[0].empty() ? 'R' : m_fields[0][0]; }

private:
    std::vector<std::string> m_fields;
};

ThreadNotes threadNotes(const CapturedThread &thread, const StatFields &stat, bool crashed,
                        int signal, const Snapshot &snapshot)
{
    ThreadNotes notes;
    elf_prstatus &status = notes.status;
    status.pr_pid = thread.tid;
    status.pr_ppid = pid_t(stat.number(1));
    status.pr_pgrp = pid_t(stat.number(2));
    status.pr_sid = pid_t(stat.number(3));
    if (crashed) {
        status.pr_cursig = short(signal);
        status.pr_info.si_signo = signal;
        if (snapshot.siginfoKnown)
            status.pr_info.si_code = snapshot.siginfo.si_code;
    }
    static_assert(sizeof(status.pr_reg) == sizeof(thread.registers), "the register set's layout");
    std::memcpy(&status.pr_reg, &thread.registers, sizeof(status.pr_reg));
    status.pr_fpvalid = thread.fpregs.empty() ? 0 : 1;
    notes.fpregs = std::string_view(reinterpret_cast<const char *>(thread.fpregs.data()),
                                    thread.fpregs.size());
    notes.xstate = std::string_view(reinterpret_cast<const char *>(thread.xstate.data()),
                                    thread.xstate.size());
    return notes;
}

elf_prpsinfo processInfo(pid_t pid, const StatFields &stat)
{
    elf_prpsinfo info{};
    const char state = stat.state();
    static const char states[] = "RSDTZW";
    const char *where = std::strchr(states, state);
    info.pr_state = char(where ? where - states : 0);
    info.pr_sname = state;
    info.pr_zomb = state == 'Z';
    info.pr_nice = char(stat.number(16));
    info.pr_flag = static_cast<unsigned long>(stat.number(6));
    info.pr_uid = getuid();
    info.pr_gid = getgid();
    info.pr_pid = pid;
    info.pr_ppid = int(stat.number(1));
    info.pr_pgrp = int(stat.number(2));
    info.pr_sid = int(stat.number(3));
    // The name only: the command line stays out of the snapshot.
    const std::string comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm", 64);
    std::memcpy(info.pr_fname, comm.data(), std::min(comm.find('\n'), sizeof(info.pr_fname) - 1));
    std::memcpy(info.pr_psargs, info.pr_fname, sizeof(info.pr_fname));
    return info;
}

std::vector<MappedFileEntry> mappedFiles(const std::vector<Mapping> &mappings)
{
    std::vector<MappedFileEntry> files;
    for (const Mapping &mapping : mappings) {
        if (!mapping.isFile())
            continue;
        // As the kernel names a file that is gone, so that no reader takes
        // whatever lies at its old path now.
        files.push_back({mapping.start, mapping.end, mapping.offset,
                         mapping.path + (mapping.deleted ? " (deleted)" : "")});
    }
    return files;
}

void addThreadNames(CoreNotes &notes, const std::vector<CapturedThread *> &threads)
{
    using SnapshotNotes::ThreadNameRecord;
    std::vector<ThreadNameRecord> names;
    for (const CapturedThread *thread : threads) {
        ThreadNameRecord record{};
        record.tid = std::uint32_t(thread->tid);
        std::memcpy(record.name, thread->before.name.data(),
                    std::min(thread->before.name.size(), sizeof(record.name)));
        names.push_back(record);
    }
    notes.add(SnapshotNotes::owner, SnapshotNotes::threadNames, names.data(),
              names.size() * sizeof(ThreadNameRecord));
}

void addCaptureFacts(CoreNotes &notes, const SnapshotRequest &request,
                     const std::vector<CapturedThread *> &threads, Road road,
                     const CaptureFacts &stackFacts, const Snapshot &snapshot)
{
    namespace Fact = SnapshotNotes::Fact;
    CaptureFacts facts;
    facts.add(Fact::capture, roadName(road));
    if (snapshot.crashedThread)
        facts.add(Fact::crashed, std::to_string(snapshot.crashedThread));
    for (const CapturedThread *thread : threads) {
        facts.add(Fact::state, std::to_string(thread->tid) + " " + thread->before.state);
        if (thread->before.syscall >= 0)
            facts.add(Fact::syscall,
                      std::to_string(thread->tid) + " " + std::to_string(thread->before.syscall));
    }
    facts.append(stackFacts);
    for (const std::string &line : snapshot.incomplete)
        facts.add(Fact::incomplete, line);
    for (const auto &[name, value] : request.channel)
        facts.addChannelEntry(name, value);
    notes.add(SnapshotNotes::owner, SnapshotNotes::captureFacts, facts.text().data(),
              facts.text().size());
}

std::string snapshotNotes(const SnapshotRequest &request,
                          const std::vector<CapturedThread *> &threads, const ProcessState &process,
                          Road road, const CaptureFacts &stackFacts, const Snapshot &snapshot)
{
    const StatFields stat(request.pid);
    const int signal = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal;
    std::vector<ThreadNotes> threadNoteList;
    for (const CapturedThread *thread : threads)
        threadNoteList.push_back(
            threadNotes(*thread, stat, thread->tid == snapshot.crashedThread, signal, snapshot));
    ProcessNotes processNotes;
    processNotes.info = processInfo(request.pid, stat);
    processNotes.siginfo = snapshot.siginfoKnown ? &snapshot.siginfo : nullptr;
    processNotes.auxv = process.auxv;
    processNotes.files = mappedFiles(process.mappings);
    CoreNotes notes;
    addKernelNotes(notes, threadNoteList, processNotes);
    addThreadNames(notes, threads);
    addCaptureFacts(notes, request, threads, road, stackFacts, snapshot);
    return notes.bytes();
}

// --- Writing the file --------------------------------------------------------------

// The core's places, one after another: a place that cannot take the whole
// core (a full disk, say) hands over to the next one the opener has, while the
// threads are still stopped.
class Output
{
public:
    Output(const OutputOpener &openOutput, std::string &error)
        : m_openOutput(openOutput)
        , m_error(error)
    {
    }
    bool open() { return (m_fd = m_openOutput(0, m_error)) >= 0; }
    bool next()
    {
        const int failure = errno != 0 ? errno : EIO;
        m_fd = m_openOutput(failure, m_error);
        return m_fd >= 0;
    }
    int fd() const { return m_fd; }

private:
    const OutputOpener &m_openOutput;
    std::string &m_error;
    int m_fd = -1;
};

// The bytes, then the notes (which say what the bytes lack) and the headers.
void writeCore(Output &output, const CoreLayout &layout, MemoryFill &fill,
               const std::function<std::string()> &notesAfterBytes, Snapshot &snapshot)
{
    const SegmentFill segmentFill = [&fill](std::uint64_t address, char *buffer, std::size_t size) {
        fill(address, buffer, size);
    };
    const auto copyBytes = [&]() {
        fill.restart();
        return layout.writeSegments(output.fd(), segmentFill);
    };
    while (!copyBytes()) {
        if (!output.next())
            return;
    }
    snapshot.bytesCopied = layout.notesOffset();
    const std::string notes = notesAfterBytes();
    while (!layout.writeHeadersAndNotes(output.fd(), notes)) {
        do {
            if (!output.next())
                return;
        } while (!copyBytes());
    }
    snapshot.bytesCopied = layout.fileSize(notes);
}

} // namespace

Snapshot writeSnapshot(const SnapshotRequest &request, const OutputOpener &openOutput)
{
    Snapshot snapshot;
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + request.limits.budget;
    const pid_t pid = request.pid;

    waitUntilSettled(pid, std::min(deadline, started + request.limits.settle));

    Tracer tracer(pid, request.limits, deadline);
    std::optional<Access> access = reachProcess(request, tracer, deadline, snapshot);
    if (!access)
        return snapshot;
    RemoteMemory &memory = *access->memory;
    Output output(openOutput, snapshot.error);
    if (access->road == Road::Ptrace) {
        if (!output.open())
            return snapshot;
        tracer.waitForStops(snapshot.incomplete);
        tracer.readRegisters(snapshot.incomplete);
    }
    const std::optional<ProcessState> process = readProcessState(request, *access, snapshot);
    if (!process)
        return snapshot;
    std::map<pid_t, CapturedThread> untraced;
    if (access->road != Road::Ptrace) {
        std::optional<std::map<pid_t, CapturedThread>> fromTable
            = untracedThreads(request, *access, *process, snapshot);
        if (!fromTable || !output.open())
            return snapshot;
        untraced = std::move(*fromTable);
    }
    std::map<pid_t, CapturedThread> &capturedThreads
        = access->road == Road::Ptrace ? tracer.threads() : untraced;

    const std::map<pid_t, SavedContext> contexts = savedContexts(*process, memory, capturedThreads);
    const std::map<pid_t, int> frameSignals = frameSignalsOf(contexts, memory);
    if (access->road == Road::Ptrace)
        takeInterruptedFloatingPoint(capturedThreads, contexts, memory);

    // The threads in the core's order: the crashed one first.
    std::vector<CapturedThread *> threads = stoppedThreads(capturedThreads);
    if (threads.empty()) {
        snapshot.error = "cannot trace process " + std::to_string(pid) + ": no thread stopped";
        return snapshot;
    }
    const pid_t crashed = crashedThreadOf(threads, process->table, frameSignals, request.signal);
    snapshot.crashedThread = crashed;
    std::stable_partition(threads.begin(), threads.end(),
                          [crashed](const CapturedThread *t) { return t->tid == crashed; });
    snapshot.threads = threads.size();
    {
        const auto found = contexts.find(crashed);
        if (found != contexts.end() && found->second.siginfoAddress
            && memory.read(found->second.siginfoAddress, &snapshot.siginfo,
                           sizeof(snapshot.siginfo)))
            snapshot.siginfoKnown = true;
    }

    CopyPlan plan(process->mappings);
    CaptureFacts stackFacts;
    std::uint64_t budgetLeft = request.limits.totalBytes;
    for (const CopiedRange &range : abortMessageRanges(
             snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal,
             process->mappings, memory, budgetLeft))
        plan.add(range.start, range.end);
    planStacks(request, threads, contexts, crashed, plan, stackFacts, budgetLeft, snapshot);
    planModuleImages(process->mappings, memory, plan, budgetLeft, snapshot);

    const CoreLayout layout(coreAreas(process->mappings), plan.ranges());
    MemoryFill fill(memory, process->strings);
    writeCore(
        output, layout, fill,
        [&]() {
            if (fill.unreadable() > 0)
                snapshot.incomplete.push_back(
                    std::to_string(fill.unreadable())
                    + " bytes of the stacks and images were not readable");
            return snapshotNotes(request, threads, *process, access->road, stackFacts, snapshot);
        },
        snapshot);
    return snapshot;
}

} // namespace Pelcor
