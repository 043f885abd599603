/*
 * Turns what /proc says of a process into mappings, thread ids, stat fields and thread states.
 * Apart from the listing of the task directory, the bytes come in through readSmallFile, and the
 * parsers take plain text, so they serve equally for text that was obtained in some other way.
 * Failure shows as an empty or default result without a reason: a process that has ended and a
 * file that may not be read look alike to the caller. No state is kept between calls, so two reads
 * of a running process may describe different moments.
 */
#include "procfs.h"

#include "contract/eintr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;

namespace {

std::string taskPath(pid_t pid, pid_t tid, const char *name)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
}

// Moves p past the digits it read, so that calls can be chained along a line. Without a digit the
// value is 0 and p stays where it was, which the caller notices at its next separator check.
std::uint64_t hexNumber(const char *&p)
{
    char *end = nullptr;
    const std::uint64_t value = std::strtoull(p, &end, 16);
    p = end;
    return value;
}

void skipSpaces(const char *&p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
}

} // namespace

std::string readSmallFile(const std::string &path, std::size_t maxBytes)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    // Files in /proc generally report a size of 0, so the buffer grows by doubling instead: with
    // the 16 MiB that readMappings allows, from 64 KiB to the limit in eight steps.
    text.resize(std::min<std::size_t>(maxBytes, 64 * 1024));
    std::size_t total = 0;
    for (;;) {
        // Growing here keeps the size passed to read above zero, so a result of 0 can only mean
        // the end of the file. At maxBytes the rest of the file is dropped silently.
        if (total == text.size()) {
            if (text.size() >= maxBytes)
                break;
            text.resize(std::min(maxBytes, text.size() * 2));
        }
        const ssize_t got
            = retryOnEintr([&] { return read(fd, &text[total], text.size() - total); });
        // An error ends the loop just as the end of the file does, and what came before it is
        // still returned.
        if (got <= 0)
            break;
        total += std::size_t(got);
    }
    close(fd);
    text.resize(total);
    return text;
}

std::vector<Mapping> parseMappings(const std::string &text)
{
    std::vector<Mapping> mappings;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        // start-end perms offset dev inode path
        const char *p = line.c_str();
        Mapping mapping;
        mapping.start = hexNumber(p);
        if (*p != '-')
            continue;
        ++p;
        mapping.end = hexNumber(p);
        skipSpaces(p);
        // Four permission characters must be left, or the step of 4 below would pass the end of
        // the string. Empty and reversed ranges are dropped, so start < end holds for each mapping
        // returned.
        if (std::strlen(p) < 4 || mapping.end <= mapping.start)
            continue;
        mapping.readable = p[0] == 'r';
        mapping.writable = p[1] == 'w';
        mapping.executable = p[2] == 'x';
        p += 4;
        skipSpaces(p);
        mapping.offset = hexNumber(p);
        skipSpaces(p);
        const std::uint64_t major = hexNumber(p);
        if (*p == ':') {
            ++p;
            // Both halves of the device are hexadecimal: "fd:01" becomes makedev(253, 1).
            mapping.device
                = makedev(static_cast<unsigned>(major), static_cast<unsigned>(hexNumber(p)));
        }
        while (*p && *p != ' ')
            ++p;
        skipSpaces(p);
        char *end = nullptr;
        // The inode is decimal, unlike the numbers before it; it is 0 for memory without a file.
        mapping.inode = std::strtoull(p, &end, 10);
        p = end;
        skipSpaces(p);
        // The rest of the line is the path, spaces included, and it is empty for an anonymous
        // mapping.
        mapping.path = p;
        static const char deletedSuffix[] = " (deleted)";
        const std::size_t suffixLength = sizeof(deletedSuffix) - 1;
        // Only an entry with an inode can be a deleted file: "/opt/a.so (deleted)" is stored as
        // "/opt/a.so" with deleted set.
        if (mapping.inode != 0 && mapping.path.size() > suffixLength
            && mapping.path.compare(mapping.path.size() - suffixLength, suffixLength, deletedSuffix)
                == 0) {
            mapping.deleted = true;
            mapping.path.resize(mapping.path.size() - suffixLength);
        }
        mappings.push_back(mapping);
    }
    return mappings;
}

