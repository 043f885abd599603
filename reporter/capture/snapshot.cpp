#include "snapshot.h"

#include "elfid.h"
#include "elfimage.h"
#include "procfs.h"
#include "socketmemory.h"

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
// How far below a stack an access still counts as one into its guard area:
// glibc's guard page for threads, the kernel's stack guard gap (256 pages) for
// the main thread.
constexpr std::uint64_t guardReach = (256 + 16) * pageSize;
constexpr std::size_t copyChunk = 256 * 1024;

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

struct SavedContextEntry
{
    std::uint64_t tid;
    std::uint64_t ucontextAddress;
    std::uint64_t siginfoAddress;
    std::uint64_t flags;
};
struct SavedContextHeader
{
    char magic[8];
    std::uint32_t capacity;
    std::uint32_t claimed;
    std::uint64_t crashedTid;
};
static_assert(sizeof(SavedContextEntry) == 32 && sizeof(SavedContextHeader) == 24,
              "the table's layout is fixed");
constexpr std::uint32_t maxTableEntries = 65536;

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
    SavedContextHeader header;
    if (!memory.read(address, &header, sizeof(header))
        || std::memcmp(header.magic, "OSTRCTX1", 8) != 0 || header.capacity > maxTableEntries) {
        incomplete.push_back("the table of saved contexts at " + hexText(address)
                             + " is not readable");
        return table;
    }
    std::vector<SavedContextEntry> entries(header.capacity);
    if (!memory.read(address + sizeof(header), entries.data(),
                     entries.size() * sizeof(SavedContextEntry))) {
        incomplete.push_back("the entries of the table of saved contexts are not readable");
        return table;
    }
    table.read = true;
    table.crashedTid = header.crashedTid;
    if (header.claimed > header.capacity)
        incomplete.push_back("the table of saved contexts was full: "
                             + std::to_string(header.claimed - header.capacity)
                             + " threads' contexts were not recorded");
    for (const SavedContextEntry &entry : entries) {
        if (entry.tid == 0)
            continue;
        SavedContext context;
        context.ucontextAddress = entry.ucontextAddress;
        context.siginfoAddress = entry.siginfoAddress;
        context.crashed = entry.flags & 1;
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

struct Range
{
    std::uint64_t start, end;
};

class CopyPlan
{
public:
    CopyPlan(const std::vector<Mapping> &mappings)
        : m_mappings(mappings)
    {
    }

    const Mapping *mappingAt(std::uint64_t address) const
    {
        return mappingHolding(m_mappings, address);
    }

    // The stack that sp belongs to: the writable mapping holding it, or, for a
    // stack pointer that ran into the guard area, the stack just above it.
    const Mapping *stackOf(std::uint64_t sp) const
    {
        const Mapping *holding = mappingAt(sp);
        if (holding && holding->readable && holding->writable)
            return holding;
        auto mapping = std::upper_bound(
            m_mappings.begin(), m_mappings.end(), sp,
            [](std::uint64_t value, const Mapping &m) { return value < m.start; });
        for (; mapping != m_mappings.end() && mapping->start - sp <= guardReach; ++mapping) {
            if (mapping->readable && mapping->writable)
                return &*mapping;
        }
        return nullptr;
    }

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
    std::vector<Range> m_ranges;
};

// --- Notes ---------------------------------------------------------------

class Notes
{
public:
    void add(const char *name, std::uint32_t type, const void *data, std::size_t size)
    {
        Elf64_Nhdr header;
        header.n_namesz = std::uint32_t(std::strlen(name) + 1);
        header.n_descsz = std::uint32_t(size);
        header.n_type = type;
        append(&header, sizeof(header));
        append(name, header.n_namesz);
        pad();
        append(data, size);
        pad();
    }
    const std::string &bytes() const { return m_bytes; }

private:
    void append(const void *data, std::size_t size)
    {
        m_bytes.append(static_cast<const char *>(data), size);
    }
    void pad()
    {
        while (m_bytes.size() % 4)
            m_bytes.push_back('\0');
    }
    std::string m_bytes;
};

constexpr std::uint32_t ostrelThreadNames = 1;
constexpr std::uint32_t ostrelCaptureFacts = 2;

struct ThreadNameRecord
{
    std::uint32_t tid;
    char name[16];
};

// --- Writing -------------------------------------------------------------

bool writeAt(int fd, const void *data, std::size_t size, std::uint64_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
    return true;
}

void zeroOverlap(char *buffer, std::uint64_t at, std::uint64_t size, std::uint64_t start,
                 std::uint64_t end)
{
    const std::uint64_t from = std::max(at, start);
    const std::uint64_t to = std::min(at + size, end);
    if (from < to)
        std::memset(buffer + (from - at), 0, to - from);
}

std::uint32_t segmentFlags(const Mapping &mapping)
{
    return (mapping.readable ? PF_R : 0) | (mapping.writable ? PF_W : 0)
        | (mapping.executable ? PF_X : 0);
}

struct Segment
{
    Elf64_Phdr header;
    bool copied;
};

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

} // namespace

