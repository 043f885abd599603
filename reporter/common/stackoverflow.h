// When a crash is a stack overflow: one rule for the capture, which reads the
// process's maps, and for the analysis of a kernel core, which reads the
// core's segments. Plain C++, no Qt.
#ifndef PELCOR_STACKOVERFLOW_H
#define PELCOR_STACKOVERFLOW_H

#include "memoryarea.h"

#include <cstdint>
#include <optional>

namespace Pelcor {

// How far below a stack an access still counts as one into its guard area: the
// kernel's stack guard gap below the main thread's stack (stack_guard_gap, 256
// pages by default; see mm/mmap.c), which also spans glibc's guard page below
// a thread's stack.
constexpr std::uint64_t stackGuardReach = std::uint64_t(256) * 4096;

// The stack that sp belongs to: the writable area that holds it, or, for a
// stack pointer that ran into the guard area, the lowest writable area above
// it within stackGuardReach. Null when there is none.
const MemoryArea *stackAreaOf(const MemoryAreas &areas, std::uint64_t sp);

// What a thread's crash says about its stack.
struct StackFault
{
    int signal = 0; // 0: the thread did not crash
    std::uint64_t sp = 0; // where the signal interrupted it
    std::optional<std::uint64_t> address; // the fault's si_addr, where known
};

// A SIGSEGV or SIGBUS whose stack pointer lies below its stack already, or
// whose fault address lies below the stack within stackGuardReach in no
// accessible mapping (the kernel's gap, a thread's guard page). How close the
// stack pointer is to the low end of its stack says nothing: the main thread's
// stack grows as it is touched, so its low end is wherever the deepest call
// reached.
bool overflowedStack(const MemoryAreas &areas, const StackFault &fault);

} // namespace Pelcor

#endif
