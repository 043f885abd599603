// What the crash benchmarks share: a monotonic clock, a scratch directory per
// run and the directory of the benchmark program, where the helper programs are.
#ifndef OSTREL_BENCH_SCRATCH_H
#define OSTREL_BENCH_SCRATCH_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h> // environ

namespace Bench {

inline long long nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Absolute: links to the helpers are made in other directories.
inline std::string directoryOf(const char *program)
{
    char resolved[PATH_MAX];
    const std::string path = realpath(program, resolved) ? resolved : program;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A new directory under TMPDIR (or /tmp), removed with everything in it.
class Scratch
{
public:
    explicit Scratch(const std::string &name)
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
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

// The benchmark's own environment without what would change the crash path
// (and without the prefixes in alsoDropped), pointed at the runtime, cache and
// reporter directories <scratch>/runtime, /cache and /libexec.
inline std::vector<std::string> crashEnvironment(const std::string &scratch,
                                                 const std::vector<const char *> &alsoDropped = {})
{
    std::vector<const char *> dropped = {"NOLVA_DEBUG=",     "OSTREL_",         "RUNNING_UNDER_RR=",
                                         "XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=", "LIBEXEC_PATH="};
    dropped.insert(dropped.end(), alsoDropped.begin(), alsoDropped.end());
    std::vector<std::string> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        bool drop = false;
        for (const char *prefix : dropped)
            drop = drop || text.compare(0, strlen(prefix), prefix) == 0;
        if (!drop)
            environment.push_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + scratch + "/runtime");
    environment.push_back("XDG_CACHE_HOME=" + scratch + "/cache");
    environment.push_back("LIBEXEC_PATH=" + scratch + "/libexec");
    return environment;
}

// A null-terminated vector for execve; valid while strings is unchanged.
inline std::vector<char *> execVector(std::vector<std::string> &strings)
{
    std::vector<char *> vector;
    for (std::string &text : strings)
        vector.push_back(&text[0]);
    vector.push_back(nullptr);
    return vector;
}

} // namespace Bench

#endif
