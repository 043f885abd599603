/*
 * Finds and opens the reports directory, and reads, writes and lists files relative to a directory
 * descriptor. openReportsDirectory tries candidates built from the configuration files, the
 * environment and the password database; openOwnedDirectory walks each from "/" one component at a
 * time, checking owner and mode on the descriptor it has just opened. The file functions take a
 * descriptor and a plain name, so a later change to the path above does not redirect them.
 * Opening, reading and writing report failures as text for the caller, and a file that could not
 * be written completely is removed again.
 */
#include "securedir.h"

#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

// Linux gives up after 40 links in one lookup (path_resolution(7)); so do we.
constexpr int maximumLinks = 40;
// 65536 bytes; readConfigFile cuts a longer file to this length instead of refusing it.
constexpr std::size_t maximumConfigFileSize = std::size_t(64) << 10;

bool ownedByRootOrUser(const struct stat &status, uid_t user)
{
    return status.st_uid == 0 || status.st_uid == user;
}

// Only write permission counts: 0755 passes and 0775 does not. Others being able to read is no
// problem here.
bool writableByOthers(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The phrases are made to follow "is" in a message, as in "core is a FIFO, not a regular file".
std::string kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    case S_IFSOCK:
        return "a socket";
    case S_IFDIR:
        return "a directory";
    case S_IFREG:
        return "a regular file";
    default:
        return "not a regular file";
    }
}

// Empty parts and "." are dropped, so "/a//b/./c/" gives a, b, c. ".." is kept, because what it
// means depends on the directories actually walked through, and only openOwnedDirectory knows
// those.
std::deque<std::string> componentsOf(const std::string &path)
{
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (!part.empty() && part != ".")
            components.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return components;
}

std::string joined(const std::string &directory, const std::string &name)
{
    // The root is the one directory path that already ends in a slash; without this case "/" and
    // "tmp" would give "//tmp".
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The ancestor part of the rule, for one directory already opened.
std::string ancestorProblem(const struct stat &status, uid_t user)
{
    if (!ownedByRootOrUser(status, user))
        return "is owned by uid " + std::to_string(status.st_uid) + ", neither root nor uid "
            + std::to_string(user);
    // In a sticky directory others cannot rename or remove entries they do not own, so a
    // root-owned /tmp with mode 1777 is accepted while the same directory with 0777 is refused.
    if (writableByOthers(status) && !(status.st_mode & S_ISVTX))
        return "is writable by group or others and not sticky";
    return std::string();
}

// Stricter than ancestorProblem: root's ownership is not accepted, and the sticky bit does not
// excuse write permission for others.
std::string ownedProblem(const struct stat &status, uid_t user)
{
    if (status.st_uid != user)
        return "is owned by uid " + std::to_string(status.st_uid) + ", not by uid "
            + std::to_string(user);
    if (writableByOthers(status))
        return "is writable by group or others";
    return std::string();
}

// Guards the functions that take a name next to a directory descriptor: a slash or ".." would let
// the *at calls leave that directory.
bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One directory on the way. Each is held open, so that ".." goes back to the
// directory that was actually used, not to whatever the path names now.
struct Step
{
    UniqueFd fd;
    std::string path;
};

// Opens (and with create makes) the directory name in parent as an owned
// component: no link followed, the real user's, closed to others.
UniqueFd openOwnedComponent(int parent, const std::string &name, const std::string &shown,
                            uid_t user, bool create, std::string *error)
{
    // Owned components are not resolved like ancestors, so a ".." among them is refused: "/a/b/.."
    // with one owned component ends here.
    if (!isPlainName(name)) {
        *error = shown + ": \"" + name + "\" cannot be a directory of its own here";
        return UniqueFd();
    }
    bool made = false;
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT && create) {
        // EEXIST means another process made the directory since the first open. It is then opened
        // and checked like one that was there before, and made stays false so that its mode is not
        // changed.
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST) {
            *error = shown + ": cannot create it: " + errorText(errno);
            return UniqueFd();
        }
        fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) {
        // Saved at once, because the fstatat below may overwrite errno and the message needs the
        // reason the open failed.
        const int openError = errno;
        struct stat status = {};
        if ((openError == ELOOP || openError == ENOTDIR)
            && ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            *error = shown + ": is " + kindOf(status.st_mode) + ", not a directory";
        else
            *error = shown + ": " + errorText(openError);
        return UniqueFd();
    }
    // The umask may have taken bits that a private directory needs.
    if (made && ::fchmod(fd.get(), 0700) != 0) {
        *error = shown + ": cannot make it private: " + errorText(errno);
        return UniqueFd();
    }
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0) {
        *error = shown + ": " + errorText(errno);
        return UniqueFd();
    }
    // Checked on the opened descriptor and not by name, so the verdict is about the very directory
    // that is returned. One just created goes through the same check.
    const std::string problem = ownedProblem(status, user);
    if (!problem.empty()) {
        *error = shown + ": " + problem;
        return UniqueFd();
    }
    return fd;
}

