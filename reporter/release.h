// Letting the crashed process go. The crash library waits for the pelcor
// process it started to exit, and notices the exit between two one-second waits
// for a connection on its reporter socket. pelcor therefore connects to that
// socket before it exits and leaves the connection to a detached child, which
// closes it only once the first pelcor process has ended: the library wakes
// up, finds its reporter gone and ends at once. The child then becomes the
// follow-up process (dialog, sending) of its own.
#ifndef PELCOR_RELEASE_H
#define PELCOR_RELEASE_H

#include <QtCore/QStringList>

namespace Pelcor {

// The crash library's socket for pid, as it forms the path; empty when there is
// no runtime directory.
QString crashSocketPath(qint64 pid);

// Forks the detached child described above and returns in the parent, which
// should exit next. The socket is used only when pid is this process's parent
// (the crashed process that started it). followupArguments empty: the child
// starts nothing.
void releaseAndFollowUp(qint64 pid, const QStringList &followupArguments);

} // namespace Pelcor

#endif
