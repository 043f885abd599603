// A Qt application with named threads in known functions that crashes in a
// known function, for pelcor's tests and benchmark. Built with debug
// information and without optimisation, so that functions and lines are exact.
//
//   reportapp [options]
//     --signal <SEGV|BUS|FPE|ILL|ABRT|OVERFLOW|VECTOR>  how to fault (default SEGV,
//                                        at 0xdead; OVERFLOW: recursion until the stack
//                                        ends; VECTOR: a SEGV right after xmm0 was
//                                        loaded with vectorMarker(pid))
//     --signal <ASSERT|LONG_ASSERT|HOSTILE_ASSERT|DOUBLE_FREE|STACK_SMASHING|FORTIFY>
//                                        a SIGABRT from glibc's own checks (abortmodes.h)
//     --signal <EXCEPTION|FOREIGN_EXCEPTION|HOSTILE_EXCEPTION|NOEXCEPT|TERMINATE|
//               QFATAL|QASSERT|QASSERT_X>
//                                        a SIGABRT through the C++ runtime or Qt
//                                        (endmodes.h)
//     --signal SLOT_EXCEPTION            an exception out of a slot of the main
//                                        thread's event loop
//     --messages                         say three Qt messages first (endmodes.h)
//     --replace-message-handler          first install a Qt message handler that
//                                        passes nothing on
//     --error-message <text>             Ostrel::setErrorMessage(text) first
//     --core                             let the kernel write a core (by default
//                                        the core limit is 0)
//     --on <main|worker>                 the faulting thread (default main); the
//                                        worker is named "faulter"
//     --two-faults                       two threads ("faulter-a", "faulter-b")
//                                        fault at the same moment
//     --garbage-stack                    overwrite the faulting function's own
//                                        frame and its callers' before the fault
//     --threads <n>                      extra sleeping threads ("sleeper-<i>")
//     --deep-stacks <KiB>                each sleeper first fills that much of its
//                                        stack, then sleeps below it
//     --qt-threads <n>                   QThreads with event loops ("qt-<i>")
//     --wait-for <path>                  crash only once this file exists
//     --settle                           crash only once every thread but the
//                                        faulting ones sleeps in a system call,
//                                        still at the same place a while later
//                                        (bounded), so that two crashes find
//                                        each thread at the same point
//     --stamp <path>                     write the CLOCK_MONOTONIC time in ns of
//                                        the moment right before the fault
//     --module <path>                    load this module (snapmodule.cpp) and
//                                        start a thread ("module-thread") that
//                                        sleeps in it
//     --non-dumpable                     make the process non-dumpable
//                                        (prctl PR_SET_DUMPABLE 0) once the
//                                        library is set up, right before the fault
//     --mappings <n>                     once the threads run, fill the memory map
//                                        up to n mappings in all (pages of
//                                        alternating protection, never touched)
//     --start-in-save                    the emergency save function starts a
//                                        thread ("crash-started") that sleeps
//                                        in startedInCrashSleeps()
//     --rename-before-crash              right before the fault the main thread
//                                        names itself "renamed-main" and the first
//                                        sleeper "renamed-sleeper" (not logged)
// Every thread ready, it logs (CRASHAPP_LOG) one line per thread,
// "thread <name> <tid>", then "fault <function> <line> <tid> [address]", and faults.
#include "abortmodes.h"
#include "applog.h"
#include "endmodes.h"
#include <ostrel.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))
// The faults are the point: no sanitizer may catch them first.
#if defined(__clang__)
#define FAULTING NOINLINE __attribute__((no_sanitize("address", "undefined")))
#else
#define FAULTING NOINLINE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif

namespace {

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

void logFault(const char *function, int line, const QByteArray &address = QByteArray())
{
    logLine(QByteArray("fault ") + function + ' ' + QByteArray::number(line) + ' '
            + QByteArray::number(threadId()) + (address.isEmpty() ? QByteArray() : ' ' + address));
}

void nameThisThread(const QByteArray &name)
{
    pthread_setname_np(pthread_self(), name.constData());
    logLine("thread " + name + ' ' + QByteArray::number(threadId()));
}

QByteArray stampPath;

void writeStamp()
{
    if (stampPath.isEmpty())
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const QByteArray text = QByteArray::number(qint64(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const int fd = open(stampPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t ignored = write(fd, text.constData(), size_t(text.size()));
    Q_UNUSED(ignored);
    close(fd);
}

FAULTING void faultWithSegv()
{
    logFault(__func__, __LINE__ + 1, "0xdead");
    *reinterpret_cast<volatile int *>(0xdead) = 1;
}

FAULTING void faultWithBus()
{
    // A page of a file that has no bytes: touching it is a bus error.
    const int fd = int(syscall(SYS_memfd_create, "empty", 0));
    auto *page = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    char address[32];
    snprintf(address, sizeof(address), "%p", const_cast<char *>(page));
    logFault(__func__, __LINE__ + 1, address);
    const char byte = page[0];
    Q_UNUSED(byte);
}

volatile int zero = 0;
volatile int quotient = 0;

FAULTING void faultWithFpe()
{
    logFault(__func__, __LINE__ + 1);
    quotient = quotient / zero;
}

FAULTING void faultWithIll()
{
    logFault(__func__, __LINE__ + 1);
    __builtin_trap();
}

FAULTING void faultWithAbrt()
{
    logFault(__func__, __LINE__ + 1);
    abort();
}

// Recurses until the stack ends; each frame is large enough that the guard
// area is reached in a few thousand calls.
FAULTING int recurseUntilTheStackEnds(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth < 0)
        return 0;
    return recurseUntilTheStackEnds(depth + 1) + frame[0];
}

FAULTING void faultWithOverflow()
{
    logFault(__func__, __LINE__ + 1);
    recurseUntilTheStackEnds(0);
}

// Overwrites the return addresses and saved frame pointers of this function
// and of its callers, then faults: the unwinder meets garbage right away.
FAULTING void faultOnGarbageStack()
{
    volatile quint64 *frame = static_cast<volatile quint64 *>(__builtin_frame_address(0));
    for (int i = 0; i < 64; ++i)
        frame[i] = 0x4141414141414141ULL;
    logFault(__func__, __LINE__ + 1, "0xdead");
    *reinterpret_cast<volatile int *>(0xdead) = 1;
}

// What xmm0 holds at a VECTOR fault, made from the process id at run time so
// that nothing else in the process's memory holds it: the high half, then the
// low half, as eu-readelf shows a vector register.
std::pair<quint64, quint64> vectorMarker(pid_t pid)
{
    return {0x7665637400000000ULL ^ quint64(pid), 0x6d61726b00000000ULL ^ quint64(pid)};
}

// The fault follows the load at once, in the same instructions: no compiled
// code in between may use xmm0.
FAULTING void faultWithVectorMarker()
{
    const auto [high, low] = vectorMarker(getpid());
    logFault(__func__, __LINE__ + 1, "0xdead");
    asm volatile("movq %0, %%xmm0\n\t"
                 "movq %1, %%xmm1\n\t"
                 "punpcklqdq %%xmm1, %%xmm0\n\t"
                 "movl $1, 0xdead\n\t"
                 :
                 : "r"(low), "r"(high)
                 : "xmm0", "xmm1", "memory");
}

// The glibc checks that abort with a message of their own, by name.
bool abortThroughGlibc(const QByteArray &signal)
{
    static const std::map<QByteArray, void (*)()> modes{
        {"ASSERT", AbortModes::failAssertion},
        {"LONG_ASSERT", AbortModes::failLongAssertion},
        {"HOSTILE_ASSERT", AbortModes::failHostileAssertion},
        {"DOUBLE_FREE", AbortModes::freeTwice},
        {"STACK_SMASHING", AbortModes::smashTheStack},
        {"FORTIFY", AbortModes::overflowFortifiedCopy},
    };
    const auto mode = modes.find(signal);
    if (mode == modes.end())
        return false;
    logFault(signal.constData(), 0);
    mode->second();
    return true;
}

NOINLINE void fault(const QByteArray &signal)
{
    writeStamp();
    if (abortThroughGlibc(signal))
        _exit(98); // the check did not fire
    if (EndModes::isEndMode(signal)) {
        logFault(signal.constData(), 0);
        EndModes::endThrough(signal);
        _exit(98);
    }
    if (signal == "BUS")
        faultWithBus();
    else if (signal == "FPE")
        faultWithFpe();
    else if (signal == "ILL")
        faultWithIll();
    else if (signal == "ABRT")
        faultWithAbrt();
    else if (signal == "GARBAGE")
        faultOnGarbageStack();
    else if (signal == "OVERFLOW")
        faultWithOverflow();
    else if (signal == "VECTOR")
        faultWithVectorMarker();
    else
        faultWithSegv();
    _exit(99);
}

std::mutex readyMutex;
std::condition_variable readyChanged;
int threadsReady = 0;

void markReady()
{
    std::lock_guard<std::mutex> lock(readyMutex);
    ++threadsReady;
    readyChanged.notify_all();
}

void waitUntilReady(int count)
{
    std::unique_lock<std::mutex> lock(readyMutex);
    readyChanged.wait(lock, [count] { return threadsReady >= count; });
}

// Ready only from inside its known function: a crash right after the go then
// still finds the thread there, however late the scheduler runs it.
NOINLINE void sleeperSleeps()
{
    markReady();
    for (;;)
        pause();
}

int sleeperStackKiB = 0;

// The bytes written, so that every page of the stack is really there to copy.
NOINLINE void sleepBelow(int kib)
{
    if (kib <= 0) {
        sleeperSleeps();
        return;
    }
    volatile char block[64 * 1024];
    for (std::size_t i = 0; i < sizeof(block); i += 512)
        block[i] = char(i);
    sleepBelow(kib - 64);
    block[0] = block[1];
}

std::atomic<bool> startedInCrashReady{false};

NOINLINE void startedInCrashSleeps()
{
    startedInCrashReady = true;
    for (;;)
        pause();
}

// The emergency save function runs in the crash path before the other threads
// are parked: a thread it starts comes into being while the crash is handled.
// Bounded, so that the crash always goes on.
void startThreadInSave(int)
{
    std::thread([] {
        nameThisThread("crash-started");
        startedInCrashSleeps();
    }).detach();
    for (int i = 0; i < 5000 && !startedInCrashReady; ++i)
        usleep(1000);
}

NOINLINE void sleeperMain(int index)
{
    nameThisThread("sleeper-" + QByteArray::number(index));
    sleepBelow(sleeperStackKiB);
}

std::atomic<int> faultersWaiting{0};
std::atomic<pid_t> faulterIds[2];
std::atomic<int> faulterCount{0};

// The first faulter's emergency save: on a busy machine the second faulter may
// not have reached its fault yet, and the handler would park it where it spins.
// It counts as faulted once it sleeps (it spins until the fault, then waits in
// the handler); bounded, so that the crash always goes on.
void waitForTheOtherFaulter(int)
{
    const pid_t self = pid_t(syscall(SYS_gettid));
    for (int i = 0; i < 2; ++i) {
        const pid_t other = faulterIds[i].load();
        if (other == 0 || other == self)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(other));
        for (int attempt = 0; attempt < 5000; ++attempt) {
            char text[512] = {};
            const int fd = open(path, O_RDONLY);
            const ssize_t length = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
            if (fd >= 0)
                close(fd);
            const char *end = length > 0 ? strrchr(text, ')') : nullptr;
            if (end && end[1] == ' ' && end[2] == 'S')
                return;
            usleep(1000);
        }
    }
}

NOINLINE void faulterMain(QByteArray name, QByteArray signal, int faulters)
{
    nameThisThread(name);
    faulterIds[faulterCount++].store(pid_t(syscall(SYS_gettid)));
    markReady();
    // Both faulters wait for each other and for the go of the main thread.
    ++faultersWaiting;
    while (faultersWaiting.load() < faulters + 1) { }
    fault(signal);
}

NOINLINE void moduleThreadMain(void (*sleeps)(void (*)()))
{
    nameThisThread("module-thread");
    sleeps(markReady);
}

class EventLoopThread : public QThread
{
public:
    explicit EventLoopThread(int index)
        : m_index(index)
    {
    }

protected:
    void run() override
    {
        nameThisThread("qt-" + QByteArray::number(m_index));
        markReady();
        exec();
    }

private:
    int m_index;
};

// Each other thread's system call, arguments, stack pointer and pc as
// /proc/self/task/<tid>/syscall shows them; empty for one that does not sleep
// in a system call.
std::map<pid_t, QByteArray> blockingCalls(const QList<pid_t> &excluded)
{
    std::map<pid_t, QByteArray> calls;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = tasks ? readdir(tasks) : nullptr) {
        const pid_t tid = pid_t(atoi(entry->d_name));
        if (tid <= 0 || tid == threadId() || excluded.contains(tid))
            continue;
        QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
        const QByteArray call = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const bool sleeps = !call.isEmpty() && call.at(0) >= '0' && call.at(0) <= '9';
        calls[tid] = sleeps ? call : QByteArray();
    }
    if (tasks)
        closedir(tasks);
    return calls;
}

// Threads that report themselves ready may still be on their way into their
// sleep (a mutex unlocked, an event loop being set up).
void waitUntilSettled(const QList<pid_t> &excluded)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::map<pid_t, QByteArray> before = blockingCalls(excluded);
        usleep(20000);
        const std::map<pid_t, QByteArray> after = blockingCalls(excluded);
        bool settled = before == after;
        for (const auto &call : after)
            settled = settled && !call.second.isEmpty();
        if (settled)
            return;
    }
}

