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

#include "channel_p.h"
#include "coreconfig_p.h"
#include "crashoutput_p.h"
#include "displaystate_p.h"
#include "memoryservice_p.h"
#include "metadata_p.h"
#include "nolvaaboutdata.h"
#include "privileges_p.h"
#include "qtversion_p.h"
#include "quietdescriptor_p.h"
#include "savedcontext_p.h"
#include "signalstack_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QGlobalStatic>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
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
// The started reporter's extra environment entries and the metadata file's
// extra lines.
ReporterChannel s_channel;
// The command line the channel names: the restart command line's.
QByteArrayList s_channelCommandLine;
bool s_initializing = false;
// Stands in for the released descriptors at a crash where a thread could not
// be parked.
QuietDescriptor s_quietDescriptor;
// Written at a crash while the reporter is enabled but was not found: what was
// searched. Null otherwise.
OwnedString s_reporterMissingLine;
// A failed search during initialize(), whose message waits for its end.
bool s_notFoundMessagePending = false;

// What the crash path would otherwise have to ask Qt or Xlib for, which can
// allocate or lock: captured at set-up.
QByteArray s_platformName; // UTF-8, empty without a GUI platform
QByteArray s_displayName; // XDisplayString of the application's connection
int s_xConnection = -1; // its descriptor

Q_GLOBAL_STATIC(CoreConfig, s_coreConfig)

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void unblockSignals(bool withAlarm)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : fatalSignals)
        sigaddset(&mask, sig);
    if (withAlarm)
        sigaddset(&mask, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}

void unblockFatalSignals()
{
    unblockSignals(false);
}

// The kernel id of the thread that is handling a crash; 0 while none is.
std::atomic<pid_t> s_crashingThread{0};

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// The handler type carries only the signal number. The library installs a
// trampoline that notes where the signal came from, for the first thread that
// takes one (the one that handles the crash), and calls the handler.
struct SignalOrigin
{
    int signo = 0;
    int code = 0;
    bool unread = false; // noted for an entry of the handler that has not read it yet
};

std::atomic<HandlerType> s_signalTarget{nullptr};
std::atomic<pid_t> s_notingThread{0};
SignalOrigin s_notedOrigin;
// The thread whose handler asked to run its faulting instruction again.
std::atomic<pid_t> s_faultAgainThread{0};

void crashSignalTrampoline(int sig, siginfo_t *info, void *context)
{
    const pid_t self = currentThreadId();
    pid_t noting = 0;
    const bool outermost = s_notingThread.compare_exchange_strong(noting, self);
    const bool notes = outermost || noting == self;
    // The context of the crash itself, or of a thread that faults while another
    // handles a crash (it waits in the handler from now on); not the contexts
    // of faults inside the handler.
    if (outermost || !notes)
        recordSavedContext(self, context, info, outermost);
    if (notes) {
        s_notedOrigin.signo = sig;
        s_notedOrigin.code = info ? info->si_code : SI_USER;
        s_notedOrigin.unread = true;
    }

    const HandlerType target = s_signalTarget.load();
    if (!target) {
        // Only while setCrashHandler(nullptr) is between its two stores.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    target(sig);

    if (s_faultAgainThread.load() == self) {
        // The default action is back in place: on return the instruction faults
        // again and the kernel ends the process with the fault's own signal
        // information, in a core whose first frame is the faulting function.
        auto *interrupted = static_cast<ucontext_t *>(context);
        sigdelset(&interrupted->uc_sigmask, sig);
        sigdelset(&interrupted->uc_sigmask, SIGALRM);
        return;
    }
    if (outermost) {
        s_notedOrigin.unread = false;
        s_notingThread.store(0);
    }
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
// What the process was started with, recorded when the library is loaded
// ---------------------------------------------------------------------------

// Signals 1 to 64, one bit each (bit sig - 1), that were ignored when the
// process started: programs started at a crash get exactly these ignored.
std::uint64_t s_ignoredAtStart = 0;

// Set in an instance started by the crash path. The marker itself is removed
// from the environment at set-up, so that programs this instance starts later
// are not taken for restarted instances too.
bool s_restartedInstance = false;
timespec s_loadTime = {0, 0};

// Set in the reporter's own programs, which the crash path starts with the
// marker: a crash of theirs is not the application's, and reporting it would
// start the reporter again from inside the reporter.
bool s_insideReporter = false;
const char reporterMarkerName[] = "OSTREL_REPORTER_PROCESS";

// A restarted instance that crashes sooner than this after its start is
// reported like any other, but not restarted again: a program that crashes
// soon after every start comes back once, not for ever.
constexpr long long restartGuardMs = 60000;

void recordIgnoredSignals()
{
    std::uint64_t ignored = 0;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig) {
        struct sigaction action = {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored |= std::uint64_t(1) << (sig - 1);
    }
    s_ignoredAtStart = ignored;
}

void recordProcessStart()
{
    clock_gettime(CLOCK_MONOTONIC, &s_loadTime);
    s_restartedInstance = qEnvironmentVariableIsSet("OSTREL_AUTO_RESTARTED");
    s_insideReporter = qEnvironmentVariableIsSet(reporterMarkerName);
    recordIgnoredSignals();
}

void forgetRestartMarker()
{
    if (s_restartedInstance)
        qunsetenv("OSTREL_AUTO_RESTARTED");
}

// ---------------------------------------------------------------------------
// Reporter discovery
// ---------------------------------------------------------------------------

// What QStandardPaths::findExecutable returns for a list of directories, with
// the same two system calls per candidate but without QFileInfo and QDir,
// whose code a core application would otherwise page in only for this. A
// candidate is taken as Qt takes it: made absolute against the working
// directory, a regular file (after links) that access() lets the real user
// execute, returned in clean form.
QString findExecutableIn(const QStringList &directories, const QString &name)
{
    for (const QString &directory : directories) {
        QString candidate = directory + QLatin1Char('/') + name;
        // Qt reads such a path as a resource, and resources are never executable.
        if (candidate.startsWith(QLatin1Char(':')))
            continue;
        if (!candidate.startsWith(QLatin1Char('/')))
            candidate = QDir::current().absoluteFilePath(candidate);
        const QByteArray native = QFile::encodeName(candidate);
        struct stat status;
        if (::stat(native.constData(), &status) == 0 && S_ISREG(status.st_mode)
            && ::access(native.constData(), X_OK) == 0)
            return QDir::cleanPath(candidate);
    }
    return QString();
}

// The file this code was loaded from (the shared library, or the program that
// linked it statically), as the loader named it; empty when unknown.
QByteArray ownFilePath()
{
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void *>(&ownFilePath), &self) && self.dli_fname)
        return QByteArray(self.dli_fname);
    return QByteArray();
}