std::vector<Mapping> readMappings(pid_t pid)
{
    return parseMappings(readSmallFile("/proc/" + std::to_string(pid) + "/maps", 16 << 20));
}

std::vector<Mapping>::const_iterator firstEndingAfter(const std::vector<Mapping> &mappings,
                                                      std::uint64_t address)
{
    // An end is exclusive: with mappings ending at 0x2000 and 0x5000, address 0x2000 finds the
    // second. The search relies on the ends being in ascending order.
    return std::upper_bound(
        mappings.begin(), mappings.end(), address,
        [](std::uint64_t value, const Mapping &mapping) { return value < mapping.end; });
}

const Mapping *mappingHolding(const std::vector<Mapping> &mappings, std::uint64_t address)
{
    const auto found = firstEndingAfter(mappings, address);
    // The mapping found may begin above address, when address lies in a gap, so contains has to
    // confirm it.
    return found != mappings.end() && found->contains(address) ? &*found : nullptr;
}

std::vector<pid_t> threadIds(pid_t pid)
{
    std::vector<pid_t> ids;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = opendir(path.c_str());
    if (!directory)
        return ids;
    while (const dirent *entry = readdir(directory)) {
        char *end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." convert to 0 and drop out here.
        if (tid > 0 && end && *end == '\0')
            ids.push_back(pid_t(tid));
    }
    closedir(directory);
    return ids;
}

std::vector<pid_t> parseThreadIds(const std::string &text)
{
    std::vector<pid_t> ids;
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        const long tid = std::strtol(p, &end, 10);
        // A number counts only with its newline, so an id cut off at the end of the text is not
        // taken for another thread: "12\n34" gives 12 alone.
        if (end == p || *end != '\n')
            break;
        if (tid > 0)
            ids.push_back(pid_t(tid));
        p = end + 1;
    }
    return ids;
}

std::vector<std::string> statFields(const std::string &statText)
{
    std::vector<std::string> fields;
    // The name may hold anything, parentheses and spaces too: look after the last ')'.
    const std::size_t close = statText.rfind(')');
    if (close == std::string::npos)
        return fields;
    // For "42 (a b) S 1 7" the fields are "S", "1" and "7".
    std::size_t at = close + 1;
    while (at < statText.size()) {
        while (at < statText.size() && (statText[at] == ' ' || statText[at] == '\n'))
            ++at;
        const std::size_t end = statText.find_first_of(" \n", at);
        if (at < statText.size())
            fields.push_back(statText.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? statText.size() : end;
    }
    return fields;
}

ThreadState readThreadState(pid_t pid, pid_t tid)
{
    ThreadState state;
    const std::vector<std::string> fields = statFields(readSmallFile(taskPath(pid, tid, "stat")));
    if (!fields.empty() && !fields[0].empty())
        state.state = fields[0][0];
    // "nr arg1 ... sp pc" for a thread blocked in a system call, "running" otherwise.
    const std::string syscall = readSmallFile(taskPath(pid, tid, "syscall"), 512);
    char *end = nullptr;
    const long number = std::strtol(syscall.c_str(), &end, 10);
    // The word "running" and an empty text convert no digits, and a negative number is no system
    // call; in these cases the default of -1 stays.
    if (end != syscall.c_str() && number >= 0)
        state.syscall = number;
    state.name = readThreadName(pid, tid);
    return state;
}

std::string readThreadName(pid_t pid, pid_t tid)
{
    std::string name = readSmallFile(taskPath(pid, tid, "comm"), 64);
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

StringAreas readStringAreas(pid_t pid)
{
    return stringAreasOf(readSmallFile("/proc/" + std::to_string(pid) + "/stat"));
}

StringAreas stringAreasOf(const std::string &statText)
{
    StringAreas areas;
    const std::vector<std::string> fields = statFields(statText);
    // Fields 48 to 51 of stat(5), counted from 1 with the pid first: index 45 to 48 here.
    if (fields.size() >= 49) {
        areas.argStart = std::strtoull(fields[45].c_str(), nullptr, 10);
        areas.argEnd = std::strtoull(fields[46].c_str(), nullptr, 10);
        areas.envStart = std::strtoull(fields[47].c_str(), nullptr, 10);
        areas.envEnd = std::strtoull(fields[48].c_str(), nullptr, 10);
    }
    return areas;
}

} // namespace Pelcor
