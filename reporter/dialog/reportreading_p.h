// The report's files as the dialog reads them, at the start and again when a
// better report has replaced the first.
#ifndef PELCOR_REPORTREADING_P_H
#define PELCOR_REPORTREADING_P_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace Pelcor {

// The ".txt" beside a report's ".json".
QString textPathBeside(const QString &jsonPath);

// Through the report directory's descriptor, a regular file only, with a bound:
// the dialog never blocks on a FIFO planted in place of a report, nor reads a
// link to a device. Empty, and error set, when it cannot be read.
QByteArray readReportFile(const QString &path, QString *error);

// The report's JSON object; empty, and error set, when it is not one.
QJsonObject readReportObject(const QString &jsonPath, QString *error);

} // namespace Pelcor

#endif
