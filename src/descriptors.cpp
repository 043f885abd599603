// Releasing the crashed process's descriptors: closing them, or where a thread
// was left running, replacing them by the quiet descriptor. Signal context
// throughout (see ostrel.cpp).
#include "descriptors_p.h"

#include "ostrel_p.h"

#include "handlerstate_p.h"
#include "parking_p.h"
#include "proclisting_p.h"

#include <climits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// Signal context.
rlim_t softDescriptorLimit()
{
    struct rlimit limit;
    limit.rlim_cur = 0;
    limit.rlim_max = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

// Signal context. close_range(2), Linux 5.9. Returns false where the kernel
// lacks it.
bool closeRange(unsigned int first, unsigned int last)
{
#ifdef SYS_close_range
    return first > last || syscall(SYS_close_range, first, last, 0) == 0;
#else
    Q_UNUSED(first);
    Q_UNUSED(last);
    return false;
#endif
}

} // namespace

// Signal context. Closes every descriptor from 3 up to one below the soft limit
// of open files except keep (-1: none); nothing when the limit cannot be read.
// Containers often have a limit of 2^20 or more, so a close() per possible
// descriptor is the last resort only.
void closeDescriptorsExcept(int keep)
{
    const rlim_t limit = softDescriptorLimit();
    if (limit <= 3)
        return;

    const rlim_t lastDescriptor = limit - 1;
    const unsigned int last
        = lastDescriptor > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(lastDescriptor);
    const bool ranged = keep < 3 || rlim_t(keep) > lastDescriptor
        ? closeRange(3, last)
        : closeRange(3, unsigned(keep) - 1) && closeRange(unsigned(keep) + 1, last);
    if (ranged)
        return;
    if (forEachListedNumber("/proc/self/fd", [&](int fd) {
            if (fd >= 3 && fd != keep && rlim_t(fd) < limit)
                syscall(SYS_close, fd);
        }))
        return;
    for (rlim_t fd = 3; fd < limit; ++fd) {
        if (int(fd) != keep)
            syscall(SYS_close, int(fd));
    }
}

namespace {

// Signal context. Replaces every open descriptor from 3 up to one below the
// soft limit, except keep and the quiet pair itself, by a close-on-exec copy of
// quiet. dup3 swaps the file out in one step, so a thread that still uses the
// number never sees it closed, nor reused for a file the crash path opens.
void quietDescriptorsExcept(int keep, int quiet)
{
    const rlim_t limit = softDescriptorLimit();
    if (limit <= 3)
        return;
    const auto replace = [&](int fd) {
        if (fd >= 3 && fd != keep && !s_quietDescriptor.holds(fd) && rlim_t(fd) < limit)
            syscall(SYS_dup3, quiet, fd, O_CLOEXEC);
    };
    if (forEachListedNumber("/proc/self/fd", replace))
        return;
    for (rlim_t fd = 3; fd < limit; ++fd) {
        if (fcntl(int(fd), F_GETFD) >= 0)
            replace(int(fd));
    }
}

// Signal context.
void releaseDisplayConnection(int quiet)
{
    if (s_xConnection < 0)
        return;
    if (quiet >= 0)
        syscall(SYS_dup3, quiet, s_xConnection, O_CLOEXEC);
    else
        close(s_xConnection);
}

} // namespace

// Signal context. Releases what the crash path does not need: without KeepFDs
// every descriptor from 3 up except keep (-1: none), with KeepFDs only the X
// connection, once. Connections end only when no thread of the process holds
// them any more (a thread blocked in poll() on one holds it), so this comes
// after the other threads were parked. Before a restart, so that the new
// instance finds the crashed one's bus names and X resources released. Where a
// thread was left running, each descriptor is replaced by the quiet one instead
// of closed.
void releaseDescriptors(int keep)
{
    const int quiet = s_threadsLeftRunning ? s_quietDescriptor.end() : -1;
    if (s_flags & KeepFDs) {
        static bool displayReleased = false;
        if (!displayReleased)
            releaseDisplayConnection(quiet);
        displayReleased = true;
        return;
    }
    if (quiet >= 0)
        quietDescriptorsExcept(keep, quiet);
    else
        closeDescriptorsExcept(keep);
}

// Signal context.
void closeAllFDs()
{
    closeDescriptorsExcept(-1);
}

} // namespace Ostrel
