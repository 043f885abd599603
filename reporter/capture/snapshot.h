// The snapshot of a crashed process: every thread stopped through ptrace, its
// registers, the stacks from the stack pointers outwards, the memory map and
// the process's notes, written as an ELF core that elfutils reads as it is.
// Plain C++ and POSIX: the program that holds the crashed process links
// neither Qt nor libdw.
#ifndef PELCOR_CAPTURE_SNAPSHOT_H
#define PELCOR_CAPTURE_SNAPSHOT_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace Pelcor {

struct SnapshotLimits
{
    // For everything up to the finished file, the wait for the threads to
    // settle included.
    std::chrono::milliseconds budget{2000};
    std::chrono::milliseconds settle{200};
    std::uint64_t stackBytes = 1 << 20; // per thread, from its stack pointer
    // Of the process's memory copied, all in all: 256 threads of 256 KiB each,
    // and for a process of more threads threadBytes for each. The stacks share
    // it (see shareStacks), so that no thread is lost to it.
    std::uint64_t totalBytes = std::uint64_t(64) << 20;
    std::uint64_t threadBytes = 16 << 10;
    std::size_t maxThreads = 10000;

    std::uint64_t bytesFor(std::size_t threads) const
    {
        return std::max<std::uint64_t>(totalBytes, threadBytes * threads);
    }
};

struct SnapshotRequest
{
    pid_t pid = 0;
    int signal = 0; // from the command line, 0 when not given
    std::uint64_t contextTable = 0; // address of the crash library's saved contexts, 0: none
    std::uint64_t crashFacts = 0; // address of the crash library's facts block, 0: none
    // The channel's entries as pelcor received them, kept in the snapshot.
    std::vector<std::pair<std::string, std::string>> channel;
    SnapshotLimits limits;
};

struct Snapshot
{
    std::string error; // set when nothing could be captured (not traceable)
    pid_t crashedThread = 0; // 0 when not known for sure
    bool siginfoKnown = false;
    siginfo_t siginfo{};
    std::size_t threads = 0;
    std::vector<pid_t> overflows;
    std::vector<std::string> incomplete;
    std::uint64_t bytesCopied = 0;
};

// Where the core goes: called once the process turned out traceable, with
// failedWith 0, and again with the errno of the failed write each time a place
// cannot take the whole core; a descriptor (written from offset 0 on), or -1
// with error set when no place is left.
using OutputOpener = std::function<int(int failedWith, std::string &error)>;

// Stops every thread of request.pid, writes the core (at offset 0 of what
// openOutput gives) and lets the threads go again. The process is not
// released here: that happens when the program that traces it ends.
Snapshot writeSnapshot(const SnapshotRequest &request, const OutputOpener &openOutput);

} // namespace Pelcor

#endif
