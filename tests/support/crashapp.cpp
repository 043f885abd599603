// A small application that links the library, configures it from its command
// line and then crashes. Its restarted instance (OSTREL_AUTO_RESTARTED set)
// records how it was started and exits with status 0.
//
//   crashapp [options]
//     --gui                   use a QGuiApplication (platform name, X display)
//     --flags <n>             Ostrel::setFlags(n)
//     --save                  an emergency save function that notes its calls
//     --save-crash            an emergency save function that faults
//     --about v,p,b,n         about data (an empty item is left unset)
//     --about-hex v,p,b,n     the same with each item hex-encoded, so that it may
//                             hold any byte (NUL, comma, line breaks)
//     --nolvainit             set loadedByNolvainit
//     --identity-hex n,v      after set-up, QCoreApplication::setApplicationName(n)
//                             and setApplicationVersion(v), each hex-encoded UTF-8
//     --identity-file <path>  the same with the text that --identity-hex takes read
//                             from path, for values too long for one argument
//     --signal <name>         SEGV (a real fault), BUS, FPE, ILL, ABRT (abort())
//     --open-fds <n>          open n extra descriptors before crashing
//     --fork-handler-hang     register a fork handler that never returns
//     --ignore-sigchld        set SIGCHLD to SIG_IGN
//     --hang-in-save          an emergency save function that never returns
//     --env-fill <n>          pad the environment to exactly n entries
//     --init                  call Ostrel::initialize() again before crashing
//     --log-x-fd              log "xfd <target>", the /proc/self/fd link of the X
//                             connection's descriptor ("none" without one)
//     --no-app                crash without constructing an application object
//     --no-core               (the default) core limit 0, so no core files are left
//     --core                  no limit on the core size instead
//     --fault <kind>          a real fault by the kernel, in a function of its own:
//                             null (faultByNullDereference), bus (faultByBusError,
//                             reading past the end of a mapped empty file), fpe
//                             (faultByDivisionByZero), ill (faultByIllegalInstruction);
//                             logs "fault address <hex>" first where it is known
//     --fake-fault            queue SIGSEGV to itself with a kernel's si_code
//                             (SEGV_MAPERR), then log "survived" and exit 99 after 10 s
//     --nofile <n>            soft limit of open files n (hard limit raised when needed);
//                             exits with status 77 when that is not allowed
//     --runtime-dir-for-socket-length <n> <base>
//                             before the application object exists, point
//                             XDG_RUNTIME_DIR at a new 0700 directory under base whose
//                             name is padded so that <dir>/ostrel_<pid> has n bytes
//     --enable-pelcor         Ostrel::setPelcorEnabled(true)
//     --setenv NAME=VALUE     putenv after set-up, so only the crash path sees it
//     --stale-socket-file     leave a regular file where the reporter socket goes
//     --block-signal <n>      block signal n in the crashing thread
//     --dup-to <n>            open /dev/null as descriptor n
//     --unlink-before-crash <path>   remove path right before the fault
//     --close-guard <n>       right before the fault: close_range fails with ENOSYS
//                             and close() of a descriptor >= n kills the process
//                             (SIGSYS); exits with status 78 when unsupported
//     --no-pidfd              right before the fault: pidfd_open fails with ENOSYS
//     --no-shared-memory-clone   right before the fault: clone with CLONE_VM fails
//                             with EPERM (both exit with 78 when unsupported)
//     --touch-mb <n>          map and write n MiB before crashing (exits with 79 when
//                             the memory cannot be had)
//     --overflow              recurse without bound on the main thread (stack overflow)
//     --overflow-on <kind>    the same on a new thread while main waits: qthread (a
//                             QThread), std (a std::thread) or pool (a QThreadPool thread)
//     --small-stack-fault     a null dereference on a thread with a PTHREAD_STACK_MIN stack
//     --small-stack-fault-alone   the same, after the thread gave up its alternate signal
//                             stack, so that the handler runs on what is left of its stack
//     --threads-fault         two threads fault at the same moment; main waits
//     --about-corrupt         with --about: make the pointer to the about-data record
//                             point at an inaccessible page, so reading it in the
//                             handler faults
//     --arm-alloc-counter     an emergency save function that arms the counting
//                             allocator (alloccount_arm() of an LD_PRELOADed shim)
//     --arm-alloc-counter-and-alloc   the same, then one malloc and free of its own
//     --sanitizer-fault       read one byte past a heap block before crashing
//     --setuid-allowed        QCoreApplication::setSetuidAllowed(true), so that a
//                             set-uid copy may construct its application object
//     --wait-for-crash        instead of crashing, log "waiting euid=<n> secure=<n>"
//                             (the effective uid and AT_SECURE) and wait for a
//                             signal from outside (kill -SEGV)
//     --thread-churn          threads come and go while main crashes: a QThreadPool
//                             whose threads expire at once, and a thread that creates
//                             and joins threads without pause
//     --hold-stderr-lock      another thread holds stdio's lock of stderr
//     --stderr-undrained      standard error becomes a full pipe that nobody reads
//     --worker-crash          a worker thread faults; main returns 0 shortly after
//     --briefly-blocking-thread   before main crashes, a thread blocks every signal and
//                             stays busy for 300 ms, then unblocks them and sleeps
//     --writer-threads <dir>  two threads write records to files of their own in dir,
//                             one to a file it keeps open, one opening new files all
//                             the time, while main crashes
//     --crash-when-restarted  the restarted instance configures itself and crashes too
//                             (every restarted instance logs "restarted-env" and its
//                             environment entries that begin with "OSTREL_")
//     --restarted-crash-after <ms>   the first restarted instance configures itself and
//                             crashes <ms> after its start; later ones log and exit
//     --ignore-signals        set SIGCHLD, SIGPIPE and SIGINT to SIG_IGN
//     --log-start             log "start sigign=<hex> marker=<yes|no> cmdline=<hex>"
//                             first thing in main and after set-up
//     --fork-crash            fork; the child crashes without exec, the parent waits
//                             for it and exits with 0
//     --unparkable-reader     a thread that blocks every signal reads a pipe without
//                             pause (logs "reader fd <n>" and "reader file <link>",
//                             its descriptor and the pipe's /proc/self/fd link) and hits a
//                             breakpoint when a read fails other than with EAGAIN,
//                             as GLib's inotify reader does (g_error)
//     --other-thread-in-save <kind>   an emergency save function that has another
//                             thread take a signal: breakpoint (int3), segv (a null
//                             dereference), or SYS, XCPU or XFSZ raised on that
//                             thread; logs "other <tid>" first and, once that
//                             thread sleeps (at most 2 s), "other stopped" (or
//                             "other running")
//     --double-free           exhaust the allocator's small-size caches, then free a
//                             large block twice (glibc aborts holding the arena lock)
// Environment:
//   CRASHAPP_LOG              file that receives one line per event
#include "closeguard.h"

