// Parking the other threads at a crash, so that none of them ends the process
// or touches the descriptors the crash path releases. Signal context
// throughout (see ostrel.cpp).
#include "parking_p.h"

#include "ostrel_p.h"

#include "crashpath_p.h"
#include "pidpath_p.h"
#include "proclisting_p.h"
#include "savedcontext_p.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ostrel {

bool s_threadsLeftRunning = false;

namespace {

// Signal context. The library's own signal: its handler only waits, so a thread
// that receives it stops where it was. A reporter that traces the process still
// sees every thread, each with this handler's frame on top.
int parkSignal()
{
    return SIGRTMAX - 2;
}

std::atomic<int> s_parkedThreads{0};

// Signal context.
void parkThisThread(int, siginfo_t *info, void *context)
{
    recordSavedContext(currentThreadId(), context, info, false);
    s_parkedThreads.fetch_add(1);
    // Every signal is blocked in here (the handler's mask), so nothing wakes it.
    for (;;)
        pause();
}

// What /proc/self/task/<tid>/status says of a thread: whether it blocks a
// signal, and whether it is runnable (running, or waiting for a processor).
struct ThreadSignalState
{
    bool known = false; // false: the thread has ended, or /proc cannot tell
    bool blocks = false;
    bool runnable = false;
};

// Outside the stack, which may be a small one; only the handling thread gets here.
char s_threadStatus[4096];

// Signal context.
std::uint64_t parseHexMask(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    std::uint64_t mask = 0;
    for (; *text && *text != '\n'; ++text) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        mask = (mask << 4) | std::uint64_t(digit);
    }
    return mask;
}

// Signal context.
ThreadSignalState threadSignalState(pid_t tid, int sig)
{
    ThreadSignalState state;
    char name[64] = "/proc/self/task/";
    const std::size_t prefix = strlen(name);
    if (formatDecimal(name + prefix, sizeof(name) - prefix, tid, "/status") == 0)
        return state;
    const int fd = int(syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return state;
    const long bytes = syscall(SYS_read, fd, s_threadStatus, sizeof(s_threadStatus) - 1);
    syscall(SYS_close, fd);
    if (bytes <= 0)
        return state;
    s_threadStatus[bytes] = '\0';
    state.known = true;
    if (const char *line = strstr(s_threadStatus, "\nState:")) {
        line += 7;
        while (*line == ' ' || *line == '\t')
            ++line;
        state.runnable = *line == 'R';
    }
    if (const char *line = strstr(s_threadStatus, "\nSigBlk:")) {
        const std::uint64_t mask = parseHexMask(line + 8);
        state.blocks = sig >= 1 && sig <= 64 && (mask >> (sig - 1)) & 1;
    }
    return state;
}

// Threads that blocked the parking signal when it was sent. The signal stays
// pending for them: one that unblocks it later still parks.
constexpr int maxBlockingThreads = 64;
pid_t s_blockingThreads[maxBlockingThreads];
int s_blockingThreadCount = 0;

// Signal context. Waits for the threads that blocked the parking signal when it
// was sent and may still take it. Most block it for a moment only: glibc's
// pthread_create blocks every signal in the creating thread until the new
// thread exists, and on a busy machine that thread may not run again before the
// crash path is done. A thread that blocks the signal and sleeps (one that only
// waits for signals in sigwait, or blocks them all for good) is not waited for;
// one that looks so but has parked meanwhile (its handler blocks everything)
// shows in the count of parked threads. expected grows by the threads that will
// park.
void waitForBlockingThreads(int sig, long long deadline, int &expected)
{
    const timespec recheckInterval = {0, 200 * 1000};
    while (s_blockingThreadCount > 0 && monotonicMs() < deadline) {
        for (int i = 0; i < s_blockingThreadCount;) {
            const ThreadSignalState state = threadSignalState(s_blockingThreads[i], sig);
            if (state.blocks && state.runnable) {
                ++i;
                continue;
            }
            if (!state.known) {
                // Ended meanwhile.
            } else if (!state.blocks || s_parkedThreads.load() > expected)
                ++expected;
            else
                s_threadsLeftRunning = true;
            s_blockingThreads[i] = s_blockingThreads[--s_blockingThreadCount];
        }
        if (s_blockingThreadCount > 0)
            nanosleep(&recheckInterval, nullptr);
    }
    if (s_blockingThreadCount > 0)
        s_threadsLeftRunning = true;
}

} // namespace

