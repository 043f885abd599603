// "coreanalysis": pelcor's analysis of an ELF core, from its start to the
// report on disk, and its peak memory: on the kernel's core of a Qt
// application with ten threads, and on cores of a crash in a module whose
// compressed debug section declares 1 GiB and 3 GiB.
#include "benchmark.h"
#include "scratch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bench::Scratch;

// Runs per cache state. With 21 sorted values the median is values[10], a real measurement, and
// the two states together cost 42 measured runs plus one that fills the cache.
constexpr int analyses = 21;

// What one helper process prints about itself, in the order ms, peakKiB, libcDebugFile. Only
// meaningful when analyseOnce returned true, since a short read may leave some fields at their
// defaults.
struct Figures
{
    double ms = 0;
    // From getrusage for the helper's waited-for children, which Linux reports in KiB; the output
    // divides by 1024 for MiB.
    long peakKiB = 0;
    bool libcDebugFile = false;
};

// The cache of inflated debug files that the helpers use, under the scratch
// directory: empty at first, as on a user's first crash.
std::string s_cacheHome;

// Runs argv in dir with its output to out (or nowhere); returns the wait status.
int run(const std::vector<std::string> &arguments, const std::string &dir, const std::string &out)
{
    // The strings and pointer arrays are built before the fork, so the child only has to make
    // system calls.
    std::vector<std::string> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        // An inherited XDG_CACHE_HOME is dropped, since a second entry of the same name would
        // leave it open which one a program reads.
        if (strncmp(*entry, "XDG_CACHE_HOME=", 15) != 0)
            environment.push_back(*entry);
    }
    if (!s_cacheHome.empty())
        environment.push_back("XDG_CACHE_HOME=" + s_cacheHome);
    // The pointers reach into the strings of environment, so nothing may be added to it from here
    // on: a reallocation would move the strings and leave the pointers dangling.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // The chdir has already happened, so a relative out, like a relative argv[0], would be
        // looked up under dir.
        const int output = open(out.empty() ? "/dev/null" : out.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(output, 1);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit leaves the parent's copied stdio buffers
        // unflushed, and the 127 counts as a failure with every caller.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // The raw wait status, to be taken apart with the W macros. The -1 of a failed fork is neither
    // WIFEXITED nor WIFSIGNALED, so callers see it as a failure too.
    return status;
}

// The kernel's core of program run in dir ("core" or "core.<pid>"), or empty.
std::string crashForCore(const std::vector<std::string> &arguments, const std::string &dir)
{
    // The result is ignored because the directory may exist already: the bomb cases create theirs
    // before they call this.
    mkdir(dir.c_str(), 0700);
    const int status = run(arguments, dir, std::string());
    if (!WIFSIGNALED(status))
        return std::string();
    struct stat info;
    if (stat((dir + "/core").c_str(), &info) == 0)
        return dir + "/core";
    return std::string();
}

