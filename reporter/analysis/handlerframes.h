// Makes sense of a collected process: which thread is handling the crash, which
// frames belong to the crash library's handler, and what the signal frame says
// about the signal. Works on the model alone.
#ifndef PELCOR_HANDLERFRAMES_H
#define PELCOR_HANDLERFRAMES_H

#include "model.h"

namespace Pelcor {

// The crash library's handler, as its symbol demangles.
extern const char crashHandlerFunction[];

// Marks the handler's frames on every thread that runs a signal handler of the
// crash library (the crash handler itself, or a thread parked by it), picks the
// crashed thread, and fills the signal's code, address and description from
// its signal frame. report.signal.number is the signal given on the command
// line (0 when none was given).
void analyse(Report &report);

// What a core says for itself about the crash.
struct CrashFacts
{
    std::optional<int> crashedThread; // the thread that crashed, when the core names it
    // The kernel's siginfo of the crash (a core's NT_SIGINFO).
    std::optional<int> signalCode;
    std::optional<quint64> signalAddress;
    std::optional<qint64> signalSender; // si_pid, for a signal that a process sent
    // That siginfo is the crash's own even where a handler ran: pelcor's
    // snapshot takes it from the crash. A kernel core's may come from the
    // signal that the crash handler raised again, after the signal frame.
    bool signalInfoFirst = false;
};

// The same rules, where the crashed thread and the signal's details may be
// known from the core already.
void analyse(Report &report, const CrashFacts &facts);

// The signal frame through which the crash library's handler was entered on
// thread, with the context it saved; null when analyse marked none.
const Frame *crashSignalFrame(const Thread &thread);

// "SIGSEGV at 0xdead (SEGV_MAPERR)"
QString describeSignal(const Signal &signal);

} // namespace Pelcor

#endif
