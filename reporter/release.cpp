#include "release.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace Pelcor {

namespace {

// Long enough for any exit; short enough that a child that cannot see its
// parent end never holds the crashed process for long.
constexpr int parentExitWaitMs = 5000;

int connectTo(const QByteArray &path)
{
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
        while (poll(&descriptor, 1, parentExitWaitMs) < 0 && errno == EINTR) { }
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

QString crashSocketPath(qint64 pid)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return QString();
    return QStringLiteral("%1/ostrel_%2").arg(runtime).arg(pid);
}

QString followupProgramPath()
{
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (self.isEmpty())
        return QString();
    return QFileInfo(self).absolutePath() + QStringLiteral("/pelcor-followup");
}

void releaseAndFollowUp(qint64 pid, const QStringList &followupArguments)
{
    // Only the crashed process's own reporter may connect: the library stops
    // serving its socket for any other peer.
    const int connection
        = getppid() == pid ? connectTo(QFile::encodeName(crashSocketPath(pid))) : -1;

    // Everything the child needs is prepared before fork.
    std::vector<QByteArray> storage;
    std::vector<char *> argv;
    if (!followupArguments.isEmpty()) {
        storage.push_back(QFile::encodeName(followupProgramPath()));
        for (const QString &argument : followupArguments)
            storage.push_back(argument.toLocal8Bit());
        for (QByteArray &bytes : storage)
            argv.push_back(bytes.data());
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
    if (!argv.empty() && argv[0][0] != '\0')
        execv(argv[0], argv.data());
    _exit(0);
}

} // namespace Pelcor
