// The GUI companion of the library: everything that needs Qt Gui, X11 Extras
// or Xlib. The main library loads it at set-up, and only when the application
// object is a QGuiApplication (so Qt Gui is loaded already). This file is the
// whole of the Qt-version-specific GUI surface.
#include "displaystate_p.h"

#include <QtGui/QGuiApplication>
#include <QtX11Extras/QX11Info>

#include <X11/Xlib.h>

extern "C" __attribute__((visibility("default"))) void
ostrelCaptureDisplayState(Ostrel::DisplayState *state)
{
    state->platformName = QGuiApplication::platformName().toUtf8();
    state->displayName.clear();
    state->xConnection = -1;
    if (state->platformName != "xcb")
        return;
    if (Display *display = QX11Info::display()) {
        state->displayName = XDisplayString(display);
        state->xConnection = ConnectionNumber(display);
    }
}
