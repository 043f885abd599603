// Crash handling for Qt applications. The library has two halves that must
// not be confused:
//
//   Set-up (normal context): the start-up routine ostrelInitialize -> initialize,
//   setPelcorEnabled, setFlags, setEmergencySaveFunction (this file), with
//   discovery.cpp (finding the reporter) and preparation.cpp (what the crash
//   path is handed). They prepare every string, path and argument vector the
//   crash path needs, in the exact form in which it is handed on, and install
//   the handler.
//
//   Crash path (signal context): defaultCrashHandler (crashpath.cpp) ->
//   parkOtherThreads (parking.cpp), releaseDescriptors (descriptors.cpp),
//   startProcess -> startDirectly (spawn.cpp) / openPelcorSocket /
//   pollPelcorSocket (reportersocket.cpp). It only reads what set-up prepared:
//   the handler state, which this file defines.
//
// The crash path runs inside a signal handler of a dying process. Each of its
// functions, and each declaration in src/*_p.h that runs there, says so with a
// comment that begins "Signal context.". The tag promises:
//   - it is async-signal-safe: it calls only functions that POSIX counts as
//     async-signal-safe (the string and memory functions among them), plain
//     system calls, CrashMessage (write(2) from the stack, dropped rather than
//     blocking) and other tagged code; besides these only the application's
//     emergency save function, QThread::sleep (a nanosleep), the about-data
//     accessors and getenv, which reads environ in place;
//   - it allocates nothing: text is formed in fixed storage (formatDecimal,
//     not snprintf), and a QByteArray is only read, or written within the
//     capacity set-up reserved;
//   - it takes no locks, uses neither stdio nor Qt logging, searches for no
//     programs, and reads what set-up prepared without changing it.
// Once the other threads are parked, nothing there may need a lock one of them
// could hold. Between fork and execve only raw system calls are made: glibc's
// wrappers of setuid and the like would wait for threads that exist only in
// the parent. A 3-second alarm ends a handler that deadlocks before the
// reporter runs. Set-up code that sits beside tagged code says "Set-up.".
#include "ostrel.h"
#include "ostrel_p.h"

#include "contract/channel.h"

#include "crashfacts_p.h"
#include "crashpath_p.h"
#include "discovery_p.h"
#include "handlerstate_p.h"
#include "memoryservice_p.h"
#include "preparation_p.h"
#include "privileges_p.h"
#include "signalstack_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QGlobalStatic>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace Ostrel {

Q_LOGGING_CATEGORY(LOG_OSTREL, "ambra.crash", QtInfoMsg)

bool loadedByNolvainit = false;

// ---------------------------------------------------------------------------
// Handler state. Written at set-up, read by the crash handler without locks;
// what each holds is said in handlerstate_p.h.
// ---------------------------------------------------------------------------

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
MetadataDirectory s_metadataDirectory;
QByteArray s_metadataFileName;
int s_originalSignal = -1;
ReporterChannel s_channel;
QByteArrayList s_channelCommandLine;
QuietDescriptor s_quietDescriptor;
OwnedString s_reporterMissingLine;
QByteArray s_platformName;
QByteArray s_displayName;
int s_xConnection = -1;
bool s_endBySignalForCi = false;

PidPath s_socketPathOfFork;
PidPath s_metadataFileNameOfFork;

std::atomic<HandlerType> s_signalTarget{nullptr};

namespace {

HandlerType s_crashHandler = nullptr;
OwnedString s_ostrelErrorMessage;
bool s_initializing = false;
// A failed search during initialize(), whose message waits for its end.
bool s_notFoundMessagePending = false;

Q_GLOBAL_STATIC(CoreConfig, s_coreConfig)

} // namespace

CoreConfig *coreConfig()
{
    return s_coreConfig;
}

// ---------------------------------------------------------------------------
// What the process was started with, recorded when the library is loaded
// ---------------------------------------------------------------------------

std::uint64_t s_ignoredAtStart = 0;
bool s_restartedInstance = false;
timespec s_loadTime = {0, 0};

namespace {

// Set in the reporter's own programs, which the crash path starts with the
// marker: a crash of theirs is not the application's, and reporting it would
// start the reporter again from inside the reporter.
bool s_insideReporter = false;
constexpr const char *reporterMarkerName = Contract::ChannelName::reporterProcess;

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
    s_restartedInstance = qEnvironmentVariableIsSet(Contract::restartMarker);
    s_insideReporter = qEnvironmentVariableIsSet(reporterMarkerName);
    recordIgnoredSignals();
}

