// pelcor: the crash reporter that the crash library starts while a crashed
// process waits in its handler.
//
//   pelcor --pid <pid> [--signal <n>] [the crash library's other options]
//       Takes a snapshot of the crashed process (its threads' registers and
//       stacks, its memory map; an ELF core beside the report), says on
//       standard error what crashed and where the report will be, lets the
//       crashed process go, and leaves the rest to pelcor-analyse: the
//       backtraces, the report and the follow-up.
//   pelcor --followup <report.json> [the original options]
//   pelcor --send-pending
//       Run pelcor-followup, which lies next to pelcor, with these arguments.
//   pelcor --reanalyse <report.json> [--send]
//       Run pelcor-analyse, which lies next to pelcor, with these arguments: it
//       analyses the report's kept snapshot again.
//
// This program links neither Qt nor libdw, so that it starts in about a
// millisecond and holds the crashed process only for the copy. Its command
// line is read just far enough for that; pelcor-analyse reads all of it and
// says what it makes of it.
#include "channel.h"
#include "corestore.h"
#include "handover.h"
#include "programinfo.h"
#include "signaltables.h"
#include "snapshot.h"
#include "stderrwriter.h"

#include "contract/reporteroptions.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern char **environ;

namespace {

using namespace Pelcor;
namespace ReporterOption = Ostrel::Contract::ReporterOption;
namespace ChannelName = Ostrel::Contract::ChannelName;

// Nothing may keep the crashed process waiting for ever: should the capture
// hang (a standard error nobody reads, a file system that does not answer), it
// ends here, and the kernel detaches it from every traced thread.
constexpr unsigned watchdogSeconds = captureWatchdogSeconds;

void giveUp(int)
{
    static const char message[] = "pelcor: giving up: the snapshot took too long\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)ignored;
    _exit(4);
}

// Bounded: a standard error that nobody reads must not hold the crashed process.
void printLine(const std::string &line)
{
    writeStandardError(line + "\n");
}

struct CaptureArguments
{
    bool complete = false; // --pid given and every value present
    bool followup = false; // --followup or --send-pending
    bool reanalyse = false; // --reanalyse
    pid_t pid = 0;
    int signal = 0;
    std::string appName;
};

bool parsePid(const char *text, pid_t &pid)
{
    if (!text || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > 0x7fffffff)
        return false;
    pid = pid_t(value);
    return true;
}

CaptureArguments readArguments(int argc, char **argv)
{
    CaptureArguments arguments;
    bool valuesPresent = true;
    bool pidValid = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--followup" || option == "--send-pending") {
            arguments.followup = true;
            continue;
        }
        if (option == "--reanalyse") {
            arguments.reanalyse = true;
            continue;
        }
        if (!ReporterOption::isValued(argv[i])) {
            // Flags, and unknown options whose value (if any) comes next.
            if (option.rfind("--", 0) == 0 && i + 1 < argc
                && std::strncmp(argv[i + 1], "--", 2) != 0 && !ReporterOption::isFlag(argv[i]))
                ++i;
            continue;
        }
        if (i + 1 >= argc) {
            valuesPresent = false;
            break;
        }
        const char *value = argv[++i];
        if (option == ReporterOption::pid)
            pidValid = parsePid(value, arguments.pid);
        else if (option == ReporterOption::signalNumber)
            arguments.signal = std::atoi(value) > 0 && std::atoi(value) < 65 ? std::atoi(value) : 0;
        else if (option == ReporterOption::appName)
            arguments.appName = value;
    }
    // A process of another user counts: the capture then says that it may not trace it.
    arguments.complete
        = valuesPresent && pidValid && (kill(arguments.pid, 0) == 0 || errno == EPERM);
    return arguments;
}

