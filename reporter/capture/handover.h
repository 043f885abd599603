// Letting the crashed process go, and what comes after. The crash library
// waits for the pelcor process it started to exit: through a process
// descriptor where the kernel has them, otherwise between one-second waits for
// a connection on its reporter socket. For the latter the capture connects to
// that socket before it exits and leaves the connection to a detached child,
// which closes it only once the capture has ended: the library wakes up, finds
// its reporter gone and ends at once. The analysis, which the crashed process
// no longer waits for, runs in a stage started before the capture (EarlyStage)
// or, where that one is not there, in this child.
#ifndef PELCOR_CAPTURE_HANDOVER_H
#define PELCOR_CAPTURE_HANDOVER_H

#include "contract/uniquefd.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

// A connection to the crash library's socket of pid, -1 with why set when
// there is none, pid did not start this process (the library serves only its
// own reporter), or the socket is not pid's own. The socket is the one the
// channel names (OSTREL_REPORTER_SOCKET), for an older library the one in
// $XDG_RUNTIME_DIR; it is never looked for by its name, which anyone may bind
// anywhere, and the kernel's peer credentials must name pid and its user.
int connectToCrashSocket(pid_t pid, std::string *why = nullptr);

// The program next to this process's own executable (its real path).
std::string siblingProgram(const char *name);

// Forks the detached child described above, which runs program with arguments
// (program empty: nothing) once this process has ended. Returns in the parent,
// which should exit next.
void handOver(int connection, const std::string &program,
              const std::vector<std::string> &arguments);

// The analysing stage started before the capture, so that loading it (Qt and
// libdw, some milliseconds) overlaps the capture instead of following it. It
// runs as "<program> --await-stage <fd>", detached, and waits on fd for its
// arguments; closed without them, it ends at once.
class EarlyStage
{
public:
    EarlyStage() = default;
    EarlyStage(const EarlyStage &) = delete;
    EarlyStage &operator=(const EarlyStage &) = delete;

    bool start(const std::string &program);
    // Sends the arguments and lets the stage go on; false when it is not
    // there to take them (it could not start, or it ended).
    bool hand(const std::vector<std::string> &arguments);
    // Lets the stage end without arguments.
    void abandon();

private:
    Ostrel::Contract::UniqueFd m_fd;
};

} // namespace Pelcor

#endif