// Where the pelcor installed with this library lies: its place relative to
// the library's directory, known when the library was built, so that a copied
// prefix still finds its own pelcor. As trusted as the library's own file, so
// also taken with raised privileges.
QString reporterDirectoryOfThisLibrary()
{
    const QString place = QFile::decodeName(OSTREL_PELCOR_FROM_LIBRARY);
    if (place.startsWith(QLatin1Char('/')))
        return place;
    const QByteArray file = ownFilePath();
    if (file.isEmpty())
        return QString();
    // Through links to the file itself, to where the prefix really is.
    char resolved[PATH_MAX];
    const QString library
        = QFile::decodeName(::realpath(file.constData(), resolved) ? resolved : file);
    const int slash = library.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QStringLiteral(".") : library.left(slash);
    return QDir::cleanPath(QDir::current().absoluteFilePath(directory + QLatin1Char('/') + place));
}

// The reporter search list, built once per process. Its entries up to the
// library's own reporter directory are taken at the first use; Qt's libexec directory
// only when a search gets that far or the whole list is wanted: asking
// QLibraryInfo makes Qt look for a qt.conf among its resources, which sets up
// the system locale, and that is most of what the library's start-up would
// otherwise cost a core application, in instructions and in resident pages.
class LibexecSearchList
{
public:
    LibexecSearchList()
        : m_leading(leadingEntries())
    {
    }

    // The first executable named name along the list, as
    // QStandardPaths::findExecutable finds it in the whole list; empty when
    // there is none.
    QString find(const QString &name) const
    {
        const QString found = findExecutableIn(m_leading, name);
        return found.isEmpty() ? findExecutableIn(trailing(), name) : found;
    }

    QStringList all() const { return m_leading + trailing(); }

private:
    static QStringList leadingEntries()
    {
        // With raised privileges the directories are the fixed ones only: the
        // user who started the program must not choose what it runs.
        QStringList entries = QString::fromLocal8Bit(environmentValueIfTrusted("LIBEXEC_PATH"))
                                  .split(QLatin1Char(':'), Qt::SkipEmptyParts);
        entries << QCoreApplication::applicationDirPath();
        const QString ownReporter = reporterDirectoryOfThisLibrary();
        if (!ownReporter.isEmpty())
            entries << ownReporter;
        return entries;
    }

    static QStringList trailing()
    {
        static const QStringList entries{qtLibraryPath(QLibraryInfo::LibraryExecutablesPath),
                                         QString::fromLocal8Bit("/usr/lib/libexec")};
        return entries;
    }

    const QStringList m_leading; // never empty: findExecutable would search PATH
};

const LibexecSearchList &libexecSearchList()
{
    static const LibexecSearchList list;
    return list;
}

QStringList libexecPaths()
{
    return libexecSearchList().all();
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
        || qEnvironmentVariableIntValue("RUNNING_UNDER_RR") != 0
        || qEnvironmentVariableIntValue("OSTREL_DUMP_ONLY") != 0;
}

bool shouldWriteMetadataToDisk()
{
    // The search list is fixed here at the latest, as if the processor were
    // looked for in every case, and the core-pattern record is built here and
    // not later inside the crash handler. The processor is then looked for
    // only where the answer counts.
    const LibexecSearchList &paths = libexecSearchList();
    const bool coredumpd = s_coreConfig->isCoredumpd();
    // A privileged process writes no file at all: where it would go is decided
    // by XDG_CACHE_HOME or HOME, which belong to the user who started it.
    return coredumpd && !qEnvironmentVariableIsSet("OSTREL_NO_METADATA")
        && !runsWithRaisedPrivileges()
        && !paths.find(QStringLiteral("pelcor-coredump-processor")).isEmpty();
}

// Creates the directory itself with mode 0700, whatever the umask, so that it
// passes the check of MetadataDirectory::open.
bool makePrivateDirectory(const QString &directory)
{
    if (!QDir().mkpath(QFileInfo(directory).path()))
        return false;
    return ::mkdir(QFile::encodeName(directory).constData(), 0700) == 0 || errno == EEXIST;
}

void prepareSocketPath()
{
    // Qt gives no runtime directory when it refuses the one it found (owned by
    // someone else, for instance), and a privileged process takes none from its
    // environment; without it there is no socket, rather than one in the
    // filesystem's root.
    const QString runtime = runtimeLocationIfTrusted();
    if (runtime.isEmpty()) {
        replaceByteArray(s_socketpath, QByteArray());
        return;
    }
    // One multi-argument arg(): a "%2" inside the directory name stays as it is.
    replaceByteArray(
        s_socketpath,
        QFile::encodeName(QStringLiteral("%1/ostrel_%2").arg(runtime, QString::number(getpid()))));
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

// The GUI companion's entry point, loaded once; null where it cannot be had.
// It is taken from the library's own directory, and only where the library
// was not loaded from a file of its own (linked statically) by its name, which
// the loader looks up along this object's run path.
CaptureDisplayState guiCompanion()
{
    static const CaptureDisplayState capture = [] {
        void *handle = nullptr;
        QByteArray path = ownFilePath();
        if (!path.isEmpty()) {
            const int slash = path.lastIndexOf('/');
            path = (slash < 0 ? QByteArray(".") : path.left(slash)) + "/" OSTREL_GUI_COMPANION;
            handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!handle)
            handle = dlopen(OSTREL_GUI_COMPANION, RTLD_NOW | RTLD_LOCAL);
        return handle
            ? reinterpret_cast<CaptureDisplayState>(dlsym(handle, captureDisplayStateSymbol))
            : nullptr;
    }();
    return capture;
}

// The platform name, and on xcb the display's name and connection, for the
// reporter's command line and for closing the connection at a crash. Only a
// GUI application has them; a core application loads nothing for them.
void captureDisplayState()
{
    DisplayState state;
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && app->inherits("QGuiApplication")) {
        if (const CaptureDisplayState capture = guiCompanion())
            capture(&state);
    }
    replaceByteArray(s_platformName, std::move(state.platformName));
    replaceByteArray(s_displayName, std::move(state.displayName));
    s_xConnection = state.xConnection;
}

