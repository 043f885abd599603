// The directories pelcor owns (the reports directory, and any cache beside it)
// and the files in them, handled so that nobody else can steer them: a
// directory is opened component by component, never followed blindly, and
// everything inside it is reached through its descriptor (openat, unlinkat,
// O_NOFOLLOW), regular files only, read with a size bound and without ever
// blocking on a FIFO or a device.
//
// The rule for a directory, checked against the real user (getuid()):
//   - every ancestor is owned by root or the real user and is not writable by
//     group or others unless it is sticky (/tmp);
//   - a symbolic link on the way is followed only when root or the real user
//     owns it (so /home pointing elsewhere, or a data home on another disk,
//     keep working); its target is checked by the same rule;
//   - the owned components at the end (ostrel/, reports/) are opened with
//     O_DIRECTORY|O_NOFOLLOW, must be owned by the real user and not be
//     writable by group or others, and are created 0700 whatever the umask.
//
// Plain C++17 and POSIX, no Qt: the capture program links it too.
#ifndef PELCOR_COMMON_SECUREDIR_H
#define PELCOR_COMMON_SECUREDIR_H

#include "contract/uniquefd.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

// An open directory descriptor and the path it was opened as (for messages).
class OwnedDirectory
{
public:
    OwnedDirectory() = default;
    OwnedDirectory(int fd, std::string path);

    bool isOpen() const { return bool(m_fd); }
    int fd() const { return m_fd.get(); }
    const std::string &path() const { return m_path; }
    // "<path>/<name>", for messages and for handing a file's name on.
    std::string pathOf(const std::string &name) const;

private:
    Ostrel::Contract::UniqueFd m_fd;
    std::string m_path;
};

struct DirectoryOpening
{
    OwnedDirectory directory; // open when the rule holds
    std::string error; // otherwise why not: "<path>: <reason>"
};

// Opens the absolute path under the rule above; the last ownedComponents
// components are the owned ones, everything before them an ancestor. With
// create, missing components are made 0700 (a made ancestor is then the real
// user's). A path that is not absolute is refused.
DirectoryOpening openOwnedDirectory(const std::string &path, int ownedComponents = 1,
                                    bool create = true);

// Where the reports directory comes from.
struct ReportsDirectoryChoice
{
    std::string path; // absolute, empty when no candidate is left
    int ownedComponents = 2; // "ostrel/reports" under a data home; 1 for a configured path
    std::string
        origin; // "reportsDirectory in <file>", "XDG_DATA_HOME", "HOME", "password database"
};

// In order of preference: reportsDirectory= from pelcor.conf's [General]
// (ostrel/pelcor.conf in $XDG_CONFIG_HOME, default ~/.config, then in each of
// $XDG_CONFIG_DIRS, default /etc/xdg; the first file that has the key), else
// $XDG_DATA_HOME/ostrel/reports, else $HOME/.local/share/ostrel/reports. The
// last entry is always <home in the password database>/.local/share/ostrel/reports
// (when it differs from the others). Warnings about the configuration (a
// relative reportsDirectory=, say) are appended to warnings.
std::vector<ReportsDirectoryChoice> reportsDirectoryCandidates(std::vector<std::string> *warnings
                                                               = nullptr);

// The first candidate that the rule accepts. Each refused one adds a line to
// refusals ("pelcor: warning: not using the reports directory <path>: <reason>").
// When none is accepted the result is not open: no report may be written.
OwnedDirectory openReportsDirectory(std::vector<std::string> *refusals, bool create = true);

// The pelcor.conf files in the order they are read, the first one's values
// winning: $XDG_CONFIG_HOME's (~/.config when unset or relative), then each of
// $XDG_CONFIG_DIRS' (/etc/xdg when unset), relative entries left out as the
// XDG base directory rules say. Every reader of pelcor.conf takes this list.
std::vector<std::string> pelcorConfigFiles();

// reportsDirectory= as configured, or empty; warnings as above. Exposed for
// readers that must name the one place (the configuration's own checks).
std::string configuredReportsDirectory(std::string *source = nullptr,
                                       std::vector<std::string> *warnings = nullptr);

// --- Files inside an owned directory ---------------------------------------

// A report is a few hundred KiB; nothing pelcor reads back from its own
// directory is allowed to be larger than this.
constexpr std::size_t maximumReportFileSize = std::size_t(16) << 20;

struct FileReading
{
    enum Status {
        Read,
        Missing, // no such file
        NotRegular, // a link, a FIFO, a device, a directory: skipped
        TooLarge, // beyond the bound
        NotOwned, // another user's file (readOwnFileAt only)
        Failed, // any other error
    };
    Status status = Failed;
    std::string bytes; // when Read
    std::string error; // otherwise, for a warning: "<name> is a FIFO", ...
    bool ok() const { return status == Read; }
};

// Reads the regular file name in directory fd: O_NOFOLLOW|O_NONBLOCK, checked
// with fstat after opening, at most limit bytes (a longer file is TooLarge).
FileReading readFileAt(int directoryFd, const std::string &name,
                       std::size_t limit = maximumReportFileSize);

// The same for a file that must be the real user's own as well: one that
// somebody else managed to put into the directory (while it was open to
// others, say) is NotOwned and is not read.
FileReading readOwnFileAt(int directoryFd, const std::string &name, std::size_t limit);

// Whether name in directory fd exists as a regular file (not followed).
bool regularFileExistsAt(int directoryFd, const std::string &name);

// Writes bytes to ".<name>.tmp.<pid>" in directory fd, owner-only (mode), and
// renames it to name, so that name is either whole or as it was. Returns an
// empty string or why not.
std::string writeFileAtomicallyAt(int directoryFd, const std::string &name,
                                  const std::string &bytes, mode_t mode = 0600);

// Creates name exclusively (O_EXCL|O_NOFOLLOW) with bytes; false when it
// already exists or cannot be written (error says which).
bool createFileExclusivelyAt(int directoryFd, const std::string &name, const std::string &bytes,
                             std::string *error = nullptr, mode_t mode = 0600);

// unlinkat of a non-directory entry; a missing one counts as removed.
bool removeFileAt(int directoryFd, const std::string &name);

struct DirectoryEntry
{
    std::string name;
    struct timespec modified = {};
    off_t size = 0;
    uid_t owner = 0;
};

// The regular files of directory fd whose names end with suffix (links and
// other kinds are left out), unsorted.
std::vector<DirectoryEntry> regularFilesAt(int directoryFd,
                                           const std::string &suffix = std::string());

// The same for every other kind of entry with that suffix (links, FIFOs,
// devices), so that a caller can warn about what it skips.
std::vector<std::string> irregularEntriesAt(int directoryFd, const std::string &suffix);

// strerror for messages, thread-safe.
std::string errorText(int error);

} // namespace Pelcor

#endif