Snapshot writeSnapshot(const SnapshotRequest &request, const OutputOpener &openOutput)
{
    Snapshot snapshot;
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + request.limits.budget;
    const pid_t pid = request.pid;

    waitUntilSettled(pid, std::min(deadline, started + request.limits.settle));

    Tracer tracer(pid, request.limits, deadline);
    const int mainError = tracer.seizeAll(snapshot.incomplete);
    const std::string traceError
        = "cannot trace process " + std::to_string(pid) + ": " + strerror(mainError);
    // Where ptrace is refused (a sandbox's filter, say), the saved contexts that
    // the crash library recorded stand in for the stopped threads.
    Road road = Road::Ptrace;
    if (mainError != 0) {
        tracer.detachAll();
        if (request.contextTable == 0) {
            snapshot.error = traceError;
            return snapshot;
        }
        road = processVmReadvRefused(pid, request.contextTable) ? Road::Socket
                                                                : Road::ProcessVmReadv;
    }
    std::unique_ptr<SocketMemory> socketMemory;
    if (road == Road::Socket) {
        socketMemory = std::make_unique<SocketMemory>(pid, deadline);
        std::string why;
        if (!socketMemory->open(why)) {
            snapshot.error = traceError + ", and " + why;
            return snapshot;
        }
    }
    RemoteMemory::Reader sent;
    if (socketMemory) {
        sent = [&socketMemory](std::uint64_t address, void *buffer, std::size_t size) {
            return socketMemory->read(address, buffer, size);
        };
    }
    RemoteMemory memory(pid, sent);

    int fd = -1;
    if (road == Road::Ptrace) {
        fd = openOutput(0, snapshot.error);
        if (fd < 0)
            return snapshot;
        tracer.waitForStops(snapshot.incomplete);
        tracer.readRegisters(snapshot.incomplete);
    }

    // A process that is not dumpable keeps its map, its auxiliary vector and
    // where its strings lie from everyone but root; the library sends them.
    std::vector<Mapping> mappings = readMappings(pid);
    if (mappings.empty() && socketMemory)
        mappings = parseMappings(socketMemory->processFact(ProcessFact::MemoryMap));
    if (mappings.empty()) {
        snapshot.error = "cannot read the memory map of process " + std::to_string(pid);
        if (socketMemory)
            snapshot.error += ", and the crashed process does not send it over its reporter socket";
        return snapshot;
    }
    if (socketMemory) {
        // The pages read next one by one: each module's first one, the vDSO.
        std::vector<std::uint64_t> pages;
        for (const Mapping &mapping : mappings) {
            if (mapping.readable
                && ((mapping.isFile() && mapping.offset == 0) || mapping.path == "[vdso]"))
                pages.push_back(mapping.start);
        }
        socketMemory->prefetchPages(pages);
    }
    StringAreas strings = readStringAreas(pid);
    if (strings.argStart == 0 && strings.envStart == 0 && socketMemory)
        strings = stringAreasOf(socketMemory->processFact(ProcessFact::StatLine));
    std::string auxv = readSmallFile("/proc/" + std::to_string(pid) + "/auxv", 64 * 1024);
    if (auxv.empty() && socketMemory)
        auxv = socketMemory->processFact(ProcessFact::AuxiliaryVector);
    const ContextTable table = readContextTable(memory, request.contextTable, snapshot.incomplete);

    std::map<pid_t, CapturedThread> untracedThreads;
    if (road != Road::Ptrace) {
        if (!table.read) {
            snapshot.error = traceError + ", and its saved contexts are not readable";
            return snapshot;
        }
        // The process's own list where it sends one: the threads its table
        // belongs to, seen from inside.
        std::vector<pid_t> listed;
        if (socketMemory)
            listed = parseThreadIds(socketMemory->processFact(ProcessFact::ThreadList));
        if (listed.empty())
            listed = threadIds(pid);
        untracedThreads
            = threadsFromTable(pid, listed, table, memory, request.limits, snapshot.incomplete);
        if (untracedThreads.empty()) {
            snapshot.error = traceError + ", and no thread's saved context is readable";
            return snapshot;
        }
        fd = openOutput(0, snapshot.error);
        if (fd < 0)
            return snapshot;
    }
    std::map<pid_t, CapturedThread> &capturedThreads
        = road == Road::Ptrace ? tracer.threads() : untracedThreads;

    // Every thread's saved context: from the table, else from its stack.
    std::map<pid_t, SavedContext> contexts = table.contexts;
    std::map<pid_t, int> frameSignals;
    for (auto &[tid, thread] : capturedThreads) {
        if (!thread.stopped || contexts.count(tid))
            continue;
        if (const std::optional<SavedContext> found
            = findSignalFrame(memory, mappings, Cpu::stackPointer(thread.registers)))
            contexts[tid] = *found;
    }
    for (const auto &[tid, context] : contexts) {
        siginfo_t info;
        if (context.siginfoAddress && memory.read(context.siginfoAddress, &info, sizeof(info)))
            frameSignals[tid] = info.si_signo;
    }
    // A traced thread that stopped in a signal handler has the handler's own
    // floating-point and vector registers, whatever it copied through them
    // (the environment, say); the state of the code it interrupted is the one
    // the kernel saved in its signal frame.
    if (road == Road::Ptrace) {
        for (auto &[tid, thread] : capturedThreads) {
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

    // The threads in the core's order: the crashed one first.
    std::vector<CapturedThread *> threads;
    for (auto &[tid, thread] : capturedThreads) {
        if (thread.stopped)
            threads.push_back(&thread);
    }
    if (threads.empty()) {
        snapshot.error = "cannot trace process " + std::to_string(pid) + ": no thread stopped";
        return snapshot;
    }
    pid_t crashed = pid_t(table.crashedTid);
    if (crashed == 0) {
        // Without the table: a thread in a handler for the crash's signal that
        // waits for pelcor in poll (another thread that faulted meanwhile waits
        // in pause).
        for (const CapturedThread *thread : threads) {
            const auto signal = frameSignals.find(thread->tid);
            const bool polls = thread->before.syscall == Cpu::pollSyscall
                || thread->before.syscall == Cpu::ppollSyscall;
            if (signal != frameSignals.end() && request.signal > 0
                && signal->second == request.signal && (polls || crashed == 0))
                crashed = thread->tid;
        }
    }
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

    // Stacks, from each stack pointer outwards; the interrupted ones too.
    CopyPlan plan(mappings);
    std::vector<std::string> facts;
    std::uint64_t budgetLeft = request.limits.totalBytes;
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
            const Mapping *stack = plan.stackOf(saved.sp);
            // Ran into the end of its stack, or faulted in the guard area below it.
            if (stack && saved.sp < stack->start + 512)
                overflow = true;
            if (stack && thread->tid == crashed && snapshot.siginfoKnown
                && (snapshot.siginfo.si_signo == SIGSEGV || snapshot.siginfo.si_signo == SIGBUS)) {
                const std::uint64_t address
                    = std::uint64_t(std::uintptr_t(snapshot.siginfo.si_addr));
                const Mapping *at = plan.mappingAt(address);
                if (address < stack->start && stack->start - address <= guardReach
                    && (!at || !at->readable))
                    overflow = true;
            }
            if (overflow) {
                facts.push_back("overflow=" + std::to_string(thread->tid));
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
        if (context == contexts.end()
            || context->second.sp != Cpu::stackPointer(thread->registers))
            copyStack(thread->tid, Cpu::stackPointer(thread->registers), false);
    }

    for (StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to - stack.from > request.limits.stackBytes)
            stack.to = stack.from + request.limits.stackBytes;
    }
    const auto [sharedOut, share] = shareStacks(stacks, budgetLeft, snapshot.incomplete);
    for (const StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to < stack.end)
            facts.push_back("stackcut=" + std::to_string(stack.tid) + " "
                            + std::to_string(stack.end - stack.to));
        plan.add(stack.from, stack.to);
    }
    if (sharedOut > 0)
        snapshot.incomplete.push_back(
            std::to_string(sharedOut) + " of " + std::to_string(stacks.size()) + " stacks cut to "
            + std::to_string(share >> 10) + " KiB each: a snapshot holds at most "
            + mebibytes(request.limits.totalBytes) + " of the process's memory");

    // The first page of every module (its ELF header, program headers and
    // build-id note), and the whole image of one whose file is gone or no
    // longer the one mapped.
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

    // The segments: every mapping, with the copied parts holding bytes.
    const std::vector<Range> copied = plan.ranges();
    std::vector<Segment> segments;
    for (const Mapping &mapping : mappings) {
        if (mapping.path == "[vvar]" || mapping.path == "[vvar_vclock]"
            || mapping.path == "[vsyscall]")
            continue;
        // As the kernel does: a segment's bytes are a prefix of it (a module's
        // first page, say), which is how elfutils finds the ELF headers.
        std::vector<Range> inside;
        for (auto range
             = std::upper_bound(copied.begin(), copied.end(), mapping.start,
                                [](std::uint64_t value, const Range &r) { return value < r.end; });
             range != copied.end() && range->start < mapping.end; ++range)
            inside.push_back(
                {std::max(range->start, mapping.start), std::min(range->end, mapping.end)});
        std::uint64_t at = mapping.start;
        std::size_t next = 0;
        while (at < mapping.end) {
            Elf64_Phdr header{};
            header.p_type = PT_LOAD;
            header.p_flags = segmentFlags(mapping);
            header.p_vaddr = at;
            header.p_align = pageSize;
            if (next < inside.size() && inside[next].start == at) {
                header.p_filesz = inside[next].end - at;
                at = inside[next].end;
                ++next;
            }
            const std::uint64_t end = next < inside.size() ? inside[next].start : mapping.end;
            header.p_memsz = std::max(end, at) - header.p_vaddr;
            at = std::max(end, at);
            segments.push_back({header, header.p_filesz > 0});
        }
    }

    // Layout: header, program headers, the bytes, then the notes.
    const std::size_t headerCount = segments.size() + 1;
    std::uint64_t offset = pageUp(sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr));
    for (Segment &segment : segments) {
        segment.header.p_offset = segment.copied ? offset : 0;
        if (segment.copied)
            offset += segment.header.p_filesz;
    }
    const std::uint64_t notesOffset = offset;

    // Copy the bytes in chunks, argument and environment strings left out.
    std::vector<char> buffer(copyChunk);
    std::uint64_t unreadable = 0;
    const auto copyBytes = [&](int out) {
        unreadable = 0;
        for (const Segment &segment : segments) {
            if (!segment.copied)
                continue;
            for (std::uint64_t done = 0; done < segment.header.p_filesz;) {
                const std::uint64_t address = segment.header.p_vaddr + done;
                const std::size_t size = std::size_t(
                    std::min<std::uint64_t>(copyChunk, segment.header.p_filesz - done));
                if (!memory.read(address, buffer.data(), size)) {
                    for (std::size_t page = 0; page < size; page += pageSize) {
                        const std::size_t part = std::min<std::size_t>(pageSize, size - page);
                        if (!memory.read(address + page, buffer.data() + page, part)) {
                            std::memset(buffer.data() + page, 0, part);
                            unreadable += part;
                        }
                    }
                }
                zeroOverlap(buffer.data(), address, size, strings.argStart, strings.argEnd);
                zeroOverlap(buffer.data(), address, size, strings.envStart, strings.envEnd);
                if (!writeAt(out, buffer.data(), size, segment.header.p_offset + done))
                    return false;
                done += size;
            }
        }
        return true;
    };
    // A place that cannot take the whole core (a full disk, say) hands over
    // to the next one the opener has, while the threads are still stopped.
    const auto nextPlace = [&]() {
        const int failure = errno != 0 ? errno : EIO;
        fd = openOutput(failure, snapshot.error);
        return fd >= 0;
    };
    while (!copyBytes(fd)) {
        if (!nextPlace())
            return snapshot;
    }
    snapshot.bytesCopied = notesOffset;
    if (unreadable > 0)
        snapshot.incomplete.push_back(std::to_string(unreadable)
                                      + " bytes of the stacks and images were not readable");

    // The kernel's notes, in the kernel's order.
    const std::vector<std::string> stat
        = statFields(readSmallFile("/proc/" + std::to_string(pid) + "/stat"));
    auto statNumber = [&stat](std::size_t index) {
        return index < stat.size() ? std::strtol(stat[index].c_str(), nullptr, 10) : 0;
    };
    Notes notes;
    auto threadStatus = [&](const CapturedThread &thread) {
        elf_prstatus status{};
        status.pr_pid = thread.tid;
        status.pr_ppid = pid_t(statNumber(1));
        status.pr_pgrp = pid_t(statNumber(2));
        status.pr_sid = pid_t(statNumber(3));
        if (thread.tid == crashed) {
            const int signal = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal;
            status.pr_cursig = short(signal);
            status.pr_info.si_signo = signal;
            if (snapshot.siginfoKnown)
                status.pr_info.si_code = snapshot.siginfo.si_code;
        }
        static_assert(sizeof(status.pr_reg) == sizeof(thread.registers), "the register set's layout");
        std::memcpy(&status.pr_reg, &thread.registers, sizeof(status.pr_reg));
        status.pr_fpvalid = thread.fpregs.empty() ? 0 : 1;
        notes.add("CORE", NT_PRSTATUS, &status, sizeof(status));
    };
    auto threadFloatingPoint = [&](const CapturedThread &thread) {
        if (!thread.fpregs.empty())
            notes.add("CORE", NT_PRFPREG, thread.fpregs.data(), thread.fpregs.size());
        if (!thread.xstate.empty())
            notes.add("LINUX", Cpu::extendedStateNote, thread.xstate.data(), thread.xstate.size());
    };

    threadStatus(*threads.front());
    {
        elf_prpsinfo info{};
        const char state = stat.empty() || stat[0].empty() ? 'R' : stat[0][0];
        static const char states[] = "RSDTZW";
        const char *where = std::strchr(states, state);
        info.pr_state = char(where ? where - states : 0);
        info.pr_sname = state;
        info.pr_zomb = state == 'Z';
        info.pr_nice = char(statNumber(16));
        info.pr_flag = static_cast<unsigned long>(statNumber(6));
        info.pr_uid = getuid();
        info.pr_gid = getgid();
        info.pr_pid = pid;
        info.pr_ppid = int(statNumber(1));
        info.pr_pgrp = int(statNumber(2));
        info.pr_sid = int(statNumber(3));
        // The name only: the command line stays out of the snapshot.
        const std::string comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm", 64);
        std::memcpy(info.pr_fname, comm.data(),
                    std::min(comm.find('\n'), sizeof(info.pr_fname) - 1));
        std::memcpy(info.pr_psargs, info.pr_fname, sizeof(info.pr_fname));
        notes.add("CORE", NT_PRPSINFO, &info, sizeof(info));
    }
    if (snapshot.siginfoKnown)
        notes.add("CORE", NT_SIGINFO, &snapshot.siginfo, sizeof(snapshot.siginfo));
    if (!auxv.empty())
        notes.add("CORE", NT_AUXV, auxv.data(), auxv.size());
    {
        std::vector<std::uint64_t> words;
        std::string names;
        std::uint64_t count = 0;
        words.push_back(0);
        words.push_back(pageSize);
        for (const Mapping &mapping : mappings) {
            if (!mapping.isFile())
                continue;
            ++count;
            words.push_back(mapping.start);
            words.push_back(mapping.end);
            words.push_back(mapping.offset / pageSize);
            // As the kernel names a file that is gone, so that no reader
            // takes whatever lies at its old path now.
            names += mapping.path + (mapping.deleted ? " (deleted)" : "");
            names.push_back('\0');
        }
        words[0] = count;
        std::string file(reinterpret_cast<const char *>(words.data()), words.size() * 8);
        file += names;
        notes.add("CORE", NT_FILE, file.data(), file.size());
    }
    threadFloatingPoint(*threads.front());
    for (std::size_t i = 1; i < threads.size(); ++i) {
        threadStatus(*threads[i]);
        threadFloatingPoint(*threads[i]);
    }

    // Our own notes: thread names and the capture's facts.
    std::vector<ThreadNameRecord> names;
    for (const CapturedThread *thread : threads) {
        ThreadNameRecord record{};
        record.tid = std::uint32_t(thread->tid);
        std::memcpy(record.name, thread->before.name.data(),
                    std::min(thread->before.name.size(), sizeof(record.name)));
        names.push_back(record);
    }
    notes.add("OSTREL", ostrelThreadNames, names.data(), names.size() * sizeof(ThreadNameRecord));
    std::string text = std::string("capture=") + roadName(road) + "\n";
    if (snapshot.crashedThread)
        text += "crashed=" + std::to_string(snapshot.crashedThread) + "\n";
    for (const CapturedThread *thread : threads) {
        text += "state=" + std::to_string(thread->tid) + " " + thread->before.state + "\n";
        if (thread->before.syscall >= 0)
            text += "syscall=" + std::to_string(thread->tid) + " "
                + std::to_string(thread->before.syscall) + "\n";
    }
    for (const std::string &fact : facts)
        text += fact + "\n";
    for (const std::string &line : snapshot.incomplete)
        text += "incomplete=" + line + "\n";
    for (const auto &[name, value] : request.channel)
        text += "env:" + name + "=" + value + "\n";
    notes.add("OSTREL", ostrelCaptureFacts, text.data(), text.size());

    // Now that the sizes are known: the headers.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = Cpu::elfMachine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = headerCount < PN_XNUM ? Elf64_Half(headerCount) : Elf64_Half(PN_XNUM);
    std::vector<Elf64_Phdr> headers;
    Elf64_Phdr noteHeader{};
    noteHeader.p_type = PT_NOTE;
    noteHeader.p_offset = notesOffset;
    noteHeader.p_filesz = notes.bytes().size();
    noteHeader.p_align = 4;
    headers.push_back(noteHeader);
    for (const Segment &segment : segments)
        headers.push_back(segment.header);
    // More program headers than e_phnum can count: the extended numbering of
    // the gABI, as the kernel writes it (fill_extnum_info() in
    // fs/binfmt_elf.c), one section header after the notes whose sh_info holds
    // the real count.
    Elf64_Shdr countHolder{};
    const std::uint64_t sectionOffset = notesOffset + pageUp(notes.bytes().size());
    if (headerCount >= PN_XNUM) {
        header.e_shoff = sectionOffset;
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = 1;
        header.e_shstrndx = SHN_UNDEF;
        countHolder.sh_type = SHT_NULL;
        countHolder.sh_size = header.e_shnum;
        countHolder.sh_link = header.e_shstrndx;
        countHolder.sh_info = Elf64_Word(headerCount);
    }
    const auto writeHeadersAndNotes = [&](int out) {
        return writeAt(out, notes.bytes().data(), notes.bytes().size(), notesOffset)
            && (header.e_shnum == 0
                || writeAt(out, &countHolder, sizeof(countHolder), sectionOffset))
            && writeAt(out, headers.data(), headers.size() * sizeof(Elf64_Phdr), sizeof(Elf64_Ehdr))
            && writeAt(out, &header, sizeof(header), 0);
    };
    while (!writeHeadersAndNotes(fd)) {
        do {
            if (!nextPlace())
                return snapshot;
        } while (!copyBytes(fd));
    }
    snapshot.bytesCopied
        = header.e_shnum ? sectionOffset + sizeof(countHolder) : notesOffset + notes.bytes().size();
    return snapshot;
}

} // namespace Pelcor
