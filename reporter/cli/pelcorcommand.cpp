#include "pelcorcommand.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

namespace {

bool sameFile(const std::string &one, const std::string &other)
{
    struct stat first = {};
    struct stat second = {};
    return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0
        && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool isProgram(const std::string &path)
{
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

// As execvp(3) searches: the first entry that holds an executable pelcor wins.
// Empty and relative entries are left out; they depend on the working
// directory, which the follow-up leaves for /.
std::string firstOnSearchPath(const std::string &searchPath)
{
    std::string::size_type start = 0;
    while (start <= searchPath.size()) {
        std::string::size_type end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string entry = searchPath.substr(start, end - start);
        if (!entry.empty() && entry[0] == '/' && isProgram(entry + "/pelcor"))
            return entry + "/pelcor";
        start = end + 1;
    }
    return std::string();
}

std::string directoryOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string realPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

std::string pelcorCommandFor(const std::string &pelcorPath, const std::string &searchPath,
                             const std::string &linkPath)
{
    const std::string found = firstOnSearchPath(searchPath);
    if (!found.empty() && sameFile(found, pelcorPath))
        return "pelcor";
    if (!linkPath.empty() && sameFile(linkPath, pelcorPath))
        return linkPath;
    return pelcorPath;
}

std::string pelcorCommand()
{
    // The kernel's /proc/self/exe is the real path, behind any link to it.
    const std::string programDirectory = directoryOf(realPath("/proc/self/exe"));
    const std::string pelcorPath = programDirectory + "/pelcor";
    // The link's directory relative to pelcor's, or absolute (the build's install rules).
    const std::string linkDirectory = PELCOR_LINK_DIRECTORY[0] == '/'
        ? std::string(PELCOR_LINK_DIRECTORY)
        : realPath(programDirectory + "/" + PELCOR_LINK_DIRECTORY);
    const char *searchPath = std::getenv("PATH");
    return pelcorCommandFor(pelcorPath, searchPath ? searchPath : "",
                            linkDirectory.empty() ? std::string() : linkDirectory + "/pelcor");
}

} // namespace Pelcor
