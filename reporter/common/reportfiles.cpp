/*
 * Coordinates processes that work on the same report through flock locks on its files and the age
 * of its ".sending" marker. markSending writes the marker unlocked; SendingHold then locks it,
 * renews its time and removes it on release, while sendingInProgress calls it busy as long as it
 * is locked or young. SnapshotHold takes a shared lock, which snapshotHeld detects by trying for
 * an exclusive one. The kernel drops a lock with its last descriptor, so a process that dies holds
 * nothing.
 */
#include "reportfiles.h"

#include "securedir.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::UniqueFd;

namespace {

// O_NONBLOCK keeps the open from waiting when the name turns out to be a FIFO.
int openMarker(int directoryFd, const std::string &name, int flags)
{
    return ::openat(directoryFd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
}

bool isRegular(int fd)
{
    struct stat status = {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// After locking: the file is still the one that the name refers to (a holder
// that finished removed it while this process waited).
bool stillNamed(int directoryFd, const std::string &name, int fd)
{
    struct stat opened = {}, named = {};
    return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0
        && ::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// An age of 119 s is young and 120 s is not; a modification time in the future gives a negative
// age, which counts as young.
bool young(const struct stat &status)
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long age = (long long)now.tv_sec - (long long)status.st_mtim.tv_sec;
    return age < sendingHandoverTime.count();
}

} // namespace

bool snapshotHeld(int directoryFd, const std::string &name)
{
    const int fd = openMarker(directoryFd, name, 0);
    if (fd < 0)
        return false;
    // Holders share their lock, so only an exclusive attempt collides with them. Failures other
    // than EWOULDBLOCK count as not held.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A snapshot without a name (/proc/self/fd/N) needs no hold: no retention sees it.
SnapshotHold::SnapshotHold(const std::string &path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
{
    // Waits out only a retention's moment of checking whether anyone holds it.
    if (m_fd && ::flock(m_fd.get(), LOCK_SH) != 0)
        m_fd.reset();
}

bool sendingInProgress(int directoryFd, const std::string &base)
{
    const std::string name = base + ReportFiles::sending;
    const int fd = openMarker(directoryFd, name, 0);
    if (fd < 0)
        return false;
    struct stat status = {};
    bool inProgress = false;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // A shared attempt collides with the exclusive lock of a SendingHold, but not with other
        // processes asking the same question.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
            inProgress = errno == EWOULDBLOCK;
        else
            inProgress = young(status);
    }
    ::close(fd);
    return inProgress;
}

std::string markSending(int directoryFd, const std::string &base)
{
    const std::string name = base + ReportFiles::sending;
    std::string error;
    if (createFileExclusivelyAt(directoryFd, name, std::to_string(::getpid()) + "\n", &error))
        return std::string();
    return error;
}

SendingHold::SendingHold(int directoryFd, const std::string &base, Mode mode)
    : m_directoryFd(directoryFd)
    , m_name(base + ReportFiles::sending)
{
    UniqueFd fd(openMarker(directoryFd, m_name, 0));
    // A queue leaves a young marker alone even when it is unlocked, because the follow-up may be
    // about to lock it.
    if (fd && mode == QueuedReport) {
        struct stat status = {};
        if (::fstat(fd.get(), &status) != 0 || young(status))
            return;
    }
    // With O_EXCL, only one of two processes creating the marker at once succeeds; the other ends
    // up without a hold.
    if (!fd && errno == ENOENT)
        fd.reset(openMarker(directoryFd, m_name, O_CREAT | O_EXCL));
    if (!fd)
        return;
    if (!isRegular(fd.get()) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0
        || !stillNamed(directoryFd, m_name, fd.get()))
        return;
    // Its age now says since when it is held.
    ::futimens(fd.get(), nullptr);
    m_fd = std::move(fd);
}

SendingHold::~SendingHold()
{
    release();
}

SendingHold::SendingHold(SendingHold &&other) noexcept = default;

SendingHold &SendingHold::operator=(SendingHold &&other) noexcept
{
    if (this != &other) {
        // Must come first: release() unlinks by the old directory and name, which the next lines
        // overwrite.
        release();
        m_directoryFd = other.m_directoryFd;
        m_fd = std::move(other.m_fd);
        m_name = std::move(other.m_name);
    }
    return *this;
}

void SendingHold::release()
{
    if (!m_fd)
        return;
    // Removed while still locked, so that nobody takes over a marker that is
    // about to go.
    ::unlinkat(m_directoryFd, m_name.c_str(), 0);
    m_fd.reset();
}

// A flock belongs to the open file description, so "." is opened anew rather than locking the
// caller's descriptor.
DirectoryLock::DirectoryLock(int directoryFd)
    : m_fd(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (m_fd && ::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0)
        m_fd.reset();
}

} // namespace Pelcor
