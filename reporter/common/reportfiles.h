// The files of one report in the reports directory, by their base name:
//   <base>.json     the report; once it exists, the report is complete
//   <base>.txt      its text rendering (written before the JSON)
//   <base>.core     the snapshot core it was analysed from, where one was kept;
//                   held (flock, shared) by the capture that writes it and the
//                   analysis that reads it
//   <base>.sending  being sent, or waiting for the person's answer: held (flock)
//                   by the process that does it; retention spares the report,
//                   and no other process sends it
//   <base>.pending  waiting to be sent (delivery.h says what it holds)
//   <base>.sent     sent
//   <base>.refused  never to be sent (the server refused it, or it cannot be read)
//   <base>.fetching the report's missing debug files are being fetched: one line
//                   "<done> <total>\n" (modules asked for so far, modules to ask
//                   for), replaced whole by a rename; gone once the better report
//                   has replaced the first, or the fetch has ended without one
//
// Plain C++17 and POSIX, no Qt.
#ifndef PELCOR_COMMON_REPORTFILES_H
#define PELCOR_COMMON_REPORTFILES_H

#include "contract/uniquefd.h"

#include <chrono>
#include <string>

namespace Pelcor {

namespace ReportFiles {
constexpr const char json[] = ".json";
constexpr const char text[] = ".txt";
constexpr const char core[] = ".core";
constexpr const char sending[] = ".sending";
constexpr const char pending[] = ".pending";
constexpr const char sent[] = ".sent";
constexpr const char refused[] = ".refused";
constexpr const char fetching[] = ".fetching";

// The files that go with a report, its JSON last (until the JSON is gone the
// report still counts as one).
constexpr const char *const all[] = {text, core, sending, pending, sent, refused, fetching, json};
} // namespace ReportFiles

// A ".sending" marker that nobody holds counts as in progress for this long
// after it was written: the collecting pelcor writes it with the report, and
// its follow-up takes it over a moment later.
constexpr std::chrono::seconds sendingHandoverTime{120};

// The longest an analysis runs (its watchdog ends it then): a snapshot whose
// report has not come by this age, and that nobody holds, was left by a pelcor
// that did not finish.
constexpr std::chrono::seconds analysisTimeLimit{60};

// Whether a running pelcor holds the snapshot name in the directory: the
// capture while it writes it, the analysis while it reads it.
bool snapshotHeld(int directoryFd, const std::string &name);

// Holds a snapshot (a shared lock on it) for as long as it lives.
class SnapshotHold
{
public:
    explicit SnapshotHold(const std::string &path);
    SnapshotHold(const SnapshotHold &) = delete;
    SnapshotHold &operator=(const SnapshotHold &) = delete;

private:
    Ostrel::Contract::UniqueFd m_fd;
};

// Whether another process is sending the report, or asking the person about
// it: its marker is held, or was written within the handover time.
bool sendingInProgress(int directoryFd, const std::string &base);

// Writes the ".sending" marker of a report that is being written, before its
// JSON appears, so that no retention ever sees the report unprotected.
// Returns an empty string or why not.
std::string markSending(int directoryFd, const std::string &base);

// Holds a report's ".sending" marker for as long as it lives, and removes it
// when it goes (after the report's outcome has been written).
class SendingHold
{
public:
    enum Mode {
        OwnReport, // the follow-up of the crash that wrote it: take it over, whatever its age
        QueuedReport, // a queue: only a marker that is absent or stale
    };
    SendingHold() = default;
    // Takes the marker, creating it when it is missing. Not held when another
    // process holds it (or, for QueuedReport, may be about to).
    SendingHold(int directoryFd, const std::string &base, Mode mode);
    ~SendingHold();
    SendingHold(SendingHold &&other) noexcept;
    SendingHold &operator=(SendingHold &&other) noexcept;
    SendingHold(const SendingHold &) = delete;
    SendingHold &operator=(const SendingHold &) = delete;

    bool isHeld() const { return bool(m_fd); }
    // Removes the marker now.
    void release();

private:
    int m_directoryFd = -1;
    Ostrel::Contract::UniqueFd m_fd;
    std::string m_name;
};

// Held while one process applies retention to a directory; others skip theirs.
class DirectoryLock
{
public:
    explicit DirectoryLock(int directoryFd);
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;
    bool isHeld() const { return bool(m_fd); }

private:
    Ostrel::Contract::UniqueFd m_fd;
};

} // namespace Pelcor

#endif
