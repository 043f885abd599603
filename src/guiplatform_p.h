// The application's windowing system, as set-up records it for the crash path.
// Everything the library takes from Qt Gui, X11 Extras and Xlib comes through
// these calls, and they are where the Qt 5 and Qt 6 builds differ: Qt 5
// reaches the X display through X11 Extras, Qt 6 through Qt Gui's native
// interface.
#ifndef OSTREL_GUIPLATFORM_P_H
#define OSTREL_GUIPLATFORM_P_H

#include <QtCore/QByteArray>

namespace Ostrel {

// The name of Qt's platform plugin ("xcb", "wayland", ...) in UTF-8; empty
// without a QGuiApplication.
QByteArray guiPlatformName();

// The name of the X display the application is connected to, or null when it
// is not on the xcb platform or has no X connection.
const char *x11DisplayName();

// The descriptor of the application's X connection, or -1 when it has none.
int x11ConnectionDescriptor();

} // namespace Ostrel

#endif // OSTREL_GUIPLATFORM_P_H
