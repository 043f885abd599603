// "crashpath": how long the crash path takes at different soft descriptor
// limits. (a) from the fault to the first instruction of the reporter's main,
// which covers the handler, closing the descriptors and the start of the
// reporter; (b) from the reporter's exit to the end of the crashed process.
// Closing must not cost a system call per possible descriptor, so (a) should not
// grow with the limit.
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

constexpr int repetitions = 7;
const rlim_t limits[] = {1024, 65536, 1048576};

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

struct Sample
{
    double toReporterMs;
    double afterReporterMs;
};

bool runOnce(const std::string &binDir, rlim_t limit, Sample *sample)
{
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
    environment.push_back("CRASHPATH_BENCH_TIMES=" + timesFile);
    std::vector<char *> envp = Bench::execVector(environment);

    const std::string app = binDir + "/crashpath_bench_app";
    std::string limitText = std::to_string(limit);
    std::string appArg = app;
    std::string faultArg = faultFile;
    char *argv[] = {&appArg[0], &limitText[0], &faultArg[0], nullptr};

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
    const long long ended = nowNs();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return false;

    long long fault = 0, started = 0, exiting = 0;
    if (!readNumbers(faultFile, &fault, nullptr) || !readNumbers(timesFile, &started, &exiting))
        return false;
    sample->toReporterMs = double(started - fault) / 1e6;
    sample->afterReporterMs = double(ended - exiting) / 1e6;
    return true;
}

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
    printf("%10s  %24s  %24s\n", "soft limit", "(a) fault -> reporter", "(b) reporter exit -> end");

    std::vector<std::pair<rlim_t, double>> medians;
    for (rlim_t wanted : limits) {
        const rlim_t limit = highestSettableDescriptorLimit(wanted);
        if (limit != wanted)
            printf("note: the soft limit %llu cannot be set here (hard limit not raisable); "
                   "measuring %llu\n",
                   static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(limit));
        std::vector<double> toReporter, afterReporter;
        for (int i = 0; i < repetitions; ++i) {
            Sample sample;
            if (!runOnce(binDir, limit, &sample)) {
                fprintf(stderr, "crashpath: a run at limit %llu failed\n",
                        static_cast<unsigned long long>(limit));
                return 1;
            }
            toReporter.push_back(sample.toReporterMs);
            afterReporter.push_back(sample.afterReporterMs);
        }
        printf("%10llu  %11.2f / %10.2f  %11.2f / %10.2f\n", static_cast<unsigned long long>(limit),
               median(toReporter), minimum(toReporter), median(afterReporter),
               minimum(afterReporter));
        medians.emplace_back(limit, median(toReporter));
    }
    printf("ratio of (a) medians, limit %llu / limit %llu: %.2f\n",
           static_cast<unsigned long long>(medians.back().first),
           static_cast<unsigned long long>(medians.front().first),
           medians.back().second / medians.front().second);
    printf("(b) includes up to one 1000 ms wait for a reporter connection: the crashed process "
           "sees the\n"
           "reporter's end between two such waits\n");
    fflush(stdout);
    return 0;
}

const Bench::Registration crashPathRegistration(
    {"crashpath", "crash path duration at soft descriptor limits 1024, 65536, 1048576",
     runCrashPathBenchmark});

} // namespace