#include "applog.h"
#include <nolvaaboutdata.h>
#include <ostrel.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtGui/QGuiApplication>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/qguiapplication_platform.h>
#else
#include <QtX11Extras/QX11Info>
#endif

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <atomic>
#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray blockedSignals()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:"))
            return line.mid(7).trimmed();
    }
    return "?";
}

void saveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
}

void crashingSaveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
    *static_cast<volatile int *>(nullptr) = 1;
}

void hangingSaveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
    for (;;)
        pause();
}

void hangingForkHandler()
{
    for (;;)
        pause();
}

void padEnvironment(int entries)
{
    int count = 0;
    for (char **e = environ; e && *e; ++e)
        ++count;
    for (int i = count; i < entries; ++i) {
        const QByteArray name = "CRASHAPP_PAD_" + QByteArray::number(i);
        setenv(name.constData(), "x", 1);
    }
}

void setDescriptorLimit(rlim_t soft)
{
    rlimit limit = {0, 0};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    if (limit.rlim_max < soft)
        limit.rlim_max = soft;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logLine("nofile refused");
        _exit(77);
    }
}

// The socket path is <runtime>/ostrel_<pid>; only this process knows its pid.
void useRuntimeDirForSocketLength(int length, const QByteArray &base)
{
    const QByteArray fixed = base + "/" + "/ostrel_" + QByteArray::number(getpid());
    const int padding = length - fixed.size();
    if (padding < 1) {
        logLine("runtime dir base too long");
        _exit(76);
    }
    const QByteArray dir = base + "/" + QByteArray(padding, 'r');
    if (mkdir(dir.constData(), 0700) != 0) {
        logLine("runtime dir not created");
        _exit(76);
    }
    setenv("XDG_RUNTIME_DIR", dir.constData(), 1);
}

void leaveStaleSocketFile()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
        + QStringLiteral("/ostrel_") + QString::number(getpid());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("stale\n");
}

// The X connection as /proc/self/fd shows it (e.g. "socket:[1234]"), which stays
// recognisable even when its number is reused after it was closed.
Display *x11Display()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
#else
    return QX11Info::display();
#endif
}

