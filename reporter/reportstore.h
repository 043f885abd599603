// Where reports live and how they get there: one base name per crash, the JSON
// and the text rendering written to temporary names and renamed (the JSON last,
// so a report whose JSON exists is complete), and the retention limit.
#ifndef PELCOR_REPORTSTORE_H
#define PELCOR_REPORTSTORE_H

#include "model.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Pelcor {

constexpr int defaultReportsKept = 50;

// $XDG_DATA_HOME/ostrel/reports, by default ~/.local/share/ostrel/reports.
QString reportsDirectory();

// OSTREL_KEEP_REPORTS when it holds a number of at least 1, otherwise 50.
int reportsKeptFromEnvironment();

// "<yyyyMMdd-HHmmss>-<application name, [A-Za-z0-9._-] only>-<pid>", time in UTC.
QString reportBaseName(const Report &report);

struct WrittenReport
{
    QString jsonPath; // empty when nothing was written
    QString textPath;
    QString error; // why not, for standard error
};

// Creates the directory (0700) when it is missing and writes <base>.txt and
// <base>.json with mode 0600. A base name already taken gets "-2", "-3", ...
WrittenReport writeReport(const QString &directory, const QString &baseName, const QByteArray &json,
                          const QByteArray &text);

// Keeps the newest `keep` reports (by the JSON's modification time) and deletes
// older ones with their markers; a report with a ".pending" marker stays.
// Returns how many reports were deleted.
int applyRetention(const QString &directory, int keep);

} // namespace Pelcor

#endif
