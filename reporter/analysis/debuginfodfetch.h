// Better names after the first report: once it is written (and the crashed
// process long let go), the debug files that the crashed process's frames
// lacked are asked of the debuginfod servers, the snapshot is analysed again
// with what arrived, and the report's JSON and text are replaced by the better
// ones. The reports directory holds "<base>.fetching" meanwhile
// (common/reportfiles.h).
#ifndef PELCOR_DEBUGINFODFETCH_H
#define PELCOR_DEBUGINFODFETCH_H

#include "model.h"
#include "securedir.h"
#include "settings.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <chrono>
#include <functional>

namespace Pelcor {

// DEBUGINFOD_URLS as pelcor got it, removed from this process's environment,
// so that nothing else here (libdw in the bounded analysing child, the
// follow-up) asks a server on its own.
QString takeDebuginfodUrlsFromEnvironment();

// The servers to ask: debuginfodUrls= where set, else DEBUGINFOD_URLS.
QStringList debuginfodServers(const DebuginfodSettings &settings, const QString &environmentUrls);

// A crash whose facts must not reach a server: the crashed program started
// set-user-ID, set-group-ID or with file capabilities (AT_SECURE in the
// snapshot's auxiliary vector; without one, the executable's mode and
// capabilities), or pelcor itself runs with raised privileges.
bool privilegedCrash(const QString &corePath, const Report &report);

struct DebugFileRequest
{
    QString module;
    QString buildId;
};

// The modules to ask for: in some thread's frames (the crash handler's own
// left out) with a frame that has no source line, with a build-id, and
// without a debug file on this machine.
QVector<DebugFileRequest> modulesWithoutNames(const Report &report);

struct FetchPlan
{
    SymbolsFetch::State state = SymbolsFetch::State::Off; // Fetching: requests follow
    QVector<DebugFileRequest> requests;
    QStringList servers;
    std::chrono::seconds timeout{30};
};

FetchPlan planDebugFetch(const QString &corePath, const Report &report,
                         const DebuginfodSettings &settings, const QString &environmentUrls);

// "pelcor: looking up names for <n> modules on <servers>...", the servers
// without credentials.
QString fetchAnnouncement(const FetchPlan &plan);

// Asks for each request within the plan's timeout; progress(done, total)
// after each. Requests not fetched are in notFound, and incomplete gets a
// line for each kind of failure other than a server's "not found".
SymbolsFetch fetchDebugFiles(const FetchPlan &plan, QStringList &incomplete,
                             const std::function<void(int done, int total)> &progress);

// "<done> <total>\n" as <base>.fetching, replaced whole. Empty or why not.
std::string writeFetchingMarker(int directoryFd, const std::string &base, int done, int total);
void removeFetchingMarker(int directoryFd, const std::string &base);

struct BetterReportJob
{
    QString corePath;
    Report facts; // what the report held before the snapshot was analysed
    Report first; // the report as first written
    FetchPlan plan;
    std::string baseName; // of the report in the reports directory
    SummaryOptions summary;
};

// In a process of its own, so that the follow-up starts at once: fetches,
// analyses the snapshot again, rewrites the report (only while it is still
// there), removes the marker and prints the better frames of the crashed
// thread. Returns at once. The process ends by itself within the plan's
// timeout and a margin for the second analysis.
void startBetterReport(const OwnedDirectory &directory, BetterReportJob job);

} // namespace Pelcor

#endif