// Writes the decimal digits of value followed by suffix and a NUL into buffer;
// returns the length without the NUL, or 0 when it does not fit. Signal context.
std::size_t formatDecimal(char *buffer, std::size_t size, pid_t value, const char *suffix)
{
    char digits[16];
    std::size_t count = 0;
    unsigned long rest = static_cast<unsigned long>(value);
    do {
        digits[count++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    const std::size_t suffixLength = strlen(suffix);
    if (count + suffixLength + 1 > size)
        return 0;
    std::size_t length = 0;
    while (count > 0)
        buffer[length++] = digits[--count];
    memcpy(buffer + length, suffix, suffixLength + 1);
    return length + suffixLength;
}

// A path or file name that ends in the process id (plus a fixed suffix). A child forked
// without exec crashes with another id; it must use paths of its own, not
// bind, unlink or truncate its parent's. The crash path forms them in storage
// reserved here, which is never shared, so writing into it allocates nothing.
class PidPath
{
public:
    void prepare(const QByteArray &path, pid_t pid, const char *suffix)
    {
        const QByteArray ending = QByteArray::number(qint64(pid)) + suffix;
        QByteArray scratch;
        int prefixLength = -1;
        if (!path.isEmpty() && path.endsWith(ending)) {
            prefixLength = path.size() - ending.size();
            // Reserved capacity: resize and append below stay in place.
            scratch.reserve(prefixLength + 32);
            scratch.append(path.constData(), prefixLength);
        }
        m_prefixLength = -1;
        m_scratch.swap(scratch);
        m_suffix = suffix;
        m_pid = pid;
        m_prefixLength = prefixLength;
    }

    // Signal context. The path for pid: the prepared one for the process that
    // set up, one formed in place for a forked child, or empty.
    const QByteArray &forPid(const QByteArray &prepared, pid_t pid)
    {
        if (pid == m_pid)
            return prepared;
        if (m_prefixLength < 0)
            return m_empty;
        char ending[64];
        const std::size_t length = formatDecimal(ending, sizeof(ending), pid, m_suffix);
        if (length == 0 || m_prefixLength + int(length) >= m_scratch.capacity())
            return m_empty;
        m_scratch.resize(m_prefixLength);
        m_scratch.append(ending, int(length));
        return m_scratch;
    }

private:
    QByteArray m_scratch;
    const QByteArray m_empty;
    const char *m_suffix = "";
    int m_prefixLength = -1;
    pid_t m_pid = 0;
};

PidPath s_socketPathOfFork;
PidPath s_metadataFileNameOfFork;

void preparePathsOfForkedChildren()
{
    const pid_t pid = getpid();
    s_socketPathOfFork.prepare(s_socketpath, pid, "");
    s_metadataFileNameOfFork.prepare(s_metadataFileName, pid, ".ini");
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
    StartupRegistration()
    {
        recordProcessStart();
        qAddPreRoutine(ostrelInitialize);
    }
};
const StartupRegistration s_startupRegistration;

// A descriptor of set-up code, closed when it goes out of scope.
struct FileDescriptor
{
    explicit FileDescriptor(int descriptor)
        : fd(descriptor)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Q_DISABLE_COPY_MOVE(FileDescriptor)
    explicit operator bool() const { return fd >= 0; }

    const int fd;
};

// The arguments as the program received them: the bytes of its command line,
// including options the application object has taken out (-platform) and
// bytes that are not valid in the local encoding. The application object's
// own list only where the kernel's copy cannot be read.
// Read with plain system calls: QFile would bring its buffering and file
// engine into the start of every core application, for one small read.
QByteArrayList originalArguments()
{
    QByteArray bytes;
    if (const FileDescriptor file{::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)}) {
        char chunk[4096];
        for (;;) {
            const ssize_t count = ::read(file.fd, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            bytes.append(chunk, int(count));
        }
    }
    if (!bytes.isEmpty()) {
        if (bytes.endsWith('\0'))
            bytes.chop(1);
        return bytes.split('\0');
    }
    QByteArrayList arguments;
    for (const QString &argument : QCoreApplication::arguments())
        arguments << QFile::encodeName(argument);
    return arguments;
}

// Where no handler was installed, because nothing asked for one, the program
// is not protected at all: that is worth a warning. Otherwise the crash path
// says it at the crash, and this is a debug line.
void sayReporterNotFound()
{
    if (!s_notFoundMessagePending)
        return;
    s_notFoundMessagePending = false;
    const QStringList paths = libexecPaths();
    if (s_crashHandler)
        qCDebug(LOG_OSTREL) << "Could not find pelcor in search paths:"
                            << SearchListNotation{paths};
    else
        qCWarning(LOG_OSTREL) << "Could not find pelcor in search paths:"
                              << SearchListNotation{paths};
}

QByteArray currentWorkingDirectory()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof(buffer)) ? QByteArray(buffer) : QByteArray();
}

// What the reporter learns beyond its command line, as things stand now.
void prepareChannel()
{
    ChannelFacts facts;
    facts.commandLine = s_channelCommandLine.isEmpty() ? originalArguments() : s_channelCommandLine;
    facts.workingDirectory = currentWorkingDirectory();
    if (QCoreApplication::instance()) {
        facts.applicationName = QCoreApplication::applicationName();
        facts.applicationVersion = QCoreApplication::applicationVersion();
    }
    facts.restartedInstance = s_restartedInstance;
    // The reporter starts without it; its Restart puts it back.
    facts.hasPreload = qEnvironmentVariableIsSet("LD_PRELOAD");
    facts.preload = qgetenv("LD_PRELOAD");
    s_channel.prepare(facts);
}

// The application's name and version may be set after the application object
// (in main, usually right after it).
void followApplicationIdentity()
{
    static bool following = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (following || !app)
        return;
    following = true;
    QObject::connect(app, &QCoreApplication::applicationNameChanged, app, prepareChannel);
    QObject::connect(app, &QCoreApplication::applicationVersionChanged, app, prepareChannel);
}

} // namespace

// ---------------------------------------------------------------------------
// Public set-up calls
// ---------------------------------------------------------------------------

void setCrashHandler(HandlerType handler)
{
    if (handler && s_insideReporter)
        return;
    // Threads started after the library was loaded got one when they started;
    // this covers the thread that sets the handler up (usually the main thread).
    if (handler) {
        ensureAlternateSignalStack();
        s_quietDescriptor.prepare();
        // initialize() prepares it once it knows the application.
        if (!s_initializing && !s_channel.isPrepared())
            prepareChannel();
    }

    // The target is in place before the trampoline can run, and stays until the
    // default action is.
    if (handler)
        s_signalTarget.store(handler);
    for (int sig : fatalSignals) {
        // Stays installed after delivery, blocks the signal while the handler
        // runs, restarts interrupted calls: the semantics of glibc's signal(),
        // plus the alternate stack and the signal's origin for the trampoline.
        struct sigaction action = {};
        if (handler) {
            action.sa_sigaction = crashSignalTrampoline;
            action.sa_flags = SA_RESTART | SA_ONSTACK | SA_SIGINFO;
        } else {
            action.sa_handler = SIG_DFL;
            action.sa_flags = SA_RESTART | SA_ONSTACK;
        }
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    if (!handler)
        s_signalTarget.store(nullptr);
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
    // Also in a restarted instance: its crash is reported too, and the restart
    // guard keeps it from being restarted for ever.
    if ((flags & AutoRestart) && !s_crashHandler)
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
        const QString path = libexecSearchList().find(QStringLiteral("pelcor"));
        if (!path.isEmpty()) {
            replaceOwnedString(s_pelcorPath, QFile::encodeName(path));
            s_reporterMissingLine.reset();
        } else {
            const QStringList paths = libexecPaths();
            replaceOwnedString(s_reporterMissingLine,
                               "Ostrel: No crash reporter was found (looked for pelcor in "
                                   + QFile::encodeName(paths.join(QStringLiteral(", "))) + ")\n");
            // initialize() says it once it knows whether anything else asked
            // for a handler.
            if (s_initializing)
                s_notFoundMessagePending = true;
            else
                qCDebug(LOG_OSTREL)
                    << "Could not find pelcor in search paths:" << SearchListNotation{paths};
            s_launchPelcor = 0;
        }
    }

    if (s_launchPelcor == 1 && !s_crashHandler)
        setCrashHandler(defaultCrashHandler);
}

