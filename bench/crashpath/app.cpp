// crashpath_bench_app <soft descriptor limit> <file>
// Sets the limit, lets the library set itself up, writes the CLOCK_MONOTONIC
// time in nanoseconds to <file> and faults at once.
#include <ostrel.h>

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!setDescriptorLimit(rlim_t(strtoull(argv[1], nullptr, 10))))
        return 77;

    QCoreApplication app(argc, argv);
    // Also keeps the library linked: nothing else here refers to it.
    if (!Ostrel::isPelcorEnabled())
        return 5;

    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char text[32];
    const int length = snprintf(text, sizeof(text), "%lld\n", nowNs());
    if (fd < 0 || write(fd, text, size_t(length)) != length)
        return 3;
    close(fd);

    *static_cast<volatile int *>(nullptr) = 1;
    return 4;
}
