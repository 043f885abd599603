// Names of signals and of their si_code values, as <signal.h> spells them.
// Plain C++: the capture, which links no Qt, prints them too.
#ifndef PELCOR_SIGNALTABLES_H
#define PELCOR_SIGNALTABLES_H

namespace Pelcor {

// "SIGSEGV"; nullptr for a number without a name of its own.
const char *signalNameText(int number);
// "SEGV_MAPERR", "SI_TKILL", ...; nullptr for a code without a known name.
const char *signalCodeNameText(int number, int code);
// True when si_addr means something for this signal (the faulting address or
// instruction), false for signals sent by a process.
bool signalHasAddress(int number, int code);

} // namespace Pelcor

#endif
