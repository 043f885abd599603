// Handing over to the follow-up from a Qt program of pelcor's (the analysis,
// the core-dump processor): pelcor-followup found next to this program, and a
// detached child that runs it once this process has ended. Where this process
// is the reporter the crash library waits for, the child also holds a
// connection to the library's socket until then, so that a library on a kernel
// without process descriptors wakes at once (the same hand-over as pelcor's
// capture, capture/handover.h).
#ifndef PELCOR_RELEASE_H
#define PELCOR_RELEASE_H

#include <QtCore/QStringList>

namespace Pelcor {

// pelcor-followup next to this process's own executable (its real path, not a
// link to it); empty when that cannot be read.
QString followupProgramPath();

// Forks the detached child described above and returns in the parent, which
// should exit next. The socket is used only when pid is this process's parent
// (the crashed process that started it). followupArguments empty: the child
// starts nothing.
void releaseAndFollowUp(qint64 pid, const QStringList &followupArguments);

} // namespace Pelcor

#endif
