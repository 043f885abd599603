/*
 * Collects the registers and floating-point state of a process's threads, either by stopping them
 * with ptrace or from the contexts the crash library saved in a table. Tracer takes the first way,
 * and its steps build on each other: seizeAll, waitForStops, readRegisters, then detachAll, with
 * the seized and stopped flags of each thread telling the next step what it may touch.
 * threadsFromTable takes the second way and yields the same kind of map. The remaining functions
 * work on such maps: they find the signal frames, put back the interrupted floating-point state
 * and pick the crashed thread.
 */
#include "threadcapture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

namespace Pelcor {

namespace {

using Clock = std::chrono::steady_clock;
namespace Cpu = Ostrel::Cpu;

// size goes in as the room in the buffer and comes back as the bytes the kernel wrote; on failure
// it is left as it was.
bool getRegisterSet(pid_t tid, int type, void *buffer, std::size_t &size)
{
    iovec vector = {buffer, size};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(std::intptr_t(type)), &vector) != 0)
        return false;
    size = vector.iov_len;
    return true;
}

// The floating-point state of signal frames: the fxsave areas, and the whole
// xsave area where the kernel marked one, in two rounds of reads for all.
void readFloatingPoint(RemoteMemory &memory,
                       const std::vector<std::pair<std::uint64_t, CapturedThread *>> &frames)
{
    namespace FloatingPoint = Cpu::FloatingPoint;
    // The reads point into the threads' own vectors, which must not be resized until readAll has
    // filled them. The first round is needed to learn how long the second one has to be.
    std::vector<RemoteRead> reads;
    for (const auto &[fpstate, thread] : frames) {
        thread->fpregs.resize(FloatingPoint::fxsaveSize);
        reads.push_back({fpstate, thread->fpregs.data(), thread->fpregs.size()});
    }
    memory.readAll(reads);
    std::vector<RemoteRead> extended;
    std::vector<CapturedThread *> owners;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        CapturedThread &thread = *frames[i].second;
        if (!reads[i].done) {
            // Empty means not known; takeInterruptedFloatingPoint relies on that to keep what it
            // already has.
            thread.fpregs.clear();
            continue;
        }
        std::uint32_t magic = 0, xstateSize = 0;
        std::memcpy(&magic, thread.fpregs.data() + FloatingPoint::softwareBytesOffset,
                    sizeof(magic));
        std::memcpy(&xstateSize, thread.fpregs.data() + FloatingPoint::xstateSizeOffset,
                    sizeof(xstateSize));
        // The size was read from the crashed process's memory, so it is bounded before it decides
        // an allocation. One no larger than the fxsave area would add nothing to what is already
        // read.
        if (magic != FloatingPoint::xstateMagic || xstateSize <= thread.fpregs.size()
            || xstateSize > FloatingPoint::maxXstateSize)
            continue;
        thread.xstate.resize(xstateSize);
        // Starts again at the beginning of the frame's area, so xstate holds the fxsave part too.
        extended.push_back({frames[i].first, thread.xstate.data(), thread.xstate.size()});
        owners.push_back(&thread);
    }
    memory.readAll(extended);
    for (std::size_t i = 0; i < extended.size(); ++i) {
        // A failure here costs the extended state alone; fpregs from the first round stays.
        if (!extended[i].done)
            owners[i]->xstate.clear();
    }
}

// The system call a thread parked by the library sleeps in.
constexpr long parkedSyscall =
#ifdef SYS_pause
    SYS_pause;
#else
    SYS_rt_sigsuspend;
#endif

// What the report says of a thread that waits in one of the library's
// handlers: it sleeps there under the name it recorded (a thread of a table
// without names has its name read); a parked one in pause.
ThreadState stateFromTable(pid_t pid, pid_t tid, const SavedContext &context)
{
    ThreadState state;
    state.state = 'S';
    // The -1 leaves the system call open; for a traced thread readRegisters then fills it in from
    // the registers.
    state.syscall = context.parked ? parkedSyscall : -1;
    state.name = context.name ? *context.name : readThreadName(pid, tid);
    return state;
}

} // namespace

Tracer::Tracer(pid_t pid, Clock::time_point deadline)
    : m_pid(pid)
    , m_deadline(deadline)
{
}

Tracer::~Tracer()
{
    detachAll();
}

