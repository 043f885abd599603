// Installed as "pelcor" for the memory figure: runs the real pelcor
// (PELCOR_BENCH_REAL) with the same arguments and writes its peak resident
// size in KiB to PELCOR_BENCH_PEAK.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int, char **argv)
{
    const char *real = getenv("PELCOR_BENCH_REAL");
    const char *peak = getenv("PELCOR_BENCH_PEAK");
    if (!real || !peak)
        return 2;
    const pid_t child = fork();
    if (child == 0) {
        argv[0] = const_cast<char *>(real);
        execv(real, argv);
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) { }
    if (FILE *file = fopen(peak, "w")) {
        fprintf(file, "%ld\n", usage.ru_maxrss);
        fclose(file);
    }
    return 0;
}
