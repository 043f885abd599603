// The bridge between Qt's names of files and the system's: pelcor's file
// functions take and give paths as the bytes the kernel knows, the reports and
// their readers keep them as QString. QFile's encoding is the one used both
// ways, so that a name that is no valid text still comes back as it was.
#ifndef PELCOR_NATIVEPATH_H
#define PELCOR_NATIVEPATH_H

#include <QtCore/QString>

#include <string>

namespace Pelcor {

std::string toNative(const QString &path);
QString fromNative(const std::string &path);

} // namespace Pelcor

#endif
