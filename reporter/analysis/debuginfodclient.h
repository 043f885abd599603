// Debug files fetched from debuginfod servers with elfutils' own client, after
// the first report is written: only in the process that makes the better
// report, never in the bounded analysing child nor in the capture. Each answer
// is outside input: bounded in time and size, and kept only when it holds the
// build-id asked for. The client's cache is pelcor's own directory,
// $XDG_CACHE_HOME/ostrel/debuginfod (default ~/.cache/ostrel/debuginfod),
// opened under the rules of common/securedir.h; libdwfl's search in every
// later analysis looks there too (debugcache.h).
//
// Plain C++17, no Qt.
#ifndef PELCOR_DEBUGINFODCLIENT_H
#define PELCOR_DEBUGINFODCLIENT_H

#include "securedir.h"

#include <chrono>
#include <cstdint>
#include <string>

struct debuginfod_client;

namespace Pelcor {

// A server's answer larger than this is not read on.
constexpr std::uint64_t maxFetchedDebugFileBytes = std::uint64_t(512) << 20;

// $XDG_CACHE_HOME/ostrel/debuginfod, or $HOME/.cache/ostrel/debuginfod; empty
// when neither is set.
std::string fetchedDebugFilesPath();

// A read-only descriptor of the debug file fetched for buildIdHex, when it is
// the user's own regular file and holds that build-id; -1 otherwise.
int openFetchedDebugFile(const std::string &buildIdHex, std::string *path = nullptr);

// "http://host:port/path" of "http://user:secret@host:port/path": what may be
// printed and written into a report of a URL.
std::string urlWithoutCredentials(const std::string &url);

struct DebuginfodAnswer
{
    enum class Outcome {
        Fetched,
        NotFound, // no server has it
        WrongBuild, // a server sent a file of another build-id: removed
        TooLarge,
        OutOfTime, // the fetch's deadline passed
        Failed, // no server answered usably (down, an error)
    };
    Outcome outcome = Outcome::Failed;
    std::string path; // Fetched: the file in the cache
    std::string server; // the URL that answered, without credentials; empty when not known
    std::string error; // for the report's incomplete: what went wrong
};

class DebuginfodClient
{
public:
    // servers: space-separated base URLs. Not open when the cache directory is
    // refused (error says why) or the client cannot be made.
    DebuginfodClient(const std::string &servers, std::chrono::steady_clock::time_point deadline,
                     std::string *error = nullptr);
    ~DebuginfodClient();
    DebuginfodClient(const DebuginfodClient &) = delete;
    DebuginfodClient &operator=(const DebuginfodClient &) = delete;

    bool isOpen() const { return m_client != nullptr; }
    DebuginfodAnswer findDebugFile(const std::string &buildIdHex);

private:
    static int progress(debuginfod_client *client, long done, long total);
    bool pastDeadline() const;

    OwnedDirectory m_cache;
    debuginfod_client *m_client = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_cancelledForTime = false;
    bool m_cancelledForSize = false;
};

} // namespace Pelcor

#endif
