// What /proc tells about another process, read without Qt: its memory map,
// its threads, their names and states, the auxiliary vector and where the
// argument and environment strings lie. Every read is bounded.
#ifndef PELCOR_CAPTURE_PROCFS_H
#define PELCOR_CAPTURE_PROCFS_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

struct Mapping
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0; // in the file
    bool readable = false, writable = false, executable = false;
    std::uint64_t device = 0; // of the file, as stat's st_dev
    std::uint64_t inode = 0;
    std::string path; // as the kernel shows it, " (deleted)" included
    bool deleted = false; // the file is gone; path holds its old name without the suffix

    bool contains(std::uint64_t address) const { return address >= start && address < end; }
    bool isFile() const { return inode != 0 && !path.empty() && path[0] == '/'; }
};

// Up to maxBytes of a small file (the /proc files are read in one go).
std::string readSmallFile(const std::string &path, std::size_t maxBytes = 1 << 20);

std::vector<Mapping> readMappings(pid_t pid);
// Parses the text of /proc/PID/maps.
std::vector<Mapping> parseMappings(const std::string &text);

// The kernel lists the mappings in address order, without overlaps: a map of
// tens of thousands of them is searched, not walked, for each address.
std::vector<Mapping>::const_iterator firstEndingAfter(const std::vector<Mapping> &mappings,
                                                      std::uint64_t address);
// nullptr where no mapping holds address.
const Mapping *mappingHolding(const std::vector<Mapping> &mappings, std::uint64_t address);

// The thread ids listed in /proc/PID/task.
std::vector<pid_t> threadIds(pid_t pid);
// Thread ids as decimal numbers, one a line.
std::vector<pid_t> parseThreadIds(const std::string &text);

struct ThreadState
{
    char state = '?'; // field 3 of the stat line
    long syscall = -1; // the system call it sits in, -1 when running or unknown
    std::string name; // comm
};
ThreadState readThreadState(pid_t pid, pid_t tid);
// Its comm alone.
std::string readThreadName(pid_t pid, pid_t tid);

// Fields of /proc/PID/stat after the parenthesised name, from field 3 on
// (index 0 is the state).
std::vector<std::string> statFields(const std::string &statText);

struct StringAreas
{
    std::uint64_t argStart = 0, argEnd = 0, envStart = 0, envEnd = 0;
};
StringAreas readStringAreas(pid_t pid);
// The same from the text of a stat file. All zero where the kernel hid them
// (a process that is not dumpable hides them from everybody but root).
StringAreas stringAreasOf(const std::string &statText);

} // namespace Pelcor

#endif
