// Letting the crashed process go. The crash library waits for the pelcor
// process it started to exit. It sees the exit at once through a process
// descriptor, but on kernels without one (before Linux 5.3) only at its next
// one-second check for a connection on its reporter socket. pelcor therefore
// connects to that socket before it exits and leaves the connection to a
// detached child, which closes it only once the first pelcor process has
// ended: the library wakes up, finds its reporter gone and ends at once. The child then becomes the
// follow-up process (dialog, sending): it executes pelcor-followup.
#ifndef PELCOR_RELEASE_H
#define PELCOR_RELEASE_H

#include <QtCore/QStringList>

namespace Pelcor {

// The crash library's socket for pid, as it forms the path; empty when there is
// no runtime directory.
QString crashSocketPath(qint64 pid);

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