QByteArray xConnectionTarget()
{
    Display *display = x11Display();
    if (!display)
        return "none";
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(ConnectionNumber(display));
    char target[256] = {};
    const ssize_t n = readlink(link.constData(), target, sizeof(target) - 1);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray("unreadable");
}

volatile bool s_stopRecursion = false;

// Each frame keeps a live buffer, so the recursion can neither be turned into a
// loop nor have its frames merged.
[[gnu::noinline]] int recurse(int depth)
{
    volatile char frame[256];
    frame[0] = char(depth);
    if (s_stopRecursion)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

// The main thread only waits while another one crashes.
[[noreturn]] void waitForEver()
{
    for (;;)
        pause();
}

class OverflowingThread : public QThread
{
protected:
    void run() override { s_stopRecursion = recurse(0) != 0; }
};

[[noreturn]] void overflowOnThread(const QByteArray &kind)
{
    logLine("crashing");
    if (kind == "qthread") {
        (new OverflowingThread)->start();
    } else if (kind == "std") {
        std::thread([] { s_stopRecursion = recurse(0) != 0; }).detach();
    } else if (kind == "pool") {
        QThreadPool::globalInstance()->start([] { s_stopRecursion = recurse(0) != 0; });
    } else {
        logLine("unknown thread kind");
        _exit(75);
    }
    waitForEver();
}

void *faultOnSmallStack(void *withoutSignalStack)
{
    if (withoutSignalStack) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
    }
    *static_cast<volatile int *>(nullptr) = 1;
    return nullptr;
}

[[noreturn]] void faultOnThreadWithSmallStack(bool withoutSignalStack)
{
    logLine("crashing");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN);
    pthread_t thread;
    void *argument = withoutSignalStack ? &attributes : nullptr;
    if (pthread_create(&thread, &attributes, faultOnSmallStack, argument) != 0) {
        logLine("small-stack thread not created");
        _exit(75);
    }
    waitForEver();
}

pthread_barrier_t s_faultBarrier;

void *faultAfterBarrier(void *)
{
    pthread_barrier_wait(&s_faultBarrier);
    *static_cast<volatile int *>(nullptr) = 1;
    return nullptr;
}

[[noreturn]] void faultOnTwoThreads()
{
    logLine("crashing");
    pthread_barrier_init(&s_faultBarrier, nullptr, 2);
    pthread_t threads[2];
    for (pthread_t &thread : threads)
        pthread_create(&thread, nullptr, faultAfterBarrier, nullptr);
    for (pthread_t &thread : threads)
        pthread_join(thread, nullptr);
    _exit(99);
}

struct PointerSearch
{
    const void *libraryBase;
    const void *value;
    void **found;
    int matches;
};

// Visits the writable segments of the library at search->libraryBase.
int findPointerInLibraryData(dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<PointerSearch *>(data);
    if (reinterpret_cast<const void *>(info->dlpi_addr) != search->libraryBase)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W))
            continue;
        auto *words = reinterpret_cast<void **>(info->dlpi_addr + segment.p_vaddr);
        for (size_t w = 0; w < segment.p_memsz / sizeof(void *); ++w) {
            if (words[w] == search->value) {
                search->found = &words[w];
                ++search->matches;
            }
        }
    }
    return 1;
}

// Stands for memory corruption that reaches what the handler reads: the
// about-data library's pointer to the process-wide record (the one word of its
// data that holds the record's address) is made to point at a page that cannot
// be read. The record itself is left alone: which of its bytes the accessors
// read depends on Qt's string layout.
void corruptAboutData()
{
    const void *record = NolvaAboutData::applicationDataPointer();
    void *page = mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Dl_info library{};
    PointerSearch search{nullptr, record, nullptr, 0};
    if (record && page != MAP_FAILED
        && dladdr(reinterpret_cast<void *>(&NolvaAboutData::applicationDataPointer), &library)) {
        search.libraryBase = library.dli_fbase;
        dl_iterate_phdr(findPointerInLibraryData, &search);
    }
    if (search.matches != 1) {
        logLine("about data not corrupted");
        return;
    }
    *search.found = page;
}

using ArmFunction = void (*)();
ArmFunction s_armAllocCounter = nullptr;
void *volatile s_allocSink = nullptr;

void armAllocCounter(int)
{
    s_armAllocCounter();
}

void armAllocCounterAndAllocate(int)
{
    s_armAllocCounter();
    s_allocSink = malloc(16);
    free(s_allocSink);
}

void readPastHeapBlock()
{
    char *block = new char[4];
    const int past = atoi("4");
    volatile char byte = block[past];
    Q_UNUSED(byte);
    delete[] block;
}

