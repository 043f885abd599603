#include "guiplatform_p.h"

#include <QtCore/QtGlobal>
#include <QtGui/QGuiApplication>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/qguiapplication_platform.h>
#else
#include <QtX11Extras/QX11Info>
#endif

#include <X11/Xlib.h>

namespace Ostrel {

namespace {

bool isPlatformX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Only asked on xcb: on other platforms there is no X connection of the
// application's to report or close (Qt 6's offscreen plugin can hold one for
// its own OpenGL use).
Display *x11Display()
{
    if (!isPlatformX11())
        return nullptr;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // platformName() is only set by a QGuiApplication, but the cast keeps a
    // QCoreApplication from being asked for a native interface it lacks.
    const auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    const auto *x11
        = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
#else
    return QX11Info::display();
#endif
}

} // namespace

QByteArray guiPlatformName()
{
    return QGuiApplication::platformName().toUtf8();
}

const char *x11DisplayName()
{
    Display *display = x11Display();
    return display ? XDisplayString(display) : nullptr;
}

int x11ConnectionDescriptor()
{
    Display *display = x11Display();
    return display ? ConnectionNumber(display) : -1;
}

} // namespace Ostrel
