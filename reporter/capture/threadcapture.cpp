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
#include <sys/uio.h>
#include <sys/wait.h>

namespace Pelcor {

namespace {

using Clock = std::chrono::steady_clock;
namespace Cpu = Ostrel::Cpu;

bool getRegisterSet(pid_t tid, int type, void *buffer, std::size_t &size)
{
    iovec vector = {buffer, size};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(std::intptr_t(type)), &vector) != 0)
        return false;
    size = vector.iov_len;
    return true;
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

} // namespace

Tracer::Tracer(pid_t pid, const SnapshotLimits &limits, Clock::time_point deadline)
    : m_pid(pid)
    , m_limits(limits)
    , m_deadline(deadline)
{
}

Tracer::~Tracer()
{
    detachAll();
}

int Tracer::seizeAll(std::vector<std::string> &incomplete)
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

void Tracer::waitForStops(std::vector<std::string> &incomplete)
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

void Tracer::readRegisters(std::vector<std::string> &incomplete)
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

void Tracer::detachAll()
{
    for (auto &[tid, thread] : m_threads) {
        if (thread.seized)
            ptrace(PTRACE_DETACH, tid, nullptr,
                   reinterpret_cast<void *>(std::intptr_t(thread.pendingSignal)));
        thread.seized = false;
    }
}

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

std::map<pid_t, SavedContext> savedContexts(const ContextTable &table,
                                            const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory,
                                            const std::map<pid_t, CapturedThread> &captured)
{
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

} // namespace Pelcor