void forgetRestartMarker()
{
    if (s_restartedInstance)
        qunsetenv(Contract::restartMarker);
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

// The variable that keeps the reporter from being started, or null.
const char *variableRulingOutReporter()
{
    if (qEnvironmentVariableIsSet("NOLVA_DEBUG"))
        return "NOLVA_DEBUG";
    if (qEnvironmentVariableIntValue("RUNNING_UNDER_RR") != 0)
        return "RUNNING_UNDER_RR";
    if (qEnvironmentVariableIntValue("OSTREL_DUMP_ONLY") != 0)
        return "OSTREL_DUMP_ONLY";
    return nullptr;
}

// Why no metadata file is written at a crash; null when one is.
const char *whyNoMetadataFile()
{
    // The search list is fixed here at the latest, as if the processor were
    // looked for in every case, and the core-pattern record is built here and
    // not later inside the crash handler. The processor is then looked for
    // only where the answer counts.
    const LibexecSearchList &paths = libexecSearchList();
    const bool coredumpd = coreConfig()->isCoredumpd();
    if (qEnvironmentVariableIsSet("OSTREL_NO_METADATA"))
        return "OSTREL_NO_METADATA is set";
    if (!coredumpd)
        return "core dumps do not go to systemd-coredump";
    // A privileged process writes no file at all: where it would go is decided
    // by XDG_CACHE_HOME or HOME, which belong to the user who started it.
    if (runsWithRaisedPrivileges())
        return "the process runs with raised privileges";
    if (paths.find(QStringLiteral("pelcor-coredump-processor")).isEmpty())
        return "pelcor-coredump-processor was not found";
    return nullptr;
}

// CI as pelcor reads it for its summary: set, and neither empty, "0" nor
// "false".
bool runsInCi()
{
    const QByteArray value = qgetenv("CI").trimmed().toLower();
    return !value.isEmpty() && value != "0" && value != "false";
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

// ---------------------------------------------------------------------------
// Where set-up stands, one debug line for each decision, so that someone who
// asks for the category's debug messages learns how a crash will go without
// crashing. The failed search for the reporter says itself (above).
// ---------------------------------------------------------------------------

void sayReporterState()
{
    if (s_launchPelcor == 1 && s_pelcorPath)
        qCDebug(LOG_OSTREL).noquote()
            << "At a crash the reporter" << QFile::decodeName(s_pelcorPath.get()) << "is started";
    else if (const char *variable = variableRulingOutReporter())
        qCDebug(LOG_OSTREL).noquote()
            << "At a crash no reporter is started:" << QLatin1String(variable) << "is set";
}

void sayMetadataState(const char *whyNot)
{
    if (whyNot)
        qCDebug(LOG_OSTREL).noquote()
            << "At a crash no metadata file is written:" << QLatin1String(whyNot);
    else if (s_metadataPath.isEmpty())
        qCDebug(LOG_OSTREL) << "At a crash no metadata file is written: its directory cannot be "
                               "used";
    else
        qCDebug(LOG_OSTREL).noquote()
            << "At a crash the metadata file" << QFile::decodeName(s_metadataPath) << "is written";
}

const char *fatalSignalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    }
    return "?";
}

// "SIGSEGV, SIGBUS and SIGABRT"
QString fatalSignalNames()
{
    QStringList names;
    for (int sig : fatalSignals)
        names << QLatin1String(fatalSignalName(sig));
    const QString last = names.takeLast();
    return names.isEmpty() ? last
                           : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// The calling thread's: other threads get theirs when they start.
QString alternateStackDescription()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE))
        return QStringLiteral("no alternate signal stack");
    return QStringLiteral("an alternate signal stack of %1 KiB").arg(current.ss_size / 1024);
}

void sayHandlerState()
{
    if (!s_crashHandler)
        qCDebug(LOG_OSTREL) << "No crash handler is installed";
    else if (s_crashHandler != defaultCrashHandler)
        qCDebug(LOG_OSTREL) << "The application's own crash handler is installed";
    else
        qCDebug(LOG_OSTREL).noquote() << "The library's crash handler is installed for"
                                      << fatalSignalNames() + QLatin1Char(',') << "with"
                                      << alternateStackDescription() << "on this thread";
}

void sayGuiCompanionState(GuiCompanion companion)
{
    switch (companion) {
    case GuiCompanion::NotNeeded:
        qCDebug(LOG_OSTREL) << "The GUI companion is not loaded: the application object is "
                               "not a QGuiApplication";
        break;
    case GuiCompanion::OffX:
        qCDebug(LOG_OSTREL).noquote()
            << "The GUI companion is not loaded: the platform is"
            << QString::fromUtf8(s_platformName) + QLatin1String(", not xcb");
        break;
    case GuiCompanion::Loaded:
        qCDebug(LOG_OSTREL).noquote()
            << "The GUI companion is loaded; the platform is" << QString::fromUtf8(s_platformName);
        break;
    case GuiCompanion::Missing:
        qCDebug(LOG_OSTREL) << "The GUI companion could not be loaded: the reporter learns "
                               "nothing of the display";
        break;
    }
}

void sayCrashFactsState()
{
    if (__atomic_load_n(&crashFactsBlock().messagesRecorded, __ATOMIC_ACQUIRE) != 0)
        qCDebug(LOG_OSTREL) << "The crash facts hooks are in place: the terminate handler and "
                               "the Qt message handler are chained";
    else
        qCDebug(LOG_OSTREL) << "The crash facts hooks are in place: the terminate handler is "
                               "chained, Qt messages are not recorded";
}

