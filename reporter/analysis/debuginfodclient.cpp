#include "debuginfodclient.h"

#include "debugcache.h"
#include "elfimage.h"

#include "contract/uniquefd.h"

#include <elfutils/debuginfod.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::UniqueFd;

namespace {

constexpr char debugFileName[] = "debuginfo";

// The client's file for a build-id, relative to its cache directory.
std::string cacheEntryName(const std::string &buildIdHex)
{
    return buildIdHex + '/' + debugFileName;
}

// The server part of a URL the client last asked: up to its "/buildid/".
std::string serverOf(const char *url)
{
    if (!url)
        return std::string();
    std::string server = url;
    const std::string::size_type at = server.rfind("/buildid/");
    if (at != std::string::npos)
        server.erase(at);
    return urlWithoutCredentials(server);
}

long secondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<long>(1, long(left.count()) + 1);
}

} // namespace

std::string fetchedDebugFilesPath()
{
    const char *cacheHome = getenv("XDG_CACHE_HOME");
    if (cacheHome && cacheHome[0] == '/')
        return std::string(cacheHome) + "/ostrel/debuginfod";
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.cache/ostrel/debuginfod";
    return std::string();
}

int openFetchedDebugFile(const std::string &buildIdHex, std::string *path)
{
    // Opened at each lookup: the fetch may create it after the first one.
    const std::string where = fetchedDebugFilesPath();
    const OwnedDirectory cache = where.empty()
        ? OwnedDirectory()
        : openOwnedDirectory(where, 2, /*create=*/false).directory;
    if (!cache.isOpen() || !isBuildIdHex(buildIdHex))
        return -1;
    const std::string name = cacheEntryName(buildIdHex);
    UniqueFd fd(openat(cache.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    struct stat status;
    // The client keeps an empty file for a build-id no server had.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid()
        || status.st_size == 0 || fileBuildId(fd.get()) != buildIdHex)
        return -1;
    if (path)
        *path = cache.pathOf(name);
    return fd.release();
}

std::string urlWithoutCredentials(const std::string &url)
{
    const std::string::size_type scheme = url.find("://");
    const std::string::size_type hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::string::size_type hostEnd = url.find('/', hostStart);
    const std::string::size_type at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

DebuginfodClient::DebuginfodClient(const std::string &servers,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::string *error)
    : m_deadline(deadline)
{
    const std::string cachePath = fetchedDebugFilesPath();
    if (cachePath.empty()) {
        if (error)
            *error = "neither XDG_CACHE_HOME nor HOME names a cache directory";
        return;
    }
    DirectoryOpening opening = openOwnedDirectory(cachePath, 2, /*create=*/true);
    if (!opening.directory.isOpen()) {
        if (error)
            *error = opening.error;
        return;
    }
    m_cache = std::move(opening.directory);
    // The client reads its settings from the environment at each request;
    // these are the only ones that may decide what it does here.
    setenv(DEBUGINFOD_URLS_ENV_VAR, servers.c_str(), 1);
    setenv(DEBUGINFOD_CACHE_PATH_ENV_VAR, cachePath.c_str(), 1);
    setenv(DEBUGINFOD_MAXSIZE_ENV_VAR, std::to_string(maxFetchedDebugFileBytes).c_str(), 1);
    unsetenv(DEBUGINFOD_PROGRESS_ENV_VAR);
    unsetenv(DEBUGINFOD_VERBOSE_ENV_VAR);
    m_client = debuginfod_begin();
    if (!m_client) {
        if (error)
            *error = "the debuginfod client could not be made";
        return;
    }
    debuginfod_set_user_data(m_client, this);
    debuginfod_set_progressfn(m_client, &DebuginfodClient::progress);
}

DebuginfodClient::~DebuginfodClient()
{
    if (m_client)
        debuginfod_end(m_client);
    // Whatever libdw does in this process later (the second analysis) asks no server.
    unsetenv(DEBUGINFOD_URLS_ENV_VAR);
}

bool DebuginfodClient::pastDeadline() const
{
    return std::chrono::steady_clock::now() >= m_deadline;
}

// Called by the client while it waits and while it downloads (about once a
// second at the least), so that neither a server that never answers nor one
// that sends without end outlasts the bounds.
int DebuginfodClient::progress(debuginfod_client *client, long done, long total)
{
    auto *self = static_cast<DebuginfodClient *>(debuginfod_get_user_data(client));
    if (self->pastDeadline()) {
        self->m_cancelledForTime = true;
        return 1;
    }
    const auto cap = static_cast<long long>(maxFetchedDebugFileBytes);
    if (total > cap || (total > 0 && done > cap)) {
        self->m_cancelledForSize = true;
        return 1;
    }
    return 0;
}

DebuginfodAnswer DebuginfodClient::findDebugFile(const std::string &buildIdHex)
{
    DebuginfodAnswer answer;
    if (!m_client || !isBuildIdHex(buildIdHex)) {
        answer.error = "not asked";
        return answer;
    }
    if (pastDeadline()) {
        answer.outcome = DebuginfodAnswer::Outcome::OutOfTime;
        return answer;
    }
    const std::string seconds = std::to_string(secondsUntil(m_deadline));
    setenv(DEBUGINFOD_TIMEOUT_ENV_VAR, seconds.c_str(), 1);
    setenv(DEBUGINFOD_MAXTIME_ENV_VAR, seconds.c_str(), 1);
    m_cancelledForTime = false;
    m_cancelledForSize = false;

    char *path = nullptr;
    const int fd = debuginfod_find_debuginfo(
        m_client, reinterpret_cast<const unsigned char *>(buildIdHex.c_str()), 0, &path);
    const std::string cachedPath = path ? path : "";
    free(path);
    answer.server = serverOf(debuginfod_get_url(m_client));
    if (fd < 0) {
        if (m_cancelledForTime || pastDeadline())
            answer.outcome = DebuginfodAnswer::Outcome::OutOfTime;
        else if (m_cancelledForSize || fd == -EFBIG)
            answer.outcome = DebuginfodAnswer::Outcome::TooLarge;
        else if (fd == -ENOENT)
            answer.outcome = DebuginfodAnswer::Outcome::NotFound;
        else
            answer.outcome = DebuginfodAnswer::Outcome::Failed;
        answer.error = errorText(-fd);
        return answer;
    }
    const UniqueFd file(fd);
    const std::string found = fileBuildId(file.get());
    if (found != buildIdHex) {
        // Not kept for a later analysis, nor taken by the client for an answer next time.
        unlinkat(m_cache.fd(), cacheEntryName(buildIdHex).c_str(), 0);
        answer.outcome = DebuginfodAnswer::Outcome::WrongBuild;
        answer.error = found.empty() ? std::string("the answer is no ELF file with a build-id")
                                     : "the answer holds build-id " + found;
        return answer;
    }
    answer.outcome = DebuginfodAnswer::Outcome::Fetched;
    answer.path = cachedPath;
    return answer;
}

} // namespace Pelcor
