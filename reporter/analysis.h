// Makes sense of a collected process: which thread is handling the crash, which
// frames belong to the crash library's handler, and what the signal frame says
// about the signal. Works on the model alone.
#ifndef PELCOR_ANALYSIS_H
#define PELCOR_ANALYSIS_H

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

// "SIGSEGV at 0xdead (SEGV_MAPERR)"
QString describeSignal(const Signal &signal);

} // namespace Pelcor

#endif
