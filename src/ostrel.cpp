// Crash handling for Qt applications.
//
// The file has two halves that must not be confused:
//
//   Set-up (normal context): the start-up routine ostrelInitialize -> initialize,
//   setPelcorEnabled, setFlags, setEmergencySaveFunction. They prepare every
//   string, path and argument vector the crash path needs, in the exact form in
//   which it is handed on, and install the handler.
//
//   Crash path (signal context, see the block above defaultCrashHandler):
//   defaultCrashHandler -> startProcess -> startDirectly / openPelcorSocket /
//   pollPelcorSocket. It only reads what set-up prepared.
#include "ostrel.h"
#include "ostrel_p.h"

#include "coreconfig_p.h"
#include "guiplatform_p.h"
#include "metadata_p.h"
#include "nolvaaboutdata.h"
#include "privileges_p.h"
#include "qtversion_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QGlobalStatic>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QTimerEvent>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Ostrel {

Q_LOGGING_CATEGORY(LOG_OSTREL, "ambra.crash", QtInfoMsg)

bool loadedByNolvainit = false;

namespace {

// ---------------------------------------------------------------------------
// Handler state. Written at set-up, read by the crash handler without locks.
// A value is always replaced by storing the new one before the old one is
// released, so the handler never reads released memory.
// ---------------------------------------------------------------------------

using OwnedString = std::unique_ptr<char[]>;

// unique_ptr::reset stores the new pointer before deleting the old one.
void replaceOwnedString(OwnedString &target, const QByteArray &text)
{
    target.reset(qstrdup(text.constData()));
}

void replaceByteArray(QByteArray &target, QByteArray value)
{
    target.swap(value);
}

// The auto-restart command line, ready for execve.
struct Args
{
    Args() = default;
    ~Args() { clear(); }
    Q_DISABLE_COPY_MOVE(Args)

    void clear()
    {
        char **vector = argv;
        const int count = argc;
        argc = 0;
        argv = nullptr;
        for (int i = 0; i < count; ++i)
            delete[] vector[i];
        delete[] vector;
    }

    void resize(int size)
    {
        clear();
        argv = new char *[size + 1]();
        argc = size;
    }

    explicit operator bool() const { return argc > 0; }

    // Replaces this command line by other's, leaving other with the old one.
    // The vector is published before the count, so a reader that sees a count
    // also sees a complete vector.
    void swap(Args &other)
    {
        const int otherCount = other.argc;
        char **otherVector = other.argv;
        other.argc = argc;
        other.argv = argv;
        argc = 0;
        argv = otherVector;
        argc = otherCount;
    }

    int argc = 0;
    char **argv = nullptr;
};

HandlerType s_crashHandler = nullptr;
HandlerType s_emergencySaveFunction = nullptr;
CrashFlags s_flags;
int s_launchPelcor = -1;
OwnedString s_pelcorPath;
OwnedString s_appFilePath;
OwnedString s_appName;
OwnedString s_appPath;
Args s_autoRestartCommandLine;
QByteArray s_socketpath;
QByteArray s_metadataPath;
// The directory of s_metadataPath, held open, and the file's name inside it.
MetadataDirectory s_metadataDirectory;
QByteArray s_metadataFileName;
int s_originalSignal = -1;
OwnedString s_ostrelErrorMessage;

Q_GLOBAL_STATIC(CoreConfig, s_coreConfig)

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The handler must run even when a thread has overflowed its stack, so the
// set-up thread gets a stack of its own for signals. It stays for the thread's
// life; the pages are only committed when a handler touches them.
void ensureAlternateSignalStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;

    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t size = 1024 * 1024;
#ifdef _SC_SIGSTKSZ
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0)
        size = std::max(size, std::size_t(minimum));
#endif
    size = (size + page - 1) / page * page;

    void *mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // Guard page below the stack: an overflow inside the handler faults instead
    // of writing over whatever lies below.
    mprotect(mapping, page, PROT_NONE);

    stack_t stack{};
    stack.ss_sp = static_cast<char *>(mapping) + page;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0)
        munmap(mapping, size + page);
}

void unblockFatalSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : fatalSignals)
        sigaddset(&mask, sig);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}

// The kernel id of the thread that is handling a crash; 0 while none is.
std::atomic<pid_t> s_crashingThread{0};

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

void crashOnSigTerm(int)
{
    // The crash signal must reach the handler on the thread that is handling the
    // crash: on any other thread it would only wait there (defaultCrashHandler).
    const pid_t handling = s_crashingThread.load();
    if (handling != 0 && handling != currentThreadId()) {
        syscall(SYS_tgkill, getpid(), handling, SIGTERM);
        return;
    }
    raise(s_originalSignal);
}

// ---------------------------------------------------------------------------
// Reporter discovery
// ---------------------------------------------------------------------------

QStringList libexecPaths()
{
    // With raised privileges the directories are the fixed ones only: the user
    // who started the program must not choose what it runs.
    static const QStringList list = [] {
        QStringList paths = QString::fromLocal8Bit(environmentValueIfTrusted("LIBEXEC_PATH"))
                                .split(QLatin1Char(':'), Qt::SkipEmptyParts);
        paths << QCoreApplication::applicationDirPath()
              << qtLibraryExecutablesPath()
              << QString::fromLocal8Bit("/usr/lib/libexec");
        return paths;
    }();
    return list;
}

// The search list as the not-found message shows it, ("a", "b"): Qt 5's notation
// of a list in a debug stream, which Qt 6 writes as QList("a", "b").
struct SearchListNotation
{
    const QStringList &paths;
};

QDebug operator<<(QDebug debug, const SearchListNotation &list)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << '(';
    for (int i = 0; i < list.paths.size(); ++i) {
        if (i > 0)
            debug << ", ";
        debug << list.paths.at(i);
    }
    debug << ')';
    return debug;
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

bool reporterRuledOutByEnvironment()
{
    return qEnvironmentVariableIsSet("NOLVA_DEBUG")
        || qEnvironmentVariableIsSet("OSTREL_AUTO_RESTARTED")
        || qEnvironmentVariableIntValue("RUNNING_UNDER_RR") != 0
        || qEnvironmentVariableIntValue("OSTREL_DUMP_ONLY") != 0;
}

bool shouldWriteMetadataToDisk()
{
    // Both questions are always asked, so that the core-pattern record is built
    // here and not later inside the crash handler.
    const bool processorPresent = !QStandardPaths::findExecutable(
                                       QStringLiteral("pelcor-coredump-processor"), libexecPaths())
                                       .isEmpty();
    const bool coredumpd = s_coreConfig->isCoredumpd();
    // A privileged process writes no file at all: where it would go is decided
    // by XDG_CACHE_HOME or HOME, which belong to the user who started it.
    return processorPresent && coredumpd && !qEnvironmentVariableIsSet("OSTREL_NO_METADATA")
        && !runsWithRaisedPrivileges();
}

// Creates the directory itself with mode 0700, whatever the umask, so that it
// passes the check of MetadataDirectory::open.
bool makePrivateDirectory(const QString &directory)
{
    if (!QDir().mkpath(QFileInfo(directory).path()))
        return false;
    return ::mkdir(QFile::encodeName(directory).constData(), 0700) == 0 || errno == EEXIST;
}

void prepareMetadataPath()
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/ostrel-metadata");
    if (!makePrivateDirectory(directory))
        return;
    QByteArray problem;
    if (!s_metadataDirectory.open(QFile::encodeName(directory), &problem)) {
        qCWarning(LOG_OSTREL).noquote()
            << "No metadata file will be written at a crash:" << QString::fromLocal8Bit(problem);
        return;
    }
    const QString fileName = QStringLiteral("%1.ini").arg(QCoreApplication::applicationPid());
    replaceByteArray(s_metadataFileName, QFile::encodeName(fileName));
    replaceByteArray(s_metadataPath, QFile::encodeName(directory + QLatin1Char('/') + fileName));
}

