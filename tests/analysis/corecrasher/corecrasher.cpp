// Crashes in known ways and leaves the kernel's core in its working directory
// (the kernel's core pattern "core"), for the analysis tests. Plain C++ and
// POSIX threads: the core is the point, not a crash handler.
//
//   corecrasher [--threads <n>] <mode>
//     recurse <depth>       main thread: recursion <depth> deep, then a fault at 0xdead
//     recurse-worker <depth>  the same on a thread named "faulter"
//     overflow              recursion without end on the main thread
//     overflow-worker       the same on a thread named "overflower"
//     altstack              a thread named "altstack" faults; its handler runs on
//                           the alternate signal stack and aborts there
//     module <path>         faults inside bombFault() of the shared object at path
//   --threads <n>           extra threads ("sleeper-<i>") that sleep meanwhile
// Prints "thread <name> <tid>" per thread, then "crashing <tid>", on standard output.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

namespace {

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

void announce(const char *name)
{
    pthread_setname_np(pthread_self(), name);
    printf("thread %s %d\n", name, int(threadId()));
    fflush(stdout);
}

void crashing()
{
    printf("crashing %d\n", int(threadId()));
    fflush(stdout);
}

std::atomic<int> s_ready{0};

void *sleeper(void *name)
{
    announce(static_cast<const char *>(name));
    ++s_ready;
    for (;;)
        pause();
    return nullptr;
}

volatile int s_sink = 0;

NOINLINE void faultAtDead()
{
    *reinterpret_cast<volatile int *>(0xdead) = 1;
}

NOINLINE int recurseThenFault(int depth)
{
    if (depth <= 0) {
        faultAtDead();
        return 0;
    }
    return recurseThenFault(depth - 1) + s_sink;
}

NOINLINE int recurseForever(int depth)
{
    volatile char pad[64];
    pad[0] = char(depth);
    if (s_sink < 0) // never: the recursion has no end
        return 0;
    return recurseForever(depth + 1) + pad[0] + s_sink;
}

int s_depth = 0;

void *faulter(void *)
{
    announce("faulter");
    crashing();
    recurseThenFault(s_depth);
    return nullptr;
}

void *overflower(void *)
{
    announce("overflower");
    crashing();
    recurseForever(0);
    return nullptr;
}

void abortOnAlternateStack(int)
{
    abort();
}

NOINLINE void faultWithHandlerOnAlternateStack()
{
    faultAtDead();
}

void *altstackThread(void *)
{
    announce("altstack");
    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof(stack);
    sigaltstack(&alternate, nullptr);
    struct sigaction action{};
    action.sa_handler = abortOnAlternateStack;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    crashing();
    faultWithHandlerOnAlternateStack();
    return nullptr;
}

void runThread(void *(*body)(void *))
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0)
        _exit(75);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv)
{
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    int arg = 1;
    int sleepers = 0;
    if (arg + 1 < argc && strcmp(argv[arg], "--threads") == 0) {
        sleepers = atoi(argv[arg + 1]);
        arg += 2;
    }
    if (arg >= argc)
        return 2;
    const std::string mode = argv[arg];
    const char *value = arg + 1 < argc ? argv[arg + 1] : "";

    announce("main");
    static std::vector<std::string> names;
    names.reserve(size_t(sleepers));
    for (int i = 0; i < sleepers; ++i) {
        names.push_back("sleeper-" + std::to_string(i));
        pthread_t thread;
        if (pthread_create(&thread, nullptr, sleeper, const_cast<char *>(names.back().c_str())) != 0)
            return 75;
    }
    while (s_ready.load() < sleepers)
        usleep(1000);

    if (mode == "recurse") {
        crashing();
        return recurseThenFault(atoi(value));
    }
    if (mode == "recurse-worker") {
        s_depth = atoi(value);
        runThread(faulter);
    }
    if (mode == "overflow") {
        crashing();
        return recurseForever(0);
    }
    if (mode == "overflow-worker")
        runThread(overflower);
    if (mode == "altstack")
        runThread(altstackThread);
    if (mode == "module") {
        void *module = dlopen(value, RTLD_NOW);
        if (!module) {
            fprintf(stderr, "%s\n", dlerror());
            return 76;
        }
        auto fault = reinterpret_cast<void (*)()>(dlsym(module, "bombFault"));
        if (!fault)
            return 77;
        crashing();
        fault();
    }
    return 2;
}
