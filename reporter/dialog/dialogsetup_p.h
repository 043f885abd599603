// What prepareDialogApplication() changed in this process, for the code that
// must not pass those changes on.
#ifndef PELCOR_DIALOGSETUP_P_H
#define PELCOR_DIALOGSETUP_P_H

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

namespace Pelcor {

// The environment as it was before prepareDialogApplication(), or the current
// one when it was not called. Programs the dialog starts get this one.
QProcessEnvironment environmentBeforeSetUp();

// The platform Qt will be asked for: the given one, else the first of
// QT_QPA_PLATFORM, else xcb or wayland by DISPLAY and WAYLAND_DISPLAY; empty
// when there is no display at all.
QString effectivePlatform(const QString &platform, const QString &display);

// Gives back the session bus address that the safer set-up withheld from the
// accessibility bridge, so that programs opened from the dialog (a browser, a
// mail program, a file manager) find the session bus. Call after the first show.
void restoreSessionBus();

} // namespace Pelcor

#endif
