/*
 * Writes a core file of a crashed process. writeSnapshot reads the context table, reaches the
 * process, gathers its threads and maps, plans which bytes to copy and writes them. Where ptrace
 * fails, the saved contexts supply the registers, and memory comes by process_vm_readv or over the
 * socket; later steps read through the same RemoteMemory on every road. What ends the attempt goes
 * to snapshot.error, smaller losses to snapshot.incomplete, which the notes repeat. The notes are
 * therefore made after the bytes are copied. One deadline, fixed at the start, bounds the waiting.
 */
#include "snapshot.h"

#include "abortmessage.h"
#include "copyplan.h"
#include "corewriter.h"
#include "elfid.h"
#include "procfs.h"
#include "snapshotnotes.h"
#include "socketmemory.h"
#include "threadcapture.h"

#include "contract/cpu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <sys/procfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Pelcor {

namespace {

using Clock = std::chrono::steady_clock;
namespace Cpu = Ostrel::Cpu;

constexpr std::uint64_t pageSize = Cpu::pageSize;

// --- Reaching the process ---------------------------------------------------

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
    // Reached only by a value outside the enum; the switch itself covers the three roads.
    return "ptrace";
}

// A filter refuses the call (EPERM), or hides it (ENOSYS); other errors are
// about the address and show later.
bool processVmReadvRefused(pid_t pid, std::uint64_t address)
{
    // One byte is enough as a probe, since only the error matters and the byte itself is thrown
    // away.
    char byte = 0;
    iovec local = {&byte, 1};
    iovec remote = {reinterpret_cast<void *>(std::uintptr_t(address)), 1};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1)
        return false;
    // An EFAULT, for instance, gives false: the call itself was let through, so process_vm_readv
    // stays the road.
    return errno == EPERM || errno == ENOSYS || errno == EACCES;
}

// The way into the process. On the socket road the reader inside memory holds a plain pointer to
// socketMemory, so memory is declared last and is destroyed first. Moving an Access keeps that
// pointer valid, because the object it points to stays where it is on the heap.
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
                                   const ContextTable &table, Clock::time_point deadline,
                                   Snapshot &snapshot)
{
    const pid_t pid = request.pid;
    Access access;
    const int mainError = tracer.seizeAll(table);
    // Composed before the check, but used only when mainError is not 0; the roads without ptrace
    // put it in front of their own errors, so that the first cause stays visible.
    access.traceError = "cannot trace process " + std::to_string(pid) + ": " + strerror(mainError);
    if (mainError != 0) {
        tracer.detachAll();
        // Without the address of a context table nothing can stand in for the registers of stopped
        // threads, so the refusal is final here.
        if (request.contextTable == 0) {
            snapshot.error = access.traceError;
            return std::nullopt;
        }
        // The table's address serves as the probe because the table has to be read on this road
        // anyway.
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
    // Left empty on the other two roads, which makes RemoteMemory read the process directly; on
    // the socket road its reads go to SocketMemory instead.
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

// The table as the library left it, read before anything is stopped: it names
// the threads that sleep parked, which are then neither looked at in /proc nor
// stopped. Where the process's memory cannot be read directly, it is read
// later through the road found.
struct EarlyTable
{
    ContextTable table;
    std::vector<std::string> notes; // what incomplete gets when the table is used
};

// No road is known yet, so this reads directly. The notes are kept apart from snapshot.incomplete:
// if the early read fails, the table is read again later and the notes of the failed attempt must
// not end up in the core.
EarlyTable readEarlyTable(const SnapshotRequest &request)
{
    EarlyTable early;
    RemoteMemory direct(request.pid);
    early.table = readContextTable(direct, request.contextTable, early.notes);
    return early;
}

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
        // Offset 0 picks the mapping that starts with the beginning of the file, where an ELF
        // header lies; the further segments of the same module usually have other offsets and are
        // passed over.
        if (mapping.readable
            && ((mapping.isFile() && mapping.offset == 0) || mapping.path == "[vdso]"))
            pages.push_back(mapping.start);
    }
    socketMemory.prefetchPages(pages);
}