int mappingCount()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll().count('\n') : 0;
}

// Neighbouring pages of different protection never merge into one mapping:
// every second page of a reserved range made readable adds two.
void fillMemoryMap(int mappings)
{
    const int missing = mappings - mappingCount();
    if (missing <= 0)
        return;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = size_t(missing) + 2;
    auto *range = static_cast<char *>(
        mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (range == MAP_FAILED)
        return;
    for (size_t i = 1; i + 1 < pages && 2 * (i / 2 + 1) < size_t(missing); i += 2)
        mprotect(range + i * page, page, PROT_READ);
    logLine("mappings " + QByteArray::number(mappingCount()));
}

void waitForFile(const QByteArray &path)
{
    while (!QFile::exists(QFile::decodeName(path)))
        usleep(2000);
}

} // namespace

int main(int argc, char **argv)
{
    const bool core = std::find(argv, argv + argc, QByteArray("--core")) != argv + argc;
    rlimit coreLimit = {0, 0};
    if (core && getrlimit(RLIMIT_CORE, &coreLimit) == 0)
        coreLimit.rlim_cur = coreLimit.rlim_max;
    setrlimit(RLIMIT_CORE, &coreLimit);

    QGuiApplication app(argc, argv);
    QByteArray signal = "SEGV";
    QByteArray on = "main";
    QByteArray waitFor;
    QByteArray module;
    bool twoFaults = false;
    bool settle = false;
    bool nonDumpable = false;
    bool messages = false;
    bool replaceMessageHandler = false;
    bool startInSave = false;
    bool renameBeforeCrash = false;
    QByteArray errorMessage;
    int sleepers = 0, qtThreads = 0, mappings = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const QByteArray next = i + 1 < argc ? QByteArray(argv[i + 1]) : QByteArray();
        if (arg == "--signal")
            signal = next;
        else if (arg == "--on")
            on = next;
        else if (arg == "--two-faults")
            twoFaults = true;
        else if (arg == "--garbage-stack")
            signal = "GARBAGE";
        else if (arg == "--threads")
            sleepers = next.toInt();
        else if (arg == "--deep-stacks")
            sleeperStackKiB = next.toInt();
        else if (arg == "--qt-threads")
            qtThreads = next.toInt();
        else if (arg == "--wait-for")
            waitFor = next;
        else if (arg == "--settle")
            settle = true;
        else if (arg == "--stamp")
            stampPath = next;
        else if (arg == "--module")
            module = next;
        else if (arg == "--mappings")
            mappings = next.toInt();
        else if (arg == "--non-dumpable")
            nonDumpable = true;
        else if (arg == "--messages")
            messages = true;
        else if (arg == "--replace-message-handler")
            replaceMessageHandler = true;
        else if (arg == "--error-message")
            errorMessage = next;
        else if (arg == "--start-in-save")
            startInSave = true;
        else if (arg == "--rename-before-crash")
            renameBeforeCrash = true;
    }

    // Also keeps the library linked where the linker drops unused libraries.
    logLine(QByteArray("reporter ") + (Ostrel::isPelcorEnabled() ? "enabled" : "disabled"));
    nameThisThread("reportapp");
    std::vector<pthread_t> sleeperHandles;
    for (int i = 0; i < sleepers; ++i) {
        std::thread sleeper(sleeperMain, i + 1);
        sleeperHandles.push_back(sleeper.native_handle());
        sleeper.detach();
    }
    std::vector<EventLoopThread *> loops;
    for (int i = 0; i < qtThreads; ++i) {
        loops.push_back(new EventLoopThread(i + 1));
        loops.back()->start();
    }
    int moduleThreads = 0;
    if (!module.isEmpty()) {
        void *handle = dlopen(module.constData(), RTLD_NOW);
        auto *sleeps = handle
            ? reinterpret_cast<void (*)(void (*)())>(dlsym(handle, "moduleSleeps"))
            : nullptr;
        if (!sleeps) {
            logLine(QByteArray("cannot load ") + module);
            return 3;
        }
        std::thread(moduleThreadMain, sleeps).detach();
        moduleThreads = 1;
    }
    const int faulters = twoFaults ? 2 : (on == "worker" ? 1 : 0);
    if (twoFaults) {
        Ostrel::setEmergencySaveFunction(waitForTheOtherFaulter);
        std::thread(faulterMain, QByteArray("faulter-a"), signal, faulters).detach();
        std::thread(faulterMain, QByteArray("faulter-b"), signal, faulters).detach();
    } else if (on == "worker") {
        std::thread(faulterMain, QByteArray("faulter"), signal, faulters).detach();
    }
    waitUntilReady(sleepers + qtThreads + faulters + moduleThreads);
    if (!waitFor.isEmpty())
        waitForFile(waitFor);
    if (settle)
        waitUntilSettled({faulterIds[0].load(), faulterIds[1].load()});
    if (mappings > 0)
        fillMemoryMap(mappings);
    // Late, as a password manager does it once it holds secrets; the settling
    // above reads files of /proc/self that this closes.
    if (nonDumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        logLine("cannot make the process non-dumpable");
        return 3;
    }

    if (!errorMessage.isEmpty())
        Ostrel::setErrorMessage(QString::fromUtf8(errorMessage));
    if (replaceMessageHandler)
        EndModes::replaceMessageHandler();
    if (messages)
        EndModes::sayMessages();
    if (signal == "SLOT_EXCEPTION") {
        logFault("SLOT_EXCEPTION", 0);
        EndModes::throwFromSlot();
        return app.exec();
    }
    if (faulters > 0) {
        ++faultersWaiting; // go
        for (;;)
            pause();
    }
    if (startInSave)
        Ostrel::setEmergencySaveFunction(startThreadInSave);
    // Unlogged, and no time left for anyone to read the names before the fault.
    if (renameBeforeCrash) {
        pthread_setname_np(pthread_self(), "renamed-main");
        if (!sleeperHandles.empty())
            pthread_setname_np(sleeperHandles.front(), "renamed-sleeper");
    }
    fault(signal);
    return 0;
}
