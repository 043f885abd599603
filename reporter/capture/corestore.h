// Where the capture puts the snapshot: the reports directory, opened once, a
// base name no report there has taken, and the core written to a file without
// a name in that directory (O_TMPFILE) and linked into place whole; where the
// file system has no such files, to a hidden temporary name and renamed. The
// capture holds a shared lock (flock) on it, as the analysis does after it.
#ifndef PELCOR_CAPTURE_CORESTORE_H
#define PELCOR_CAPTURE_CORESTORE_H

#include "securedir.h"

#include "contract/uniquefd.h"

#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

struct ReportsLocation
{
    OwnedDirectory directory; // not open when none may take reports
    std::vector<std::string> refusals; // the candidates refused, one warning line each
};

// The reports directory under pelcor's directory rules, created when missing.
ReportsLocation openReportsLocation();

// "<yyyyMMdd-HHmmss>-<application name, [A-Za-z0-9._-] only>-<pid>", time in UTC.
std::string reportBaseName(const std::string &applicationName, pid_t pid, std::time_t time);

// The base name, or with "-2", "-3", ... when a report or snapshot has it.
std::string freeBaseName(int directoryFd, const std::string &baseName);

class CoreFile
{
public:
    CoreFile() = default;
    ~CoreFile();
    CoreFile(const CoreFile &) = delete;
    CoreFile &operator=(const CoreFile &) = delete;

    // A file without a name in the directory (else a temporary one beside
    // <name>), 0600; path is the file's full name, for the messages. An empty
    // string, or why there is none.
    std::string create(int directoryFd, const std::string &name, const std::string &path);
    // Without a directory, or where it cannot take the snapshot: a file
    // without a name that lives as long as a descriptor on it (handed to the
    // analysis as /proc/self/fd/N), in the runtime directory or /tmp, else in
    // memory. Called again, it gives up the file it has for the next of these
    // places. An empty string, or why there is none.
    std::string createUnnamed();
    int fd() const { return m_fd.get(); }
    // Whether the snapshot goes beside the report.
    bool named() const { return m_place == Place::Named; }
    // Links (or renames) the file into place as <name>; an empty string or
    // why not, and then the bytes stay on in a file without a name.
    std::string commit();
    // Removes the temporary file, for a snapshot that failed.
    void discard();
    // The descriptor is kept open across exec (for the unnamed file).
    int release();

private:
    enum class Place { None, Named, UnnamedFile, Memory };

    std::string createTemporary(const std::string &name);
    void holdForTheAnalysis();
    std::string linkIntoPlace();
    std::string renameIntoPlace();

    Ostrel::Contract::UniqueFd m_fd;
    Place m_place = Place::None;
    int m_directory = -1;
    std::string m_temporary; // empty for a file without a name
    std::string m_name;
    std::string m_path;
};

} // namespace Pelcor

#endif
