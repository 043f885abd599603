// Shared by the crash tests and the crash-path benchmark.
#ifndef OSTREL_TESTS_DESCRIPTORLIMIT_H
#define OSTREL_TESTS_DESCRIPTORLIMIT_H

#include <algorithm>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The highest soft descriptor limit up to wanted that a child can set (raising
// the hard limit needs CAP_SYS_RESOURCE). Probed in a child, so this process's
// own limits stay as they are.
inline rlim_t highestSettableDescriptorLimit(rlim_t wanted)
{
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit = {0, 0};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = wanted;
        if (limit.rlim_max < wanted)
            limit.rlim_max = wanted;
        _exit(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return wanted;
    rlimit limit = {0, 0};
    getrlimit(RLIMIT_NOFILE, &limit);
    return std::min(wanted, limit.rlim_max);
}

#endif