int Tracer::seizeAll(const ContextTable &table)
{
    // Whether the process can be traced at all shows on the thread that is
    // always stopped: the crashed one, else the main thread.
    const pid_t probe = table.crashedTid ? pid_t(table.crashedTid) : m_pid;
    int probeError = 0;
    bool probeSeized = false;
    // Threads not yet stopped can start new ones while the list is walked, so it is read again
    // until a pass finds none that is new. The limit ends this for a process that keeps creating
    // threads.
    for (int pass = 0; pass < 16; ++pass) {
        bool found = false;
        for (pid_t tid : threadIds(m_pid)) {
            if (m_threads.count(tid) || m_parked.count(tid))
                continue;
            found = true;
            if (parkedInTable(table, tid)) {
                // A parked thread is not seized: it sleeps in the library already and its
                // registers are in the table.
                m_parked.insert(tid);
                continue;
            }
            // The entry is made before the attempt, so a thread that refuses is not tried again in
            // the next pass; with seized unset the later steps pass it by.
            CapturedThread &thread = m_threads[tid];
            thread.tid = tid;
            const auto context = table.contexts.find(tid);
            // Has to come before the interrupt below, after which /proc would show the tracing
            // stop instead of what the thread was doing.
            thread.before = context != table.contexts.end()
                ? stateFromTable(m_pid, tid, context->second)
                : readThreadState(m_pid, tid);
            // Seizing attaches without stopping. The interrupt then asks for the stop, and
            // waitForStops collects it, so the threads come to rest side by side rather than one
            // after another.
            if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                if (tid == probe)
                    probeError = errno;
                continue;
            }
            probeSeized = probeSeized || tid == probe;
            thread.seized = true;
            ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        }
        if (!found)
            break;
    }
    // ESRCH stands for a probe that was neither seized nor refused, for example because it was not
    // in the list.
    return probeSeized ? 0 : (probeError ? probeError : ESRCH);
}

