// Deciding whether a dialog can be shown, and preparing the process for it.
// Everything here runs before the QApplication exists.
#include "crashdialog.h"
#include "dialogsetup_p.h"
#include "contract/qtversion.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QGuiApplication>

#include <X11/Xlib.h>

#include <optional>

namespace Pelcor {

namespace {

struct SetUpState
{
    std::optional<QProcessEnvironment> environment;
    std::optional<QByteArray> withheldSessionBus; // the value, or null when it was unset
    QString platform; // the platform prepared for
};

SetUpState &setUpState()
{
    static SetUpState state;
    return state;
}

bool isWayland(const QString &platform)
{
    return platform.startsWith(QLatin1String("wayland"));
}

// Qt aborts the whole process when it cannot connect to its X server; a crash
// at the end of a session would then leave a second crash behind it.
bool xDisplayReachable(const QString &display)
{
    if (display.isEmpty())
        return false;
    Display *connection = XOpenDisplay(display.toLocal8Bit().constData());
    if (!connection)
        return false;
    XCloseDisplay(connection);
    return true;
}

// The compositor's socket, where libwayland looks for it.
bool waylandReachable()
{
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
    if (QDir::isAbsolutePath(name))
        return QFileInfo::exists(name);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QLatin1Char('/') + name);
}

// A person who uses an assistive technology has told Qt so through one of these.
bool accessibilityAsked()
{
    return qgetenv("QT_ACCESSIBILITY") == "1"
        || qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
}

void prepareSaferApplication(const QString &platform)
{
    // Fusion is compiled into QtWidgets: no style plugin is looked up.
    qputenv("QT_STYLE_OVERRIDE", "Fusion");
    // No platform theme plugin, and no desktop settings read through one.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    QGuiApplication::setDesktopSettingsAware(false);

    // Qt finds image formats, themes, styles, input methods and the rest of its
    // plugins under the library paths. Without any, only what is built in can be
    // loaded; the platform plugin itself comes from its own directory. The
    // Wayland platform needs its shell integration plugins for any window at
    // all, so it keeps the paths.
    if (!isWayland(platform)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM_PLUGIN_PATH")) {
            const QString platforms
                = Ostrel::qtLibraryPath(QLibraryInfo::PluginsPath) + QLatin1String("/platforms");
            qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", QFile::encodeName(platforms));
        }
        QCoreApplication::setLibraryPaths({});
    }

    // Qt 5 has no switch for its AT-SPI bridge; the bridge does nothing when it
    // cannot reach the session bus, so that is withheld while the bridge starts.
    if (!accessibilityAsked()) {
        SetUpState &state = setUpState();
        state.withheldSessionBus = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")
            ? qgetenv("DBUS_SESSION_BUS_ADDRESS")
            : QByteArray();
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
}

} // namespace

QProcessEnvironment environmentBeforeSetUp()
{
    const SetUpState &state = setUpState();
    return state.environment ? *state.environment : QProcessEnvironment::systemEnvironment();
}

QString effectivePlatform(const QString &platform, const QString &display)
{
    if (!platform.isEmpty())
        return platform;
    const QString requested
        = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(';'), 0, 0);
    if (!requested.isEmpty())
        return requested;
    if (!display.isEmpty() || !qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("xcb");
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("wayland");
    return QString();
}

bool dialogPossible(const QString &platform, const QString &display)
{
    const QString name = effectivePlatform(platform, display);
    if (name == QLatin1String("xcb"))
        return xDisplayReachable(display.isEmpty() ? qEnvironmentVariable("DISPLAY") : display);
    if (isWayland(name))
        return waylandReachable();
    return false;
}

void prepareDialogApplication(const QString &platform, const QString &display, bool safer)
{
    SetUpState &state = setUpState();
    if (!state.environment)
        state.environment = QProcessEnvironment::systemEnvironment();

    const QString name = effectivePlatform(platform, display);
    state.platform = name;
    // Should the display be gone by the time Qt connects (the session ended
    // after dialogPossible() looked), Qt falls back to the offscreen platform
    // instead of aborting; dialogDisplayConnected() then says so.
    if (!name.isEmpty())
        qputenv("QT_QPA_PLATFORM", name.toLocal8Bit() + ";offscreen");
    if (name == QLatin1String("xcb") && !display.isEmpty())
        qputenv("DISPLAY", display.toLocal8Bit());
    if (safer)
        prepareSaferApplication(name);
}

bool dialogDisplayConnected()
{
    const QString &prepared = setUpState().platform;
    return !prepared.isEmpty() && QGuiApplication::platformName() == prepared;
}

void restoreSessionBus()
{
    SetUpState &state = setUpState();
    if (!state.withheldSessionBus)
        return;
    if (state.withheldSessionBus->isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", *state.withheldSessionBus);
    state.withheldSessionBus.reset();
}

} // namespace Pelcor
