// Where reports live and how they get there: one base name per crash, the JSON
// and the text rendering written to temporary names and renamed (the JSON last,
// so a report whose JSON exists is complete), and the retention limit. Every
// file is reached through the reports directory's descriptor, opened under the
// rules of securedir.h.
#ifndef PELCOR_REPORTSTORE_H
#define PELCOR_REPORTSTORE_H

#include "model.h"
#include "securedir.h"
#include "settings.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <string>

namespace Pelcor {

constexpr int defaultReportsKept = 50;

// The reports directory (reportsDirectory= in pelcor.conf, else the data home's
// ostrel/reports, else the one under the password database's home), opened under
// the directory rules. Each place refused is said on standard error in one line;
// not open when none is left, and then no report can be written.
OwnedDirectory openReportsDirectory(bool create = true);

// The reports directory as it exists, for readers (--send-pending): the first
// place that exists and passes the rules; a place that does not exist is passed
// over quietly, one that fails is said on standard error and sets refused.
OwnedDirectory openExistingReportsDirectory(bool *refused);

// The directory of a report file, opened under the same rules (for the
// follow-up, which is handed the report's path).
OwnedDirectory openDirectoryOf(const QString &filePath, QString *error = nullptr);

// OSTREL_KEEP_REPORTS when it holds a number of at least 1, otherwise 50.
int reportsKeptFromEnvironment();

// "<yyyyMMdd-HHmmss>-<application name, [A-Za-z0-9._-] only>-<pid>", time in UTC.
QString reportBaseName(const Report &report);

// Whether base is a name reportBaseName gives, with writeReport's "-<n>" where
// it was taken: the only reports that retention deletes and that may be replaced.
bool isReportBaseName(const std::string &base);

struct WrittenReport
{
    QString jsonPath; // empty when nothing was written
    QString textPath;
    QString error; // why not, for standard error
};

// Writes <base>.txt, then the report's ".sending" marker (its follow-up takes it
// over, so that retention spares the report until it has been dealt with), then
// <base>.json, each with mode 0600. A base name already taken gets "-2", "-3", ...
// (a <base>.core alone does not take it: the report goes beside its core).
WrittenReport writeReport(const OwnedDirectory &directory, const QString &baseName,
                          const QByteArray &json, const QByteArray &text);
// The same in the directory at path (created under the directory rules).
WrittenReport writeReport(const QString &directory, const QString &baseName, const QByteArray &json,
                          const QByteArray &text);

// Replaces a written report's <base>.txt, then its <base>.json, each whole (as
// it was where it cannot be written). The JSON keeps its modification time, by
// which retention orders the reports: a report made better later stays as old
// as its crash. Empty, or why not.
std::string replaceReport(int directoryFd, const std::string &base, const QByteArray &json,
                          const QByteArray &text);

// Keeps the newest `keep` reports (by the JSON's modification time) and deletes
// older ones with their files; a report that waits to be sent (".pending") or
// is being sent or asked about (".sending", held) stays. Of the reports kept,
// only the newest keep their snapshots, as many as snapshots.count allows and
// together no more than snapshots.bytes; the others' go. A snapshot whose
// report never came goes once it is older than the analysis may take and no
// running pelcor holds it, and so does a snapshot's hidden temporary left by
// a capture that did not finish. Files of a report whose JSON has been gone
// for a while are removed too. Only files named like reports are ever
// deleted. Safe with several processes at once: one applies it while the
// others skip. Returns how many reports were deleted.
int applyRetention(const OwnedDirectory &directory, int keep,
                   const SnapshotRetention &snapshots = SnapshotRetention());
int applyRetention(const QString &directory, int keep,
                   const SnapshotRetention &snapshots = SnapshotRetention());

} // namespace Pelcor

#endif
