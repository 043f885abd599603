// What set-up hands the crash path besides the reporter's place. Set-up only.
#ifndef OSTREL_PREPARATION_P_H
#define OSTREL_PREPARATION_P_H

#include <QtCore/QByteArrayList>

namespace Ostrel {

void prepareSocketPath();
void prepareMetadataPath();
// Whether captureDisplayState had the GUI companion take the display's state.
enum class GuiCompanion {
    NotNeeded, // the application object is not a QGuiApplication
    OffX, // a platform other than xcb, whose name Qt Gui gave directly
    Loaded,
    Missing, // it could not be loaded, or lacks its entry point
};
GuiCompanion captureDisplayState();
void preparePathsOfForkedChildren();

// The bytes of the command line the program received.
QByteArrayList originalArguments();

void prepareChannel();
void followApplicationIdentity();

} // namespace Ostrel

#endif // OSTREL_PREPARATION_P_H