void initialize()
{
    if (s_launchPelcor == 0 || s_insideReporter)
        return;

    s_initializing = true;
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

    prepareSocketPath();

    if (shouldWriteMetadataToDisk()) {
        prepareMetadataPath();
        if (!s_crashHandler)
            setCrashHandler(defaultCrashHandler);
    }

    preparePathsOfForkedChildren();
    keepAuxiliaryVector();
    captureDisplayState();
    forgetRestartMarker();
    s_initializing = false;
    prepareChannel();
    followApplicationIdentity();
    sayReporterNotFound();
}

void setApplicationFilePath(const QString &filePath)
{
    const int slash = filePath.lastIndexOf(QLatin1Char('/'));
    replaceOwnedString(s_appName, QFile::encodeName(filePath.mid(slash + 1)));
    replaceOwnedString(s_appPath, QFile::encodeName(slash < 0 ? QString() : filePath.left(slash)));

    QByteArrayList arguments = originalArguments();
    if (arguments.isEmpty())
        arguments << QFile::encodeName(filePath);
    else
        arguments[0] = QFile::encodeName(filePath);

    // Built aside and swapped in, so a crash meanwhile restarts the old line.
    Args commandLine;
    commandLine.resize(arguments.size());
    for (int i = 0; i < arguments.size(); ++i)
        commandLine.argv[i] = qstrdup(arguments.at(i).constData());
    s_autoRestartCommandLine.swap(commandLine);
    s_channelCommandLine = arguments;
}

HandlerType dispositionForTesting(int sig)
{
    struct sigaction action = {};
    sigaction(sig, nullptr, &action);
    if ((action.sa_flags & SA_SIGINFO) && action.sa_sigaction == crashSignalTrampoline)
        return s_signalTarget.load();
    if (action.sa_flags & SA_SIGINFO)
        return nullptr;
    return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN ? nullptr
                                                                        : action.sa_handler;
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
// May: read the handler state above; make system calls; write messages with
// CrashMessage (write(2) from the stack, dropped rather than blocking); call
// the application's emergency save function, QThread::sleep and the about-data
// accessors.
// Must not: allocate, take locks, use stdio or Qt logging, search for
// programs. Once the other threads are parked, nothing here may need a lock
// one of them could hold. Between fork and execve only raw system calls are
// made: glibc's wrappers of setuid and the like would wait for threads that
// exist only in the parent.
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

// How long a started child may take to reach execve before it is given up.
constexpr int execLimitMs = 2000;

// The restarted instance, reaped while the crashed process waits for the
// reporter; 0 when there is none to reap.
pid_t s_restartChild = 0;
// Whether the reporter ran: what the final messages may claim depends on it.
bool s_reporterStarted = false;
// The socket file while it exists, so that any way out removes it.
const char *s_boundSocketPath = nullptr;

void sleepMs(long long ms)
{
    timespec delay = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) { }
}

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
    return first > last || syscall(SYS_close_range, first, last, 0) == 0;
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

