// What the crash benchmarks share: a monotonic clock, the benchmark program's
// directory and a scratch directory per run.
#ifndef OSTREL_BENCH_SCRATCH_H
#define OSTREL_BENCH_SCRATCH_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace Bench {

inline long long nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Absolute: reporter links are made in other directories.
inline std::string directoryOf(const char *program)
{
    char resolved[PATH_MAX];
    const std::string path = realpath(program, resolved) ? resolved : program;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A fresh directory /tmp/<prefix>-XXXXXX, removed with everything in it.
class Scratch
{
public:
    explicit Scratch(const std::string &prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]))
            m_path = pattern;
    }
    ~Scratch()
    {
        if (!m_path.empty()) {
            const std::string command = "rm -rf '" + m_path + "'";
            if (system(command.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", m_path.c_str());
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace Bench

#endif
