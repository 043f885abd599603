// pelcor --reanalyse <report.json> [--send]: the analysis of a report's kept
// snapshot run again, later (once the missing debug files are installed, say),
// with the same analysis and bounds as at the crash. The report is replaced only
// when the new analysis names more frames; what only the first analysis could
// know (the time, the application as the crash library described it, the
// system, where systemd-coredump keeps the core) is kept from the first report.
#ifndef PELCOR_REANALYSIS_H
#define PELCOR_REANALYSIS_H

#include "model.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Pelcor {

constexpr char reanalyseOption[] = "--reanalyse";
constexpr char sendAgainOption[] = "--send";

// How well a report names its frames, over every thread.
struct FramesNamed
{
    int withFunction = 0;
    int withLine = 0; // a source line
};
FramesNamed framesNamed(const QJsonObject &report);

// A report names more frames than another when it has no fewer frames with a
// function nor with a source line, and more of either.
bool namesMore(const FramesNamed &candidate, const FramesNamed &current);

// The facts of the first report that the analysis of its snapshot does not
// give: time, application, system (but the Qt version, read from the
// modules), storedCore, and the signal's number as the crash library passed it.
Report keptFacts(const QJsonObject &first);

// The report again: the new analysis's threads, modules, signal and the rest,
// with the first report's own facts as they were written, and whatever else the
// first report holds that this analysis does not make.
QJsonObject reanalysedJson(const QJsonObject &first, const Report &again);

struct Reanalysis
{
    int status = 0; // pelcor-analyse's exit status
    // pelcor-followup's arguments to send the report (--send); empty: nothing to send.
    QStringList followupArguments;
};

// Runs "--reanalyse <report.json> [--send]" (in either order) and says on
// standard error what happened. Statuses: 0 analysed again (the report replaced
// or kept), 1 the report could not be replaced or another pelcor holds it, 2 a
// bad command line or a path that is no report in the reports directory, 3 no
// snapshot is kept. The sending, where asked for, is the follow-up's. The
// debug files the frames lack are fetched from debuginfodUrls (DEBUGINFOD_URLS
// as pelcor got it) or debuginfodUrls= as after the first report.
Reanalysis reanalyse(const QStringList &arguments, const QString &debuginfodUrls);

} // namespace Pelcor

#endif
