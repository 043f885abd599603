// Qt Core calls whose form differs between Qt 5 and Qt 6. The windowing
// system's differences are in the GUI companion, gui/ostrelgui.cpp.
#ifndef OSTREL_QTVERSION_P_H
#define OSTREL_QTVERSION_P_H

#include <QtCore/QLibraryInfo>
#include <QtCore/QString>

namespace Ostrel {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using QtLibraryPath = QLibraryInfo::LibraryPath;
#else
using QtLibraryPath = QLibraryInfo::LibraryLocation;
#endif

// One of Qt's installation directories, e.g. QLibraryInfo::LibraryExecutablesPath
// (/usr/lib/qt6/libexec) or QLibraryInfo::PluginsPath.
inline QString qtLibraryPath(QtLibraryPath which)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(which);
#else
    return QLibraryInfo::location(which);
#endif
}

} // namespace Ostrel

#endif // OSTREL_QTVERSION_P_H
