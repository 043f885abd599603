#include "handover.h"

#include "channel.h"
#include "procfs.h"

#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

// Long enough for any exit; short enough that a child that cannot see its
// parent end never holds the crashed process for long.
constexpr int parentExitWaitMs = 5000;

int connectTo(const std::string &path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return -1;
    return fd.release();
}

std::string crashSocketPath(pid_t pid)
{
    const ChannelFacts channel = readChannel(environ);
    if (!channel.reporterSocket.empty())
        return channel.reporterSocket;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return runtime + ("/ostrel_" + std::to_string(pid));
    return std::string();
}

// The effective user id of pid, as its status shows it (readable by anyone,
// also for a process that is not dumpable); -1 when unknown.
long effectiveUidOf(pid_t pid)
{
    const std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
    const std::size_t line = status.find("\nUid:");
    if (line == std::string::npos)
        return -1;
    // "Uid:" real, effective, saved, filesystem.
    const char *p = status.c_str() + line + 5;
    char *end = nullptr;
    std::strtol(p, &end, 10);
    if (end == p)
        return -1;
    p = end;
    const long effective = std::strtol(p, &end, 10);
    return end == p ? -1 : effective;
}

bool servedBy(int fd, pid_t pid, const std::string &path, std::string &why)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        why = "cannot tell who serves the reporter socket " + path + ": " + strerror(errno);
        return false;
    }
    const long uid = effectiveUidOf(pid);
    if (peer.pid == pid && uid >= 0 && long(peer.uid) == uid)
        return true;
    why = "the reporter socket " + path + " is served by process " + std::to_string(peer.pid)
        + " of uid " + std::to_string(peer.uid) + ", not by the crashed process";
    return false;
}

// Async-signal-safe from here on: the child of a process with threads.
void waitForParentExit(pid_t parent)
{
#ifdef SYS_pidfd_open
    const int pidfd = int(syscall(SYS_pidfd_open, parent, 0));
    if (pidfd >= 0) {
        // Readable once the parent is a zombie, which is also when the crash
        // library's waitpid can see that it has ended.
        pollfd descriptor = {pidfd, POLLIN, 0};
        retryOnEintr([&] { return poll(&descriptor, 1, parentExitWaitMs); });
        close(pidfd);
        return;
    }
#endif
    // Without pidfds: the parent has ended once this process was given to another.
    const timespec pause = {0, 2 * 1000 * 1000};
    for (int waited = 0; getppid() == parent && waited < parentExitWaitMs; waited += 2)
        nanosleep(&pause, nullptr);
}

} // namespace

int connectToCrashSocket(pid_t pid, std::string *why)
{
    std::string reason;
    const int fd = [&] {
        if (getppid() != pid) {
            reason = "pelcor was not started by the crashed process";
            return -1;
        }
        const std::string path = crashSocketPath(pid);
        if (path.empty()) {
            reason = "no reporter socket is named";
            return -1;
        }
        const int connection = connectTo(path);
        if (connection < 0) {
            reason = "cannot connect to the reporter socket " + path + ": " + strerror(errno);
            return -1;
        }
        if (!servedBy(connection, pid, path, reason)) {
            close(connection);
            return -1;
        }
        return connection;
    }();
    if (why)
        *why = reason;
    return fd;
}

std::string siblingProgram(const char *name)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return std::string();
    std::string path(self, std::size_t(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1) + name;
}

void handOver(int connection, const std::string &program, const std::vector<std::string> &arguments)
{
    // Everything the child needs is prepared before fork.
    std::vector<std::string> storage;
    std::vector<char *> argv;
    if (!program.empty()) {
        storage.push_back(program);
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        for (std::string &argument : storage)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
    }
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child != 0) {
        // Parent (or fork failed): the connection closes with this process.
        if (connection >= 0)
            close(connection);
        return;
    }
    setsid();
    waitForParentExit(parent);
    if (connection >= 0)
        close(connection);
    if (!argv.empty())
        execv(argv[0], argv.data());
    _exit(0);
}

bool EarlyStage::start(const std::string &program)
{
    if (program.empty())
        return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    // Prepared before fork: the child only execs.
    const std::string descriptor = std::to_string(ends[1]);
    std::vector<std::string> storage{program, "--await-stage", descriptor};
    std::vector<char *> argv;
    for (std::string &argument : storage)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        setsid();
        close(ends[0]);
        // The child's end stays open across exec; every other descriptor of
        // this process is close-on-exec or one of the standard three.
        const int flags = fcntl(ends[1], F_GETFD);
        if (flags < 0 || fcntl(ends[1], F_SETFD, flags & ~FD_CLOEXEC) != 0)
            _exit(0);
        execv(argv[0], argv.data());
        _exit(0);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return false;
    }
    m_fd.reset(ends[0]);
    return true;
}

bool EarlyStage::hand(const std::vector<std::string> &arguments)
{
    if (!m_fd)
        return false;
    std::string message = std::to_string(arguments.size());
    message.push_back('\0');
    for (const std::string &argument : arguments) {
        message += argument;
        message.push_back('\0');
    }
    const char *bytes = message.data();
    std::size_t left = message.size();
    bool sent = true;
    while (left > 0) {
        const ssize_t written
            = retryOnEintr([&] { return send(m_fd.get(), bytes, left, MSG_NOSIGNAL); });
        if (written <= 0) {
            sent = false;
            break;
        }
        bytes += written;
        left -= std::size_t(written);
    }
    m_fd.reset();
    return sent;
}

void EarlyStage::abandon()
{
    m_fd.reset();
}

} // namespace Pelcor
