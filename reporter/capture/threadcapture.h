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
#include <set>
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
    Tracer(pid_t pid, std::chrono::steady_clock::time_point deadline);
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Seizes every thread, new ones too, and interrupts it, but for those
    // parked in the library's handlers with their contexts in the table:
    // they stay where they are. Returns the error of the crashed thread (the
    // main thread without a table) when even that one cannot be traced.
    int seizeAll(const ContextTable &table);

    // Waits, within the deadline, until every seized thread has stopped.
    void waitForStops(std::vector<std::string> &incomplete);

    void readRegisters(std::vector<std::string> &incomplete);

    void detachAll();

    std::map<pid_t, CapturedThread> &threads() { return m_threads; }
    // The threads left parked, not seized.
    std::vector<pid_t> parked() const { return {m_parked.begin(), m_parked.end()}; }

private:
    pid_t m_pid;
    std::chrono::steady_clock::time_point m_deadline;
    std::map<pid_t, CapturedThread> m_threads;
    std::set<pid_t> m_parked;
};

// Until no thread of pid is running, or until. Threads parked in the table are
// not looked at: they sleep.
void waitUntilSettled(pid_t pid, const ContextTable &table,
                      std::chrono::steady_clock::time_point until);

// Every listed thread that recorded its saved context, with the registers of
// the code it interrupted. The others are named in incomplete.
std::map<pid_t, CapturedThread> threadsFromTable(pid_t pid, const std::vector<pid_t> &listed,
                                                 const ContextTable &table, RemoteMemory &memory,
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
