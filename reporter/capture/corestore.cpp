/*
 * Names a snapshot, creates the file that holds it and gives that file its final name only once
 * the caller commits it. The caller runs create or createUnnamed, writes through fd(), then calls
 * commit, and may take the descriptor over with release. m_place records where the bytes live:
 * commit acts on a Named file alone, and createUnnamed reads it to choose the next place.
 * m_temporary is set only while a hidden name exists on disk, so it selects between link and
 * rename and tells discard what to unlink.
 */
#include "corestore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

namespace {

std::string systemError(int error)
{
    return strerror(error);
}

// Looks at the entry itself, so even a dangling symbolic link takes the name.
bool taken(int directoryFd, const std::string &name)
{
    struct stat status;
    return fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

ReportsLocation openReportsLocation()
{
    ReportsLocation location;
    location.directory = openReportsDirectory(&location.refusals);
    return location;
}

// Bytes outside the ASCII set become "_", the slash included, so the name stays one path
// component. "my app/1" with pid 42 at time 0 gives "19700101-000000-my_app_1-42".
std::string reportBaseName(const std::string &applicationName, pid_t pid, std::time_t time)
{
    std::string name = applicationName.substr(0, 64);
    for (char &c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            c = '_';
    }
    if (name.empty())
        name = "unknown";
    tm utc{};
    gmtime_r(&time, &utc);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
    return std::string(stamp) + "-" + name + "-" + std::to_string(pid);
}

// One base name serves the report and its snapshot, so a single file with any of the three
// suffixes rules a candidate out.
std::string freeBaseName(int directoryFd, const std::string &baseName)
{
    std::string candidate = baseName;
    for (int n = 2; taken(directoryFd, candidate + ".json")
         || taken(directoryFd, candidate + ".txt") || taken(directoryFd, candidate + ".core");
         ++n)
        candidate = baseName + "-" + std::to_string(n);
    return candidate;
}

CoreFile::~CoreFile()
{
    discard();
}

// The directory descriptor is borrowed and must stay open until commit or discard has used it. An
// earlier file is discarded first, while m_directory still refers to the directory of its
// temporary name.
std::string CoreFile::create(int directoryFd, const std::string &name, const std::string &path)
{
    discard();
    m_directory = directoryFd;
    m_name = name;
    m_path = path;
    // Without a name until it is whole: a capture that is killed, or ended by
    // its watchdog, leaves nothing behind.
    m_fd.reset(openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!m_fd)
        return createTemporary(name);
    holdForTheAnalysis();
    m_place = Place::Named;
    return std::string();
}

std::string CoreFile::createTemporary(const std::string &name)
{
    m_temporary = "." + name + ".tmp." + std::to_string(getpid());
    // A leftover from an earlier process with the same pid would make O_EXCL fail.
    unlinkat(m_directory, m_temporary.c_str(), 0);
    m_fd.reset(openat(m_directory, m_temporary.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd) {
        m_temporary.clear();
        return "cannot create " + m_path + ": " + systemError(errno);
    }
    holdForTheAnalysis();
    m_place = Place::Named;
    return std::string();
}

// The lock belongs to the open file description, so it lasts across release and exec while a
// descriptor stays open. LOCK_NB keeps the capture from waiting.
void CoreFile::holdForTheAnalysis()
{
    // Shared, as the analysis takes it: retention removes a snapshot without
    // a report only when nobody holds it.
    flock(m_fd.get(), LOCK_SH | LOCK_NB);
}

std::string CoreFile::createUnnamed()
{
    // Read before discard resets it. None or Named leads to the directories first, UnnamedFile
    // goes straight to memory, and Memory leaves nowhere to go.
    const Place after = m_place;
    discard();
    if (after != Place::UnnamedFile && after != Place::Memory) {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        for (const char *directory : {runtime, "/tmp"}) {
            if (!directory || directory[0] != '/')
                continue;
            m_fd.reset(open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (m_fd) {
                m_place = Place::UnnamedFile;
                return std::string();
            }
        }
    }
    // Memory is the place of last resort: what the analysis reads is there
    // anyway once it maps the core.
    if (after != Place::Memory) {
        m_fd.reset(memfd_create("pelcor-snapshot", MFD_CLOEXEC));
        if (m_fd) {
            m_place = Place::Memory;
            return std::string();
        }
    }
    return "cannot create a temporary snapshot: " + systemError(errno);
}

std::string CoreFile::commit()
{
    if (m_place != Place::Named)
        return std::string();
    const std::string error = m_temporary.empty() ? linkIntoPlace() : renameIntoPlace();
    // The descriptor still holds the bytes, so only the place changes: named() turns false and the
    // caller can go on with the open file.
    if (!error.empty())
        m_place = Place::UnnamedFile;
    return error;
}

std::string CoreFile::linkIntoPlace()
{
    // The descriptor's link in /proc names the file without a name; where
    // /proc is not mounted, AT_EMPTY_PATH does the same for a process allowed
    // to (CAP_DAC_READ_SEARCH).
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd.get());
    if (linkat(AT_FDCWD, self.c_str(), m_directory, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return std::string();
    // Kept because the second linkat overwrites errno; the message gives the first failure.
    const int linkError = errno;
    if (linkError == ENOENT
        && linkat(m_fd.get(), "", m_directory, m_name.c_str(), AT_EMPTY_PATH) == 0)
        return std::string();
    return "cannot link the snapshot to " + m_path + ": " + systemError(linkError);
}

std::string CoreFile::renameIntoPlace()
{
    if (renameat(m_directory, m_temporary.c_str(), m_directory, m_name.c_str()) != 0) {
        const std::string error
            = "cannot rename the snapshot to " + m_path + ": " + systemError(errno);
        // Only the name goes; the open descriptor keeps the contents alive. The message is built
        // before this call can change errno.
        unlinkat(m_directory, m_temporary.c_str(), 0);
        m_temporary.clear();
        return error;
    }
    // The temporary name no longer exists, and discard must not try to unlink it.
    m_temporary.clear();
    return std::string();
}

// After a successful commit m_temporary is empty, so this only closes the descriptor and the
// committed file stays.
void CoreFile::discard()
{
    if (!m_temporary.empty())
        unlinkat(m_directory, m_temporary.c_str(), 0);
    m_temporary.clear();
    m_fd.reset();
    m_place = Place::None;
}

// Clearing the descriptor flags drops close-on-exec. The caller owns the descriptor from here on.
int CoreFile::release()
{
    if (m_fd)
        fcntl(m_fd.get(), F_SETFD, 0);
    return m_fd.release();
}

} // namespace Pelcor