// Calls visit with every number listed in a /proc directory (descriptors,
// threads), read with getdents64 into a stack buffer (opendir would allocate).
template<typename Visit>
bool forEachListedNumber(const char *directory, Visit visit)
{
    // openat: SYS_open does not exist on every architecture (aarch64 lacks it).
    const int dir
        = int(syscall(SYS_openat, AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;

    // Outside the stack, which may be a small one; only one thread at a time
    // lists (the handling one, or a started child before its execve).
    alignas(LinuxDirent64) static char buffer[4096];
    for (;;) {
        const long bytes = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (bytes <= 0)
            break;
        for (long offset = 0; offset < bytes;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            const int number = parseDescriptor(entry->d_name);
            if (number >= 0 && number != dir)
                visit(number);
        }
    }
    syscall(SYS_close, dir);
    return true;
}

// Closes every descriptor from 3 up to one below the soft limit of open files
// except keep (-1: none); nothing when the limit cannot be read. Containers
// often have a limit of 2^20 or more, so a close() per possible descriptor is
// the last resort only.
void closeDescriptorsExcept(int keep)
{
    const rlim_t limit = softDescriptorLimit();
    if (limit <= 3)
        return;

    const rlim_t lastDescriptor = limit - 1;
    const unsigned int last
        = lastDescriptor > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(lastDescriptor);
    const bool ranged = keep < 3 || rlim_t(keep) > lastDescriptor
        ? closeRange(3, last)
        : closeRange(3, unsigned(keep) - 1) && closeRange(unsigned(keep) + 1, last);
    if (ranged)
        return;
    if (forEachListedNumber("/proc/self/fd", [&](int fd) {
            if (fd >= 3 && fd != keep && rlim_t(fd) < limit)
                syscall(SYS_close, fd);
        }))
        return;
    for (rlim_t fd = 3; fd < limit; ++fd) {
        if (int(fd) != keep)
            syscall(SYS_close, int(fd));
    }
}

// Replaces every open descriptor from 3 up to one below the soft limit, except
// keep and the quiet pair itself, by a close-on-exec copy of quiet. dup3 swaps
// the file out in one step, so a thread that still uses the number never sees
// it closed, nor reused for a file the crash path opens.
void quietDescriptorsExcept(int keep, int quiet)
{
    const rlim_t limit = softDescriptorLimit();
    if (limit <= 3)
        return;
    const auto replace = [&](int fd) {
        if (fd >= 3 && fd != keep && !s_quietDescriptor.holds(fd) && rlim_t(fd) < limit)
            syscall(SYS_dup3, quiet, fd, O_CLOEXEC);
    };
    if (forEachListedNumber("/proc/self/fd", replace))
        return;
    for (rlim_t fd = 3; fd < limit; ++fd) {
        if (fcntl(int(fd), F_GETFD) >= 0)
            replace(int(fd));
    }
}

// ---------------------------------------------------------------------------
// Parking the other threads
// ---------------------------------------------------------------------------

// The library's own signal: its handler only waits, so a thread that receives
// it stops where it was. A reporter that traces the process still sees every
// thread, each with this handler's frame on top.
int parkSignal()
{
    return SIGRTMAX - 2;
}

std::atomic<int> s_parkedThreads{0};
// Some other thread may still run: it blocks the parking signal, or did not
// arrive in time. The descriptors are then replaced rather than closed.
bool s_threadsLeftRunning = false;

void parkThisThread(int, siginfo_t *info, void *context)
{
    recordSavedContext(currentThreadId(), context, info, false);
    s_parkedThreads.fetch_add(1);
    // Every signal is blocked in here (the handler's mask), so nothing wakes it.
    for (;;)
        pause();
}

// What /proc/self/task/<tid>/status says of a thread: whether it blocks a
// signal, and whether it is runnable (running, or waiting for a processor).
struct ThreadSignalState
{
    bool known = false; // false: the thread has ended, or /proc cannot tell
    bool blocks = false;
    bool runnable = false;
};

// Outside the stack, which may be a small one; only the handling thread gets here.
char s_threadStatus[4096];

std::uint64_t parseHexMask(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    std::uint64_t mask = 0;
    for (; *text && *text != '\n'; ++text) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        mask = (mask << 4) | std::uint64_t(digit);
    }
    return mask;
}

ThreadSignalState threadSignalState(pid_t tid, int sig)
{
    ThreadSignalState state;
    char name[64] = "/proc/self/task/";
    const std::size_t prefix = strlen(name);
    if (formatDecimal(name + prefix, sizeof(name) - prefix, tid, "/status") == 0)
        return state;
    const int fd = int(syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return state;
    const long bytes = syscall(SYS_read, fd, s_threadStatus, sizeof(s_threadStatus) - 1);
    syscall(SYS_close, fd);
    if (bytes <= 0)
        return state;
    s_threadStatus[bytes] = '\0';
    state.known = true;
    if (const char *line = strstr(s_threadStatus, "\nState:")) {
        line += 7;
        while (*line == ' ' || *line == '\t')
            ++line;
        state.runnable = *line == 'R';
    }
    if (const char *line = strstr(s_threadStatus, "\nSigBlk:")) {
        const std::uint64_t mask = parseHexMask(line + 8);
        state.blocks = sig >= 1 && sig <= 64 && (mask >> (sig - 1)) & 1;
    }
    return state;
}

// Threads that blocked the parking signal when it was sent. The signal stays
// pending for them: one that unblocks it later still parks.
constexpr int maxBlockingThreads = 64;
pid_t s_blockingThreads[maxBlockingThreads];
int s_blockingThreadCount = 0;

// Waits for the threads that blocked the parking signal when it was sent and
// may still take it. Most block it for a moment only: glibc's pthread_create
// blocks every signal in the creating thread until the new thread exists, and
// on a busy machine that thread may not run again before the crash path is
// done. A thread that blocks the signal and sleeps (one that only waits for
// signals in sigwait, or blocks them all for good) is not waited for; one that
// looks so but has parked meanwhile (its handler blocks everything) shows in
// the count of parked threads. expected grows by the threads that will park.
void waitForBlockingThreads(int sig, long long deadline, int &expected)
{
    const timespec recheckInterval = {0, 200 * 1000};
    while (s_blockingThreadCount > 0 && monotonicMs() < deadline) {
        for (int i = 0; i < s_blockingThreadCount;) {
            const ThreadSignalState state = threadSignalState(s_blockingThreads[i], sig);
            if (state.blocks && state.runnable) {
                ++i;
                continue;
            }
            if (!state.known) {
                // Ended meanwhile.
            } else if (!state.blocks || s_parkedThreads.load() > expected)
                ++expected;
            else
                s_threadsLeftRunning = true;
            s_blockingThreads[i] = s_blockingThreads[--s_blockingThreadCount];
        }
        if (s_blockingThreadCount > 0)
            nanosleep(&recheckInterval, nullptr);
    }
    if (s_blockingThreadCount > 0)
        s_threadsLeftRunning = true;
}

// Stops every other thread of the process, also threads that come into being
// meanwhile, so that none of them ends the process (main() returning), reuses
// the descriptors closed below or spins on them. Waits a bounded time for the
// threads to arrive; one that blocks the signal for good cannot be stopped and
// goes on.
void parkOtherThreads()
{
    static bool parked = false;
    if (parked)
        return;
    parked = true;

    const int sig = parkSignal();
    struct sigaction action = {};
    action.sa_sigaction = parkThisThread;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
    if (sigaction(sig, &action, nullptr) != 0) {
        s_threadsLeftRunning = true;
        return;
    }

    const pid_t pid = getpid();
    const pid_t self = currentThreadId();
    constexpr int maxThreads = 4096;
    // Outside the stack, which may be a small one; only the handling thread gets here.
    static pid_t signalled[maxThreads];
    int count = 0;
    int expected = 0;
    // A thread being created shows up on a later pass.
    for (int pass = 0; pass < 32; ++pass) {
        bool found = false;
        forEachListedNumber("/proc/self/task", [&](int tid) {
            if (tid == self)
                return;
            for (int i = 0; i < count; ++i) {
                if (signalled[i] == tid)
                    return;
            }
            if (count == maxThreads) {
                s_threadsLeftRunning = true;
                return;
            }
            signalled[count++] = tid;
            found = true;
            // Asked before the signal: once parked, a thread blocks everything.
            const bool blocked = threadSignalState(tid, sig).blocks;
            if (syscall(SYS_tgkill, pid, tid, sig) != 0)
                return; // it has ended meanwhile
            if (!blocked)
                ++expected;
            else if (s_blockingThreadCount < maxBlockingThreads)
                s_blockingThreads[s_blockingThreadCount++] = tid;
            else
                s_threadsLeftRunning = true;
        });
        if (!found)
            break;
    }

    // The threads park within microseconds: a millisecond's sleep would be
    // most of the wait.
    const long long deadline = monotonicMs() + 500;
    const timespec pollInterval = {0, 50 * 1000};
    const auto waitForParked = [&] {
        while (s_parkedThreads.load() < expected && monotonicMs() < deadline)
            nanosleep(&pollInterval, nullptr);
    };
    waitForParked();
    waitForBlockingThreads(sig, deadline, expected);
    waitForParked();
    if (s_parkedThreads.load() < expected)
        s_threadsLeftRunning = true;
}

// Signals whose default action also ends the process, and that the crash path
// does not handle as crashes: a breakpoint (GLib's g_error), a seccomp trap,
// the CPU and file size limits. From the moment the crash path runs, another
// thread that gets one is parked rather than ending the process under the
// reporter with a signal that is not the crash's. A thread that blocks the
// signal cannot be caught this way: the kernel then forces the default action
// (force_sig_info_to_task in kernel/signal.c); see QuietDescriptor for what
// spares such a thread the usual way into it.
const int lateSignals[] = {SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
constexpr int lateSignalCount = int(sizeof(lateSignals) / sizeof(lateSignals[0]));
struct sigaction s_lateSignalsBefore[lateSignalCount];

void parkOnLateSignal(int sig, siginfo_t *info, void *context)
{
    const pid_t handling = s_crashingThread.load();
    if (handling != 0 && handling != currentThreadId())
        parkThisThread(sig, info, context);

    // On the handling thread itself the signal does what it did before the
    // crash path took it; raised again, it comes once this handler returns.
    for (int i = 0; i < lateSignalCount; ++i) {
        if (lateSignals[i] == sig)
            sigaction(sig, &s_lateSignalsBefore[i], nullptr);
    }
    raise(sig);
}

void takeLateSignals()
{
    static bool taken = false;
    if (taken)
        return;
    taken = true;
    struct sigaction action = {};
    action.sa_sigaction = parkOnLateSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
    for (int i = 0; i < lateSignalCount; ++i)
        sigaction(lateSignals[i], &action, &s_lateSignalsBefore[i]);
}

// ---------------------------------------------------------------------------
// Starting programs
// ---------------------------------------------------------------------------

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

// The kernel's layout of struct sigaction (x86-64 and the generic one).
struct KernelSigaction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// In the child: every signal gets the disposition the process started with,
// ignored or default, so that neither what the application ignores since nor
// its handlers reach the started program.
void restoreStartDispositions()
{
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        KernelSigaction action = {};
        action.handler = (s_ignoredAtStart >> (sig - 1)) & 1 ? SIG_IGN : SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(action.mask));
    }
}

// The child of cloneSharingMemory runs on a stack AddressSanitizer does not
// know; its check before calls that do not return would only print a warning
// there (into a standard error that may be full). Nothing here touches the heap.
#define OSTREL_CHILD_CODE __attribute__((no_sanitize("address")))

// smallEnvironment: the one to try when environment is too big (E2BIG), or null.
[[noreturn]] OSTREL_CHILD_CODE void execInChild(const char *argv[], char *const environment[],
                                                char *const smallEnvironment[], int execReport)
{
    restoreStartDispositions();
    // The handler's signal is blocked in the forked thread and execve keeps the
    // mask; the started program must be able to crash like any other.
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));

    syscall(SYS_setgroups, 0, nullptr);
    if (syscall(SYS_setgid, syscall(SYS_getgid)) != 0
        || syscall(SYS_setuid, syscall(SYS_getuid)) != 0)
        _exit(253);

    // The report pipe is close-on-exec: execve itself closes it.
    closeDescriptorsExcept(execReport);
    execve(argv[0], const_cast<char *const *>(argv), environment);
    // Too big for the kernel after all (a large inherited environment under a
    // small stack limit): a report with less beats no report.
    if (errno == E2BIG && smallEnvironment) {
        CrashMessage()
            .text("Ostrel: the reporter's environment is too large; starting it with the "
                  "channel cut\n")
            .write();
        execve(argv[0], const_cast<char *const *>(argv), smallEnvironment);
    }
    CrashMessage().text("Ostrel failed to exec(), errno = ").number(errno).text("\n").write();
    _exit(253);
}

