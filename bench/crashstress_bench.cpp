// "crashstress": how often a crash ends correctly where the crash path is most
// easily caught out: threads being created at the moment of the crash (a pool
// whose threads expire and come back, a thread that only creates threads), with
// and without auto-restart, and a double free after which glibc's arena lock
// stays taken while the small-size caches are empty, on the offscreen platform
// and, where Xvfb is installed, on xcb. A run counts as reached when the
// reporter ran to its end, as hung when it did not end within 15 s.
//
// Runs the test application and the stand-in reporter of the test suite (built
// with it). OSTREL_STRESS_RUNS sets the number of crashes per case (default 40).
#include "benchmark.h"
#include "scratch.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int hangLimitMs = 15000;

long long nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

bool fileContainsLine(const std::string &path, const char *line)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    char buffer[4096];
    bool found = false;
    while (!found && fgets(buffer, sizeof(buffer), file))
        found = strcmp(buffer, line) == 0;
    fclose(file);
    return found;
}

// An Xvfb of the benchmark's own; display() is empty when none could start.
class XServer
{
public:
    XServer()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                   "640x480x24", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char number[32] = {};
        pollfd ready = {fds[0], POLLIN, 0};
        if (m_pid > 0 && poll(&ready, 1, 20000) == 1) {
            const ssize_t n = read(fds[0], number, sizeof(number) - 1);
            if (n > 0 && number[n - 1] == '\n') {
                number[n - 1] = '\0';
                m_display = std::string(":") + number;
            }
        }
        close(fds[0]);
    }
    ~XServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

enum class Outcome { Reached, Hung, Other };

Outcome crashOnce(const std::string &binDir, const std::vector<std::string> &arguments,
                  const std::string &platform, const std::string &display)
{
    Bench::Scratch scratch("crashstress");
    if (scratch.path().empty())
        return Outcome::Other;
    const std::string runtime = scratch.path() + "/runtime";
    const std::string libexec = scratch.path() + "/libexec";
    const std::string report = scratch.path() + "/report";
    mkdir(runtime.c_str(), 0700);
    mkdir((scratch.path() + "/cache").c_str(), 0700);
    mkdir(libexec.c_str(), 0700);
    if (symlink((binDir + "/standin_reporter").c_str(), (libexec + "/pelcor").c_str()) != 0)
        return Outcome::Other;

    std::vector<std::string> environment = Bench::crashEnvironment(
        scratch.path(), {"DISPLAY=", "QT_QPA_PLATFORM=", "STANDIN_", "CRASHAPP_LOG="});
    environment.push_back("STANDIN_REPORT=" + report);
    environment.push_back("QT_QPA_PLATFORM=" + platform);
    if (!display.empty())
        environment.push_back("DISPLAY=" + display);
    std::vector<char *> envp = Bench::execVector(environment);

    std::vector<std::string> argumentStorage{binDir + "/crashapp"};
    argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = Bench::execVector(argumentStorage);

    const pid_t child = fork();
    if (child < 0)
        return Outcome::Other;
    if (child == 0) {
        // A group of its own: whatever it starts is ended with it.
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(child, child);

    const long long deadline = nowMs() + hangLimitMs;
    int status = 0;
    bool ended = false;
    while (!ended && nowMs() < deadline) {
        const pid_t result = waitpid(child, &status, WNOHANG);
        ended = result == child;
        if (!ended)
            usleep(10 * 1000);
    }
    if (!ended) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        return Outcome::Hung;
    }
    // The reporter records "done" before it exits, and the crashed process waits
    // for that exit.
    const bool reached = fileContainsLine(report, "done\n");
    kill(-child, SIGKILL);
    return reached ? Outcome::Reached : Outcome::Other;
}

struct Case
{
    const char *name;
    std::vector<std::string> arguments;
    std::string platform;
    bool needsX;
};

int runCrashStress(const char *self)
{
    const std::string binDir = Bench::directoryOf(self);
    if (access((binDir + "/crashapp").c_str(), X_OK) != 0
        || access((binDir + "/standin_reporter").c_str(), X_OK) != 0) {
        printf("the test application is not built (tests are off): nothing measured\n");
        return 0;
    }
    const char *runsText = getenv("OSTREL_STRESS_RUNS");
    const int runs = runsText && atoi(runsText) > 0 ? atoi(runsText) : 40;
    XServer server;

    const std::vector<Case> cases = {
        {"threads come and go", {"--thread-churn"}, "offscreen", false},
        {"threads come and go, auto-restart", {"--thread-churn", "--flags", "8"}, "offscreen",
         false},
        {"double free, caches drained, offscreen", {"--gui", "--double-free"}, "offscreen", false},
        {"double free, caches drained, xcb", {"--gui", "--double-free"}, "xcb", true},
    };
    printf("%d crashes per case; reached = the reporter ran to its end; hung = no end within "
           "%d s\n",
           runs, hangLimitMs / 1000);
    printf("%-42s %8s %8s %8s\n", "case", "reached", "hung", "other");
    for (const Case &c : cases) {
        if (c.needsX && server.display().empty()) {
            printf("%-42s (no Xvfb here)\n", c.name);
            continue;
        }
        int reached = 0, hung = 0, other = 0;
        for (int i = 0; i < runs; ++i) {
            switch (crashOnce(binDir, c.arguments, c.platform, c.needsX ? server.display() : "")) {
            case Outcome::Reached:
                ++reached;
                break;
            case Outcome::Hung:
                ++hung;
                break;
            case Outcome::Other:
                ++other;
                break;
            }
        }
        printf("%-42s %8d %8d %8d\n", c.name, reached, hung, other);
        fflush(stdout);
    }
    return 0;
}

const Bench::Registration crashStressRegistration(
    {"crashstress", "crashes that end correctly with threads coming and going and after a double "
                    "free (rates)",
     runCrashStress});

} // namespace
