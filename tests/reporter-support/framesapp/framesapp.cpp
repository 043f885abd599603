// Crashes in one of a few shapes of stack that a backtrace must show exactly as
// a debugger does, for pelcor's frame tests. Built twice, with and without
// optimisation, from this one source.
//
//   framesapp <inline|lambda|recursion|abort|waiting> [--core]
//   framesapp module <library> <go>
//     inline     a fault three inlined levels deep
//     lambda     a fault in a lambda connected to a signal, which is emitted
//     recursion  a fault at the bottom of a deep recursion
//     abort      abort() called, so the fault is inside the C library
//     waiting    a fault while another thread waits on a condition variable,
//                which the C library enters through a tail call
//     wait       logs "waiting" and waits for a signal from outside
//     module     loads library (framesmodule.cpp) and calls into it, where it
//                waits for the file go to exist and then faults
//     --core     allow a core file (the default forbids it)
// Qt knows its name and version ("framesfixture", "3.1.4"); it logs
// (CRASHAPP_LOG) "qt <the version of Qt it runs with>".
#include "applog.h"
#include <ostrel.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))
#define ALWAYS_INLINE inline __attribute__((always_inline))
// The faults are the point: no sanitizer may catch them first.
#if defined(__clang__)
#define NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))
#else
#define NO_SANITIZE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif

namespace {

volatile int *volatile target = reinterpret_cast<int *>(0x10);
volatile int sink = 0;

NO_SANITIZE ALWAYS_INLINE void innermost(int value)
{
    *target = value;
}

NO_SANITIZE ALWAYS_INLINE void middle(int value)
{
    innermost(value + 1);
    sink = value;
}

NO_SANITIZE ALWAYS_INLINE void outer(int value)
{
    middle(value * 3);
    sink = value;
}

NO_SANITIZE NOINLINE void physicalFault(int value)
{
    outer(value);
    sink = value;
}

NO_SANITIZE NOINLINE void faultInLambda()
{
    QObject sender;
    QObject::connect(&sender, &QObject::objectNameChanged, [](const QString &name) {
        *target = int(name.size());
        sink = 1;
    });
    sender.setObjectName(QStringLiteral("emitted"));
}

NO_SANITIZE NOINLINE int recurse(int depth)
{
    if (depth == 0) {
        *target = 1;
        return sink;
    }
    // Work after the call keeps the compiler from turning it into a loop.
    const int below = recurse(depth - 1);
    sink = below + depth;
    return sink;
}

NOINLINE void faultInAbort()
{
    abort();
}

pthread_mutex_t waitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t neverSignalled = PTHREAD_COND_INITIALIZER;
std::atomic<pid_t> waiterId{0};

NOINLINE void *waitForever(void *)
{
    waiterId = gettid();
    pthread_mutex_lock(&waitMutex);
    for (;;)
        pthread_cond_wait(&neverSignalled, &waitMutex);
    return nullptr;
}

// The kernel's word (proc(5)) that the thread sits in futex(2), below every
// frame of its wait.
bool waitsInFutex(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", int(tid));
    FILE *file = fopen(path, "r");
    if (!file)
        return false;
    int number = -1;
    const bool read = fscanf(file, "%d", &number) == 1;
    fclose(file);
    return read && number == SYS_futex;
}

NOINLINE void faultWhileAnotherWaits()
{
    pthread_t waiter;
    pthread_create(&waiter, nullptr, waitForever, nullptr);
    while (waiterId == 0 || !waitsInFutex(waiterId))
        usleep(1000);
    physicalFault(3);
}

// Callers of the library's frames in the program itself.
NOINLINE int faultInLibrary(const char *library, const char *go)
{
    void *handle = dlopen(library, RTLD_NOW);
    auto *entered = handle
        ? reinterpret_cast<void (*)(const char *)>(dlsym(handle, "moduleEntered"))
        : nullptr;
    if (!entered) {
        logLine(QByteArray("no library: ") + static_cast<const char *>(dlerror()));
        return 1;
    }
    entered(go);
    sink = 2;
    return sink;
}

} // namespace

int main(int argc, char **argv)
{
    const bool core = argc > 2 && strcmp(argv[2], "--core") == 0;
    const rlimit limit = core ? rlimit{RLIM_INFINITY, RLIM_INFINITY} : rlimit{0, 0};
    setrlimit(RLIMIT_CORE, &limit);
    // Known to Qt only: no about data names the application.
    QCoreApplication::setApplicationName(QStringLiteral("framesfixture"));
    QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4"));
    QCoreApplication app(argc, argv);
    logLine(QByteArray("qt ") + qVersion());
    Ostrel::initialize();
    Ostrel::setCrashHandler(Ostrel::defaultCrashHandler);
    logLine(QByteArray("handler ") + (Ostrel::crashHandler() ? "installed" : "none"));
    const QByteArray shape = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (shape == "inline")
        physicalFault(2);
    else if (shape == "lambda")
        faultInLambda();
    else if (shape == "recursion")
        recurse(60);
    else if (shape == "abort")
        faultInAbort();
    else if (shape == "waiting")
        faultWhileAnotherWaits();
    else if (shape == "module" && argc > 3)
        return faultInLibrary(argv[2], argv[3]);
    else if (shape == "wait") {
        logLine("waiting");
        for (;;)
            pause();
    }
    return 99;
}