// A process that is not dumpable keeps its map, its auxiliary vector and
// where its strings lie from everyone but root; the library sends them.
std::optional<ProcessState> readProcessState(const SnapshotRequest &request, const Access &access,
                                             const EarlyTable &early, Snapshot &snapshot)
{
    const pid_t pid = request.pid;
    SocketMemory *socketMemory = access.socketMemory.get();
    ProcessState process;
    process.mappings = readMappings(pid);
    // The same pattern holds for the map, the strings and the auxiliary vector: /proc is asked
    // first, and the socket only when /proc gave nothing and the socket road is in use. Only a
    // missing map is fatal.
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
    // Both starts at zero mean that the kernel hid the addresses or that stat could not be read.
    // The areas matter beyond the notes, since MemoryFill blanks them out of the copied bytes.
    if (process.strings.argStart == 0 && process.strings.envStart == 0 && socketMemory)
        process.strings = stringAreasOf(socketMemory->processFact(ProcessFact::StatLine));
    process.auxv = readSmallFile("/proc/" + std::to_string(pid) + "/auxv", 64 * 1024);
    if (process.auxv.empty() && socketMemory)
        process.auxv = socketMemory->processFact(ProcessFact::AuxiliaryVector);
    // The early table is preferred because the parked threads were chosen by it. Its notes move
    // over only now, when it is really used.
    if (early.table.read) {
        process.table = early.table;
        snapshot.incomplete.insert(snapshot.incomplete.end(), early.notes.begin(),
                                   early.notes.end());
    } else {
        process.table = readContextTable(*access.memory, request.contextTable, snapshot.incomplete);
    }
    return process;
}

// The threads as their saved contexts give them, where the process is not traced.
std::optional<std::map<pid_t, CapturedThread>> untracedThreads(const SnapshotRequest &request,
                                                               const Access &access,
                                                               const ProcessState &process,
                                                               Snapshot &snapshot)
{
    // With no thread stopped, the table is the only source of registers, so an unreadable one ends
    // the attempt.
    if (!process.table.read) {
        snapshot.error = access.traceError + ", and its saved contexts are not readable";
        return std::nullopt;
    }
    // The process's own list where it sends one: the threads its table
    // belongs to, seen from inside.
    std::vector<pid_t> listed;
    if (access.socketMemory)
        listed = parseThreadIds(access.socketMemory->processFact(ProcessFact::ThreadList));
    // The list in /proc is the fallback, both on the process_vm_readv road and where the socket
    // sent no usable list.
    if (listed.empty())
        listed = threadIds(request.pid);
    std::map<pid_t, CapturedThread> threads
        = threadsFromTable(request.pid, listed, process.table, *access.memory, snapshot.incomplete);
    if (threads.empty()) {
        snapshot.error = access.traceError + ", and no thread's saved context is readable";
        return std::nullopt;
    }
    return threads;
}

// --- The core's areas and bytes -------------------------------------------------

