/*
 * Passes names through QFile::encodeName and QFile::decodeName, with QByteArray as the step to
 * std::string.
 */
#include "nativepath.h"

#include <QtCore/QFile>

namespace Pelcor {

std::string toNative(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

QString fromNative(const std::string &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

} // namespace Pelcor