// The faults are made where no sanitizer instrumentation stands between the
// function and the faulting instruction, so each function is the first frame.
#if defined(__clang__)
#define CRASHAPP_UNINSTRUMENTED                                                                    \
    [[gnu::noinline]] __attribute__((no_sanitize("undefined", "address")))
#else
#define CRASHAPP_UNINSTRUMENTED [[gnu::noinline]]
#endif

int *volatile s_nullPointer = nullptr;
volatile int s_zero = 0;
volatile int s_dividend = 7;
volatile int s_sink = 0;

CRASHAPP_UNINSTRUMENTED void faultByNullDereference()
{
    *s_nullPointer = 1;
}

CRASHAPP_UNINSTRUMENTED void faultByBusError(const volatile char *beyondEnd)
{
    s_sink = *beyondEnd;
}

CRASHAPP_UNINSTRUMENTED void faultByDivisionByZero()
{
    s_sink = s_dividend / s_zero;
}

CRASHAPP_UNINSTRUMENTED void faultByIllegalInstruction()
{
    __builtin_trap();
}

CRASHAPP_UNINSTRUMENTED void breakpoint()
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("int3");
#elif defined(__aarch64__)
    asm volatile("brk #0");
#else
    raise(SIGTRAP);
#endif
}

// Blocks every signal, so that nothing can stop it, and reads on until a read
// fails: a descriptor closed under it ends it with a breakpoint.
void startUnparkableReader()
{
    static int ends[2] = {-1, -1};
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        _exit(76);
    static pthread_barrier_t blocked;
    pthread_barrier_init(&blocked, nullptr, 2);
    struct Reader
    {
        static void *run(void *)
        {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, nullptr);
            pthread_barrier_wait(&blocked);
            for (;;) {
                char byte;
                if (read(ends[0], &byte, 1) < 0 && errno != EAGAIN)
                    breakpoint();
                pollfd descriptor = {ends[0], POLLIN, 0};
                poll(&descriptor, 1, 1);
            }
            return nullptr;
        }
    };
    pthread_t reader;
    pthread_create(&reader, nullptr, Reader::run, nullptr);
    pthread_barrier_wait(&blocked);
    logLine("reader fd " + QByteArray::number(ends[0]));
    char link[64];
    const QByteArray fdPath = "/proc/self/fd/" + QByteArray::number(ends[0]);
    const ssize_t length = readlink(fdPath.constData(), link, sizeof(link));
    logLine("reader file " + QByteArray(link, length > 0 ? int(length) : 0));
}

QByteArray s_otherThreadSignal;
int s_otherThreadWake[2] = {-1, -1};
std::atomic<pid_t> s_otherThreadId{0};
std::atomic<bool> s_otherThreadTakes{false};

// A thread's state letter in /proc (R running, S sleeping...), with plain
// system calls: this runs inside the crash handler.
char threadState(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return '?';
    char text[512];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return '?';
    text[n] = '\0';
    const char *close = strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : '?';
}

void startOtherThread(const QByteArray &kind)
{
    s_otherThreadSignal = kind;
    if (pipe2(s_otherThreadWake, O_CLOEXEC) != 0)
        _exit(76);
    struct Other
    {
        static void *run(void *)
        {
            s_otherThreadId.store(pid_t(syscall(SYS_gettid)));
            char byte;
            while (read(s_otherThreadWake[0], &byte, 1) < 0 && errno == EINTR) { }
            s_otherThreadTakes.store(true);
            if (s_otherThreadSignal == "breakpoint")
                breakpoint();
            else if (s_otherThreadSignal == "segv")
                faultByNullDereference();
            else if (s_otherThreadSignal == "SYS")
                raise(SIGSYS);
            else if (s_otherThreadSignal == "XCPU")
                raise(SIGXCPU);
            else if (s_otherThreadSignal == "XFSZ")
                raise(SIGXFSZ);
            for (;;)
                pause();
            return nullptr;
        }
    };
    pthread_t other;
    pthread_create(&other, nullptr, Other::run, nullptr);
    while (s_otherThreadId.load() == 0)
        sched_yield();
}

void saveWhileOtherThreadTakesSignal(int sig)
{
    const pid_t other = s_otherThreadId.load();
    logLine("other " + QByteArray::number(other));
    const ssize_t ignored = write(s_otherThreadWake[1], "x", 1);
    Q_UNUSED(ignored);
    bool stopped = false;
    for (int waited = 0; waited < 2000 && !stopped; ++waited) {
        stopped = s_otherThreadTakes.load() && threadState(other) == 'S';
        if (!stopped)
            usleep(1000);
    }
    logLine(stopped ? "other stopped" : "other running");
    logLine("save " + QByteArray::number(sig));
}

