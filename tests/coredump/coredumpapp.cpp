// A Qt application that keeps its core when it crashes: named worker threads
// waiting in a known function, about data, and a fault in a known function on
// the main thread.
//
//   coredumpapp [--threads <n>] [--ballast-mib <n>] [--go-file <path>]
//     --threads      worker threads "worker-<i>" (default 3)
//     --ballast-mib  memory written before the crash, so that the core is large
//     --go-file      once the threads and the ballast are ready, log "ready" and
//                    wait for this file before the application object is made
// Every thread ready, it logs (CRASHAPP_LOG) "thread <name> <tid>" per worker,
// then (after the application object) "fault crashHere <tid>", and faults.
#include "applog.h"
#include <nolvaaboutdata.h>
#include <ostrel.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))
#if defined(__clang__)
#define FAULTING NOINLINE __attribute__((no_sanitize("address", "undefined")))
#else
#define FAULTING NOINLINE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif

namespace {

std::atomic<int> ready{0};

long threadId()
{
    return long(syscall(SYS_gettid));
}

NOINLINE void workerWaits(int index)
{
    const QByteArray name = "worker-" + QByteArray::number(index);
    pthread_setname_np(pthread_self(), name.constData());
    logLine("thread " + name + ' ' + QByteArray::number(qint64(threadId())));
    ready.fetch_add(1);
    for (;;)
        pause();
}

// Pages that compress as real data does, neither to nothing nor not at all.
void writeBallast(size_t mebibytes)
{
    const size_t size = mebibytes << 20;
    auto *bytes = static_cast<unsigned char *>(malloc(size));
    if (!bytes)
        return;
    unsigned state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i & 4095) < 1024 ? 0 : (unsigned char)(state >> 24) & 0x3f;
    }
    // Kept reachable until the crash.
    static unsigned char *volatile keep;
    keep = bytes;
    (void)keep;
}

} // namespace

// Outside the anonymous namespace, so that gdb and the report name it alike.
namespace CoredumpApp {
FAULTING void crashHere()
{
    logLine("fault crashHere " + QByteArray::number(qint64(threadId())));
    *static_cast<volatile int *>(nullptr) = 1;
}
} // namespace CoredumpApp

int main(int argc, char **argv)
{
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);

    int threads = 3;
    size_t ballast = 0;
    const char *goFile = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--threads") == 0)
            threads = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--ballast-mib") == 0)
            ballast = size_t(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--go-file") == 0)
            goFile = argv[i + 1];
    }
    // The slow part first: a caller that changes the machine's core pattern for
    // this crash needs it changed only from here on.
    writeBallast(ballast);
    for (int i = 0; i < threads; ++i)
        std::thread(workerWaits, i + 1).detach();
    while (ready.load() < threads)
        usleep(1000);
    if (goFile) {
        logLine("ready");
        while (access(goFile, F_OK) != 0)
            usleep(1000);
    }

    // The library reads the core pattern here.
    QCoreApplication app(argc, argv);
    NolvaAboutData about;
    about.setVersion("4.2.1");
    about.setProgramName("Core Keeper");
    about.setBugAddress("bugs@coredumpapp.invalid");
    about.setProductName("coredumpapp-product");
    NolvaAboutData::setApplicationData(about);
    // Also keeps the library linked where the linker drops unused libraries.
    logLine(QByteArray("reporter ") + (Ostrel::isPelcorEnabled() ? "enabled" : "disabled"));
    CoredumpApp::crashHere();
    return 99;
}