// Reads a whole small file by path (the configuration), following links as
// configuration files commonly are, but never blocking on a FIFO.
bool readConfigFile(const std::string &path, std::string *bytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return false;
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    bytes->clear();
    char buffer[8192];
    // The loop runs on while the size is still exactly the limit: eight full reads of 8192 bytes
    // make 65536, and a ninth may bring it to 73728, which is cut back below.
    while (bytes->size() <= maximumConfigFileSize) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got <= 0)
            break;
        bytes->append(buffer, std::size_t(got));
    }
    if (bytes->size() > maximumConfigFileSize)
        bytes->resize(maximumConfigFileSize);
    return true;
}

std::string trimmed(const std::string &text)
{
    const char *space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    // A text of nothing but white space ends here; past this point there is a last character to
    // find as well.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// An INI value as QSettings writes one: either plain, or in double quotes with
// backslash escapes.
std::string iniValue(const std::string &raw)
{
    const std::string value = trimmed(raw);
    // A lone quote is shorter than two characters and stays as it is, so the loop below can count
    // on separate opening and closing quotes.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return value;
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash gives way to the character after it, so "a\"b" in quotes becomes a"b. The
        // bound leaves out the closing quote: a backslash directly before it is kept as a
        // character.
        if (value[i] == '\\' && i + 2 < value.size())
            ++i;
        unquoted += value[i];
    }
    return unquoted;
}

struct ConfigValue
{
    bool found = false;
    std::string value;
    // Lets the caller warn about a setting that has no effect where it was written.
    bool inOtherSection = false; // the key appeared outside [General]
};

// Goes through the content line by line, remembering the section it is in. The key is compared
// exactly, including case, and the first match in [General] wins; the scan still goes on to the
// end so that inOtherSection is also set by a later section.
ConfigValue generalValue(const std::string &content, const std::string &key)
{
    ConfigValue result;
    // Keys before the first section header count as [General].
    std::string section = "General";
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = trimmed(content.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // "[ General ]" is read as General. Without a closing bracket the rest of the line is
            // taken as the section's name.
            section = trimmed(
                line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != key)
            continue;
        if (section != "General") {
            result.inOtherSection = true;
            continue;
        }
        if (!result.found) {
            result.found = true;
            result.value = iniValue(line.substr(equals + 1));
        }
    }
    return result;
}

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool isAbsolute(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

std::string passwordDatabaseHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    struct passwd entry = {};
    struct passwd *found = nullptr;
    // ERANGE means the entry did not fit, and the buffer is doubled until it has reached 1 MiB.
    // From 16384 bytes that is at most six doublings; if even the last attempt is too small, found
    // stays null and the result is empty.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (std::size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    // pw_dir points into buffer, so it has to be copied before the function returns.
    return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

std::string homeFromEnvironment()
{
    const std::string home = environment("HOME");
    return isAbsolute(home) ? home : passwordDatabaseHome();
}

// The order is the precedence: the user's own file first, then those of XDG_CONFIG_DIRS from left
// to right. Relative entries there are skipped, and a relative XDG_CONFIG_HOME is replaced by the
// home directory's .config.
std::vector<std::string> configFiles()
{
    std::vector<std::string> files;
    std::string configHome = environment("XDG_CONFIG_HOME");
    if (!isAbsolute(configHome))
        configHome = homeFromEnvironment() + "/.config";
    files.push_back(configHome + "/ostrel/pelcor.conf");
    std::string dirs = environment("XDG_CONFIG_DIRS");
    if (dirs.empty())
        dirs = "/etc/xdg";
    std::size_t start = 0;
    // The last entry has no colon after it: end becomes the size, start goes one past it, and the
    // loop ends. Empty entries, as in "/a::/b", are not absolute and drop out.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (isAbsolute(dir))
            files.push_back(dir + "/ostrel/pelcor.conf");
        start = end + 1;
    }
    return files;
}