// A page of a file that has no bytes: reading it is a bus error.
const char *mapEmptyFile()
{
    const int fd = open("crashapp-empty", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void *page = fd < 0
        ? MAP_FAILED
        : mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        logLine("empty file not mapped");
        _exit(75);
    }
    return static_cast<const char *>(page);
}

[[noreturn]] void fault(const QByteArray &kind)
{
    logLine("crashing");
    if (kind == "null") {
        logLine("fault address 0x0");
        faultByNullDereference();
    } else if (kind == "bus") {
        const char *page = mapEmptyFile();
        logLine("fault address 0x" + QByteArray::number(quintptr(page), 16));
        faultByBusError(page);
    } else if (kind == "fpe") {
        faultByDivisionByZero();
    } else if (kind == "ill") {
        faultByIllegalInstruction();
    }
    logLine("no fault");
    _exit(99);
}

[[noreturn]] void fakeFault()
{
    logLine("crashing");
    siginfo_t info = {};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), SIGSEGV, &info);
    logLine("survived");
    sleep(10);
    _exit(99);
}

QByteArray procStatusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(int(strlen(name))).trimmed();
    }
    return "?";
}

void logStart(const char *when)
{
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    const QByteArray bytes = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
    logLine(QByteArray(when) + " sigign=" + procStatusField("SigIgn:")
            + " marker=" + (qEnvironmentVariableIsSet("OSTREL_AUTO_RESTARTED") ? "yes" : "no")
            + " cmdline=" + bytes.toHex());
}

// Pool threads that expire at once and are made again for the next task, and a
// thread that does nothing but create threads: at any moment one may be coming
// into being.
void startThreadChurn()
{
    static QThreadPool pool;
    pool.setExpiryTimeout(1);
    pool.setMaxThreadCount(4);
    struct Feeder
    {
        static void *run(void *)
        {
            for (;;) {
                for (int i = 0; i < 4; ++i)
                    pool.start([] { usleep(200); });
                usleep(1500);
            }
            return nullptr;
        }
    };
    struct Creator
    {
        static void *idle(void *) { return nullptr; }
        static void *run(void *)
        {
            for (;;) {
                pthread_t thread;
                if (pthread_create(&thread, nullptr, idle, nullptr) == 0)
                    pthread_join(thread, nullptr);
            }
            return nullptr;
        }
    };
    pthread_t feeder, creator;
    pthread_create(&feeder, nullptr, Feeder::run, nullptr);
    pthread_create(&creator, nullptr, Creator::run, nullptr);
    usleep(100 * 1000);
}

void holdStderrLock()
{
    static pthread_barrier_t locked;
    pthread_barrier_init(&locked, nullptr, 2);
    struct Holder
    {
        static void *run(void *)
        {
            flockfile(stderr);
            pthread_barrier_wait(&locked);
            for (;;)
                pause();
            return nullptr;
        }
    };
    pthread_t holder;
    pthread_create(&holder, nullptr, Holder::run, nullptr);
    pthread_barrier_wait(&locked);
}

void makeStderrAFullPipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const char filler[512] = {};
    while (write(fds[1], filler, sizeof(filler)) > 0) { }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // fds[0] stays open and is never read.
}

[[noreturn]] void crashOnWorkerWhileMainReturns()
{
    logLine("crashing");
    struct Worker
    {
        static void *run(void *)
        {
            *static_cast<volatile int *>(nullptr) = 1;
            return nullptr;
        }
    };
    pthread_t worker;
    pthread_create(&worker, nullptr, Worker::run, nullptr);
    usleep(200 * 1000);
    logLine("main returns");
    exit(0);
}

// A thread that blocks every signal for a moment while it works, as glibc's
// pthread_create does in the creating thread: returns once it blocks them.
void startBrieflyBlockingThread()
{
    static sem_t blocking;
    sem_init(&blocking, 0, 0);
    struct Blocker
    {
        static void *run(void *)
        {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, nullptr);
            sem_post(&blocking);
            timespec start, now;
            clock_gettime(CLOCK_MONOTONIC, &start);
            do
                clock_gettime(CLOCK_MONOTONIC, &now);
            while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000
                   < 300);
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            for (;;)
                pause();
        }
    };
    pthread_t thread;
    pthread_create(&thread, nullptr, Blocker::run, nullptr);
    while (sem_wait(&blocking) != 0) { }
}

