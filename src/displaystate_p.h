// What the crash path needs to know about a GUI application's display, taken
// at set-up by the GUI companion library (src/gui), which only a
// QGuiApplication loads: a core application never maps Qt Gui, X11 Extras or
// Xlib.
#ifndef OSTREL_DISPLAYSTATE_P_H
#define OSTREL_DISPLAYSTATE_P_H

#include <QtCore/QByteArray>

namespace Ostrel {

struct DisplayState
{
    QByteArray platformName; // UTF-8, empty without a GUI platform
    QByteArray displayName; // the X display's name, on xcb with a connection
    int xConnection = -1; // that connection's descriptor
};

// The companion's one entry point, looked up by this name.
using CaptureDisplayState = void (*)(DisplayState *state);
constexpr char captureDisplayStateSymbol[] = "ostrelCaptureDisplayState";

} // namespace Ostrel

#endif // OSTREL_DISPLAYSTATE_P_H
