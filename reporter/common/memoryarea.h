// One mapping of the crashed process as the capture's snapshot and the rules
// about stacks see it: its bounds and its access. Plain C++, no Qt.
#ifndef PELCOR_MEMORYAREA_H
#define PELCOR_MEMORYAREA_H

#include <cstdint>
#include <vector>

namespace Pelcor {

struct MemoryArea
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool readable = false, writable = false, executable = false;

    bool accessible() const { return readable || writable || executable; }
};

// The process's mappings in address order, none overlapping.
using MemoryAreas = std::vector<MemoryArea>;

} // namespace Pelcor

#endif
