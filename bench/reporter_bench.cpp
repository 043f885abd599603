// "reporter": pelcor at a crash of a Qt application (offscreen) with ten
// threads: from the fault to the report on disk and to the end of the crashed
// process, beside a bare capture (stop the threads, copy the same stacks, let
// go: the floor for the end of the process), pelcor inside a seccomp sandbox
// that refuses ptrace and process_vm_readv (the crashed process sends its
// memory over the reporter socket), and gdb ("thread apply all bt") as the
// collector on the same kind of crash, and the peak memory of pelcor's
// capture, the part that holds the crashed process. "reporterthreads": the
// same beside the bare capture for 10, 100 and 1000 threads, and pelcor alone
// at 1000 and 5000.
#include "benchmark.h"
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
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bench::directoryOf;
using Bench::nowNs;
using Bench::Scratch;

constexpr int crashes = 21;
constexpr int memoryRuns = 5;

enum class Collector { Pelcor, PelcorSocket, Bare, Gdb, PelcorMemory };

struct Sample
{
    double toNamesMs = 0; // to the report rewritten with names fetched from a server
    double toReportMs = 0;
    double toEndMs = 0;
    long peakKiB = 0;
};

bool writeExecutable(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (!file)
        return false;
    fputs(text.c_str(), file);
    fclose(file);
    return chmod(path.c_str(), 0700) == 0;
}

// The reporter for one run, as "pelcor" in libexec.
bool installCollector(Collector collector, const std::string &binDir, const std::string &scratch,
                      const std::string &reports)
{
    const std::string pelcor = scratch + "/libexec/pelcor";
    switch (collector) {
    case Collector::Pelcor:
    case Collector::PelcorSocket:
        return symlink(OSTREL_BENCH_PELCOR, pelcor.c_str()) == 0;
    case Collector::PelcorMemory:
        return symlink((binDir + "/reporter_bench_memory").c_str(), pelcor.c_str()) == 0;
    case Collector::Bare:
        return symlink((binDir + "/reporter_bench_bare").c_str(), pelcor.c_str()) == 0;
    case Collector::Gdb:
        // The same end as pelcor's: the backtrace renamed into the reports directory.
        return writeExecutable(pelcor,
                               "#!/bin/sh\n"
                               "while [ $# -gt 0 ]; do [ \"$1\" = --pid ] && pid=$2; shift; done\n"
                               "gdb -p \"$pid\" -batch -ex 'thread apply all bt' >'"
                                   + scratch
                                   + "/gdb.out' 2>&1\n"
                                     "mv '"
                                   + scratch + "/gdb.out' '" + reports + "/gdb.json'\n");
    }
    return false;
}

// A cache of inflated debug files that lasts across crashes, as a user's
// does; empty: each crash's own, empty one.
std::string s_lastingCache;
// Seconds a run's scratch directory outlives the crash, for the follow-up
// that reads its report.
unsigned s_lingerSeconds = 0;
// A debuginfod server that has the debug file of s_strippedApp; empty: none.
std::string s_debuginfodUrl;
std::string s_strippedApp;
// The crashed application's threads, its main thread included.
int s_threads = 10;

std::vector<std::string> runEnvironment(const std::string &scratch)
{
    std::vector<std::string> environment = Bench::crashEnvironment(
        scratch, {"XDG_DATA_HOME=", "QT_QPA_PLATFORM=", "DEBUGINFOD_URLS=", "CRASHAPP_LOG="});
    environment.push_back("XDG_DATA_HOME=" + scratch + "/data");
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("OSTREL_NO_METADATA=1");
    environment.push_back(std::string("PELCOR_BENCH_REAL=") + OSTREL_BENCH_PELCOR);
    environment.push_back("PELCOR_BENCH_PEAK=" + scratch + "/peak");
    if (!s_debuginfodUrl.empty())
        environment.push_back("DEBUGINFOD_URLS=" + s_debuginfodUrl);
    if (!s_lastingCache.empty()) {
        for (std::string &entry : environment) {
            if (entry.compare(0, 15, "XDG_CACHE_HOME=") == 0)
                entry = "XDG_CACHE_HOME=" + s_lastingCache;
        }
    }
    return environment;
}