// Each thread writes lines naming itself into files of its own: the first
// keeps one file open, the second opens a new file every few lines. A line in
// another thread's file means that the first thread's descriptor number went
// to the second thread's file.
void startWriterThreads(const QByteArray &dir)
{
    static QByteArray directory = dir;
    struct Writer
    {
        static void *run(void *arg)
        {
            const long id = long(reinterpret_cast<intptr_t>(arg));
            const QByteArray line = "writer " + QByteArray::number(qlonglong(id)) + "\n";
            for (long file = 0;; ++file) {
                const QByteArray path = directory + "/w" + QByteArray::number(qlonglong(id)) + "-"
                    + QByteArray::number(qlonglong(file));
                const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // Failures are ignored, as a careless application would.
                for (int i = 0; id == 1 || i < 20; ++i) {
                    const ssize_t ignored = write(fd, line.constData(), size_t(line.size()));
                    Q_UNUSED(ignored);
                    usleep(100);
                }
                if (fd >= 0)
                    close(fd);
            }
            return nullptr;
        }
    };
    for (intptr_t id = 1; id <= 2; ++id) {
        pthread_t thread;
        pthread_create(&thread, nullptr, Writer::run, reinterpret_cast<void *>(id));
    }
    usleep(50 * 1000);
}

[[noreturn]] void forkAndCrashInChild()
{
    const pid_t child = fork();
    if (child == 0) {
        logLine("child crashing " + QByteArray::number(getpid()));
        *static_cast<volatile int *>(nullptr) = 1;
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    logLine("fork child ended");
    _exit(0);
}

// The handler must not need the allocator: after this abort glibc's arena lock
// stays taken, and blocks of the small sizes are no longer in the thread's
// cache, so any allocation would wait for the lock.
[[noreturn]] void doubleFreeWithDrainedCaches()
{
    logLine("crashing");
    // glibc takes the arena lock only once the process has more than one thread.
    struct Idle
    {
        static void *run(void *)
        {
            for (;;)
                pause();
            return nullptr;
        }
    };
    pthread_t idle;
    pthread_create(&idle, nullptr, Idle::run, nullptr);
    for (size_t size = 8; size <= 1024; size += 8) {
        for (int i = 0; i < 16; ++i)
            s_allocSink = malloc(size);
    }
    char *volatile block = static_cast<char *>(malloc(4096));
    s_allocSink = malloc(4096); // keeps block from merging with the top
    free(block);
    free(block);
    _exit(99);
}

// Memory the process really holds: every page written, so that a fork would
// have to copy its page tables.
bool touchMemory(long long megabytes)
{
    const size_t size = size_t(megabytes) << 20;
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        logLine("memory not mapped");
        return false;
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t offset = 0; offset < size; offset += page)
        static_cast<volatile char *>(block)[offset] = 1;
    logLine("memory touched");
    return true;
}

[[noreturn]] void crash(const QByteArray &name)
{
    logLine("crashing");
    if (name == "ABRT")
        abort();
    if (name == "BUS")
        raise(SIGBUS);
    else if (name == "FPE")
        raise(SIGFPE);
    else if (name == "ILL")
        raise(SIGILL);
    else
        *static_cast<volatile int *>(nullptr) = 1;
    _exit(99);
}