void zeroOverlap(char *buffer, std::uint64_t at, std::uint64_t size, std::uint64_t start,
                 std::uint64_t end)
{
    // Clips the area to the buffer. For a buffer of 0x1000 bytes at 0x1000 and an area from 0x1800
    // to 0x2400, from is 0x1800 and to is 0x2000, so the last 0x800 bytes are cleared. An area of
    // 0 to 0 clears nothing.
    const std::uint64_t from = std::max(at, start);
    const std::uint64_t to = std::min(at + size, end);
    if (from < to)
        std::memset(buffer + (from - at), 0, to - from);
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
    // Keeps references only, so both the memory and the string areas must outlive this object.
    MemoryFill(RemoteMemory &memory, const StringAreas &strings)
        : m_memory(memory)
        , m_strings(strings)
    {
    }
    void operator()(std::uint64_t address, char *buffer, std::size_t size)
    {
        if (!m_memory.read(address, buffer, size)) {
            // RemoteMemory gives the whole range or nothing, so one bad page would cost the entire
            // chunk. Of three pages with an unreadable second one, the first and third are kept,
            // while the second becomes zeros and adds pageSize to the count.
            for (std::size_t page = 0; page < size; page += pageSize) {
                // The last step may be shorter than a page, when size is no multiple of pageSize.
                const std::size_t part = std::min<std::size_t>(pageSize, size - page);
                if (!m_memory.read(address + page, buffer + page, part)) {
                    std::memset(buffer + page, 0, part);
                    m_unreadable += part;
                }
            }
        }
        // Done after the reading, which fills the buffer without regard to the strings, and for
        // both ways of reading: the strings must never get from this buffer into the file.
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
    // Reads stat once, so the numbers in the notes of all threads and of the process come from the
    // same moment.
    explicit StatFields(pid_t pid)
        : m_fields(statFields(readSmallFile("/proc/" + std::to_string(pid) + "/stat")))
    {
    }
    // The index is the field number of stat minus 3: number(1) is field 4, the parent's pid. A
    // missing field gives 0.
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
    // The parent, group and session are those of the process, so they are the same in each
    // thread's note.
    status.pr_ppid = pid_t(stat.number(1));
    status.pr_pgrp = pid_t(stat.number(2));
    status.pr_sid = pid_t(stat.number(3));
    // Only the crashed thread carries the signal; the code is added only when the siginfo was
    // really read from the process.
    if (crashed) {
        status.pr_cursig = short(signal);
        status.pr_info.si_signo = signal;
        if (snapshot.siginfoKnown)
            status.pr_info.si_code = snapshot.siginfo.si_code;
    }
    static_assert(sizeof(status.pr_reg) == sizeof(thread.registers), "the register set's layout");
    // The static_assert above guards this copy: both sides must have the same size, since the
    // bytes are taken over without conversion.
    std::memcpy(&status.pr_reg, &thread.registers, sizeof(status.pr_reg));
    status.pr_fpvalid = thread.fpregs.empty() ? 0 : 1;
    // The views borrow the bytes held by thread, so the captured threads must stay alive and
    // unchanged until the notes are built.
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
    // The number is the letter's place in the list: 'S' gives 1 and 'Z' gives 4. A letter that is
    // not listed gives 0, while pr_sname still shows it.
    info.pr_state = char(where ? where - states : 0);
    info.pr_sname = state;
    info.pr_zomb = state == 'Z';
    // Index 16 is field 19 of stat, the nice value; index 6 further down is field 9, the flags.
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
        // Leaves out anonymous memory and names such as [heap]. There is one entry for each
        // mapping, so a module with several segments appears several times.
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
        // Starts zeroed, so a short name is padded with zeros. A name that fills the whole field
        // has no terminator, and a reader must go by the size of the field.
        ThreadNameRecord record{};
        record.tid = std::uint32_t(thread->tid);
        std::memcpy(record.name, thread->before.name.data(),
                    std::min(thread->before.name.size(), sizeof(record.name)));
        names.push_back(record);
    }
    // The records lie back to back and no count is passed along; their number follows from the
    // size of the note.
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
        // Thread 4211 in state S inside system call 7 gives the values "4211 S" and "4211 7". A
        // thread with syscall -1 has no second line.
        facts.add(Fact::state, std::to_string(thread->tid) + " " + thread->before.state);
        if (thread->before.syscall >= 0)
            facts.add(Fact::syscall,
                      std::to_string(thread->tid) + " " + std::to_string(thread->before.syscall));
    }
    facts.append(stackFacts);
    // Copies the list as it stands now. A line added to snapshot.incomplete after this point
    // reaches the caller but not the core.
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
    // The signal in the siginfo takes precedence; the one named in the request is used only where
    // no siginfo could be read.
    const int signal = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal;
    std::vector<ThreadNotes> threadNoteList;
    for (const CapturedThread *thread : threads)
        threadNoteList.push_back(
            threadNotes(*thread, stat, thread->tid == snapshot.crashedThread, signal, snapshot));
    ProcessNotes processNotes;
    processNotes.info = processInfo(request.pid, stat);
    // Points into snapshot, so snapshot has to outlive processNotes; a null pointer stands for an
    // unknown siginfo.
    processNotes.siginfo = snapshot.siginfoKnown ? &snapshot.siginfo : nullptr;
    processNotes.auxv = process.auxv;
    processNotes.files = mappedFiles(process.mappings);
    CoreNotes notes;
    addKernelNotes(notes, threadNoteList, processNotes);
    // The threads are passed in the same order everywhere here, with the crashed one in front when
    // it was found.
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
    // A first argument of 0 tells the opener that this is the first place, not the replacement of
    // one that failed.
    bool open() { return (m_fd = m_openOutput(0, m_error)) >= 0; }
    bool next()
    {
        // Takes errno from the write that just failed, so nothing that may change errno belongs
        // between that write and this call. An errno of 0 becomes EIO, since 0 would look like a
        // first opening.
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
        // Each copy starts from the beginning of the core, so the unreadable bytes of an abandoned
        // attempt must not be counted again.
        fill.restart();
        return layout.writeSegments(output.fd(), segmentFill);
    };
    // Runs until one place has taken all the segments. When the opener has no further place, the
    // function returns and bytesCopied is not set.
    while (!copyBytes()) {
        if (!output.next())
            return;
    }
    // This is what remains in the result if the headers and notes then find no place; otherwise
    // the size of the whole file replaces it below.
    snapshot.bytesCopied = layout.notesOffset();
    // Called once and kept for all later attempts, because the callback appends to
    // snapshot.incomplete and a second call would repeat its line.
    const std::string notes = notesAfterBytes();
    while (!layout.writeHeadersAndNotes(output.fd(), notes)) {
        // A new place holds none of the segments yet, so they are copied again before the headers
        // are tried there. The inner loop passes over places that cannot take even the segments.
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

    const EarlyTable early = readEarlyTable(request);
    // The settling time is cut by the overall deadline: with a budget of 900 ms and a settle limit
    // of 200 ms the wait ends by 200 ms, with a settle limit of 2 s by 900 ms.
    waitUntilSettled(pid, early.table, std::min(deadline, started + request.limits.settle));

    // Has to live until the core is written, since on the ptrace road capturedThreads below is a
    // reference into it.
    Tracer tracer(pid, deadline);
    std::optional<Access> access = reachProcess(request, tracer, early.table, deadline, snapshot);
    if (!access)
        return snapshot;
    RemoteMemory &memory = *access->memory;
    Output output(openOutput, snapshot.error);
    if (access->road == Road::Ptrace) {
        // A failure to open the output ends the attempt here, before any time goes into waiting
        // for the stops.
        if (!output.open())
            return snapshot;
        // Must come before readRegisters, as ptrace gives out the registers of stopped threads
        // only.
        tracer.waitForStops(snapshot.incomplete);
        tracer.readRegisters(snapshot.incomplete);
    }
    const std::optional<ProcessState> process = readProcessState(request, *access, early, snapshot);
    if (!process)
        return snapshot;
    if (access->road == Road::Ptrace) {
        // The parked threads were not stopped, so their registers come from the table. merge does
        // not replace entries, so a thread that was traced as well keeps its traced registers.
        std::map<pid_t, CapturedThread> parked
            = threadsFromTable(pid, tracer.parked(), process->table, memory, snapshot.incomplete);
        tracer.threads().merge(parked);
    }
    std::map<pid_t, CapturedThread> untraced;
    if (access->road != Road::Ptrace) {
        std::optional<std::map<pid_t, CapturedThread>> fromTable
            = untracedThreads(request, *access, *process, snapshot);
        // The output is opened only after the saved contexts have proved usable, so a failed
        // attempt on this road asks for no file.
        if (!fromTable || !output.open())
            return snapshot;
        untraced = std::move(*fromTable);
    }
    // From here on the roads share one code path, whichever map holds the threads.
    std::map<pid_t, CapturedThread> &capturedThreads
        = access->road == Road::Ptrace ? tracer.threads() : untraced;

    const std::map<pid_t, SavedContext> contexts
        = savedContexts(process->table, process->mappings, memory, capturedThreads);
    const std::map<pid_t, int> frameSignals = frameSignalsOf(contexts, memory);
    if (access->road == Road::Ptrace)
        takeInterruptedFloatingPoint(capturedThreads, contexts, memory);

    // The threads in the core's order: the crashed one first.
    std::vector<CapturedThread *> threads = stoppedThreads(capturedThreads);
    // The vector holds pointers into capturedThreads, so no entry may be removed from that map
    // from here on.
    if (threads.empty()) {
        snapshot.error = "cannot trace process " + std::to_string(pid) + ": no thread stopped";
        return snapshot;
    }
    const pid_t crashed = crashedThreadOf(threads, process->table, frameSignals, request.signal);
    snapshot.crashedThread = crashed;
    // Stable, so the other threads keep their order: 10, 11, 12 with 12 crashed becomes 12, 10,
    // 11. If no thread matches, nothing moves.
    std::stable_partition(threads.begin(), threads.end(),
                          [crashed](const CapturedThread *t) { return t->tid == crashed; });
    // Cutting comes after the reordering, so that with a limit of at least one the crashed thread
    // is not among those dropped. The message is composed before the resize, while the full number
    // is still known.
    if (threads.size() > request.limits.maxThreads) {
        snapshot.incomplete.push_back("threads cut at " + std::to_string(request.limits.maxThreads)
                                      + " of " + std::to_string(threads.size()));
        threads.resize(request.limits.maxThreads);
    }
    snapshot.threads = threads.size();
    {
        const auto found = contexts.find(crashed);
        // An address of 0 means that the context names no siginfo. If there is none or the read
        // fails, siginfoKnown is not set and the code below falls back to the signal of the
        // request.
        if (found != contexts.end() && found->second.siginfoAddress
            && memory.read(found->second.siginfoAddress, &snapshot.siginfo,
                           sizeof(snapshot.siginfo)))
            snapshot.siginfoKnown = true;
    }

    CopyPlan plan(process->mappings);
    CaptureFacts stackFacts;
    // Worked out from the number of threads left after the cut. The planners then run in a fixed
    // order: the abort message, the crash facts, the stacks and last the module images.
    std::uint64_t budgetLeft = request.limits.bytesFor(threads.size());
    for (const CopiedRange &range : abortMessageRanges(
             snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal,
             process->mappings, memory, budgetLeft))
        plan.add(range.start, range.end);
    planCrashFacts(request.crashFacts, plan, budgetLeft);
    planStacks(request, threads, contexts, crashed, plan, stackFacts, budgetLeft, snapshot);
    planModuleImages(process->mappings, memory, plan, budgetLeft, snapshot);

    // Takes two lists: the areas of the memory map and the ranges whose bytes are to be copied.
    // The plan has to be complete by now, as nothing is added to it afterwards.
    const CoreLayout layout(coreAreas(process->mappings), plan.ranges());
    MemoryFill fill(memory, process->strings);
    writeCore(
        output, layout, fill,
        [&]() {
            // Runs once the copying has succeeded, when the count is final, and before
            // snapshotNotes, which puts this line into the core.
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
