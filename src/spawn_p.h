// Starting programs from the crash path (startProcess: ostrel_p.h).
#ifndef OSTREL_SPAWN_P_H
#define OSTREL_SPAWN_P_H

#include <QtCore/QByteArray>

namespace Ostrel {

// Whether the reporter ran: what the final messages may claim depends on it.
extern bool s_reporterStarted;

// Signal context. Removes the reporter socket's file, if it is bound.
void removeSocketFile();

// Signal context. The paths set-up formed carry its process id; a child forked
// without exec needs its own.
const QByteArray &socketPathOfThisProcess();
const QByteArray &metadataFileNameOfThisProcess();

} // namespace Ostrel

#endif // OSTREL_SPAWN_P_H