// True for the first restarted instance that asks, of all the instances that
// share the log.
bool firstToCrashAfterRestart()
{
    const QByteArray path = qgetenv("CRASHAPP_LOG") + ".restart-crashed";
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // No core files from the tests' crashes, unless asked for.
    bool core = false;
    for (int i = 1; i < argc; ++i)
        core = core || strcmp(argv[i], "--core") == 0;
    const rlimit coreLimit = core ? rlimit{RLIM_INFINITY, RLIM_INFINITY} : rlimit{0, 0};
    setrlimit(RLIMIT_CORE, &coreLimit);

    QByteArray signalName = "SEGV";
    bool overflow = false, threadsFault = false, corruptAbout = false, waitForCrash = false;
    bool smallStackFault = false, smallStackAlone = false, fakeFaultWanted = false;
    QByteArray overflowThread, faultKind;
    bool gui = false, noApp = false, crashWhenRestarted = false, logStarts = false;
    int restartedCrashAfterMs = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--log-start") == 0) {
            logStarts = true;
            logStart("start");
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gui") == 0)
            gui = true;
        else if (strcmp(argv[i], "--crash-when-restarted") == 0)
            crashWhenRestarted = true;
        else if (strcmp(argv[i], "--restarted-crash-after") == 0 && i + 1 < argc)
            restartedCrashAfterMs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--no-app") == 0)
            noApp = true;
        else if (strcmp(argv[i], "--setuid-allowed") == 0)
            QCoreApplication::setSetuidAllowed(true);
        else if (strcmp(argv[i], "--env-fill") == 0 && i + 1 < argc)
            padEnvironment(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--nofile") == 0 && i + 1 < argc)
            setDescriptorLimit(rlim_t(strtoull(argv[i + 1], nullptr, 10)));
        else if (strcmp(argv[i], "--runtime-dir-for-socket-length") == 0 && i + 2 < argc)
            useRuntimeDirForSocketLength(atoi(argv[i + 1]), argv[i + 2]);
    }

    // Set-up removes the marker from the environment.
    const bool restarted = !qEnvironmentVariableIsEmpty("OSTREL_AUTO_RESTARTED");
    std::unique_ptr<QCoreApplication> app;
    if (!noApp)
        app.reset(gui ? new QGuiApplication(argc, argv) : new QCoreApplication(argc, argv));

    if (logStarts)
        logStart("set up");
    if (restarted) {
        QByteArray line = "restarted sigblk=" + blockedSignals() + " args=";
        for (int i = 1; i < argc; ++i)
            line += QByteArray(argv[i]) + (i + 1 < argc ? " " : "");
        logLine(line);
        QByteArray inherited = "restarted-env";
        for (char **entry = environ; entry && *entry; ++entry) {
            if (strncmp(*entry, "OSTREL_", 7) == 0)
                inherited += ' ' + QByteArray(*entry);
        }
        logLine(inherited);
        if (restartedCrashAfterMs >= 0 && firstToCrashAfterRestart()) {
            QThread::msleep(restartedCrashAfterMs);
            crashWhenRestarted = true;
        }
        if (!crashWhenRestarted)
            return 0;
    }

    QByteArray unlinkBeforeCrash;
    CloseGuard::Rules guardRules;
    bool guard = false;
    long long touchMegabytes = 0;
    bool workerCrash = false, forkCrash = false, doubleFree = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const QByteArray next = i + 1 < argc ? QByteArray(argv[i + 1]) : QByteArray();
        if (arg == "--flags")
            Ostrel::setFlags(Ostrel::CrashFlags(next.toInt()));
        else if (arg == "--save")
            Ostrel::setEmergencySaveFunction(saveFunction);
        else if (arg == "--save-crash")
            Ostrel::setEmergencySaveFunction(crashingSaveFunction);
        else if (arg == "--hang-in-save")
            Ostrel::setEmergencySaveFunction(hangingSaveFunction);
        else if (arg == "--nolvainit")
            Ostrel::loadedByNolvainit = true;
        else if (arg == "--identity-hex" || arg == "--identity-file") {
            QByteArray text = next;
            if (arg == "--identity-file") {
                QFile file(QFile::decodeName(next));
                text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            }
            const QList<QByteArray> items = text.split(',');
            QCoreApplication::setApplicationName(
                QString::fromUtf8(QByteArray::fromHex(items.value(0))));
            QCoreApplication::setApplicationVersion(
                QString::fromUtf8(QByteArray::fromHex(items.value(1))));
        } else if (arg == "--signal")
            signalName = next;
        else if (arg == "--about" || arg == "--about-hex") {
            QList<QByteArray> items = next.split(',');
            if (arg == "--about-hex") {
                for (QByteArray &item : items)
                    item = QByteArray::fromHex(item);
            }
            NolvaAboutData about;
            if (!items.value(0).isEmpty())
                about.setVersion(items.value(0));
            if (!items.value(1).isEmpty())
                about.setProgramName(items.value(1));
            if (!items.value(2).isEmpty())
                about.setBugAddress(items.value(2));
            if (!items.value(3).isEmpty())
                about.setProductName(items.value(3));
            NolvaAboutData::setApplicationData(about);
        } else if (arg == "--open-fds") {
            for (int n = 0; n < next.toInt(); ++n)
                open("/dev/null", O_RDONLY);
        } else if (arg == "--fork-handler-hang") {
            pthread_atfork(hangingForkHandler, nullptr, nullptr);
        } else if (arg == "--ignore-sigchld") {
            signal(SIGCHLD, SIG_IGN);
        } else if (arg == "--log-x-fd") {
            logLine("xfd " + xConnectionTarget());
        } else if (arg == "--overflow") {
            overflow = true;
        } else if (arg == "--fault") {
            faultKind = next;
        } else if (arg == "--fake-fault") {
            fakeFaultWanted = true;
        } else if (arg == "--overflow-on") {
            overflowThread = next;
        } else if (arg == "--small-stack-fault") {
            smallStackFault = true;
        } else if (arg == "--small-stack-fault-alone") {
            smallStackFault = smallStackAlone = true;
        } else if (arg == "--threads-fault") {
            threadsFault = true;
        } else if (arg == "--about-corrupt") {
            corruptAbout = true;
        } else if (arg == "--wait-for-crash") {
            waitForCrash = true;
        } else if (arg == "--arm-alloc-counter" || arg == "--arm-alloc-counter-and-alloc") {
            s_armAllocCounter
                = reinterpret_cast<ArmFunction>(dlsym(RTLD_DEFAULT, "alloccount_arm"));
            logLine(s_armAllocCounter ? "alloc counter found" : "alloc counter missing");
            if (s_armAllocCounter)
                Ostrel::setEmergencySaveFunction(
                    arg == "--arm-alloc-counter" ? armAllocCounter : armAllocCounterAndAllocate);
        } else if (arg == "--sanitizer-fault") {
            readPastHeapBlock();
        } else if (arg == "--init") {
            Ostrel::initialize();
        } else if (arg == "--enable-pelcor") {
            Ostrel::setPelcorEnabled(true);
        } else if (arg == "--setenv" && i + 1 < argc) {
            // putenv keeps the pointer: argv lives until the process ends.
            putenv(argv[i + 1]);
        } else if (arg == "--stale-socket-file") {
            leaveStaleSocketFile();
        } else if (arg == "--block-signal") {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, next.toInt());
            sigprocmask(SIG_BLOCK, &set, nullptr);
        } else if (arg == "--dup-to") {
            const int fd = open("/dev/null", O_RDONLY);
            dup2(fd, next.toInt());
            close(fd);
        } else if (arg == "--unlink-before-crash") {
            unlinkBeforeCrash = next;
        } else if (arg == "--close-guard") {
            guard = true;
            guardRules.noCloseRange = true;
            guardRules.killCloseFrom = next.toUInt();
        } else if (arg == "--no-pidfd") {
            guard = true;
            guardRules.noPidfd = true;
        } else if (arg == "--no-shared-memory-clone") {
            guard = true;
            guardRules.noSharedMemoryClone = true;
        } else if (arg == "--touch-mb") {
            touchMegabytes = next.toLongLong();
        } else if (arg == "--thread-churn") {
            startThreadChurn();
        } else if (arg == "--hold-stderr-lock") {
            holdStderrLock();
        } else if (arg == "--stderr-undrained") {
            makeStderrAFullPipe();
        } else if (arg == "--worker-crash") {
            workerCrash = true;
        } else if (arg == "--briefly-blocking-thread") {
            startBrieflyBlockingThread();
        } else if (arg == "--writer-threads") {
            startWriterThreads(next);
        } else if (arg == "--ignore-signals") {
            for (int sig : {SIGCHLD, SIGPIPE, SIGINT})
                signal(sig, SIG_IGN);
        } else if (arg == "--fork-crash") {
            forkCrash = true;
        } else if (arg == "--double-free") {
            doubleFree = true;
        } else if (arg == "--unparkable-reader") {
            startUnparkableReader();
        } else if (arg == "--other-thread-in-save") {
            startOtherThread(next);
            Ostrel::setEmergencySaveFunction(saveWhileOtherThreadTakesSignal);
        }
    }

    logLine("handler " + QByteArray(Ostrel::crashHandler() ? "installed" : "none"));
    if (corruptAbout)
        corruptAboutData();
    if (threadsFault)
        faultOnTwoThreads();
    if (workerCrash)
        crashOnWorkerWhileMainReturns();
    if (forkCrash)
        forkAndCrashInChild();
    if (doubleFree)
        doubleFreeWithDrainedCaches();
    if (!faultKind.isEmpty())
        fault(faultKind);
    if (fakeFaultWanted)
        fakeFault();
    if (!overflowThread.isEmpty())
        overflowOnThread(overflowThread);
    if (smallStackFault)
        faultOnThreadWithSmallStack(smallStackAlone);
    if (overflow) {
        logLine("crashing");
        _exit(recurse(0));
    }
    if (waitForCrash) {
        logLine("waiting euid=" + QByteArray::number(geteuid())
                + " secure=" + QByteArray::number(qulonglong(getauxval(AT_SECURE))));
        for (;;)
            pause();
    }
    if (!unlinkBeforeCrash.isEmpty())
        unlink(unlinkBeforeCrash.constData());
    if (touchMegabytes > 0 && !touchMemory(touchMegabytes))
        _exit(79);
    if (guard) {
        if (!CloseGuard::install(guardRules)) {
            logLine("close guard unsupported");
            _exit(78);
        }
    }
    crash(signalName);
}
