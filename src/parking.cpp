// Parking the other threads at a crash, so that none of them ends the process
// or touches the descriptors the crash path releases. Signal context
// throughout (see ostrel.cpp).
#include "parking_p.h"

#include "ostrel_p.h"

#include "crashpath_p.h"
#include "pidpath_p.h"
#include "proclisting_p.h"
#include "savedcontext_p.h"
#include "tidmap_p.h"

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

// Every thread the parking signal was sent to, each once however often the
// listing shows it. Room for as many threads as the table of saved contexts
// and for more: a thread that finds the table full still parks.
constexpr std::uint32_t maxParkedThreads = 2 * savedContextCapacity;
TidMap<2 * maxParkedThreads> s_signalled;
// Values of a thread's slot in s_signalled: parked, or gone before the
// signal reached it; 0 while neither.
constexpr std::uint32_t parkedMark = 1;
constexpr std::uint32_t endedMark = 2;

// Signal context.
void parkThisThread(int, siginfo_t *info, void *context)
{
    const pid_t self = currentThreadId();
    recordParkedContext(self, context, info);
    // Also a thread parked by a late signal, which the listing then passes over.
    bool inserted = false;
    const std::uint32_t slot = s_signalled.insert(self, inserted);
    if (slot != s_signalled.noSlot)
        s_signalled.setValue(slot, parkedMark);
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

// Signal context. Sends the parking signal to every other thread of the
// process, also to threads that come into being meanwhile (a thread being
// created shows up on a later pass). Returns how many were sent it.
int signalOtherThreads(int sig)
{
    const pid_t pid = getpid();
    const pid_t self = currentThreadId();
    int sent = 0;
    std::uint32_t listed = 0;
    for (int pass = 0; pass < 32; ++pass) {
        bool found = false;
        forEachListedNumber("/proc/self/task", [&](int tid) {
            if (tid == self)
                return;
            bool inserted = false;
            const std::uint32_t slot = listed < maxParkedThreads ? s_signalled.insert(tid, inserted)
                                                                 : s_signalled.noSlot;
            if (slot == s_signalled.noSlot) {
                s_threadsLeftRunning = true;
                return;
            }
            if (!inserted)
                return;
            ++listed;
            found = true;
            if (syscall(SYS_tgkill, pid, tid, sig) == 0)
                ++sent;
            else
                s_signalled.setValue(slot, endedMark);
        });
        if (!found)
            break;
    }
    return sent;
}

// Signal context. Until every thread expected has parked, or the deadline;
// also returns once no thread has parked for a while, leaving those that did
// not to a closer look.
void waitForParked(int expected, long long deadline, long long stalledMs)
{
    const timespec pollInterval = {0, 50 * 1000};
    int parked = s_parkedThreads.load();
    long long lastArrival = monotonicMs();
    while (parked < expected) {
        const long long now = monotonicMs();
        if (now >= deadline || now - lastArrival >= stalledMs)
            return;
        nanosleep(&pollInterval, nullptr);
        const int nowParked = s_parkedThreads.load();
        if (nowParked != parked) {
            parked = nowParked;
            lastArrival = monotonicMs();
        }
    }
}

// The slots in s_signalled of the threads that have not parked: found once
// the others have arrived, so that only they are asked about.
std::uint32_t s_stragglers[maxParkedThreads];
int s_stragglerCount = 0;

// Signal context.
void findStragglers()
{
    s_stragglerCount = 0;
    for (std::uint32_t slot = 0; slot < s_signalled.slotCount(); ++slot) {
        if (s_signalled.keyAt(slot) != 0 && s_signalled.value(slot) == 0
            && s_stragglerCount < int(maxParkedThreads))
            s_stragglers[s_stragglerCount++] = slot;
    }
}

// Signal context. Settles each thread that did not arrive with the others.
// One that ended meanwhile, or that blocks the signal and sleeps (one that
// only waits for signals in sigwait, or blocks them all for good), is not
// waited for; the latter goes on running. One that blocks it for a moment
// only is waited for: glibc's pthread_create blocks every signal in the
// creating thread until the new thread exists, and on a busy machine that
// thread may not run again before the crash path is done. The signal stays
// pending for them: one that unblocks it later still parks. A thread that
// does not block it parks once it runs. expected shrinks by the threads that
// will not park.
void settleStragglers(int sig, long long deadline, int &expected)
{
    const timespec recheckInterval = {0, 200 * 1000};
    findStragglers();
    while (s_stragglerCount > 0 && monotonicMs() < deadline) {
        for (int i = 0; i < s_stragglerCount;) {
            const std::uint32_t slot = s_stragglers[i];
            const ThreadSignalState state = threadSignalState(s_signalled.keyAt(slot), sig);
            // Parked meanwhile: its handler blocks everything, so it looks blocking.
            const bool arrived = s_signalled.value(slot) == parkedMark;
            if (!arrived && state.known && (!state.blocks || state.runnable)) {
                ++i;
                continue;
            }
            if (!arrived) {
                --expected;
                if (state.known)
                    s_threadsLeftRunning = true;
            }
            s_stragglers[i] = s_stragglers[--s_stragglerCount];
        }
        if (s_stragglerCount > 0)
            nanosleep(&recheckInterval, nullptr);
    }
}

} // namespace

// Signal context. Stops every other thread of the process, also threads that
// come into being meanwhile, so that none of them ends the process (main()
// returning), reuses the descriptors closed below or spins on them. Waits a
// bounded time for the threads to arrive; one that blocks the signal for good
// cannot be stopped and goes on. Nothing is read per thread of the threads
// that arrive: only the few that do not are looked at in /proc.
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

    int expected = signalOtherThreads(sig);
    // The threads park within microseconds: a millisecond's sleep would be
    // most of the wait. Many threads on few processors take turns, though,
    // so the wait for the next one to arrive is longer than that.
    const long long deadline = monotonicMs() + 500;
    const long long stalledMs = 5;
    waitForParked(expected, deadline, stalledMs);
    if (s_parkedThreads.load() < expected) {
        settleStragglers(sig, deadline, expected);
        waitForParked(expected, deadline, deadline);
    }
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