std::string withoutTrailingSlashes(std::string path)
{
    // The size check keeps "/" itself from becoming an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Together with the process id it gives each temporary file its own name, also when several
// threads write the same file at once.
std::atomic<unsigned> temporaryCounter{0};

} // namespace

std::vector<std::string> pelcorConfigFiles()
{
    return configFiles();
}

OwnedDirectory::OwnedDirectory(int fd, std::string path)
    : m_fd(fd)
    , m_path(std::move(path))
{
}

std::string OwnedDirectory::pathOf(const std::string &name) const
{
    return joined(m_path, name);
}

// The last ownedComponents parts of path must be real directories of the user's own; those before
// them are ancestors, where links are followed and root's ownership is accepted. With
// "/home/x/ostrel/reports" and 2, home and x are ancestors, ostrel and reports are owned. With
// create, missing directories are made in either part. Any failure leaves the reason in error.
DirectoryOpening openOwnedDirectory(const std::string &path, int ownedComponents, bool create)
{
    DirectoryOpening result;
    const uid_t user = ::getuid();
    if (!isAbsolute(path)) {
        result.error = path + ": not an absolute path";
        return result;
    }
    std::deque<std::string> pending = componentsOf(path);
    if (ownedComponents < 1 || std::size_t(ownedComponents) > pending.size()) {
        result.error = path + ": has no directory of its own to use";
        return result;
    }
    std::deque<std::string> owned(pending.end() - ownedComponents, pending.end());
    pending.erase(pending.end() - ownedComponents, pending.end());

    std::vector<Step> steps;
    // O_PATH is enough to check an ancestor and look names up in it, and it does not need read
    // permission on the directory.
    steps.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
    int links = 0;
    const auto check = [&](const std::string &shown) {
        struct stat status = {};
        if (::fstat(steps.back().fd.get(), &status) != 0)
            return shown + ": " + errorText(errno);
        const std::string problem = ancestorProblem(status, user);
        return problem.empty() ? problem : shown + ": " + problem;
    };
    // check is not reached when the open failed, so error is still empty and errno is still the
    // open's.
    if (steps.back().fd.get() < 0 || !(result.error = check("/")).empty()) {
        if (result.error.empty())
            result.error = "/: " + errorText(errno);
        return result;
    }

    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            // At the root ".." stays at the root, as in the kernel's own lookup; steps[0] must
            // remain, since steps.back() is used throughout.
            if (steps.size() > 1)
                steps.pop_back();
            continue;
        }
        const int parent = steps.back().fd.get();
        const std::string shown = joined(steps.back().path, name);
        // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of its target, so that its
        // owner can be checked before it is followed.
        UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && create) {
            // A missing ancestor is made like an owned directory: it is then the
            // real user's and closed to others.
            std::string error;
            fd = openOwnedComponent(parent, name, shown, user, true, &error);
            if (fd.get() < 0) {
                result.error = error;
                return result;
            }
        }
        struct stat status = {};
        if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
            result.error = shown + ": " + errorText(errno);
            return result;
        }
        if (S_ISLNK(status.st_mode)) {
            if (!ownedByRootOrUser(status, user)) {
                result.error = shown + ": is a symbolic link owned by uid "
                    + std::to_string(status.st_uid) + ", neither root nor uid "
                    + std::to_string(user);
                return result;
            }
            // Counted over the whole walk: the 40th link is still followed, the 41st fails with
            // ELOOP. This also ends links that point at each other.
            if (++links > maximumLinks) {
                result.error = shown + ": " + errorText(ELOOP);
                return result;
            }
            char target[4096];
            // The empty name reads the link already opened, the one whose owner was checked. A
            // result that fills the whole buffer may be cut off, so it is refused.
            const ssize_t length = ::readlinkat(fd.get(), "", target, sizeof target);
            if (length <= 0 || std::size_t(length) >= sizeof target) {
                result.error = shown
                    + ": cannot read the link: " + errorText(length < 0 ? errno : ENAMETOOLONG);
                return result;
            }
            const std::string to(target, std::size_t(length));
            // An absolute target starts again at the root. A relative one goes on from the
            // directory containing the link, which is still the last step because the link was
            // never pushed.
            if (isAbsolute(to))
                steps.resize(1);
            std::deque<std::string> followed = componentsOf(to);
            // The target's parts go before what is left of the path: if x links to "../z" and y
            // remains, the walk goes on with "..", z, y. They are checked like any other ancestor.
            pending.insert(pending.begin(), followed.begin(), followed.end());
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            result.error = shown + ": is " + kindOf(status.st_mode) + ", not a directory";
            return result;
        }
        steps.push_back({std::move(fd), shown});
        // Checked before the next name is looked up in it: in a directory that others may change,
        // the next component could be swapped.
        const std::string problem = check(shown);
        if (!problem.empty()) {
            result.error = problem;
            return result;
        }
    }

    for (const std::string &name : owned) {
        const std::string shown = joined(steps.back().path, name);
        std::string error;
        UniqueFd fd = openOwnedComponent(steps.back().fd.get(), name, shown, user, create, &error);
        if (fd.get() < 0) {
            result.error = error;
            return result;
        }
        steps.push_back({std::move(fd), shown});
    }
    // The descriptor is that of the last owned component, opened for reading and therefore usable
    // for listing. The path is the one asked for, with its links unresolved, and serves for
    // display and pathOf.
    result.directory = OwnedDirectory(steps.back().fd.release(), withoutTrailingSlashes(path));
    return result;
}