void Tracer::waitForStops(std::vector<std::string> &incomplete)
{
    std::size_t waiting = 0;
    for (;;) {
        waiting = 0;
        for (auto &[tid, thread] : m_threads) {
            if (!thread.seized || thread.stopped)
                continue;
            int status = 0;
            // WNOHANG keeps one slow thread from holding up the loop past the deadline, and __WALL
            // makes the wait cover threads whatever signal their end would send.
            const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
            if (got == tid && WIFSTOPPED(status)) {
                thread.stopped = true;
                // The bits above 16 tell the stops apart. The interrupt gives 0x80057f: event
                // 0x80, nothing to hand back. A SIGTERM on its way gives 0x0f7f: event 0 and
                // signal 15, which is kept in pendingSignal, as it would otherwise be lost.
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
    // The threads counted here keep stopped unset, so readRegisters skips them.
    if (waiting > 0)
        incomplete.push_back(std::to_string(waiting)
                             + " threads did not stop within the capture's time budget");
}

void Tracer::readRegisters(std::vector<std::string> &incomplete)
{
    for (auto &[tid, thread] : m_threads) {
        if (!thread.stopped)
            continue;
        std::size_t size = sizeof(thread.registers);
        if (!getRegisterSet(tid, NT_PRSTATUS, &thread.registers, size)) {
            incomplete.push_back("thread " + std::to_string(tid)
                                 + ": registers not readable: " + strerror(errno));
            // Without registers the thread is of no use to the snapshot, so stoppedThreads must
            // leave it out. seized stays set, and detachAll still lets it go.
            thread.stopped = false;
            continue;
        }
        // A number already known is kept. Negative results are all brought to -1, the one value
        // for no system call.
        if (thread.before.syscall < 0)
            thread.before.syscall
                = std::max<std::int64_t>(-1, Cpu::interruptedSyscall(thread.registers));
        // Both areas are offered at their full size and cut to what the kernel filled in. An empty
        // one means the set could not be read, which is no reason to drop the thread.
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

void Tracer::detachAll()
{
    for (auto &[tid, thread] : m_threads) {
        // The last argument is the signal the thread goes on with; 0 delivers none.
        if (thread.seized)
            ptrace(PTRACE_DETACH, tid, nullptr,
                   reinterpret_cast<void *>(std::intptr_t(thread.pendingSignal)));
        // Makes a second call harmless, such as the destructor's after an explicit detach.
        thread.seized = false;
    }
}

void waitUntilSettled(pid_t pid, const ContextTable &table, Clock::time_point until)
{
    for (;;) {
        bool running = false;
        for (pid_t tid : threadIds(pid)) {
            // One running thread decides the round, so the remaining stat files need not be read.
            if (running || parkedInTable(table, tid))
                continue;
            const std::vector<std::string> fields = statFields(readSmallFile(
                "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"));
            // A thread that ended since it was listed has no fields and counts as not running.
            running = !fields.empty() && fields[0] == "R";
        }
        if (!running || Clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::map<pid_t, CapturedThread> threadsFromTable(pid_t pid, const std::vector<pid_t> &listed,
                                                 const ContextTable &table, RemoteMemory &memory,
                                                 std::vector<std::string> &incomplete)
{
    std::map<pid_t, CapturedThread> threads;
    std::vector<std::pair<std::uint64_t, CapturedThread *>> frames;
    for (pid_t tid : listed) {
        // A listed thread without a usable context is reported in incomplete and left out, rather
        // than entered with empty registers.
        const auto context = table.contexts.find(tid);
        if (context == table.contexts.end()) {
            incomplete.push_back("thread " + std::to_string(tid)
                                 + ": no saved context (it blocks the parking signal, or the "
                                   "table was full)");
            continue;
        }
        if (!context->second.interrupted) {
            incomplete.push_back("thread " + std::to_string(tid)
                                 + ": its saved context is not readable");
            continue;
        }
        // frames keeps the address of this entry; that works because a std::map does not move its
        // elements when others are added.
        CapturedThread &thread = threads[tid];
        thread.tid = tid;
        thread.before = stateFromTable(pid, tid, context->second);
        // Nothing was stopped by ptrace here. The flag says that the registers are valid, which is
        // what the functions below ask of it, while seized stays unset.
        thread.stopped = true;
        thread.registers = Cpu::registersOf(*context->second.interrupted);
        if (context->second.fpstateAddress)
            frames.push_back({context->second.fpstateAddress, &thread});
    }
    readFloatingPoint(memory, frames);
    return threads;
}

std::map<pid_t, SavedContext> savedContexts(const ContextTable &table,
                                            const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory,
                                            const std::map<pid_t, CapturedThread> &captured)
{
    // The table's contexts take precedence. The search of the stack, upwards from the stack
    // pointer, is for captured threads the table does not list.
    std::map<pid_t, SavedContext> contexts = table.contexts;
    for (const auto &[tid, thread] : captured) {
        if (!thread.stopped || contexts.count(tid))
            continue;
        if (const std::optional<SavedContext> found
            = findSignalFrame(memory, mappings, Cpu::stackPointer(thread.registers)))
            contexts[tid] = *found;
    }
    return contexts;
}

void takeInterruptedFloatingPoint(std::map<pid_t, CapturedThread> &captured,
                                  const std::map<pid_t, SavedContext> &contexts,
                                  RemoteMemory &memory)
{
    std::vector<CapturedThread> interrupted;
    std::vector<CapturedThread *> traced;
    for (auto &[tid, thread] : captured) {
        const auto context = contexts.find(tid);
        // A traced thread inside a signal handler shows the handler's floating-point registers;
        // the interrupted code's are in the frame. Threads from the table are not seized and are
        // passed over, as threadsFromTable read theirs from the frame already.
        if (thread.seized && thread.stopped && context != contexts.end()
            && context->second.fpstateAddress)
            traced.push_back(&thread);
    }
    // Sized once before addresses are taken below, since growing the vector later would leave the
    // pointers in frames dangling.
    interrupted.resize(traced.size());
    std::vector<std::pair<std::uint64_t, CapturedThread *>> frames;
    for (std::size_t i = 0; i < traced.size(); ++i)
        frames.push_back({contexts.at(traced[i]->tid).fpstateAddress, &interrupted[i]});
    readFloatingPoint(memory, frames);
    for (std::size_t i = 0; i < traced.size(); ++i) {
        // If the frame could not be read, the traced values stay. Otherwise both areas are
        // replaced together, even by an empty xstate, so that they never describe two different
        // moments.
        if (interrupted[i].fpregs.empty())
            continue;
        traced[i]->fpregs = std::move(interrupted[i].fpregs);
        traced[i]->xstate = std::move(interrupted[i].xstate);
    }
}

pid_t crashedThreadOf(const std::vector<CapturedThread *> &threads, const ContextTable &table,
                      const std::map<pid_t, int> &frameSignals, int requestSignal)
{
    // The thread the library recorded wins over the guess below.
    pid_t crashed = pid_t(table.crashedTid);
    if (crashed != 0)
        return crashed;
    for (const CapturedThread *thread : threads) {
        const auto signal = frameSignals.find(thread->tid);
        const bool polls = thread->before.syscall == Cpu::pollSyscall
            || thread->before.syscall == Cpu::ppollSyscall;
        // The first thread whose frame carries the requested signal is taken, and one waiting in
        // poll or ppoll replaces it. With threads 21, 22 and 23 all holding that signal and 22
        // polling, 21 is chosen first, then 22, and 23 changes nothing. Without a requested signal
        // the result stays 0.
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
        // The pointers lead into captured, which must outlive the list and keep these entries.
        // They come in ascending order of thread id, the order of the map.
        if (thread.stopped)
            threads.push_back(&thread);
    }
    return threads;
}

} // namespace Pelcor
