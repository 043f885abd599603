// "crashpath": how long the crash path takes at different soft descriptor
// limits. (a) from the fault to the first instruction of the reporter's main,
// which covers the handler, closing the descriptors and the start of the
// reporter; (b) from the reporter's exit to the end of the crashed process;
// (c) from the fault to that end. Closing must not cost a system call per
// possible descriptor, so (a) should not grow with the limit.
// "crashfloor": (a) against the floor of a bare handler in the same process
// image, at different sizes of the crashed process.
#include "benchmark.h"
#include "descriptorlimit.h"
#include "scratch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bench::directoryOf;
using Bench::nowNs;
using Bench::Scratch;

// Crashes for each limit in "crashpath", 21 in total, and for each pair of handler and size in
// "crashfloor", 63 in total.
constexpr int repetitions = 7;
// Keep these ascending: the final ratio divides the last limit's median by the first one's.
const rlim_t limits[] = {1024, 65536, 1048576};

// Reads one number when second is null, otherwise two. A missing or incomplete file gives false,
// which is how runOnce learns that a process never reached its time stamp.
bool readNumbers(const std::string &path, long long *first, long long *second)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    const int wanted = second ? 2 : 1;
    const int got = second ? fscanf(file, "%lld %lld", first, second) : fscanf(file, "%lld", first);
    fclose(file);
    return got == wanted;
}

// Differences between stamps taken in three processes, which works because CLOCK_MONOTONIC is the
// same for all of them. With the fault at 1.0 ms, the reporter's start at 3.5, its exit stamp at
// 3.6 and the end at 4.0, the fields are 2.5, 0.4 and 3.0.
struct Sample
{
    double toReporterMs;
    double afterReporterMs;
    double toEndMs;
};

bool runOnce(const std::string &binDir, rlim_t limit, Sample *sample,
             const char *handler = "ostrel", long long megabytes = 0)
{
    // New for every run, so a time file left by an earlier crash cannot be taken for this one's.
    Scratch scratch("crashpath-bench");
    if (scratch.path().empty())
        return false;
    const std::string runtime = scratch.path() + "/runtime";
    const std::string libexec = scratch.path() + "/libexec";
    mkdir(runtime.c_str(), 0700);
    mkdir((scratch.path() + "/cache").c_str(), 0700);
    mkdir(libexec.c_str(), 0700);
    if (symlink((binDir + "/crashpath_bench_reporter").c_str(), (libexec + "/pelcor").c_str()) != 0)
        return false;

    const std::string faultFile = scratch.path() + "/fault";
    const std::string timesFile = scratch.path() + "/times";
    std::vector<std::string> environment = Bench::crashEnvironment(scratch.path());
    // Meant for the reporter, which inherits it through the crashing application.
    environment.push_back("CRASHPATH_BENCH_TIMES=" + timesFile);
    std::vector<char *> envp = Bench::execVector(environment);

    const std::string app = binDir + "/crashpath_bench_app";
    // execve takes pointers to non-const characters, so each argument gets a string of its own
    // that lives until the child has called it.
    std::string limitText = std::to_string(limit);
    std::string appArg = app;
    std::string faultArg = faultFile;
    std::string handlerArg = handler;
    std::string sizeArg = std::to_string(megabytes);
    char *argv[] = {&appArg[0], &limitText[0], &faultArg[0], &handlerArg[0], &sizeArg[0], nullptr};

    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The crash path's messages would drown the figures.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // Read directly after waitpid returns, before any other work, since everything in between
    // would count towards (b) and (c).
    const long long ended = nowNs();
    // 77 is the application's exit code for a limit it could not set. Other statuses are not
    // judged, because a crashed application ends by a signal or with a handler's exit code; the
    // two time files decide instead.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return false;

    long long fault = 0, started = 0, exiting = 0;
    if (!readNumbers(faultFile, &fault, nullptr) || !readNumbers(timesFile, &started, &exiting))
        return false;
    sample->toReporterMs = double(started - fault) / 1e6;
    // The reporter takes its exit stamp before it writes its file, so this includes that write as
    // well as the exit.
    sample->afterReporterMs = double(ended - exiting) / 1e6;
    sample->toEndMs = double(ended - fault) / 1e6;
    return true;
}

// Needs at least one value, as does minimum; callers pass the results of a fixed, nonzero number
// of runs. An even count gives the mean of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double minimum(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