// The first file with the key in [General] decides, even when its value is empty or relative: the
// result is then empty, meaning the default place, and later files are not consulted. source is
// set in these cases too. Both pointers may be null.
std::string configuredReportsDirectory(std::string *source, std::vector<std::string> *warnings)
{
    for (const std::string &file : configFiles()) {
        std::string content;
        if (!readConfigFile(file, &content))
            continue;
        const ConfigValue value = generalValue(content, "reportsDirectory");
        if (value.inOtherSection && warnings)
            warnings->push_back("reportsDirectory in " + file
                                + " is read from [General] only; the other sections' are ignored");
        if (!value.found)
            continue;
        if (source)
            *source = file;
        if (value.value.empty())
            return std::string();
        if (!isAbsolute(value.value)) {
            if (warnings)
                warnings->push_back("reportsDirectory in " + file + " is not an absolute path ("
                                    + value.value + "); using the default place");
            return std::string();
        }
        return withoutTrailingSlashes(value.value);
    }
    return std::string();
}

// Gives at most two choices. The first comes from the configuration, else XDG_DATA_HOME, else
// HOME; the second is the default place in the password database's home, unless it is the same
// path. A configured directory needs only itself to be the user's own, the default places both
// ostrel and reports.
std::vector<ReportsDirectoryChoice> reportsDirectoryCandidates(std::vector<std::string> *warnings)
{
    std::vector<ReportsDirectoryChoice> candidates;
    std::string source;
    const std::string configured = configuredReportsDirectory(&source, warnings);
    const std::string dataHome = environment("XDG_DATA_HOME");
    const std::string home = environment("HOME");
    if (!configured.empty())
        candidates.push_back({configured, 1, "reportsDirectory in " + source});
    else if (isAbsolute(dataHome))
        candidates.push_back(
            {withoutTrailingSlashes(dataHome) + "/ostrel/reports", 2, "XDG_DATA_HOME"});
    else if (isAbsolute(home))
        candidates.push_back(
            {withoutTrailingSlashes(home) + "/.local/share/ostrel/reports", 2, "HOME"});

    const std::string databaseHome = passwordDatabaseHome();
    if (isAbsolute(databaseHome)) {
        const std::string fallback
            = withoutTrailingSlashes(databaseHome) + "/.local/share/ostrel/reports";
        if (candidates.empty() || candidates.front().path != fallback)
            candidates.push_back({fallback, 2, "the password database"});
    }
    return candidates;
}

// Tries the candidates in order and returns the first that opens, so an unusable configured
// directory leads to the fallback. refusals, which may be null, collects the configuration
// warnings as well as the reason for each candidate passed over.
OwnedDirectory openReportsDirectory(std::vector<std::string> *refusals, bool create)
{
    for (const ReportsDirectoryChoice &candidate : reportsDirectoryCandidates(refusals)) {
        DirectoryOpening opening
            = openOwnedDirectory(candidate.path, candidate.ownedComponents, create);
        if (opening.directory.isOpen())
            return std::move(opening.directory);
        if (refusals)
            refusals->push_back("not using the reports directory " + candidate.path + " (from "
                                + candidate.origin + "): " + opening.error);
    }
    return OwnedDirectory();
}