std::vector<std::pair<std::string, std::string>> channelEntries()
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (!equals || !isChannelEntry(*entry))
            continue;
        std::string name(*entry, std::size_t(equals - *entry));
        // The application's command line and LD_PRELOAD stay out of the
        // snapshot, as they stay out of the report: they are for Restart.
        if (name == ChannelName::commandLine || name == ChannelName::preload)
            continue;
        entries.emplace_back(std::move(name), equals + 1);
    }
    return entries;
}

std::string applicationName(const CaptureArguments &arguments)
{
    if (!arguments.appName.empty())
        return arguments.appName;
    std::string comm;
    if (FILE *file = fopen(("/proc/" + std::to_string(arguments.pid) + "/comm").c_str(), "re")) {
        char line[64] = {};
        if (fgets(line, sizeof(line), file))
            comm = line;
        fclose(file);
    }
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm.empty() ? "<unknown>" : comm;
}

// "SIGSEGV at 0xdead (SEGV_MAPERR)", as far as the capture knows it.
std::string describeSignal(const Snapshot &snapshot, int signal)
{
    const int number = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : signal;
    if (number <= 0)
        return "unknown signal";
    const char *name = signalNameText(number);
    std::string text = name ? name : "SIG" + std::to_string(number);
    if (!snapshot.siginfoKnown)
        return text;
    const int code = snapshot.siginfo.si_code;
    if (signalHasAddress(number, code)) {
        char address[32];
        snprintf(address, sizeof(address), " at %p", snapshot.siginfo.si_addr);
        text += address;
    }
    const char *codeName = signalCodeNameText(number, code);
    text += codeName ? std::string(" (") + codeName + ")" : " (code " + std::to_string(code) + ")";
    return text;
}

std::string printable(std::string text)
{
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return text;
}

long long unixMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void execProgram(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : storage)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // A pending alarm would outlive the exec and end the next program.
    alarm(0);
    if (!program.empty())
        execv(program.c_str(), argv.data());
    printLine("pelcor: error: cannot start " + printable(program) + ": " + strerror(errno));
    _exit(2);
}

