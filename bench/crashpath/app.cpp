// crashpath_bench_app <soft descriptor limit> <file> [<handler> [<MiB>]]
// Sets the limit, lets the library set itself up, optionally writes <MiB> of
// memory, writes the CLOCK_MONOTONIC time in nanoseconds to <file> and faults
// at once. <handler>: "ostrel" (the library's, the default), or a bare handler
// that starts the reporter and waits for it, the floor in the same process
// image: "vfork" (a clone that shares memory, then execve) or "fork" (_Fork,
// then execve).
#include <ostrel.h>

#include <QtCore/QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool setDescriptorLimit(rlim_t soft)
{
    rlimit limit = {0, 0};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    if (limit.rlim_max < soft)
        limit.rlim_max = soft;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool touchMemory(long long megabytes)
{
    const size_t size = size_t(megabytes) << 20;
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    for (size_t offset = 0; offset < size; offset += 4096)
        static_cast<volatile char *>(block)[offset] = 1;
    return true;
}

char s_reporter[4096];
char *s_reporterArgv[] = {s_reporter, nullptr};
alignas(64) char s_stack[64 * 1024];
bool s_useFork = false;

int execReporter(void *)
{
    execve(s_reporter, s_reporterArgv, environ);
    _exit(127);
}

void bareHandler(int)
{
    const pid_t pid = s_useFork
        ? _Fork()
        : clone(execReporter, s_stack + sizeof(s_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    if (pid == 0)
        execReporter(nullptr);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    _exit(253);
}

void installBareHandler(bool useFork)
{
    const char *libexec = getenv("LIBEXEC_PATH");
    snprintf(s_reporter, sizeof(s_reporter), "%s/pelcor", libexec ? libexec : ".");
    s_useFork = useFork;
    struct sigaction action = {};
    action.sa_handler = bareHandler;
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!setDescriptorLimit(rlim_t(strtoull(argv[1], nullptr, 10))))
        return 77;
    const char *handler = argc > 3 ? argv[3] : "ostrel";
    const long long megabytes = argc > 4 ? atoll(argv[4]) : 0;

    QCoreApplication app(argc, argv);
    // Also keeps the library linked: nothing else here refers to it.
    if (!Ostrel::isPelcorEnabled())
        return 5;
    if (strcmp(handler, "ostrel") != 0)
        installBareHandler(strcmp(handler, "fork") == 0);
    if (megabytes > 0 && !touchMemory(megabytes))
        return 6;

    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char text[32];
    const int length = snprintf(text, sizeof(text), "%lld\n", nowNs());
    if (fd < 0 || write(fd, text, size_t(length)) != length)
        return 3;
    close(fd);

    *static_cast<volatile int *>(nullptr) = 1;
    return 4;
}