long long readNumber(const std::string &path)
{
    long long value = -1;
    if (FILE *file = fopen(path.c_str(), "r")) {
        if (fscanf(file, "%lld", &value) != 1)
            value = -1;
        fclose(file);
    }
    return value;
}

// A finished report's JSON: "<base>.json", not a temporary ".<base>.json.tmp...".
bool isReportName(const char *name)
{
    const size_t length = strlen(name);
    return name[0] != '.' && length > 5 && strcmp(name + length - 5, ".json") == 0;
}

// True when the report's capture is the one named (its JSON has a line
// "capture": "<capture>").
bool reportCapturedBy(const std::string &path, const char *capture)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    const std::string wanted = std::string("\"capture\": \"") + capture + '"';
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, file))
        found = strstr(line, wanted.c_str()) != nullptr;
    fclose(file);
    return found;
}

bool runOnce(Collector collector, const std::string &binDir, Sample *sample)
{
    Scratch scratch("reporter-bench");
    if (scratch.path().empty())
        return false;
    const std::string reports = scratch.path() + "/data/ostrel/reports";
    for (const char *dir :
         {"/runtime", "/cache", "/libexec", "/data", "/data/ostrel", "/data/ostrel/reports"})
        mkdir((scratch.path() + dir).c_str(), 0700);
    if (!installCollector(collector, binDir, scratch.path(), reports))
        return false;

    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, reports.c_str(), IN_MOVED_TO) < 0)
        return false;

    std::vector<std::string> environment = runEnvironment(scratch.path());
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string app = s_strippedApp.empty() ? binDir + "/reporter_bench_app" : s_strippedApp;
    std::string stamp = scratch.path() + "/fault";
    std::string qtThreads = "--qt-threads", others = std::to_string(s_threads - 1),
                stampOption = "--stamp";
    // The socket fallback: the application, and so pelcor, under a filter that
    // refuses ptrace and process_vm_readv.
    std::string sandbox = binDir + "/reporter_bench_seccomprun", profile = "ptrace-vmread";
    std::vector<char *> argv;
    if (collector == Collector::PelcorSocket)
        argv = {&sandbox[0], &profile[0]};
    for (std::string *argument : {&app, &qtThreads, &others, &stampOption, &stamp})
        argv.push_back(&(*argument)[0]);
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    long long reportAt = 0, endAt = 0, namesAt = 0;
    const bool namesExpected = !s_debuginfodUrl.empty();
    std::string reportName;
    const long long giveUp = nowNs() + 120LL * 1000000000LL;
    // The bare capture writes no report.
    const bool reportExpected = collector != Collector::Bare;
    while (((reportExpected && reportAt == 0) || endAt == 0 || (namesExpected && namesAt == 0))
           && nowNs() < giveUp) {
        pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(fds, endAt ? 1 : 2, 100) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char buffer[4096];
            ssize_t length;
            while ((length = read(watch, buffer, sizeof(buffer))) > 0) {
                // Only the JSON's rename completes a report; the snapshot's
                // rename comes earlier. Only the bytes this read returned are
                // events: the rest of the buffer may hold an earlier run's.
                const char *const end = buffer + length;
                for (const char *p = buffer; p + sizeof(inotify_event) <= end;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(p);
                    if (event->len && isReportName(event->name) && reportAt && !namesAt)
                        namesAt = nowNs();
                    if (event->len && isReportName(event->name) && !reportAt) {
                        reportAt = nowNs();
                        reportName = event->name;
                    }
                    p += sizeof(inotify_event) + event->len;
                }
            }
        }
        if (!endAt && (fds[1].revents & POLLIN))
            endAt = nowNs();
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(pidfd);
    close(watch);
    const long long fault = readNumber(stamp);
    if (fault <= 0 || (reportExpected && !reportAt) || !endAt || (namesExpected && !namesAt))
        return false;
    sample->toNamesMs = namesExpected ? double(namesAt - fault) / 1e6 : 0;
    if (collector == Collector::PelcorSocket
        && !reportCapturedBy(reports + '/' + reportName, "socket")) {
        fprintf(stderr, "reporter: the sandboxed crash was not captured over the socket\n");
        return false;
    }
    sample->toReportMs = reportExpected ? double(reportAt - fault) / 1e6 : 0;
    sample->toEndMs = double(endAt - fault) / 1e6;
    if (collector == Collector::PelcorMemory) {
        // The stand-in writes the figure once pelcor has exited.
        for (int i = 0; i < 100 && readNumber(scratch.path() + "/peak") < 0; ++i)
            usleep(10000);
        sample->peakKiB = long(readNumber(scratch.path() + "/peak"));
    }
    if (s_lingerSeconds)
        sleep(s_lingerSeconds);
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool measure(Collector collector, const std::string &binDir, int runs, std::vector<Sample> *samples)
{
    for (int i = 0; i < runs; ++i) {
        Sample sample;
        if (!runOnce(collector, binDir, &sample))
            return false;
        samples->push_back(sample);
    }
    return true;
}

