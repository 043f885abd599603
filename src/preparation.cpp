// What set-up hands the crash path besides the reporter's place: the socket
// and metadata paths, the display, the facts of the channel. Set-up only;
// every result is swapped into the handler state whole.
#include "preparation_p.h"

#include "ostrel_p.h"

#include "discovery_p.h"
#include "displaystate_p.h"
#include "handlerstate_p.h"
#include "privileges_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <cerrno>
#include <climits>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// Creates the directory itself with mode 0700, whatever the umask, so that it
// passes the check of MetadataDirectory::open.
bool makePrivateDirectory(const QString &directory)
{
    if (!QDir().mkpath(QFileInfo(directory).path()))
        return false;
    return ::mkdir(QFile::encodeName(directory).constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace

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
    // Bytes, not QString::arg: no "%2" inside the directory name is read as a
    // placeholder, and no number-formatting code is paged in for the pid.
    replaceByteArray(s_socketpath,
                     QFile::encodeName(runtime) + "/ostrel_"
                         + QByteArray::number(qint64(getpid())));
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

namespace {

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

// QGuiApplication::platformName(), taken from the Qt Gui that the application
// object's class comes from; null where that library is not in the global
// scope (opened with RTLD_LOCAL), and the companion is then asked.
QString guiPlatformName()
{
    using PlatformName = QString (*)();
    const auto platformName = reinterpret_cast<PlatformName>(
        dlsym(RTLD_DEFAULT, "_ZN15QGuiApplication12platformNameEv"));
    return platformName ? platformName() : QString();
}

} // namespace

// The platform name, and on xcb the display's name and connection, for the
// reporter's command line and for closing the connection at a crash. Only a
// GUI application has them; a core application loads nothing for them, and
// one on another platform only reads the name: loading the companion there
// would cost the loader's matching of its dependency tree (X11 Extras, Xlib)
// and their pages, for a display it does not have.
GuiCompanion captureDisplayState()
{
    DisplayState state;
    GuiCompanion companion = GuiCompanion::NotNeeded;
    const QCoreApplication *app = QCoreApplication::instance();
    const bool gui = app && app->inherits("QGuiApplication");
    const QString platform = gui ? guiPlatformName() : QString();
    if (!platform.isEmpty() && platform != QLatin1String("xcb")) {
        state.platformName = platform.toUtf8();
        companion = GuiCompanion::OffX;
    } else if (gui) {
        const CaptureDisplayState capture = guiCompanion();
        companion = capture ? GuiCompanion::Loaded : GuiCompanion::Missing;
        if (capture)
            capture(&state);
    }
    replaceByteArray(s_platformName, std::move(state.platformName));
    replaceByteArray(s_displayName, std::move(state.displayName));
    s_xConnection = state.xConnection;
    return companion;
}

void preparePathsOfForkedChildren()
{
    const pid_t pid = getpid();
    s_socketPathOfFork.prepare(s_socketpath, pid, "");
    s_metadataFileNameOfFork.prepare(s_metadataFileName, pid, ".ini");
}

namespace {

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

} // namespace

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

namespace {

QByteArray currentWorkingDirectory()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof(buffer)) ? QByteArray(buffer) : QByteArray();
}

} // namespace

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

} // namespace Ostrel
