// Starting the reporter and the restarted application from the crash path,
// and waiting for the reporter. Signal context throughout (see ostrel.cpp),
// also in the started child until its execve.
#include "spawn_p.h"

#include "ostrel_p.h"

#include "channel_p.h"
#include "crashoutput_p.h"
#include "descriptors_p.h"
#include "handlerstate_p.h"

#include "contract/eintr.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Ostrel {

bool s_reporterStarted = false;

namespace {

constexpr char restartMarker[] = "OSTREL_AUTO_RESTARTED=1";
static_assert(Contract::isEntryOf(restartMarker, Contract::restartMarker),
              "the entry programs started at a crash get sets the restart marker");

constexpr int environmentCapacity = 1024;

// How long a started child may take to reach execve before it is given up.
constexpr int execLimitMs = 2000;

// The restarted instance, reaped while the crashed process waits for the
// reporter; 0 when there is none to reap.
pid_t s_restartChild = 0;
// The socket file while it exists, so that any way out removes it.
const char *s_boundSocketPath = nullptr;

// Signal context.
void sleepMs(long long ms)
{
    timespec delay = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    Contract::retryOnEintr([&] { return nanosleep(&delay, &delay); });
}

// Signal context. Forks without running the process's fork handlers or taking
// the allocator's locks, either of which the crash may hold.
pid_t forkWithoutHandlers()
{
#ifdef OSTREL_HAVE__FORK
    return _Fork();
#else
    return pid_t(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

// The kernel's layout of struct sigaction (x86-64 and the generic one).
struct KernelSigaction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// Signal context. In the child: every signal gets the disposition the process
// started with, ignored or default, so that neither what the application
// ignores since nor its handlers reach the started program.
void restoreStartDispositions()
{
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        KernelSigaction action = {};
        action.handler = (s_ignoredAtStart >> (sig - 1)) & 1 ? SIG_IGN : SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(action.mask));
    }
}

// The child of cloneSharingMemory runs on a stack AddressSanitizer does not
// know; its check before calls that do not return would only print a warning
// there (into a standard error that may be full). Nothing here touches the heap.
#define OSTREL_CHILD_CODE __attribute__((no_sanitize("address")))

// Signal context. smallEnvironment: the one to try when environment is too big
// (E2BIG), or null.
[[noreturn]] OSTREL_CHILD_CODE void execInChild(const char *argv[], char *const environment[],
                                                char *const smallEnvironment[], int execReport)
{
    restoreStartDispositions();
    // The handler's signal is blocked in the forked thread and execve keeps the
    // mask; the started program must be able to crash like any other.
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));

    syscall(SYS_setgroups, 0, nullptr);
    if (syscall(SYS_setgid, syscall(SYS_getgid)) != 0
        || syscall(SYS_setuid, syscall(SYS_getuid)) != 0)
        _exit(253);

    // The report pipe is close-on-exec: execve itself closes it.
    closeDescriptorsExcept(execReport);
    execve(argv[0], const_cast<char *const *>(argv), environment);
    // Too big for the kernel after all (a large inherited environment under a
    // small stack limit): a report with less beats no report.
    if (errno == E2BIG && smallEnvironment) {
        CrashMessage()
            .text("Ostrel: the reporter's environment is too large; starting it with the "
                  "channel cut\n")
            .write();
        execve(argv[0], const_cast<char *const *>(argv), smallEnvironment);
    }
    CrashMessage().text("Ostrel failed to exec(), errno = ").number(errno).text("\n").write();
    _exit(253);
}

struct ChildStart
{
    const char **argv;
    char *const *environment;
    char *const *smallEnvironment;
    int execReport;
};

// Signal context.
OSTREL_CHILD_CODE int childEntry(void *start)
{
    const auto *child = static_cast<const ChildStart *>(start);
    execInChild(child->argv, child->environment, child->smallEnvironment, child->execReport);
}

// The stack of a child that shares the crashed process's memory until execve.
// One is enough: the parent is suspended until the child has executed its
// program or ended.
alignas(64) char s_childStack[128 * 1024];

