// Qt Core calls whose form differs between Qt 5 and Qt 6, for the Qt parts of
// the library and of pelcor alike. The windowing system's differences are in
// the library's GUI companion, src/gui/ostrelgui.cpp.
#ifndef OSTREL_CONTRACT_QTVERSION_H
#define OSTREL_CONTRACT_QTVERSION_H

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

#endif // OSTREL_CONTRACT_QTVERSION_H
