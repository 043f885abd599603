// Names of signals and of their si_code values, as <signal.h> spells them.
#ifndef PELCOR_SIGNALNAMES_H
#define PELCOR_SIGNALNAMES_H

#include "signaltables.h"

#include <QtCore/QString>

#include <optional>

namespace Pelcor {

// "SIGSEGV"; "SIG<n>" for a number without a name of its own.
QString signalName(int number);
// "SEGV_MAPERR", "SI_TKILL", ...; nothing for a code without a known name.
std::optional<QString> signalCodeName(int number, int code);

} // namespace Pelcor

#endif