// Signal context. Starts the child the way posix_spawn does: sharing the
// parent's memory, on a stack of its own, with the parent suspended until
// execve. Nothing is copied, so the cost does not grow with the application's
// size, and strict overcommit cannot refuse it. -1 where the kernel or a filter
// refuses such a clone.
pid_t cloneSharingMemory(ChildStart *start)
{
    // No handler of the application may run in the child before it has reset
    // the dispositions: it would run on memory shared with the parent.
    const std::uint64_t all = ~std::uint64_t(0);
    std::uint64_t previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof(previous));
    const pid_t pid = clone(childEntry, s_childStack + sizeof(s_childStack),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, start);
    const int error = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof(previous));
    errno = error;
    return pid;
}

// Signal context. True once the child has executed its program or ended; false
// when it is still before execve after the time limit.
bool childReachedExec(int execReport)
{
    if (execReport < 0)
        return true;
    const long long deadline = monotonicMs() + execLimitMs;
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd report = {execReport, POLLIN, 0};
        const int ready = poll(&report, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;
    }
}

// The started program's environment: only pointers, to the process's own
// entries, the marker and the extra entries, which have room of their own
// beyond what the process's environment may take; and the same with the small
// extra entries, for an execve that the whole set made too big. Outside the
// stack, which may be a small one.
char *s_childEnvironment[environmentCapacity + ReporterChannel::capacity];
char *s_childSmallEnvironment[environmentCapacity + ReporterChannel::capacity];

// Signal context.
std::size_t countEntries(const char *const *entries)
{
    std::size_t count = 0;
    if (entries) {
        while (entries[count])
            ++count;
    }
    return count;
}

// Signal context. The inherited entries a started program gets, the marker and
// extra, into environment. Entries of the channel's names that the process
// inherited (from a reporter that restarted it) are left out, as is an
// inherited marker; for the reporter (forReporter) also LD_PRELOAD, which the
// channel keeps aside.
void fillEnvironment(char **environment, char *const *inherited, std::size_t count,
                     const char *const *extra, bool forReporter)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!Contract::isEntryOf(inherited[i], Contract::restartMarker)
            && !isChannelEntry(inherited[i]) && !(forReporter && isPreloadEntry(inherited[i])))
            environment[used++] = inherited[i];
    }
    environment[used++] = const_cast<char *>(restartMarker);
    for (const char *const *entry = extra; entry && *entry; ++entry)
        environment[used++] = const_cast<char *>(*entry);
    environment[used] = nullptr;
}

// Signal context. extra: entries for the reporter only (null-terminated), or
// null for the restart; smallExtra: the fewer ones to use when the execve with
// extra fails with E2BIG, or null.
pid_t startDirectly(const char *argv[], const char *const *extra, const char *const *smallExtra)
{
    char *const *inherited = environ;
    const std::size_t count = countEntries(inherited);
    if (count + 2 >= environmentCapacity || countEntries(extra) > ReporterChannel::capacity
        || countEntries(smallExtra) > ReporterChannel::capacity) {
        CrashMessage().text("environ_data in Ostrel not big enough!\n").write();
        return 0;
    }

    char **const environment = s_childEnvironment;
    fillEnvironment(environment, inherited, count, extra, extra != nullptr);
    char **smallEnvironment = nullptr;
    if (smallExtra) {
        smallEnvironment = s_childSmallEnvironment;
        fillEnvironment(smallEnvironment, inherited, count, smallExtra, true);
    }

    // Tells the parent when the child reached execve: end of file once the
    // program runs (close-on-exec) or the child has ended.
    int execReport[2] = {-1, -1};
    if (pipe2(execReport, O_CLOEXEC) != 0)
        execReport[0] = execReport[1] = -1;

    ChildStart start = {argv, environment, smallEnvironment, execReport[1]};
    pid_t pid = cloneSharingMemory(&start);
    if (pid < 0)
        pid = forkWithoutHandlers();
    if (pid < 0) {
        const int error = errno;
        if (execReport[0] >= 0) {
            close(execReport[0]);
            close(execReport[1]);
        }
        CrashMessage().text("Ostrel failed to fork(), errno = ").number(error).text("\n").write();
        return 0;
    }
    if (pid == 0)
        execInChild(argv, environment, smallEnvironment, execReport[1]);

    if (execReport[1] >= 0)
        close(execReport[1]);
    const bool reached = childReachedExec(execReport[0]);
    if (execReport[0] >= 0)
        close(execReport[0]);
    if (!reached) {
        kill(pid, SIGKILL);
        Contract::retryOnEintr([&] { return waitpid(pid, nullptr, 0); });
        CrashMessage()
            .text("Ostrel: ")
            .text(argv[0])
            .text(" did not start within ")
            .number(execLimitMs)
            .text(" ms\n")
            .write();
        return 0;
    }
    return pid;
}