struct ChildStart
{
    const char **argv;
    char *const *environment;
    char *const *smallEnvironment;
    int execReport;
};

OSTREL_CHILD_CODE int childEntry(void *start)
{
    const auto *child = static_cast<const ChildStart *>(start);
    execInChild(child->argv, child->environment, child->smallEnvironment, child->execReport);
}

// The stack of a child that shares the crashed process's memory until execve.
// One is enough: the parent is suspended until the child has executed its
// program or ended.
alignas(64) char s_childStack[128 * 1024];

// Starts the child the way posix_spawn does: sharing the parent's memory, on a
// stack of its own, with the parent suspended until execve. Nothing is copied,
// so the cost does not grow with the application's size, and strict overcommit
// cannot refuse it. -1 where the kernel or a filter refuses such a clone.
pid_t cloneSharingMemory(ChildStart *start)
{
    // No handler of the application may run in the child before it has reset
    // the dispositions: it would run on memory shared with the parent.
    const std::uint64_t all = ~std::uint64_t(0);
    std::uint64_t previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof(previous));
    const pid_t pid = clone(childEntry, s_childStack + sizeof(s_childStack),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, start);
    const int error = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof(previous));
    errno = error;
    return pid;
}

// True once the child has executed its program or ended; false when it is
// still before execve after the time limit.
bool childReachedExec(int execReport)
{
    if (execReport < 0)
        return true;
    const long long deadline = monotonicMs() + execLimitMs;
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd report = {execReport, POLLIN, 0};
        const int ready = poll(&report, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;
    }
}

// The started program's environment: only pointers, to the process's own
// entries, the marker and the extra entries, which have room of their own
// beyond what the process's environment may take; and the same with the small
// extra entries, for an execve that the whole set made too big. Outside the
// stack, which may be a small one.
char *s_childEnvironment[environmentCapacity + ReporterChannel::capacity];
char *s_childSmallEnvironment[environmentCapacity + ReporterChannel::capacity];

std::size_t countEntries(const char *const *entries)
{
    std::size_t count = 0;
    if (entries) {
        while (entries[count])
            ++count;
    }
    return count;
}

// The inherited entries a started program gets, the marker and extra, into
// environment. Entries of the channel's names that the process inherited (from
// a reporter that restarted it) are left out, as is an inherited marker; for the
// reporter (forReporter) also LD_PRELOAD, which the channel keeps aside.
void fillEnvironment(char **environment, char *const *inherited, std::size_t count,
                     const char *const *extra, bool forReporter)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (strncmp(inherited[i], restartMarker, restartMarkerPrefixLength) != 0
            && !isChannelEntry(inherited[i]) && !(forReporter && isPreloadEntry(inherited[i])))
            environment[used++] = inherited[i];
    }
    environment[used++] = const_cast<char *>(restartMarker);
    for (const char *const *entry = extra; entry && *entry; ++entry)
        environment[used++] = const_cast<char *>(*entry);
    environment[used] = nullptr;
}

// extra: entries for the reporter only (null-terminated), or null for the
// restart; smallExtra: the fewer ones to use when the execve with extra fails
// with E2BIG, or null.
pid_t startDirectly(const char *argv[], const char *const *extra, const char *const *smallExtra)
{
    char *const *inherited = environ;
    const std::size_t count = countEntries(inherited);
    if (count + 2 >= environmentCapacity || countEntries(extra) > ReporterChannel::capacity
        || countEntries(smallExtra) > ReporterChannel::capacity) {
        CrashMessage().text("environ_data in Ostrel not big enough!\n").write();
        return 0;
    }

    char **const environment = s_childEnvironment;
    fillEnvironment(environment, inherited, count, extra, extra != nullptr);
    char **smallEnvironment = nullptr;
    if (smallExtra) {
        smallEnvironment = s_childSmallEnvironment;
        fillEnvironment(smallEnvironment, inherited, count, smallExtra, true);
    }

    // Tells the parent when the child reached execve: end of file once the
    // program runs (close-on-exec) or the child has ended.
    int execReport[2] = {-1, -1};
    if (pipe2(execReport, O_CLOEXEC) != 0)
        execReport[0] = execReport[1] = -1;

    ChildStart start = {argv, environment, smallEnvironment, execReport[1]};
    pid_t pid = cloneSharingMemory(&start);
    if (pid < 0)
        pid = forkWithoutHandlers();
    if (pid < 0) {
        const int error = errno;
        if (execReport[0] >= 0) {
            close(execReport[0]);
            close(execReport[1]);
        }
        CrashMessage().text("Ostrel failed to fork(), errno = ").number(error).text("\n").write();
        return 0;
    }
    if (pid == 0)
        execInChild(argv, environment, smallEnvironment, execReport[1]);

    if (execReport[1] >= 0)
        close(execReport[1]);
    const bool reached = childReachedExec(execReport[0]);
    if (execReport[0] >= 0)
        close(execReport[0]);
    if (!reached) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        CrashMessage()
            .text("Ostrel: ")
            .text(argv[0])
            .text(" did not start within ")
            .number(execLimitMs)
            .text(" ms\n")
            .write();
        return 0;
    }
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

