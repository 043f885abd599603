// Built with Qt 5's deprecated API declared (see src/CMakeLists.txt): the
// only way to see an old-form handler is to swap it out and back.
#include "legacyhandler_p.h"

#include <QtCore/qlogging.h>

namespace Ostrel {

bool applicationUsesOldMessageHandler()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // Qt hands back its own default handler, never null, when none was set:
    // the second swap returns that default, to compare with.
    const QtMsgHandler current = qInstallMsgHandler(nullptr);
    const QtMsgHandler standard = qInstallMsgHandler(nullptr);
    if (current != standard)
        qInstallMsgHandler(current);
    QT_WARNING_POP
    return current != standard;
#else
    return false;
#endif
}

} // namespace Ostrel