// Signal context. True once the child has ended. A wait that fails for good
// (ECHILD when the application ignores SIGCHLD and the kernel reaps by itself)
// also means that there is nothing left to wait for.
bool childHasEnded(pid_t pid, int options)
{
    for (;;) {
        const pid_t result = waitpid(pid, nullptr, options);
        if (result == pid)
            return true;
        if (result < 0 && errno != EINTR)
            return true;
        if (result == 0)
            return false;
    }
}

// Signal context.
void reapRestartChild()
{
    if (s_restartChild > 0 && childHasEnded(s_restartChild, WNOHANG))
        s_restartChild = 0;
}

} // namespace

// Signal context.
void removeSocketFile()
{
    const char *path = s_boundSocketPath;
    s_boundSocketPath = nullptr;
    if (path)
        unlink(path);
}

// Signal context.
const QByteArray &socketPathOfThisProcess()
{
    return s_socketPathOfFork.forPid(s_socketpath, getpid());
}

// Signal context.
const QByteArray &metadataFileNameOfThisProcess()
{
    return s_metadataFileNameOfFork.forPid(s_metadataFileName, getpid());
}

namespace {

// Signal context. A descriptor that becomes readable when the process ends
// (Linux 5.3), so that the wait can notice the reporter's end in the same poll
// as a connection; -1 where the kernel has none.
int openProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

// Signal context. Waits until the process behind reporterEnd may have ended, at
// most timeoutMs (-1: no limit); without a process descriptor a pause of 100
// ms.
void waitForProcessEnd(int reporterEnd, int timeoutMs)
{
    if (reporterEnd < 0) {
        sleepMs(100);
        return;
    }
    pollfd descriptor = {reporterEnd, POLLIN, 0};
    poll(&descriptor, 1, timeoutMs);
}

// Signal context.
void waitForReporter(pid_t pid)
{
    bool ended = false;
    const int reporterEnd = openProcessDescriptor(pid);
    const QByteArray &socketPath = socketPathOfThisProcess();
    if (!socketPath.isEmpty())
        s_boundSocketPath = socketPath.constData();
    const int sock = openPelcorSocket(socketPath);
    if (sock >= 0) {
        for (;;) {
            if (childHasEnded(pid, WNOHANG)) {
                ended = true;
                break;
            }
            reapRestartChild();
            if (pollPelcorSocket(pid, sock, reporterEnd) < 0)
                break;
        }
        close(sock);
    }
    removeSocketFile();

    while (!ended) {
        if (reporterEnd < 0 && s_restartChild <= 0) {
            childHasEnded(pid, 0);
            break;
        }
        ended = childHasEnded(pid, WNOHANG);
        if (!ended) {
            reapRestartChild();
            waitForProcessEnd(reporterEnd, s_restartChild > 0 ? 100 : -1);
        }
    }
    if (reporterEnd >= 0)
        close(reporterEnd);
}

} // namespace

// Signal context.
void startProcess(int argc, const char *argv[], bool waitAndExit,
                  const char *const *extraEnvironment, const char *const *smallExtraEnvironment)
{
    Q_UNUSED(argc); // the null element ends the vector
    CrashMessage().text("Ostrel: Attempting to start ").text(argv[0]).text("\n").write();

    // A child that shares the parent's memory keeps the parent suspended until
    // its execve: the alarm, armed afresh, bounds that. The wait for the
    // reporter itself has no time limit.
    // A SIGTERM may come as soon as the reporter runs, before startDirectly has
    // returned: the flag is set first and taken back if nothing started.
    if (waitAndExit) {
        alarm(3);
        s_reporterStarted = true;
    }
    const pid_t pid = startDirectly(argv, extraEnvironment, smallExtraEnvironment);
    if (waitAndExit)
        alarm(0);
    if (pid <= 0) {
        if (waitAndExit)
            s_reporterStarted = false;
        return;
    }
    if (!waitAndExit) {
        s_restartChild = pid;
        return;
    }

    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    waitForReporter(pid);
    reapRestartChild();

    if (!endsBySignalAfterReporter())
        _exit(253);
}

} // namespace Ostrel
