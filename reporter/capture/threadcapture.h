// The crashed process's threads as the snapshot holds them: stopped through
// ptrace with their registers and floating-point state read, or, where a
// sandbox refuses ptrace, as the saved contexts give them.
#ifndef PELCOR_CAPTURE_THREADCAPTURE_H
#define PELCOR_CAPTURE_THREADCAPTURE_H

#include "contexttable.h"
#include "elfid.h"
#include "procfs.h"
#include "snapshot.h"

#include "contract/cpu.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

struct CapturedThread
{
    pid_t tid = 0;
    ThreadState before; // read before it was stopped
    bool seized = false;
    bool stopped = false;
    int pendingSignal = 0; // a signal that arrived meanwhile, given back on detach
    Ostrel::Cpu::Registers registers{};
    std::vector<unsigned char> fpregs;
    std::vector<unsigned char> xstate;
};

class Tracer
{
public:
    Tracer(pid_t pid, const SnapshotLimits &limits, std::chrono::steady_clock::time_point deadline);
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Seizes every thread, new ones too, and interrupts it. Returns the error
    // of the main thread when even that one cannot be traced.
    int seizeAll(std::vector<std::string> &incomplete);

    // Waits, within the deadline, until every seized thread has stopped.
    void waitForStops(std::vector<std::string> &incomplete);

    void readRegisters(std::vector<std::string> &incomplete);

    void detachAll();

    std::map<pid_t, CapturedThread> &threads() { return m_threads; }

private:
    pid_t m_pid;
    const SnapshotLimits &m_limits;
    std::chrono::steady_clock::time_point m_deadline;
    std::map<pid_t, CapturedThread> m_threads;
};

// Until no thread of pid is running, or until.
void waitUntilSettled(pid_t pid, std::chrono::steady_clock::time_point until);

// Every thread that recorded its saved context, with the registers of the code
// it interrupted. The others run on and are named in incomplete.
std::map<pid_t, CapturedThread> threadsFromTable(pid_t pid, const std::vector<pid_t> &listed,
                                                 const ContextTable &table, RemoteMemory &memory,
                                                 const SnapshotLimits &limits,
                                                 std::vector<std::string> &incomplete);

// Every thread's saved context: from the table, else from its stack.
std::map<pid_t, SavedContext> savedContexts(const ContextTable &table,
                                            const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory,
                                            const std::map<pid_t, CapturedThread> &captured);

// A traced thread that stopped in a signal handler has the handler's own
// floating-point and vector registers, whatever it copied through them
// (the environment, say); the state of the code it interrupted is the one
// the kernel saved in its signal frame.
void takeInterruptedFloatingPoint(std::map<pid_t, CapturedThread> &captured,
                                  const std::map<pid_t, SavedContext> &contexts,
                                  RemoteMemory &memory);

// Without the table: a thread in a handler for the crash's signal that waits
// for pelcor in poll (another thread that faulted meanwhile waits in pause).
pid_t crashedThreadOf(const std::vector<CapturedThread *> &threads, const ContextTable &table,
                      const std::map<pid_t, int> &frameSignals, int requestSignal);

// The core's threads: those that stopped.
std::vector<CapturedThread *> stoppedThreads(std::map<pid_t, CapturedThread> &captured);

} // namespace Pelcor

#endif
