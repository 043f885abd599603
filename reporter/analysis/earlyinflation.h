// The first crash's analysis would inflate the compressed debug sections of
// the C library's debug file itself, tens of milliseconds before its first
// line can be looked up; later crashes read the cache's inflated copy
// (debugcache.h). pelcor-analyse starts before the snapshot is written, and
// the crashed process uses the same system libraries as pelcor-analyse
// itself: so at its start a process of its own inflates their debug files
// that the cache lacks into memory, while the capture and the unwinding go on,
// and the analysing child, forked later, reads those copies.
//
// Plain C++17, libelf and zlib, no Qt.
#ifndef PELCOR_EARLYINFLATION_H
#define PELCOR_EARLYINFLATION_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

struct DebugFileOf
{
    std::string buildId;
    std::string debugFile;
};

// One at a time: a second one forgets the first one's copies.
class EarlyInflation
{
public:
    EarlyInflation() = default;
    // Starts inflating those of these debug files whose sections are
    // compressed and that the cache lacks, the largest first; a file that
    // declares more than inflateLimit bytes inflated is left to the analysis,
    // which refuses it. The inflating process ends by timeLimit.
    EarlyInflation(const std::vector<DebugFileOf> &files, std::uint64_t inflateLimit,
                   std::chrono::seconds timeLimit);
    // Ends the inflating process and forgets the copies.
    ~EarlyInflation();
    EarlyInflation(const EarlyInflation &) = delete;
    EarlyInflation &operator=(const EarlyInflation &) = delete;

    bool started() const { return m_helper > 0; }
    void stop();

    // The system debug files of the objects loaded into this process.
    static std::vector<DebugFileOf> loadedObjectsDebugFiles();

private:
    pid_t m_helper = -1;
};

// A read-only descriptor of the inflated copy of buildIdHex's debug file,
// waiting at most wait for it to be done; -1 when none is being made, it could
// not be made or it took longer. path is then the debug file it copies.
int openEarlyInflated(const std::string &buildIdHex, std::string *path,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(2500));

} // namespace Pelcor

#endif
