// ostrel-sample-reporter: what a crash reporter started by Ostrel can do.
//
// Started in place of "pelcor" with the crashed process's facts on its command
// line, it
//   1. prints the options it received,
//   2. prints <cache>/ostrel-metadata/<pid>.ini when the crash left one,
//   3. starts a helper that waits until it may trace the crashed process,
//   4. sends the helper's process id over <runtime>/ostrel_<pid> (21 bytes, the
//      id as decimal text and a NUL) and checks that the same bytes come back:
//      from then on the helper may trace the crashed process,
//   5. lets the helper go: gdb prints the backtrace of every thread, or, without
//      gdb, the helper just ends.
// Only this process itself may talk on the socket: the crashed process checks
// the peer's id against the reporter it started.
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int messageSize = 21;
const char prefix[] = "sample-reporter: ";

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    std::fputs(prefix, stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // The helper writes to the same stream; keep the order readable.
    std::fflush(stdout);
}

// The options that stand alone; every other option is followed by its value.
bool isFlag(const char *option)
{
    for (const char *flag : {"--nolvainit", "--safer", "--restarted"}) {
        if (std::strcmp(option, flag) == 0)
            return true;
    }
    return false;
}

struct CommandLine
{
    std::vector<std::pair<std::string, std::string>> options; // value empty for flags
    std::string pid;
};

CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        if (isFlag(argv[i]) || i + 1 >= argc) {
            line.options.emplace_back(argv[i], std::string());
            continue;
        }
        line.options.emplace_back(argv[i], argv[i + 1]);
        if (std::strcmp(argv[i], "--pid") == 0)
            line.pid = argv[i + 1];
        ++i;
    }
    return line;
}

void printCommandLine(const char *program, const CommandLine &line)
{
    say("started as %s with %zu options:", program, line.options.size());
    for (const auto &option : line.options) {
        if (option.second.empty())
            say("  %s", option.first.c_str());
        else
            say("  %s %s", option.first.c_str(), option.second.c_str());
    }
}

void printMetadata(const std::string &pid)
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/ostrel-metadata/") + QString::fromStdString(pid)
        + QStringLiteral(".ini");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        say("no metadata file at %s", qPrintable(path));
        return;
    }
    say("metadata file %s:", qPrintable(path));
    for (const QByteArray &entry : file.readAll().split('\n')) {
        if (!entry.isEmpty())
            say("  %s", entry.constData());
    }
}

// A child that blocks until it is told whether it may trace the crashed process;
// its process id must be known, and granted, before it attaches.
class Helper
{
public:
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    explicit Helper(const std::string &crashedPid)
    {
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        m_hasDebugger = !gdb.isEmpty();
        // Everything the child needs is prepared before the fork.
        const std::string gdbPath = QFile::encodeName(gdb).toStdString();
        std::vector<std::string> arguments = {gdbPath, "-nx",
                                              "-q",    "-batch",
                                              "-iex",  "set debuginfod enabled off",
                                              "-p",    crashedPid,
                                              "-ex",   "thread apply all bt"};
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);

        int gate[2];
        if (pipe(gate) != 0)
            return;
        std::fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            close(gate[1]);
            char go = 0;
            const bool granted = read(gate[0], &go, 1) == 1 && go == 'g';
            if (!granted || !m_hasDebugger)
                _exit(granted ? 0 : 1);
            unsetenv("DEBUGINFOD_URLS");
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(gate[0]);
        m_gate = m_pid > 0 ? gate[1] : -1;
        if (m_pid < 0)
            close(gate[1]);
    }

    ~Helper()
    {
        if (m_gate >= 0)
            close(m_gate);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    pid_t pid() const { return m_pid; }
    bool hasDebugger() const { return m_hasDebugger; }

    // Lets the helper attach (granted) or end without attaching, and waits for it.
    int release(bool granted)
    {
        const char go = granted ? 'g' : 'x';
        const bool told = write(m_gate, &go, 1) == 1;
        close(m_gate);
        m_gate = -1;
        int status = 0;
        const pid_t ended = waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (!told || ended < 0)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_gate = -1;
    bool m_hasDebugger = false;
};

class Connection
{
public:
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The crashed process opens its socket right after starting the reporter, so
    // connecting is retried for a while.
    explicit Connection(const QByteArray &path)
    {
        sockaddr_un address = {};
        if (path.size() >= int(sizeof(address.sun_path)))
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
                m_fd = fd;
                break;
            }
            close(fd);
            usleep(50 * 1000);
        }
    }

    ~Connection()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    bool isOpen() const { return m_fd >= 0; }

    bool sendAll(const char *data, int size)
    {
        while (size > 0) {
            const ssize_t n = write(m_fd, data, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= int(n);
        }
        return true;
    }

    bool receiveAll(char *data, int size)
    {
        while (size > 0) {
            const ssize_t n = read(m_fd, data, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= int(n);
        }
        return true;
    }

private:
    int m_fd = -1;
};

QByteArray socketPath(const std::string &crashedPid)
{
    return QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                             + QStringLiteral("/ostrel_") + QString::fromStdString(crashedPid));
}

bool requestTracing(const std::string &crashedPid, pid_t helper)
{
    const QByteArray path = socketPath(crashedPid);
    Connection connection(path);
    if (!connection.isOpen()) {
        say("handshake failed: cannot connect to %s (%s)", path.constData(), std::strerror(errno));
        return false;
    }
    char request[messageSize] = {};
    std::snprintf(request, sizeof(request), "%d", int(helper));
    char reply[messageSize] = {};
    if (!connection.sendAll(request, messageSize) || !connection.receiveAll(reply, messageSize)) {
        say("handshake failed: no complete reply on %s", path.constData());
        return false;
    }
    if (std::memcmp(request, reply, messageSize) != 0) {
        say("handshake failed: the reply differs from the request");
        return false;
    }
    say("handshake: %s echoed the request; helper %d may now trace process %s", path.constData(),
        int(helper), crashedPid.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    printCommandLine(argv[0], line);
    if (line.pid.empty()) {
        std::fprintf(stderr, "%susage: %s --pid <crashed process id> [options]\n", prefix, argv[0]);
        return 2;
    }
    printMetadata(line.pid);

    Helper helper(line.pid);
    if (helper.pid() < 0) {
        say("cannot start a helper: %s", std::strerror(errno));
        return 1;
    }
    if (helper.hasDebugger())
        say("started helper %d (gdb, waiting for the grant)", int(helper.pid()));
    else
        say("started helper %d; gdb is missing, so there will be no backtrace", int(helper.pid()));

    const pid_t helperPid = helper.pid();
    const bool granted = requestTracing(line.pid, helperPid);
    if (granted && helper.hasDebugger())
        say("backtrace of process %s:", line.pid.c_str());
    const int helperStatus = helper.release(granted);
    say("helper %d ended with status %d", int(helperPid), helperStatus);
    return granted ? 0 : 1;
}
