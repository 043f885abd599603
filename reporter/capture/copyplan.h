// Which of the crashed process's memory the snapshot copies: each stack from
// its stack pointer outwards, the signal frames, every module's first page and
// the whole image of a module whose file is gone or no longer the one mapped,
// all within the snapshot's limit.
#ifndef PELCOR_CAPTURE_COPYPLAN_H
#define PELCOR_CAPTURE_COPYPLAN_H

#include "contexttable.h"
#include "corewriter.h"
#include "elfid.h"
#include "memoryarea.h"
#include "procfs.h"
#include "snapshot.h"
#include "stackoverflow.h"
#include "threadcapture.h"

#include <cstdint>
#include <map>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

class CopyPlan
{
public:
    CopyPlan(const std::vector<Mapping> &mappings);

    // The stack that sp belongs to (see stackAreaOf).
    const Mapping *stackOf(std::uint64_t sp) const;

    bool overflowed(const StackFault &fault) const;

    // Adds [start, end), clipped to readable mappings.
    void add(std::uint64_t start, std::uint64_t end);

    // The ranges sorted and merged.
    std::vector<CopiedRange> ranges() const;

private:
    const std::vector<Mapping> &m_mappings;
    MemoryAreas m_areas; // the same mappings, for the stack rule
    std::vector<CopiedRange> m_ranges;
};

// Stacks, from each stack pointer outwards; the interrupted ones too.
void planStacks(const SnapshotRequest &request, const std::vector<CapturedThread *> &threads,
                const std::map<pid_t, SavedContext> &contexts, pid_t crashed, CopyPlan &plan,
                CaptureFacts &facts, std::uint64_t &budgetLeft, Snapshot &snapshot);

// The first page of every module (its ELF header, program headers and
// build-id note), and the whole image of one whose file is gone or no longer
// the one mapped.
void planModuleImages(const std::vector<Mapping> &mappings, RemoteMemory &memory, CopyPlan &plan,
                      std::uint64_t &budgetLeft, Snapshot &snapshot);

} // namespace Pelcor

#endif