namespace {

enum class Owner { Anyone, RealUser };

// Returns true when the file must not be read, with status and error already filled in. For
// RealUser even a file of root's is refused, unlike an ancestor directory.
bool ownerRefused(const struct stat &status, Owner owner, const std::string &name,
                  FileReading &result)
{
    if (owner == Owner::Anyone || status.st_uid == ::getuid())
        return false;
    result.status = FileReading::NotOwned;
    result.error = name + " belongs to uid " + std::to_string(status.st_uid)
        + ", not to this user (uid " + std::to_string(::getuid()) + ")";
    return true;
}

// Looks at the name, opens it, then looks at the descriptor: the first look avoids opening
// anything but a regular file, the second proves that the opened file is the one examined. The
// status becomes Read only once the end of the file was reached within limit; after an error bytes
// is empty, never a partial content.
FileReading readFileOf(int directoryFd, const std::string &name, std::size_t limit, Owner owner)
{
    FileReading result;
    if (!isPlainName(name)) {
        result.error = name + ": not a file name";
        return result;
    }
    struct stat before = {};
    if (::fstatat(directoryFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        result.status = errno == ENOENT ? FileReading::Missing : FileReading::Failed;
        result.error = name + ": " + errorText(errno);
        return result;
    }
    // Checked before opening too: opening a device can have effects of its own.
    if (!S_ISREG(before.st_mode)) {
        result.status = FileReading::NotRegular;
        result.error = name + " is " + kindOf(before.st_mode) + ", not a regular file";
        return result;
    }
    if (ownerRefused(before, owner, name, result))
        return result;
    // The name may have changed since the first look: O_NOFOLLOW turns a link into an error, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    UniqueFd fd(::openat(directoryFd, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        // A file removed between the two looks is still Missing, as if it had never been there;
        // ELOOP is how O_NOFOLLOW reports a link.
        result.status = error == ENOENT ? FileReading::Missing
            : error == ELOOP            ? FileReading::NotRegular
                                        : FileReading::Failed;
        result.error = name + ": " + errorText(error);
        return result;
    }
    if (!S_ISREG(status.st_mode) || status.st_ino != before.st_ino
        || status.st_dev != before.st_dev) {
        result.status = FileReading::NotRegular;
        result.error = name + " was replaced while it was opened";
        return result;
    }
    if (ownerRefused(status, owner, name, result))
        return result;
    const auto tooLarge = [&] {
        result.status = FileReading::TooLarge;
        result.error = name + " is larger than " + std::to_string(limit) + " bytes";
        result.bytes.clear();
        return result;
    };
    // Refuses a large file before memory is reserved for it. A file of exactly limit bytes is
    // accepted: with a limit of 64, 64 bytes pass and 65 do not.
    if (std::size_t(status.st_size) > limit)
        return tooLarge();
    result.bytes.reserve(std::size_t(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            result.error = name + ": " + errorText(errno);
            result.bytes.clear();
            return result;
        }
        if (got == 0)
            break;
        // Checked again for each block, because the file may have grown since its size was taken.
        if (result.bytes.size() + std::size_t(got) > limit)
            return tooLarge();
        result.bytes.append(buffer, std::size_t(got));
    }
    result.status = FileReading::Read;
    return result;
}

} // namespace

FileReading readFileAt(int directoryFd, const std::string &name, std::size_t limit)
{
    return readFileOf(directoryFd, name, limit, Owner::Anyone);
}

FileReading readOwnFileAt(int directoryFd, const std::string &name, std::size_t limit)
{
    return readFileOf(directoryFd, name, limit, Owner::RealUser);
}

// A link to a regular file does not count, and a failed lookup gives false just as an absent file
// does.
bool regularFileExistsAt(int directoryFd, const std::string &name)
{
    struct stat status = {};
    return isPlainName(name)
        && ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(status.st_mode);
}

namespace {

std::string writeAll(int fd, const std::string &bytes)
{
    const char *data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = retryOnEintr([&] { return ::write(fd, data, left); });
        // A write may take only part of the data, so the loop goes on with the rest. A result of 0
        // is turned into EIO, since repeating it might never end.
        if (written <= 0)
            return errorText(written < 0 ? errno : EIO);
        data += written;
        left -= std::size_t(written);
    }
    return std::string();
}

} // namespace