// For the tests of a capture that ends before its snapshot is in place:
// PELCOR_CAPTURE_COMMIT_DELAY_MS holds it there, the whole core written.
void waitBeforeTheSnapshotIsInPlace()
{
    const char *delay = getenv("PELCOR_CAPTURE_COMMIT_DELAY_MS");
    const long milliseconds = delay ? std::strtol(delay, nullptr, 10) : 0;
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::vector<std::string> originalArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = answerInformationRequest(argc, argv, "pelcor", pelcorUsage); status >= 0)
        return status;
    // DEBUGINFOD_URLS stays for pelcor-analyse, which takes it out of its
    // environment at once and asks the servers only after the first report:
    // this stage links no debuginfod client and never waits for a server.
    ignoreBrokenPipes();

    const CaptureArguments arguments = readArguments(argc, argv);
    if (arguments.followup)
        execProgram(siblingProgram("pelcor-followup"), originalArguments(argc, argv));
    const std::string analyse = siblingProgram("pelcor-analyse");
    if (arguments.reanalyse)
        execProgram(analyse, originalArguments(argc, argv));
    // A command line the capture cannot use: the analysing stage reads all of
    // it and says what is wrong, as it does for the warnings.
    if (!arguments.complete)
        execProgram(analyse, originalArguments(argc, argv));

    signal(SIGALRM, giveUp);
    alarm(watchdogSeconds);
    const long long capturedAt = unixMilliseconds();
    EarlyStage analysis;
    analysis.start(analyse);

    // The snapshot goes beside the report; without a directory that may take
    // it, or where the snapshot cannot be written there (a full disk, a
    // read-only one), into a file without a name, so that the analysis still
    // tells what happened on standard error. Nothing is created for a process
    // that cannot be traced.
    ReportsLocation location;
    std::string baseName;
    CoreFile core;
    std::string reportLost; // why the snapshot has no name
    const OutputOpener openCore = [&](int failedWith, std::string &error) {
        if (failedWith != 0 && core.named())
            reportLost = "cannot write " + location.directory.pathOf(baseName + ".core") + ": "
                + strerror(failedWith);
        if (failedWith == 0) {
            location = openReportsLocation();
            if (!location.directory.isOpen()) {
                reportLost = "no reports directory can be used";
            } else {
                baseName = freeBaseName(location.directory.fd(),
                                        reportBaseName(applicationName(arguments), arguments.pid,
                                                       std::time_t(capturedAt / 1000)));
                reportLost = core.create(location.directory.fd(), baseName + ".core",
                                         location.directory.pathOf(baseName + ".core"));
                if (reportLost.empty())
                    return core.fd();
            }
        }
        error = core.createUnnamed();
        if (!error.empty() && failedWith != 0)
            error = std::string("cannot write the snapshot: ") + strerror(failedWith);
        return error.empty() ? core.fd() : -1;
    };
    SnapshotRequest request;
    request.pid = arguments.pid;
    request.signal = arguments.signal;
    const ChannelFacts channel = readChannel(environ);
    request.contextTable = channel.hasContextTable ? channel.contextTableAddress : 0;
    request.crashFacts = channel.hasCrashFacts ? channel.crashFactsAddress : 0;
    request.channel = channelEntries();
    const Snapshot snapshot = writeSnapshot(request, openCore);
    for (const std::string &refusal : location.refusals)
        printLine("pelcor: warning: " + printable(refusal));

    // Nothing to analyse: the analysing stage reads the whole command line and
    // says why, after any warnings about it.
    std::string error = snapshot.error;
    std::string corePath;
    waitBeforeTheSnapshotIsInPlace();
    if (error.empty() && core.named()) {
        const std::string failure = core.commit();
        if (!failure.empty())
            reportLost = failure;
    }
    const bool named = error.empty() && core.named();
    if (named)
        corePath = location.directory.pathOf(baseName + ".core");
    else if (error.empty())
        corePath = "/proc/self/fd/" + std::to_string(core.release());
    std::vector<std::string> analyseArguments;
    if (!error.empty()) {
        // Said by this process, which the crashed process still waits for.
        analysis.abandon();
        core.discard();
        analyseArguments = {"--capture-error", error, "--"};
        const std::vector<std::string> original = originalArguments(argc, argv);
        analyseArguments.insert(analyseArguments.end(), original.begin(), original.end());
        execProgram(analyse, analyseArguments);
    }

    analyseArguments = {"--core", corePath, "--captured-at", std::to_string(capturedAt)};
    // The kernel's name of the executable, which the analysis can no longer read.
    char executable[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + std::to_string(arguments.pid) + "/exe").c_str(),
                                    executable, sizeof(executable) - 1);
    if (length > 0) {
        analyseArguments.push_back("--executable");
        analyseArguments.push_back(std::string(executable, std::size_t(length)));
    }
    if (!named) {
        analyseArguments.push_back("--no-report");
        analyseArguments.push_back(reportLost);
    }
    // What crashed, and where the report will be, before the crashed process goes.
    std::string headline = "pelcor: " + printable(applicationName(arguments)) + " (pid "
        + std::to_string(arguments.pid)
        + ") crashed: " + describeSignal(snapshot, arguments.signal);
    if (named)
        headline += "; report to follow in " + location.directory.pathOf(baseName + ".json");
    printLine(headline);
    analyseArguments.push_back("--headline-printed");
    analyseArguments.push_back("--");
    const std::vector<std::string> original = originalArguments(argc, argv);
    analyseArguments.insert(analyseArguments.end(), original.begin(), original.end());
    alarm(0);
    const int connection = connectToCrashSocket(arguments.pid);
    // A snapshot without a name lives on in this process's descriptor, which
    // only a child of this process has too.
    if (named && analysis.hand(analyseArguments)) {
        handOver(connection, std::string(), {});
    } else {
        analysis.abandon();
        handOver(connection, analyse, analyseArguments);
    }
    return 0;
}