void reapRestartChild()
{
    if (s_restartChild > 0 && childHasEnded(s_restartChild, WNOHANG))
        s_restartChild = 0;
}

void removeSocketFile()
{
    const char *path = s_boundSocketPath;
    s_boundSocketPath = nullptr;
    if (path)
        unlink(path);
}

// The paths set-up formed carry its process id; a child forked without exec
// needs its own.
const QByteArray &socketPathOfThisProcess()
{
    return s_socketPathOfFork.forPid(s_socketpath, getpid());
}

const QByteArray &metadataFileNameOfThisProcess()
{
    return s_metadataFileNameOfFork.forPid(s_metadataFileName, getpid());
}

// A descriptor that becomes readable when the process ends (Linux 5.3), so
// that the wait can notice the reporter's end in the same poll as a
// connection; -1 where the kernel has none.
int openProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

// Waits until the process behind reporterEnd may have ended, at most timeoutMs
// (-1: no limit); without a process descriptor a pause of 100 ms.
void waitForProcessEnd(int reporterEnd, int timeoutMs)
{
    if (reporterEnd < 0) {
        sleepMs(100);
        return;
    }
    pollfd descriptor = {reporterEnd, POLLIN, 0};
    poll(&descriptor, 1, timeoutMs);
}

void waitForReporter(pid_t pid)
{
    bool ended = false;
    const int reporterEnd = openProcessDescriptor(pid);
    const QByteArray &socketPath = socketPathOfThisProcess();
    if (!socketPath.isEmpty())
        s_boundSocketPath = socketPath.constData();
    const int sock = openPelcorSocket(socketPath);
    if (sock >= 0) {
        for (;;) {
            if (childHasEnded(pid, WNOHANG)) {
                ended = true;
                break;
            }
            reapRestartChild();
            if (pollPelcorSocket(pid, sock, reporterEnd) < 0)
                break;
        }
        close(sock);
    }
    removeSocketFile();

    while (!ended) {
        if (reporterEnd < 0 && s_restartChild <= 0) {
            childHasEnded(pid, 0);
            break;
        }
        ended = childHasEnded(pid, WNOHANG);
        if (!ended) {
            reapRestartChild();
            waitForProcessEnd(reporterEnd, s_restartChild > 0 ? 100 : -1);
        }
    }
    if (reporterEnd >= 0)
        close(reporterEnd);
}

} // namespace

long long monotonicMs()
{
    timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void closeAllFDs()
{
    closeDescriptorsExcept(-1);
}

int read_socket(int sock, char *buffer, int len)
{
    // A peer that sends too little and keeps the connection open (or hands it
    // to a child that does) would otherwise hold the crashed process here,
    // where it watches neither the reporter's end nor the socket.
    const long long deadline = monotonicMs() + handshakeReadMs;
    int bytesLeft = len;
    while (bytesLeft > 0) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return -1;
        pollfd descriptor = {sock, POLLIN, 0};
        const int ready = poll(&descriptor, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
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
    // No path (set-up never ran, or found no runtime directory): like a failed
    // bind, the caller waits without serving.
    if (socketpath.isEmpty()) {
        CrashMessage().text("Warning: no socket path for communication with Pelcor\n").write();
        return -1;
    }

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        writeErrorMessage("Warning: socket() for communication with Pelcor failed");
        return -1;
    }

    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    if (std::size_t(socketpath.size()) >= sizeof(address.sun_path)) {
        CrashMessage().text("Warning: socket path is too long\n").write();
        close(sock);
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketpath.constData(), std::size_t(socketpath.size()) + 1);

    unlink(socketpath.constData());
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        writeErrorMessage("Warning: bind() for communication with Pelcor failed");
        close(sock);
        unlink(socketpath.constData());
        return -1;
    }
    listen(sock, 1);
    return sock;
}

