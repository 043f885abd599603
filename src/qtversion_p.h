// Qt Core calls whose form differs between Qt 5 and Qt 6. The windowing
// system's differences are in guiplatform.cpp.
#ifndef OSTREL_QTVERSION_P_H
#define OSTREL_QTVERSION_P_H

#include <QtCore/QLibraryInfo>
#include <QtCore/QString>

namespace Ostrel {

// Qt's directory for helper programs, e.g. /usr/lib/qt6/libexec.
inline QString qtLibraryExecutablesPath()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath);
#else
    return QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath);
#endif
}

} // namespace Ostrel

#endif // OSTREL_QTVERSION_P_H