// Runs the helper once, with its standard output in a file, and parses that file. The report and
// the figures file are overwritten by the next run in the same scratch directory, so read them
// before calling again.
bool analyseOnce(const std::string &binDir, const std::string &core, const std::string &scratch,
                 Figures *figures, bool fillCache = false)
{
    const std::string out = scratch + "/figures";
    std::vector<std::string> arguments = {binDir + "/coreanalysis_bench_analyse", core,
                                          scratch + "/report"};
    if (fillCache)
        arguments.push_back("--fill-cache");
    const int status = run(arguments, scratch, out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    FILE *file = fopen(out.c_str(), "r");
    if (!file)
        return false;
    int libc = 0;
    // Must match the helper's printf of three values; anything short of three counts as a failed
    // run.
    const bool read = fscanf(file, "%lf %ld %d", &figures->ms, &figures->peakKiB, &libc) == 3;
    fclose(file);
    figures->libcDebugFile = libc != 0;
    return read;
}

// Takes its own copy to sort, so the caller's order is kept. An even count yields the upper of the
// two middle values, and no values yield 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool kernelWritesCoresHere()
{
    FILE *file = fopen("/proc/sys/kernel/core_pattern", "r");
    if (!file)
        return false;
    char pattern[256] = {};
    const bool read = fgets(pattern, sizeof(pattern), file) != nullptr;
    fclose(file);
    // A leading '|' pipes the core to a program and a '/' names another directory; in both cases
    // nothing would appear in the crashed program's directory. A plain "core" passes.
    return read && pattern[0] != '|' && !strchr(pattern, '/');
}

int runCoreAnalysisBenchmark(const char *self)
{
    if (!kernelWritesCoresHere()) {
        printf("skipped: the kernel's core pattern does not write cores into the working "
               "directory\n");
        return 0;
    }
    const std::string binDir = Bench::directoryOf(self);
    Scratch scratch("coreanalysis-bench");
    if (scratch.path().empty())
        return 1;
    const std::string core = crashForCore({binDir + "/coreanalysis_bench_app"}, scratch.path() + "/qt");
    if (core.empty()) {
        fprintf(stderr, "coreanalysis: the Qt application left no core\n");
        return 1;
    }
    // Set only after the Qt application has crashed, so that the application runs without this
    // variable and the analyses share one cache directory.
    s_cacheHome = scratch.path() + "/cache";
    mkdir(s_cacheHome.c_str(), 0700);
    // The order matters: both passes use the same cache directory, so the empty state has to be
    // measured before the filling run. The measured runs omit --fill-cache and so do not fill it
    // themselves.
    for (const bool cached : {false, true}) {
        // The first crash inflates the debug files and fills the cache for the
        // next ones, as pelcor's follow-up does.
        Figures filling;
        if (cached && !analyseOnce(binDir, core, scratch.path(), &filling, true)) {
            fprintf(stderr, "coreanalysis: filling the debug cache failed\n");
            return 1;
        }
        std::vector<double> times, peaks;
        bool libcDebugFile = false;
        for (int i = 0; i < analyses; ++i) {
            Figures figures;
            if (!analyseOnce(binDir, core, scratch.path(), &figures)) {
                fprintf(stderr, "coreanalysis: an analysis failed\n");
                return 1;
            }
            times.push_back(figures.ms);
            peaks.push_back(double(figures.peakKiB) / 1024.0);
            libcDebugFile = figures.libcDebugFile;
        }
        printf("%d analyses of the kernel's core of a Qt application with 10 threads (libc's "
               "debug file %s; debug cache %s)\n",
               analyses, libcDebugFile ? "present" : "absent", cached ? "filled" : "empty");
        printf("  start -> report on disk: median %.1f ms, min %.1f, max %.1f\n", median(times),
               *std::min_element(times.begin(), times.end()),
               *std::max_element(times.begin(), times.end()));
        printf("  peak resident memory of the analysis: median %.1f MiB, max %.1f MiB\n",
               median(peaks), *std::max_element(peaks.begin(), peaks.end()));
    }

    // Unsigned long long because the shift below overflows an int: 3 << 30 is 3221225472.
    for (const unsigned long long gib : {1ULL, 3ULL}) {
        // A directory for each size keeps the cores apart, as both are called "core", and the
        // reports too.
        const std::string dir = scratch.path() + "/bomb-" + std::to_string(gib);
        mkdir(dir.c_str(), 0700);
        const std::string bomb = dir + "/libbomb.so";
        if (run({binDir + "/coreanalysis_bench_analyse", "--bomb", OSTREL_BENCH_BOMB_MODULE, bomb,
                 std::to_string(gib << 30)},
                dir, std::string())
            != 0) {
            fprintf(stderr, "coreanalysis: the %llu GiB module was not made\n", gib);
            return 1;
        }
        const std::string bombCore
            = crashForCore({binDir + "/coreanalysis_bench_crasher", "module", bomb}, dir);
        Figures figures;
        // A single run for each size, so these figures are one sample and not a median.
        if (bombCore.empty() || !analyseOnce(binDir, bombCore, dir, &figures)) {
            fprintf(stderr, "coreanalysis: the %llu GiB case failed\n", gib);
            return 1;
        }
        printf("a module whose debug section declares %llu GiB: report on disk in %.1f ms, peak "
               "%.1f MiB\n",
               gib, figures.ms, double(figures.peakKiB) / 1024.0);
    }
    return 0;
}

// The constructor adds the entry to the registry during static initialisation; nothing refers to
// the object afterwards.
const Bench::Registration registration({"coreanalysis",
                                        "pelcor's analysis of an ELF core: to the report on disk "
                                        "and its peak memory, also with debug-section bombs",
                                        runCoreAnalysisBenchmark});

} // namespace