int pollPelcorSocket(pid_t pid, int sock, int reporterEnd)
{
    pollfd descriptors[2] = {{sock, POLLIN, 0}, {reporterEnd, POLLIN, 0}};
    const nfds_t count = reporterEnd >= 0 ? 2 : 1;
    int ready;
    do {
        ready = poll(descriptors, count, 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    const pollfd &descriptor = descriptors[0];
    if (descriptor.revents == 0)
        return 1; // timed out, or the reporter has ended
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
        CrashMessage().text("Warning: peer pid does not match Pelcor pid\n").write();
        close(connection);
        return -1;
    }

    char message[msize];
    if (read_socket(connection, message, msize) == 0) {
        unsigned long tracer = 0;
        // Yama: the named process, besides ancestors, may now trace this one.
        if (ptracerFromRequest(message, &tracer))
            prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
        if (write_socket(connection, message, msize) == 0) {
            CrashMessage()
                .text("Ostrel: ptrace access transferred to ")
                .text(message, strnlen(message, msize))
                .text("\n")
                .write();
            // A reporter that may neither trace nor read this process asks
            // for the bytes themselves; only the started one gets here.
            if (asksForMemorySession(message, msize))
                serveMemorySession(connection);
        }
    }
    close(connection);
    return 1;
}

void startProcess(int argc, const char *argv[], bool waitAndExit,
                  const char *const *extraEnvironment, const char *const *smallExtraEnvironment)
{
    Q_UNUSED(argc); // the null element ends the vector
    CrashMessage().text("Ostrel: Attempting to start ").text(argv[0]).text("\n").write();

    // A child that shares the parent's memory keeps the parent suspended until
    // its execve: the alarm, armed afresh, bounds that. The wait for the
    // reporter itself has no time limit.
    // A SIGTERM may come as soon as the reporter runs, before startDirectly has
    // returned: the flag is set first and taken back if nothing started.
    if (waitAndExit) {
        alarm(3);
        s_reporterStarted = true;
    }
    const pid_t pid = startDirectly(argv, extraEnvironment, smallExtraEnvironment);
    if (waitAndExit)
        alarm(0);
    if (pid <= 0) {
        if (waitAndExit)
            s_reporterStarted = false;
        return;
    }
    if (!waitAndExit) {
        s_restartChild = pid;
        return;
    }

    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    waitForReporter(pid);
    reapRestartChild();

    if (!s_coreConfig->isProcess())
        _exit(253);
}

namespace {

// A restarted instance that crashes within its first minute would otherwise
// restart for ever. Decided once, at the first entry, so that the restart, the
// reporter's command line and its environment agree.
int s_restartAllowedAtCrash = -1;

bool restartAllowed()
{
    if (s_restartAllowedAtCrash < 0) {
        timespec now = {0, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - s_loadTime.tv_sec) * 1000LL
            + (now.tv_nsec - s_loadTime.tv_nsec) / 1000000;
        s_restartAllowedAtCrash = !s_restartedInstance || elapsedMs >= restartGuardMs ? 1 : 0;
    }
    return s_restartAllowedAtCrash == 1;
}

void addReporterOptions(Metadata &data, char *sigText, std::size_t sigTextSize, char *pidText,
                        std::size_t pidTextSize, int sig)
{
    if (!s_platformName.isEmpty())
        data.add("--platform", s_platformName.constData());
    if (s_platformName == "xcb") {
        // An option never gets an empty value: without any display name it is left out.
        const char *display
            = s_displayName.isEmpty() ? getenv("DISPLAY") : s_displayName.constData();
        if (display)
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
    if ((s_flags & AutoRestart) && s_autoRestartCommandLine && restartAllowed())
        data.addBool("--restarted");
}

// True when the current entry of the handler was caused by an instruction of
// this thread that the kernel stopped, not by a signal that a process sent
// (kill, raise, abort: si_code <= 0).
bool enteredByFault(int sig)
{
    if (s_notingThread.load() != currentThreadId() || !s_notedOrigin.unread
        || s_notedOrigin.signo != sig)
        return false;
    s_notedOrigin.unread = false;
    const bool faultSignal = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    return faultSignal && s_notedOrigin.code > 0;
}

// The last guard: should the instruction not fault again (the page was mapped
// or the file extended meanwhile, or the "fault" was queued by the process
// itself), the process still ends by the signal of the crash.
void endByCrashSignal(int)
{
    setCrashHandler(nullptr);
    raise(s_originalSignal);
    _exit(255);
}

// Called with the default actions restored. For a fault, asks the trampoline to
// return to the faulting instruction, so that the kernel ends the process
// with the fault's own signal information; otherwise the caller re-raises.
bool returnToFaultAgain(bool fault)
{
    if (!fault)
        return false;
    struct sigaction guard = {};
    guard.sa_handler = endByCrashSignal;
    sigemptyset(&guard.sa_mask);
    guard.sa_flags = SA_ONSTACK;
    sigaction(SIGALRM, &guard, nullptr);
    alarm(1);
    s_faultAgainThread.store(currentThreadId());
    return true;
}

void releaseDisplayConnection(int quiet)
{
    if (s_xConnection < 0)
        return;
    if (quiet >= 0)
        syscall(SYS_dup3, quiet, s_xConnection, O_CLOEXEC);
    else
        close(s_xConnection);
}

// Releases what the crash path does not need: without KeepFDs every descriptor
// from 3 up except keep (-1: none), with KeepFDs only the X connection, once.
// Connections end only when no thread of the process holds them any more (a
// thread blocked in poll() on one holds it), so this comes after the other
// threads were parked. Before a restart, so that the new instance finds the
// crashed one's bus names and X resources released. Where a thread was left
// running, each descriptor is replaced by the quiet one instead of closed.
void releaseDescriptors(int keep)
{
    const int quiet = s_threadsLeftRunning ? s_quietDescriptor.end() : -1;
    if (s_flags & KeepFDs) {
        static bool displayReleased = false;
        if (!displayReleased)
            releaseDisplayConnection(quiet);
        displayReleased = true;
        return;
    }
    if (quiet >= 0)
        quietDescriptorsExcept(keep, quiet);
    else
        closeDescriptorsExcept(keep);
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

    const bool fault = enteredByFault(sig);
    ++crashRecursionCounter;
    s_originalSignal = sig;

    // The kernel blocks sig while its handler runs, and a fault under a blocked
    // signal kills the process outright. Unblocked, a fault in one of the stages
    // below (or the crash signal raised by crashOnSigTerm) enters the handler
    // again, and the counter decides what that entry still does. The alarm must
    // come through even where the application blocks SIGALRM.
    unblockSignals(true);
    takeLateSignals();

    signal(SIGALRM, SIG_DFL);
    alarm(3);

    if (crashRecursionCounter < 2) {
        if (s_emergencySaveFunction)
            s_emergencySaveFunction(sig);
        parkOtherThreads();
        if ((s_flags & AutoRestart) && s_autoRestartCommandLine && restartAllowed()) {
            // The pause gives the bus daemon and the X server time to notice.
            releaseDescriptors(s_metadataDirectory.heldDescriptor());
            QThread::sleep(1);
            startProcess(s_autoRestartCommandLine.argc,
                         const_cast<const char **>(s_autoRestartCommandLine.argv), false);
        }
        ++crashRecursionCounter;
    }

    if (crashRecursionCounter <= 2) {
        parkOtherThreads();
        signal(SIGTERM, crashOnSigTerm);

        char sigText[10];
        char pidText[20];

        Metadata data(s_pelcorPath.get());
        MetadataINIWriter writer(s_metadataDirectory, metadataFileNameOfThisProcess());
        if (writer.isWritable()) {
            writer.add("--exe", s_appFilePath ? s_appFilePath.get() : "", MetadataWriter::No);
            data.setAdditionalWriter(&writer);
        }
        addReporterOptions(data, sigText, sizeof(sigText), pidText, sizeof(pidText), sig);
        const char *const *channel
            = s_channel.entriesAtCrash(restartAllowed(), socketPathOfThisProcess());
        for (const char *const *entry = channel; *entry; ++entry)
            writer.addEntryLine(*entry);
        data.close();

        CrashMessage()
            .text("Ostrel: Application '")
            .text(s_appName ? s_appName.get() : "<unknown>")
            .text("' crashing...\n")
            .write();

        if (s_launchPelcor != 1 && s_reporterMissingLine)
            CrashMessage().text(s_reporterMissingLine.get()).write();

        releaseDescriptors(-1);

        if (s_launchPelcor != 1) {
            setCrashHandler(nullptr);
            if (returnToFaultAgain(fault))
                return;
            raise(sig);
            s_crashingThread.store(0);
            return;
        }
        startProcess(int(data.argc), data.argv, true, channel,
                     s_channel.smallEntriesAtCrash(restartAllowed(), socketPathOfThisProcess()));
    }

    // A SIGTERM during the wait for the reporter ends up here.
    removeSocketFile();

    if (crashRecursionCounter < 4 && !s_reporterStarted)
        CrashMessage().text("Unable to start Pelcor\n").write();

    if (s_coreConfig->isProcess()) {
        CrashMessage().text("Re-raising signal for core dump handling.\n").write();
        setCrashHandler(nullptr);
        if (returnToFaultAgain(fault))
            return;
        raise(sig);
    }
    _exit(255);
}

} // namespace Ostrel
