// Stand-in reporter of the "crashpath" benchmark: takes the CLOCK_MONOTONIC time
// first thing, and again just before it exits, and writes both to the file that
// CRASHPATH_BENCH_TIMES names. No Qt, so that its own start costs little.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

} // namespace

int main()
{
    const long long started = nowNs();
    const char *path = getenv("CRASHPATH_BENCH_TIMES");
    if (!path)
        return 2;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 3;
    char text[64];
    const long long exiting = nowNs();
    const int length = snprintf(text, sizeof(text), "%lld %lld\n", started, exiting);
    const bool written = write(fd, text, size_t(length)) == length;
    close(fd);
    return written ? 0 : 4;
}
