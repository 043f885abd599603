// The reason of a crash from the text the crashed process left behind.
#ifndef PELCOR_REASON_H
#define PELCOR_REASON_H

#include "model.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Pelcor {

// glibc's abort message classified by the check that wrote it.
Reason reasonFromAbortMessage(const QByteArray &message);

// "assertion", "heap-corruption", ...: as the JSON names the kind.
QString reasonKindName(Reason::Kind kind);

// The reason as the text report and the summary show it, filtered:
// "<kind>: <message>".
QString reasonLine(const Reason &reason);

} // namespace Pelcor

#endif