// Writes a temporary file in the same directory and renames it over name, so that readers see
// either the old content or the whole new one. Returns an empty string or the reason for the
// failure.
std::string writeFileAtomicallyAt(int directoryFd, const std::string &name,
                                  const std::string &bytes, mode_t mode)
{
    if (!isPlainName(name))
        return name + ": not a file name";
    // The suffix listings pass over this name: ".a.json.tmp.123.0" does not end in ".json".
    const std::string temporary = "." + name + ".tmp." + std::to_string(::getpid()) + "."
        + std::to_string(temporaryCounter.fetch_add(1));
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    UniqueFd fd(::openat(directoryFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return "cannot create " + name + ": " + errorText(errno);
    std::string error
        = ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), bytes) : errorText(errno);
    // Closing can report a write error that came late, so it is checked before the rename.
    // release() gives up the descriptor first, so that it is not closed twice.
    if (::close(fd.release()) != 0 && error.empty())
        error = errorText(errno);
    if (error.empty() && ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0)
        error = errorText(errno);
    if (!error.empty()) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        return "cannot write " + name + ": " + error;
    }
    return std::string();
}

// For files that must not replace another, such as the ".sending" marker. Unlike
// writeFileAtomicallyAt it writes under the final name, so a reader may find the file before its
// content is complete. error may be null.
bool createFileExclusivelyAt(int directoryFd, const std::string &name, const std::string &bytes,
                             std::string *error, mode_t mode)
{
    if (!isPlainName(name)) {
        if (error)
            *error = name + ": not a file name";
        return false;
    }
    UniqueFd fd(::openat(directoryFd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (error)
            *error = "cannot create " + name + ": " + errorText(errno);
        // Returns without unlinking: with O_EXCL a failed open can mean that the file belongs to
        // someone else. The unlink further down only concerns a file that this call created.
        return false;
    }
    // The mode given to openat is reduced by the umask; fchmod sets it exactly.
    std::string problem
        = ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), bytes) : errorText(errno);
    if (::close(fd.release()) != 0 && problem.empty())
        problem = errorText(errno);
    if (!problem.empty()) {
        ::unlinkat(directoryFd, name.c_str(), 0);
        if (error)
            *error = "cannot write " + name + ": " + problem;
        return false;
    }
    return true;
}

// A file that is already gone counts as removed.
bool removeFileAt(int directoryFd, const std::string &name)
{
    return isPlainName(name) && (::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT);
}

namespace {

// Calls visit(name, status) for each entry of the directory whose name ends
// with suffix, on a description of its own so that the caller's is left as it is.
template<typename Visit>
void forEachEntry(int directoryFd, const std::string &suffix, Visit visit)
{
    const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    // Until fdopendir succeeds the descriptor is still this function's to close; afterwards
    // closedir closes it.
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The length is compared first, because the subtraction would wrap around for a name
        // shorter than the suffix.
        if (!isPlainName(name) || name.size() < suffix.size()
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat status = {};
        // An entry that disappears between readdir and here is passed over.
        if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            visit(name, status);
    }
    ::closedir(dir);
}

} // namespace

// The entries come in the order readdir gives, which is not sorted. A directory that cannot be
// opened gives the same empty list as one without matches.
std::vector<DirectoryEntry> regularFilesAt(int directoryFd, const std::string &suffix)
{
    std::vector<DirectoryEntry> entries;
    forEachEntry(directoryFd, suffix, [&](const std::string &name, const struct stat &status) {
        if (S_ISREG(status.st_mode))
            entries.push_back({name, status.st_mtim, status.st_size, status.st_uid});
    });
    return entries;
}

// Counterpart of regularFilesAt for reporting: each string is a finished phrase such as "a.json is
// a symbolic link". Directories with a matching name are included.
std::vector<std::string> irregularEntriesAt(int directoryFd, const std::string &suffix)
{
    std::vector<std::string> entries;
    forEachEntry(directoryFd, suffix, [&](const std::string &name, const struct stat &status) {
        if (!S_ISREG(status.st_mode))
            entries.push_back(name + " is " + kindOf(status.st_mode));
    });
    return entries;
}

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r, which may return a static string instead of filling buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace Pelcor