int runCrashPathBenchmark(const char *self)
{
    const std::string binDir = Bench::directoryOf(self);
    printf("%d crashes per limit; times in ms (median / min)\n", repetitions);
    printf("%10s  %24s  %24s  %24s\n", "soft limit", "(a) fault -> reporter",
           "(b) reporter exit -> end", "(c) fault -> end");

    std::vector<std::pair<rlim_t, double>> medians;
    for (rlim_t wanted : limits) {
        // May be lower than wanted. The row and the ratio then use the limit that was really
        // measured.
        const rlim_t limit = highestSettableDescriptorLimit(wanted);
        if (limit != wanted)
            printf("note: the soft limit %llu cannot be set here (hard limit not raisable); "
                   "measuring %llu\n",
                   static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(limit));
        std::vector<double> toReporter, afterReporter, toEnd;
        for (int i = 0; i < repetitions; ++i) {
            Sample sample;
            if (!runOnce(binDir, limit, &sample)) {
                fprintf(stderr, "crashpath: a run at limit %llu failed\n",
                        static_cast<unsigned long long>(limit));
                return 1;
            }
            toReporter.push_back(sample.toReporterMs);
            afterReporter.push_back(sample.afterReporterMs);
            toEnd.push_back(sample.toEndMs);
        }
        printf("%10llu  %11.2f / %10.2f  %11.2f / %10.2f  %11.2f / %10.2f\n",
               static_cast<unsigned long long>(limit), median(toReporter), minimum(toReporter),
               median(afterReporter), minimum(afterReporter), median(toEnd), minimum(toEnd));
        // Only (a) is kept for the ratio, as it is the figure that should not grow with the limit.
        medians.emplace_back(limit, median(toReporter));
    }
    // Close to 1 when the limit has no influence; 2.00 would mean that reaching the reporter takes
    // twice as long at the highest limit as at the lowest.
    printf("ratio of (a) medians, limit %llu / limit %llu: %.2f\n",
           static_cast<unsigned long long>(medians.back().first),
           static_cast<unsigned long long>(medians.front().first),
           medians.back().second / medians.front().second);
    fflush(stdout);
    return 0;
}

// The library's handler beside bare handlers in the same process image (a
// shared-memory clone, _Fork), with the crashed process holding 100 MiB, 1 GiB
// and 4 GiB of written memory; the runs are interleaved so that all see the
// same machine.
int runCrashFloorBenchmark(const char *self)
{
    const std::string binDir = Bench::directoryOf(self);
    // The names are the application's third argument. The order counts: index 0 is taken as the
    // library's handler and index 1 as the floor in the code below.
    const char *const handlers[] = {"ostrel", "vfork", "fork"};
    // In MiB. The application writes this memory before it takes the fault's time stamp, so
    // filling it is not part of the figures.
    const long long sizes[] = {100, 1024, 4096};
    // Must equal the lengths of the two arrays above; the result arrays and all loops rely on
    // them.
    constexpr int handlerCount = 3, sizeCount = 3;
    std::vector<double> toReporter[handlerCount][sizeCount], afterReporter[sizeCount],
        toEnd[sizeCount];
    for (int i = 0; i < repetitions; ++i) {
        for (int s = 0; s < sizeCount; ++s) {
            for (int h = 0; h < handlerCount; ++h) {
                Sample sample;
                // The descriptor limit stays at 1024 so that only the handler and the size vary.
                if (!runOnce(binDir, 1024, &sample, handlers[h], sizes[s])) {
                    fprintf(stderr, "crashfloor: a run (%s, %lld MiB) failed\n", handlers[h],
                            sizes[s]);
                    return 1;
                }
                toReporter[h][s].push_back(sample.toReporterMs);
                // The times after the reporter's exit are printed for the library's handler only,
                // so the bare handlers' are dropped.
                if (h == 0) {
                    afterReporter[s].push_back(sample.afterReporterMs);
                    toEnd[s].push_back(sample.toEndMs);
                }
            }
        }
    }
    printf("%d crashes per cell, interleaved; medians in ms\n", repetitions);
    printf("fault -> reporter starts:\n%10s", "memory");
    for (const char *handler : handlers)
        printf("  %14s", handler);
    printf("  %14s\n", "ostrel / vfork");
    for (int s = 0; s < sizeCount; ++s) {
        printf("%6lld MiB", sizes[s]);
        for (int h = 0; h < handlerCount; ++h)
            printf("  %14.2f", median(toReporter[h][s]));
        // 1.10 means that the library needs a tenth longer than the bare shared-memory clone at
        // this size.
        printf("  %14.2f\n", median(toReporter[0][s]) / median(toReporter[1][s]));
    }
    // Shows growth with the size of the process. A fork copies the page tables and so gets dearer
    // with more written memory, while a clone with CLONE_VM shares them.
    for (int h = 0; h < handlerCount; ++h)
        printf("%s: 4 GiB / 100 MiB = %.2f\n", handlers[h],
               median(toReporter[h][sizeCount - 1]) / median(toReporter[h][0]));
    printf("library's handler, reporter exits at once:\n");
    for (int s = 0; s < sizeCount; ++s)
        printf("%6lld MiB  reporter exit -> end %.2f  fault -> end %.2f\n", sizes[s],
               median(afterReporter[s]), median(toEnd[s]));
    fflush(stdout);
    return 0;
}

// Two entries from one file, so that either benchmark can be named alone on the command line.
const Bench::Registration crashPathRegistration(
    {"crashpath", "crash path duration at soft descriptor limits 1024, 65536, 1048576",
     runCrashPathBenchmark});
const Bench::Registration crashFloorRegistration(
    {"crashfloor", "fault -> reporter against a bare clone+exec and fork+exec, 100 MiB to 4 GiB",
     runCrashFloorBenchmark});

} // namespace
