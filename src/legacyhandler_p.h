// Qt 5's message handler of the old form, set with qInstallMsgHandler: Qt 5
// stops calling it as soon as a handler of the current form is installed, in
// either order, so the library must not install one beside it.
#ifndef OSTREL_LEGACYHANDLER_P_H
#define OSTREL_LEGACYHANDLER_P_H

namespace Ostrel {

// Set-up. Whether the application has set an old-form handler; always false
// with Qt 6, which has none. Leaves Qt's handlers as they were.
bool applicationUsesOldMessageHandler();

} // namespace Ostrel

#endif