void ostrelInitialize()
{
    static bool doAutoInitOstrel = true;
    if (!doAutoInitOstrel)
        return;
    if (!QCoreApplication::instance() || !QCoreApplication::startingUp()
        || !QCoreApplication::eventDispatcher()) {
        doAutoInitOstrel = false;
        return;
    }
    initialize();
}

struct StartupRegistration
{
    StartupRegistration() { qAddPreRoutine(ostrelInitialize); }
};
const StartupRegistration s_startupRegistration;

// Installs the default handler about ten seconds after it was created, unless a
// handler was installed in the meantime, and then deletes itself. A restarted
// application that crashes again at once is thereby not restarted for ever.
class OstrelDelaySetHandler : public QObject
{
public:
    OstrelDelaySetHandler() { startTimer(10000, Qt::CoarseTimer); }
    ~OstrelDelaySetHandler() override = default;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (!s_crashHandler)
            setCrashHandler(defaultCrashHandler);
        killTimer(event->timerId());
        deleteLater();
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Public set-up calls
// ---------------------------------------------------------------------------

void setCrashHandler(HandlerType handler)
{
    if (handler)
        ensureAlternateSignalStack();

    for (int sig : fatalSignals) {
        // Stays installed after delivery, blocks the signal while the handler
        // runs, restarts interrupted calls: the semantics of glibc's signal(),
        // plus the alternate stack.
        struct sigaction action = {};
        action.sa_handler = handler ? handler : SIG_DFL;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_ONSTACK;
        sigaction(sig, &action, nullptr);
    }
    // Also when called from inside a running handler: a raise() after removing
    // the handler then delivers the signal at once with its default action.
    unblockFatalSignals();
    s_crashHandler = handler;
}

HandlerType crashHandler()
{
    return s_crashHandler;
}

HandlerType emergencySaveFunction()
{
    return s_emergencySaveFunction;
}

void setEmergencySaveFunction(HandlerType saveFunction)
{
    s_emergencySaveFunction = saveFunction;
    if (saveFunction && !s_crashHandler)
        setCrashHandler(defaultCrashHandler);
}

void setFlags(CrashFlags flags)
{
    s_flags = flags;
    if (!(flags & AutoRestart) || s_crashHandler)
        return;
    if (qEnvironmentVariableIsSet("OSTREL_AUTO_RESTARTED"))
        new OstrelDelaySetHandler;
    else
        setCrashHandler(defaultCrashHandler);
}

void setErrorMessage(const QString &message)
{
    replaceOwnedString(s_ostrelErrorMessage, message.toUtf8());
}

bool isPelcorEnabled()
{
    return s_launchPelcor == 1;
}

void setPelcorEnabled(bool enabled)
{
    const int launchPelcor = enabled ? 1 : 0;
    if (s_launchPelcor == launchPelcor)
        return;
    s_launchPelcor = launchPelcor;

    if (s_launchPelcor == 1 && !s_pelcorPath) {
        const QStringList paths = libexecPaths();
        const QString path = QStandardPaths::findExecutable(QStringLiteral("pelcor"), paths);
        if (!path.isEmpty()) {
            replaceOwnedString(s_pelcorPath, QFile::encodeName(path));
        } else {
            qCDebug(LOG_OSTREL) << "Could not find pelcor in search paths:"
                                << SearchListNotation{paths};
            s_launchPelcor = 0;
        }
    }

    if (s_launchPelcor == 1 && !s_crashHandler)
        setCrashHandler(defaultCrashHandler);
}

void initialize()
{
    if (s_launchPelcor == 0)
        return;

    if (!reporterRuledOutByEnvironment())
        setPelcorEnabled(true);

    if (QCoreApplication::instance()) {
        const QString filePath = QCoreApplication::applicationFilePath();
        replaceOwnedString(s_appFilePath, QFile::encodeName(filePath));
        setApplicationFilePath(filePath);
    } else {
        QMessageLogger().warning(
            "This process needs a QCoreApplication instance in order to use Ostrel");
    }

    // One multi-argument arg(): a "%2" inside the directory name stays as it is.
    // No runtime location (a privileged process): no socket, rather than one in "/".
    const QString runtimeLocation = runtimeLocationIfTrusted();
    replaceByteArray(
        s_socketpath,
        runtimeLocation.isEmpty()
            ? QByteArray()
            : QFile::encodeName(
                QStringLiteral("%1/ostrel_%2").arg(runtimeLocation, QString::number(getpid()))));

    if (shouldWriteMetadataToDisk()) {
        prepareMetadataPath();
        if (!s_crashHandler)
            setCrashHandler(defaultCrashHandler);
    }
}

void setApplicationFilePath(const QString &filePath)
{
    const int slash = filePath.lastIndexOf(QLatin1Char('/'));
    replaceOwnedString(s_appName, QFile::encodeName(filePath.mid(slash + 1)));
    replaceOwnedString(s_appPath, QFile::encodeName(slash < 0 ? QString() : filePath.left(slash)));

    QStringList arguments = QCoreApplication::arguments();
    if (arguments.isEmpty())
        arguments << filePath;
    else
        arguments[0] = filePath;

    // Built aside and swapped in, so a crash meanwhile restarts the old line.
    Args commandLine;
    commandLine.resize(arguments.size());
    for (int i = 0; i < arguments.size(); ++i)
        commandLine.argv[i] = qstrdup(QFile::encodeName(arguments.at(i)).constData());
    s_autoRestartCommandLine.swap(commandLine);
}

HandlerStateView handlerStateForTesting()
{
    return HandlerStateView{s_pelcorPath.get(),
                            s_appFilePath.get(),
                            s_appName.get(),
                            s_appPath.get(),
                            s_autoRestartCommandLine.argc,
                            s_autoRestartCommandLine.argv,
                            s_socketpath,
                            s_metadataPath,
                            s_launchPelcor,
                            s_originalSignal,
                            s_flags,
                            s_coreConfig.exists(),
                            s_ostrelErrorMessage.get()};
}

// ===========================================================================
// Crash path. Everything below runs inside a signal handler of a dying process.
//
// May: read the handler state above; make system calls; write to stderr with
// fprintf/fwrite/perror; snprintf into stack buffers; call the application's
// emergency save function, QThread::sleep, guiPlatformName (its UTF-8 copy is
// the one heap allocation), x11DisplayName, x11ConnectionDescriptor and the
// about-data accessors.
// Must not: allocate otherwise, take locks of its own, use Qt logging, search
// for programs. Between fork and execve only system calls are made.
// A 3-second alarm ends a handler that deadlocks before the reporter runs.
// ===========================================================================

namespace {

// The client address and credential records outlive a single accept, as the
// kernel updates the lengths in place.
sockaddr_un s_clientAddress;
socklen_t s_clientAddressLength = sizeof(sockaddr_un);
ucred s_peerCredentials;
socklen_t s_peerCredentialsLength = sizeof(ucred);

const char restartMarker[] = "OSTREL_AUTO_RESTARTED=1";
const std::size_t restartMarkerPrefixLength = 22; // "OSTREL_AUTO_RESTARTED="
constexpr int environmentCapacity = 1024;

rlim_t softDescriptorLimit()
{
    struct rlimit limit;
    limit.rlim_cur = 0;
    limit.rlim_max = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

// close_range(2), Linux 5.9. Returns false where the kernel lacks it.
bool closeRange(unsigned int first, unsigned int last)
{
#ifdef SYS_close_range
    return syscall(SYS_close_range, first, last, 0) == 0;
#else
    Q_UNUSED(first);
    Q_UNUSED(last);
    return false;
#endif
}

struct LinuxDirent64
{
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

int parseDescriptor(const char *name)
{
    if (!*name)
        return -1;
    long value = 0;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > INT_MAX / 10)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value > INT_MAX ? -1 : int(value);
}

// Closes only the descriptors that are open, listed by /proc/self/fd and read
// with getdents64 into a stack buffer (opendir would allocate).
bool closeListedDescriptors(rlim_t limit)
{
    // openat: SYS_open does not exist on every architecture (aarch64 lacks it).
    const int dir
        = int(syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;

    alignas(LinuxDirent64) char buffer[4096];
    for (;;) {
        const long bytes = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (bytes <= 0)
            break;
        for (long offset = 0; offset < bytes;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            const int fd = parseDescriptor(entry->d_name);
            if (fd >= 3 && fd != dir && rlim_t(fd) < limit)
                close(fd);
        }
    }
    close(dir);
    return true;
}

} // namespace

// Closes every descriptor from 3 up to one below the soft limit of open files;
// nothing when the limit cannot be read. Containers often have a limit of 2^20
// or more, so a close() per possible descriptor is the last resort only.
void closeAllFDs()
{
    const rlim_t limit = softDescriptorLimit();
    if (limit <= 3)
        return;

    const rlim_t last = limit - 1;
    if (closeRange(3, last > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(last)))
        return;
    if (closeListedDescriptors(limit))
        return;
    for (rlim_t fd = 3; fd < limit; ++fd)
        close(int(fd));
}

namespace {

// Forks without running the process's fork handlers or taking the allocator's
// locks, either of which the crash may hold.
pid_t forkWithoutHandlers()
{
#ifdef OSTREL_HAVE__FORK
    return _Fork();
#else
    return pid_t(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

[[noreturn]] void execInChild(const char *argv[], char *const environment[])
{
    // The handler's signal is blocked in the forked thread and execve keeps the
    // mask; the started program must be able to crash like any other.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    setgroups(0, nullptr);
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        _exit(253);

    closeAllFDs();
    execve(argv[0], const_cast<char *const *>(argv), environment);
    fprintf(stderr, "Ostrel failed to exec(), errno = %d\n", errno);
    _exit(253);
}

pid_t startDirectly(const char *argv[])
{
    char *const *inherited = environ;
    std::size_t count = 0;
    if (inherited) {
        while (inherited[count])
            ++count;
    }
    if (count + 2 >= environmentCapacity) {
        fprintf(stderr, "environ_data in Ostrel not big enough!\n");
        return 0;
    }

    char *environment[environmentCapacity];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (strncmp(inherited[i], restartMarker, restartMarkerPrefixLength) != 0)
            environment[used++] = inherited[i];
    }
    environment[used++] = const_cast<char *>(restartMarker);
    environment[used] = nullptr;

    const pid_t pid = forkWithoutHandlers();
    if (pid < 0) {
        fprintf(stderr, "Ostrel failed to fork(), errno = %d\n", errno);
        return 0;
    }
    if (pid == 0)
        execInChild(argv, environment);
    return pid;
}

// True once the child has ended. A wait that fails for good (ECHILD when the
// application ignores SIGCHLD and the kernel reaps by itself) also means that
// there is nothing left to wait for.
bool childHasEnded(pid_t pid, int options)
{
    for (;;) {
        const pid_t result = waitpid(pid, nullptr, options);
        if (result == pid)
            return true;
        if (result < 0 && errno != EINTR)
            return true;
        if (result == 0)
            return false;
    }
}

} // namespace

int read_socket(int sock, char *buffer, int len)
{
    int bytesLeft = len;
    while (bytesLeft > 0) {
        const ssize_t result = read(sock, buffer, std::size_t(bytesLeft));
        if (result > 0) {
            buffer += result;
            bytesLeft -= int(result);
        } else if (result == 0) {
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return 0;
}

int write_socket(int sock, char *buffer, int len)
{
    int bytesLeft = len;
    while (bytesLeft > 0) {
        // A reporter that closes before the reply must not end the crashed
        // process by SIGPIPE: the failure is just a failed reply.
        const ssize_t result = send(sock, buffer, std::size_t(bytesLeft), MSG_NOSIGNAL);
        if (result > 0) {
            buffer += result;
            bytesLeft -= int(result);
        } else if (result == 0) {
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return 0;
}

bool ptracerFromRequest(const char *request, unsigned long *tracer)
{
    // atoi's syntax: optional white space, optional sign, digits.
    int i = 0;
    while (i < msize && (request[i] == ' ' || (request[i] >= '\t' && request[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < msize && (request[i] == '+' || request[i] == '-')) {
        negative = request[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < msize && request[i] >= '0' && request[i] <= '9'; ++i) {
        value = value * 10 + (request[i] - '0');
        if (value > INT_MAX)
            return false;
    }
    // Only 0 (clear the grant) and real process ids are passed on. A negative id
    // must never reach prctl, where -1 reads as PR_SET_PTRACER_ANY on 32-bit
    // systems; the kernel refuses such ids on 64-bit systems anyway.
    if (negative && value != 0)
        return false;
    *tracer = static_cast<unsigned long>(value);
    return true;
}

int openPelcorSocket(const QByteArray &socketpath)
{
    // No path (set-up never ran): like a failed bind, the caller waits without serving.
    if (socketpath.isEmpty()) {
        fprintf(stderr, "Warning: no socket path for communication with Pelcor\n");
        return -1;
    }

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("Warning: socket() for communication with Pelcor failed");
        return -1;
    }

    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    if (std::size_t(socketpath.size()) >= sizeof(address.sun_path)) {
        fprintf(stderr, "Warning: socket path is too long\n");
        close(sock);
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketpath.constData(), std::size_t(socketpath.size()) + 1);

    unlink(socketpath.constData());
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        perror("Warning: bind() for communication with Pelcor failed");
        close(sock);
        unlink(socketpath.constData());
        return -1;
    }
    listen(sock, 1);
    return sock;
}

int pollPelcorSocket(pid_t pid, int sock)
{
    pollfd descriptor = {sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&descriptor, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 1;
    if (!(descriptor.revents & POLLIN))
        return -1;

    int connection;
    do {
        connection
            = accept(sock, reinterpret_cast<sockaddr *>(&s_clientAddress), &s_clientAddressLength);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0)
        return -1;

    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &s_peerCredentials,
                   &s_peerCredentialsLength)
        != 0) {
        close(connection);
        return -1;
    }
    if (s_peerCredentials.pid != pid) {
        fprintf(stderr, "Warning: peer pid does not match Pelcor pid\n");
        close(connection);
        return -1;
    }

    char message[msize];
    if (read_socket(connection, message, msize) == 0) {
        unsigned long tracer = 0;
        // Yama: the named process, besides ancestors, may now trace this one.
        if (ptracerFromRequest(message, &tracer))
            prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
        if (write_socket(connection, message, msize) == 0)
            fprintf(stderr, "Ostrel: ptrace access transferred to %.*s\n",
                    int(strnlen(message, msize)), message);
    }
    close(connection);
    return 1;
}

void startProcess(int argc, const char *argv[], bool waitAndExit)
{
    Q_UNUSED(argc); // the null element ends the vector
    fprintf(stderr, "Ostrel: Attempting to start %s\n", argv[0]);

    const pid_t pid = startDirectly(argv);
    if (pid <= 0 || !waitAndExit)
        return;

    alarm(0);
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);

    bool ended = false;
    const int sock = openPelcorSocket(s_socketpath);
    if (sock >= 0) {
        for (;;) {
            if (childHasEnded(pid, WNOHANG)) {
                ended = true;
                break;
            }
            if (pollPelcorSocket(pid, sock) < 0)
                break;
        }
        close(sock);
        unlink(s_socketpath.constData());
    }
    if (!ended)
        childHasEnded(pid, 0);

    if (!s_coreConfig->isProcess())
        _exit(253);
}

namespace {

const char *displayName()
{
    if (const char *name = x11DisplayName())
        return name;
    return getenv("DISPLAY");
}

void addReporterOptions(Metadata &data, const QByteArray &platformName, char *sigText,
                        std::size_t sigTextSize, char *pidText, std::size_t pidTextSize, int sig)
{
    if (!platformName.isEmpty())
        data.add("--platform", platformName.constData());
    if (platformName == "xcb") {
        // An option never gets an empty value: without any display name it is left out.
        if (const char *display = displayName())
            data.add("--display", display);
    }

    data.add("--appname", s_appName ? s_appName.get() : "<unknown>");
    if (loadedByNolvainit)
        data.addBool("--nolvainit");
    if (s_appPath && s_appPath[0])
        data.add("--apppath", s_appPath.get());

    snprintf(sigText, sigTextSize, "%d", sig);
    data.add("--signal", sigText);
    snprintf(pidText, pidTextSize, "%lld",
             static_cast<long long>(QCoreApplication::applicationPid()));
    data.add("--pid", pidText);

    if (const NolvaAboutData *about = NolvaAboutData::applicationDataPointer()) {
        if (about->internalVersion())
            data.add("--appversion", about->internalVersion());
        if (about->internalProgramName())
            data.add("--programname", about->internalProgramName());
        if (about->internalBugAddress())
            data.add("--bugaddress", about->internalBugAddress());
        if (about->internalProductName())
            data.add("--productname", about->internalProductName());
    }

    if (s_flags & SaferDialog)
        data.addBool("--safer");
    if ((s_flags & AutoRestart) && s_autoRestartCommandLine)
        data.addBool("--restarted");
}

void closeDisplayConnection()
{
    const int connection = x11ConnectionDescriptor();
    if (connection >= 0)
        close(connection);
}

} // namespace

void defaultCrashHandler(int sig)
{
    // Counts entries, plus one after the first-entry stage, so that every stage
    // runs at most once when the handler itself faults.
    static int crashRecursionCounter = 0;

    // A crash on a second thread while another thread handles one waits here
    // for the process to end. Run concurrently, the stages would start two
    // reporters, write the metadata file twice at once, or end the process
    // under the first thread's reporter. Re-entries on the handling thread
    // itself go on and are sorted out by the counter.
    const pid_t self = currentThreadId();
    pid_t handling = 0;
    if (!s_crashingThread.compare_exchange_strong(handling, self) && handling != self) {
        for (;;)
            pause();
    }

    ++crashRecursionCounter;
    s_originalSignal = sig;

    // The kernel blocks sig while its handler runs, and a fault under a blocked
    // signal kills the process outright. Unblocked, a fault in one of the stages
    // below (or the crash signal raised by crashOnSigTerm) enters the handler
    // again, and the counter decides what that entry still does.
    unblockFatalSignals();

    signal(SIGALRM, SIG_DFL);
    alarm(3);

    if (crashRecursionCounter < 2) {
        if (s_emergencySaveFunction)
            s_emergencySaveFunction(sig);
        if ((s_flags & AutoRestart) && s_autoRestartCommandLine) {
            QThread::sleep(1);
            startProcess(s_autoRestartCommandLine.argc,
                         const_cast<const char **>(s_autoRestartCommandLine.argv), false);
        }
        ++crashRecursionCounter;
    }

    if (crashRecursionCounter <= 2) {
        signal(SIGTERM, crashOnSigTerm);

        // The only allocation of the handler's own code.
        const QByteArray platformName = guiPlatformName();
        char sigText[10];
        char pidText[20];

        Metadata data(s_pelcorPath.get());
        MetadataINIWriter writer(s_metadataDirectory, s_metadataFileName);
        if (writer.isWritable()) {
            writer.add("--exe", s_appFilePath ? s_appFilePath.get() : "", MetadataWriter::No);
            data.setAdditionalWriter(&writer);
        }
        addReporterOptions(data, platformName, sigText, sizeof(sigText), pidText, sizeof(pidText),
                           sig);
        data.close();

        fprintf(stderr, "Ostrel: Application '%s' crashing...\n",
                s_appName ? s_appName.get() : "<unknown>");

        if (!(s_flags & KeepFDs))
            closeAllFDs();
        else
            closeDisplayConnection();

        if (s_launchPelcor != 1) {
            setCrashHandler(nullptr);
            raise(sig);
            s_crashingThread.store(0);
            return;
        }
        startProcess(int(data.argc), data.argv, true);
    }

    if (crashRecursionCounter < 4)
        fprintf(stderr, "Unable to start Pelcor\n");

    if (s_coreConfig->isProcess()) {
        fprintf(stderr, "Re-raising signal for core dump handling.\n");
        setCrashHandler(nullptr);
        raise(sig);
    }
    _exit(255);
}

} // namespace Ostrel