std::vector<double> field(const std::vector<Sample> &samples, double Sample::*member)
{
    std::vector<double> values;
    for (const Sample &sample : samples)
        values.push_back(sample.*member);
    return values;
}

void printRow(const char *name, const std::vector<Sample> &samples, bool withReport = true)
{
    const std::vector<double> report = field(samples, &Sample::toReportMs);
    const std::vector<double> end = field(samples, &Sample::toEndMs);
    if (withReport)
        printf("%-28s %9.1f / %7.1f / %7.1f", name, median(report),
               *std::min_element(report.begin(), report.end()),
               *std::max_element(report.begin(), report.end()));
    else
        printf("%-28s %29s", name, "-");
    printf("   %9.1f / %7.1f / %7.1f\n", median(end), *std::min_element(end.begin(), end.end()),
           *std::max_element(end.begin(), end.end()));
}

int freeLocalPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (fd >= 0)
        close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// Fault -> first report and fault -> report with names, for a stripped copy
// of the application whose debug file only a local debuginfod server has.
// Returns false when it could not be measured; a machine without debuginfod
// says so and counts as measured.
bool measureFetchedNames(const std::string &binDir)
{
    constexpr int runs = 7;
    if (system("command -v debuginfod >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0) {
        printf("debuginfod or curl is not installed: no figures for names fetched\n");
        return true;
    }
    Scratch fixture("reporter-bench-debuginfod");
    const std::string served = fixture.path() + "/served";
    mkdir(served.c_str(), 0700);
    const std::string app = binDir + "/reporter_bench_app";
    const std::string stripped = fixture.path() + "/reporter_bench_app";
    if (system(("objcopy --only-keep-debug '" + app + "' '" + served
                + "/app.debug' && strip "
                  "--strip-debug --strip-unneeded -o '"
                + stripped + "' '" + app + "'")
                   .c_str())
        != 0)
        return false;
    const std::string port = std::to_string(freeLocalPort());
    const pid_t server = fork();
    if (server == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execlp("debuginfod", "debuginfod", "-F", "-d", ":memory:", "-p", port.c_str(), "-t", "0",
               "-g", "0", served.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string url = "http://127.0.0.1:" + port;
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = system(("curl -sf " + url
                        + "/metrics | grep -q 'scanned_files_total{source=\"file\"} 1'")
                           .c_str())
            == 0;
        if (!ready)
            usleep(100000);
    }
    std::vector<Sample> fetched;
    s_debuginfodUrl = url;
    s_strippedApp = stripped;
    const bool measured = ready && measure(Collector::Pelcor, binDir, runs, &fetched);
    s_debuginfodUrl.clear();
    s_strippedApp.clear();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (!measured)
        return false;
    const std::vector<double> first = field(fetched, &Sample::toReportMs);
    const std::vector<double> names = field(fetched, &Sample::toNamesMs);
    printf("stripped application, its debug file on a local debuginfod server, %d crashes; ms, "
           "median / max\n",
           runs);
    printf("%-28s %9.1f / %7.1f\n", "fault -> first report", median(first),
           *std::max_element(first.begin(), first.end()));
    printf("%-28s %9.1f / %7.1f\n", "fault -> report with names", median(names),
           *std::max_element(names.begin(), names.end()));
    return true;
}

int runReporterBenchmark(const char *self)
{
    const std::string binDir = directoryOf(self);
    printf(
        "%d crashes each of a Qt application (offscreen) with 10 threads; ms, median / min / max\n",
        crashes);
    printf("%-28s %29s   %29s\n", "collector", "fault -> report on disk", "fault -> process gone");
    std::vector<Sample> pelcor, bare, socket, gdb, memory;
    const bool sandboxed = access((binDir + "/reporter_bench_seccomprun").c_str(), X_OK) == 0;
    // Taken in turns, so that all see the same machine.
    for (int i = 0; i < crashes; ++i) {
        if (!measure(Collector::Pelcor, binDir, 1, &pelcor)) {
            fprintf(stderr, "reporter: a crash with pelcor failed\n");
            return 1;
        }
        if (!measure(Collector::Bare, binDir, 1, &bare)) {
            fprintf(stderr, "reporter: a crash with the bare capture failed\n");
            return 1;
        }
        if (sandboxed && !measure(Collector::PelcorSocket, binDir, 1, &socket)) {
            fprintf(stderr, "reporter: a crash with pelcor in the seccomp sandbox failed\n");
            return 1;
        }
    }
    printRow("pelcor", pelcor);
    printRow("bare capture", bare, false);
    printf("pelcor / bare capture, fault -> process gone (medians): %.2f\n",
           median(field(pelcor, &Sample::toEndMs)) / median(field(bare, &Sample::toEndMs)));
    if (sandboxed) {
        printRow("pelcor, socket fallback", socket);
        printf("socket fallback / traced pelcor, fault -> process gone (medians): %.2f "
               "(target: at most 2)\n",
               median(field(socket, &Sample::toEndMs)) / median(field(pelcor, &Sample::toEndMs)));
    } else {
        printf("built without libseccomp: no socket fallback\n");
    }
    {
        // From the second crash on: the first fills the cache (its follow-up,
        // after the report), the others read the inflated copies.
        Scratch lasting("reporter-bench-cache");
        s_lastingCache = lasting.path();
        std::vector<Sample> first, later;
        s_lingerSeconds = 3;
        const bool primed = measure(Collector::Pelcor, binDir, 1, &first);
        s_lingerSeconds = 0;
        const bool measured = primed && measure(Collector::Pelcor, binDir, crashes, &later);
        s_lastingCache.clear();
        if (!measured) {
            fprintf(stderr, "reporter: a crash with a lasting debug cache failed\n");
            return 1;
        }
        printRow("pelcor, debug cache filled", later);
    }
    if (system("command -v gdb >/dev/null 2>&1") == 0) {
        if (!measure(Collector::Gdb, binDir, crashes, &gdb)) {
            fprintf(stderr, "reporter: a crash with gdb failed\n");
            return 1;
        }
        printRow("gdb -batch thread apply all bt", gdb);
        printf("gdb / pelcor, fault -> report (medians): %.1f\n",
               median(field(gdb, &Sample::toReportMs))
                   / median(field(pelcor, &Sample::toReportMs)));
    } else {
        printf("gdb is not installed: no comparison\n");
    }
    if (!measureFetchedNames(binDir)) {
        fprintf(stderr, "reporter: a crash with names from a debuginfod server failed\n");
        return 1;
    }
    if (!measure(Collector::PelcorMemory, binDir, memoryRuns, &memory)) {
        fprintf(stderr, "reporter: a crash for the memory figure failed\n");
        return 1;
    }
    std::vector<double> peaks;
    for (const Sample &sample : memory)
        peaks.push_back(double(sample.peakKiB) / 1024.0);
    printf("peak resident memory of pelcor's capture over %d crashes: median %.1f MiB, max %.1f "
           "MiB\n",
           memoryRuns, median(peaks), *std::max_element(peaks.begin(), peaks.end()));
    return 0;
}

double ratioOfEnds(const std::vector<Sample> &above, const std::vector<Sample> &below)
{
    return median(field(above, &Sample::toEndMs)) / median(field(below, &Sample::toEndMs));
}

// Pelcor and the bare capture take turns on the same machine: each pair's
// ratio, and the ratio of the medians.
bool sweepRow(const std::string &binDir, int threads, int rounds)
{
    s_threads = threads;
    std::vector<Sample> pelcor, bare;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        if (!measure(Collector::Pelcor, binDir, 1, &pelcor)
            || !measure(Collector::Bare, binDir, 1, &bare))
            return false;
        ratios.push_back(pelcor.back().toEndMs / bare.back().toEndMs);
    }
    const std::vector<double> pelcorEnd = field(pelcor, &Sample::toEndMs);
    const std::vector<double> bareEnd = field(bare, &Sample::toEndMs);
    printf("%7d %12.1f %12.1f %12.2f %12.2f   %9.1f\n", threads, median(pelcorEnd), median(bareEnd),
           ratioOfEnds(pelcor, bare), median(ratios), median(field(pelcor, &Sample::toReportMs)));
    return true;
}

// Pelcor alone on a large process: the capture's and the whole report's time,
// and the capture's peak memory.
bool largeRow(const std::string &binDir, int threads, int runs)
{
    s_threads = threads;
    std::vector<Sample> pelcor, memory;
    if (!measure(Collector::Pelcor, binDir, runs, &pelcor)
        || !measure(Collector::PelcorMemory, binDir, runs, &memory))
        return false;
    std::vector<double> peaks;
    for (const Sample &sample : memory)
        peaks.push_back(double(sample.peakKiB) / 1024.0);
    printf("%7d %12.1f %12.1f %14.1f\n", threads, median(field(pelcor, &Sample::toEndMs)),
           median(field(pelcor, &Sample::toReportMs)), median(peaks));
    return true;
}

int runReporterThreadsBenchmark(const char *self)
{
    const std::string binDir = directoryOf(self);
    constexpr int rounds = 11;
    printf("a Qt application (offscreen) with n threads crashes, pelcor and the bare capture "
           "taking turns, %d rounds; ms, medians\n",
           rounds);
    printf("%7s %12s %12s %12s %12s   %9s\n", "threads", "pelcor gone", "bare gone", "ratio",
           "pair ratio", "report");
    for (int threads : {10, 100, 1000}) {
        if (!sweepRow(binDir, threads, rounds)) {
            fprintf(stderr, "reporterthreads: a crash with %d threads failed\n", threads);
            return 1;
        }
    }
    constexpr int largeRuns = 5;
    printf("pelcor alone, %d crashes each; ms and MiB, medians\n", largeRuns);
    printf("%7s %12s %12s %14s\n", "threads", "gone", "report", "capture peak");
    for (int threads : {1000, 5000}) {
        if (!largeRow(binDir, threads, largeRuns)) {
            fprintf(stderr, "reporterthreads: a crash with %d threads failed\n", threads);
            return 1;
        }
    }
    s_threads = 10;
    return 0;
}

const Bench::Registration threadsRegistration({"reporterthreads",
                                               "pelcor beside the bare capture at a crash of 10, "
                                               "100 and 1000 threads, and alone at 1000 and 5000",
                                               runReporterThreadsBenchmark});

const Bench::Registration registration({"reporter",
                                        "pelcor at a crash: fault to report and to the end of the "
                                        "process, beside gdb and the socket fallback in a "
                                        "seccomp sandbox, and its peak memory",
                                        runReporterBenchmark});

} // namespace
