// What the crash path's units share with each other and with set-up, which
// installs the trampoline.
#ifndef OSTREL_CRASHPATH_P_H
#define OSTREL_CRASHPATH_P_H

#include <atomic>
#include <csignal>

#include <sys/types.h>

namespace Ostrel {

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Signal context. Unblocks the fatal signals, and SIGALRM withAlarm.
void unblockSignals(bool withAlarm);
// Signal context.
void unblockFatalSignals();

// The kernel id of the thread that is handling a crash; 0 while none is.
extern std::atomic<pid_t> s_crashingThread;

// Signal context.
pid_t currentThreadId();

// Signal context. The disposition of every fatal signal while a handler is
// set: notes where the signal came from and calls s_signalTarget.
void crashSignalTrampoline(int sig, siginfo_t *info, void *context);

} // namespace Ostrel

#endif // OSTREL_CRASHPATH_P_H