// Signal context. Stops every other thread of the process, also threads that
// come into being meanwhile, so that none of them ends the process (main()
// returning), reuses the descriptors closed below or spins on them. Waits a
// bounded time for the threads to arrive; one that blocks the signal for good
// cannot be stopped and goes on.
void parkOtherThreads()
{
    static bool parked = false;
    if (parked)
        return;
    parked = true;

    const int sig = parkSignal();
    struct sigaction action = {};
    action.sa_sigaction = parkThisThread;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
    if (sigaction(sig, &action, nullptr) != 0) {
        s_threadsLeftRunning = true;
        return;
    }

    const pid_t pid = getpid();
    const pid_t self = currentThreadId();
    constexpr int maxThreads = 4096;
    // Outside the stack, which may be a small one; only the handling thread gets here.
    static pid_t signalled[maxThreads];
    int count = 0;
    int expected = 0;
    // A thread being created shows up on a later pass.
    for (int pass = 0; pass < 32; ++pass) {
        bool found = false;
        forEachListedNumber("/proc/self/task", [&](int tid) {
            if (tid == self)
                return;
            for (int i = 0; i < count; ++i) {
                if (signalled[i] == tid)
                    return;
            }
            if (count == maxThreads) {
                s_threadsLeftRunning = true;
                return;
            }
            signalled[count++] = tid;
            found = true;
            // Asked before the signal: once parked, a thread blocks everything.
            const bool blocked = threadSignalState(tid, sig).blocks;
            if (syscall(SYS_tgkill, pid, tid, sig) != 0)
                return; // it has ended meanwhile
            if (!blocked)
                ++expected;
            else if (s_blockingThreadCount < maxBlockingThreads)
                s_blockingThreads[s_blockingThreadCount++] = tid;
            else
                s_threadsLeftRunning = true;
        });
        if (!found)
            break;
    }

    // The threads park within microseconds: a millisecond's sleep would be
    // most of the wait.
    const long long deadline = monotonicMs() + 500;
    const timespec pollInterval = {0, 50 * 1000};
    const auto waitForParked = [&] {
        while (s_parkedThreads.load() < expected && monotonicMs() < deadline)
            nanosleep(&pollInterval, nullptr);
    };
    waitForParked();
    waitForBlockingThreads(sig, deadline, expected);
    waitForParked();
    if (s_parkedThreads.load() < expected)
        s_threadsLeftRunning = true;
}

namespace {

// Signals whose default action also ends the process, and that the crash path
// does not handle as crashes: a breakpoint (GLib's g_error), a seccomp trap,
// the CPU and file size limits. From the moment the crash path runs, another
// thread that gets one is parked rather than ending the process under the
// reporter with a signal that is not the crash's. A thread that blocks the
// signal cannot be caught this way: the kernel then forces the default action
// (force_sig_info_to_task in kernel/signal.c); see QuietDescriptor for what
// spares such a thread the usual way into it.
const int lateSignals[] = {SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
constexpr int lateSignalCount = int(sizeof(lateSignals) / sizeof(lateSignals[0]));
struct sigaction s_lateSignalsBefore[lateSignalCount];

// Signal context.
void parkOnLateSignal(int sig, siginfo_t *info, void *context)
{
    const pid_t handling = s_crashingThread.load();
    if (handling != 0 && handling != currentThreadId())
        parkThisThread(sig, info, context);

    // On the handling thread itself the signal does what it did before the
    // crash path took it; raised again, it comes once this handler returns.
    for (int i = 0; i < lateSignalCount; ++i) {
        if (lateSignals[i] == sig)
            sigaction(sig, &s_lateSignalsBefore[i], nullptr);
    }
    raise(sig);
}

} // namespace

// Signal context.
void takeLateSignals()
{
    static bool taken = false;
    if (taken)
        return;
    taken = true;
    struct sigaction action = {};
    action.sa_sigaction = parkOnLateSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
    for (int i = 0; i < lateSignalCount; ++i)
        sigaction(lateSignals[i], &action, &s_lateSignalsBefore[i]);
}

} // namespace Ostrel
