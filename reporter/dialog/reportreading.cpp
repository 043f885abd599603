/*
 * Reads a report's files for the dialog, with the JSON parsing built on the plain byte reading.
 * Failures are told only through the caller's error string, which is set but never cleared here,
 * so it must be empty on entry.
 */
#include "reportreading_p.h"

#include "nativepath.h"
#include "securedir.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

namespace Pelcor {

QString textPathBeside(const QString &jsonPath)
{
    QString path = jsonPath;
    // "a.json" becomes "a.txt"; a path without that ending keeps its whole name, so "a" also gives
    // "a.txt".
    if (path.endsWith(QLatin1String(".json")))
        path.chop(5);
    return path + QLatin1String(".txt");
}

QByteArray readReportFile(const QString &path, QString *error)
{
    const QByteArray directoryPath = QFile::encodeName(QFileInfo(path).absolutePath());
    const DirectoryOpening opening = openOwnedDirectory(directoryPath.toStdString(), 1, false);
    if (!opening.directory.isOpen()) {
        *error = fromNative(opening.error);
        return QByteArray();
    }
    const FileReading reading
        = readFileAt(opening.directory.fd(), toNative(QFileInfo(path).fileName()));
    if (!reading.ok()) {
        *error = fromNative(reading.error);
        return QByteArray();
    }
    return QByteArray::fromStdString(reading.bytes);
}

QJsonObject readReportObject(const QString &jsonPath, QString *error)
{
    const QByteArray json = readReportFile(jsonPath, error);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A failed read also leaves nothing to parse; the reason already in error is kept over the
    // parser's.
    if (!document.isObject() && error->isEmpty())
        *error = parseError.errorString();
    return document.object();
}

} // namespace Pelcor
