// A report whose missing debug files are being fetched, as the readers of the
// report see it through its ".fetching" marker (reportfiles.h): the dialog
// shows how far the fetch has come, the delivery waits for the better report.
//
// Plain C++17 and POSIX, no Qt.
#ifndef PELCOR_COMMON_FETCHPROGRESS_H
#define PELCOR_COMMON_FETCHPROGRESS_H

#include "reportfiles.h"
#include "securedir.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace Pelcor {

// The fetch is bounded well below this (debuginfodTimeout, 30 s by default),
// and the marker is replaced at every step: one older than this was left by a
// pelcor that died, and nobody will remove it.
constexpr std::chrono::seconds fetchingMarkerLifetime{120};

struct FetchProgress
{
    bool inProgress = false; // the marker is there and not stale
    int done = 0; // modules asked for so far
    int total = 0; // modules to ask for; 0 when the marker does not say
};

inline bool fetchingMarkerStale(const struct stat &status)
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec - (long long)status.st_mtim.tv_sec
        >= fetchingMarkerLifetime.count();
}

// "<done> <total>\n"; anything else still means a fetch, of unknown extent.
inline FetchProgress parseFetchProgress(const std::string &line)
{
    FetchProgress progress;
    progress.inProgress = true;
    int done = 0, total = 0;
    if (std::sscanf(line.c_str(), "%d %d", &done, &total) == 2 && done >= 0 && total > 0
        && done <= total) {
        progress.done = done;
        progress.total = total;
    }
    return progress;
}

inline FetchProgress readFetchProgress(int directoryFd, const std::string &base)
{
    const std::string name = base + ReportFiles::fetching;
    struct stat status = {};
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(status.st_mode) || fetchingMarkerStale(status))
        return FetchProgress();
    // A line of two numbers; the bound keeps a planted file from being read whole.
    const FileReading reading = readFileAt(directoryFd, name, 64);
    if (reading.status == FileReading::Missing)
        return FetchProgress();
    return parseFetchProgress(reading.ok() ? reading.bytes : std::string());
}

} // namespace Pelcor

#endif