void sayCrashEnding()
{
    const bool piped = coreConfig()->isProcess();
    if (s_endBySignalForCi && piped)
        qCDebug(LOG_OSTREL) << "CI is set and changes nothing: core dumps go to a program, so "
                               "after the reporter the process ends by its signal anyway";
    else if (s_endBySignalForCi)
        qCDebug(LOG_OSTREL) << "CI is set: after the reporter the process ends by its signal, "
                               "not with status 253";
    else if (piped)
        qCDebug(LOG_OSTREL) << "CI is not set; core dumps go to a program, so after the "
                               "reporter the process ends by its signal";
    else
        qCDebug(LOG_OSTREL) << "CI is not set: after the reporter the process exits with "
                               "status 253";
}

void saySetUpStateNow(const char *whyNoMetadata, GuiCompanion companion)
{
    if (!LOG_OSTREL().isDebugEnabled())
        return;
    sayReporterState();
    sayMetadataState(whyNoMetadata);
    sayHandlerState();
    sayGuiCompanionState(companion);
    sayCrashFactsState();
    sayCrashEnding();
}

bool fileExists(const QByteArray &path)
{
    return ::access(path.constData(), F_OK) == 0;
}

// Whether a qtlogging.ini lies where Qt looks for the user's and the system's
// (QtProject/qtlogging.ini along QStandardPaths::GenericConfigLocation). True
// where that cannot be told without Qt, so that the caller asks Qt.
bool configuredLoggingFileMayExist()
{
    const char *const relative = "/QtProject/qtlogging.ini";
    QByteArray home = qgetenv("XDG_CONFIG_HOME");
    if (home.isEmpty()) {
        const QByteArray user = qgetenv("HOME");
        if (user.isEmpty())
            return true;
        home = user + "/.config";
    }
    if (fileExists(home + relative))
        return true;
    QByteArray systemDirectories = qgetenv("XDG_CONFIG_DIRS");
    if (systemDirectories.isEmpty())
        systemDirectories = "/etc/xdg";
    for (const QByteArray &directory : systemDirectories.split(':')) {
        if (!directory.isEmpty() && fileExists(directory + relative))
            return true;
    }
    return false;
}

// Asking the category whether debug lines are wanted sets up Qt's logging
// registry, which reads Qt's data directory through QLibraryInfo (a qt.conf
// among the resources, the system locale): in a core application that logs
// nothing itself, more than half of what the library would add to its start,
// in instructions and in resident pages. Rules that the environment or a
// configuration file set are known before the event loop runs, and then the
// lines come at once; rules the application sets in code (or Qt's own data
// directory holds) are only looked at when its event loop first turns.
bool loggingRulesFromOutside()
{
    return qEnvironmentVariableIsSet("QT_LOGGING_RULES")
        || qEnvironmentVariableIsSet("QT_LOGGING_CONF") || configuredLoggingFileMayExist();
}

void saySetUpState(const char *whyNoMetadata, GuiCompanion companion)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || loggingRulesFromOutside()) {
        saySetUpStateNow(whyNoMetadata, companion);
        return;
    }
    QMetaObject::invokeMethod(
        app, [whyNoMetadata, companion] { saySetUpStateNow(whyNoMetadata, companion); },
        Qt::QueuedConnection);
}

} // namespace

// ---------------------------------------------------------------------------
// Public set-up calls
// ---------------------------------------------------------------------------

// Signal context with a null handler only: the crash path takes itself out
// with it. Installing a handler is set-up (a signal stack, the channel).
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
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    replaceOwnedString(s_ostrelErrorMessage, message.toUtf8());
    publishApplicationMessage(message);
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
    if (s_insideReporter)
        return;
    // Also where no reporter runs at the crash: a kernel core carries the block.
    installCrashFactsHooks();
    if (s_launchPelcor == 0) {
        qCDebug(LOG_OSTREL) << "Set-up is not repeated: the reporter was disabled or not found "
                               "before";
        return;
    }

    s_initializing = true;
    s_endBySignalForCi = runsInCi();
    if (!variableRulingOutReporter())
        setPelcorEnabled(true);

    if (QCoreApplication::instance()) {
        const QString filePath = applicationExecutablePath();
        replaceOwnedString(s_appFilePath, QFile::encodeName(filePath));
        setApplicationFilePath(filePath);
    } else {
        QMessageLogger().warning(
            "This process needs a QCoreApplication instance in order to use Ostrel");
    }

    prepareSocketPath();

    const char *whyNoMetadata = whyNoMetadataFile();
    if (!whyNoMetadata) {
        prepareMetadataPath();
        if (!s_crashHandler)
            setCrashHandler(defaultCrashHandler);
    }

    preparePathsOfForkedChildren();
    keepAuxiliaryVector();
    const GuiCompanion companion = captureDisplayState();
    forgetRestartMarker();
    s_initializing = false;
    prepareChannel();
    followApplicationIdentity();
    sayReporterNotFound();
    saySetUpState(whyNoMetadata, companion);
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
    // The reporter's Restart must start what the library's own restart starts.
    // initialize() prepares the channel at its end; before the first handler
    // there is none yet, and installing one prepares it from this line.
    if (!s_initializing && s_channel.isPrepared())
        prepareChannel();
}

} // namespace Ostrel
