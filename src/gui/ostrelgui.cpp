// The GUI companion of the library: everything that needs Qt Gui, X11 Extras
// or Xlib. The main library loads it at set-up, and only when the application
// object is a QGuiApplication (so Qt Gui is loaded already) on xcb, or one whose
// Qt Gui it cannot reach. This file is the
// whole of the Qt-version-specific GUI surface: Qt 5 reaches the X display
// through X11 Extras, Qt 6, which has no X11 Extras, through Qt Gui's native
// interface.
#include "displaystate_p.h"

#include <QtCore/QtGlobal>
#include <QtGui/QGuiApplication>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/qguiapplication_platform.h>
#else
#include <QtX11Extras/QX11Info>
#endif

// Xlib for its macros only: DisplayString and ConnectionNumber read the
// display's own record, so the companion needs no libX11 of its own. A GUI
// application off X then loads no X library for it, and one on X has libX11
// loaded by Qt's xcb plugin anyway.
#include <X11/Xlib.h>

namespace {

// The application's X display; asked only on xcb, where the application has a
// connection of its own (Qt 6's offscreen plugin can hold one for its OpenGL).
Display *x11Display()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
#else
    return QX11Info::display();
#endif
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
ostrelCaptureDisplayState(Ostrel::DisplayState *state)
{
    state->platformName = QGuiApplication::platformName().toUtf8();
    state->displayName.clear();
    state->xConnection = -1;
    if (state->platformName != "xcb")
        return;
    if (Display *display = x11Display()) {
        state->displayName = DisplayString(display);
        state->xConnection = ConnectionNumber(display);
    }
}
