/*
 * Judges from a crash's stack pointer and fault address whether the thread ran off its stack. The
 * areas must be sorted by start and not overlap, since they are searched by bisection.
 */
#include "stackoverflow.h"

#include <algorithm>

#include <signal.h>

namespace Pelcor {

namespace {

const MemoryArea *areaAt(const MemoryAreas &areas, std::uint64_t address)
{
    // The first area that starts beyond address; only the one before it can hold address.
    const auto after = std::upper_bound(
        areas.begin(), areas.end(), address,
        [](std::uint64_t value, const MemoryArea &area) { return value < area.start; });
    if (after == areas.begin())
        return nullptr;
    const MemoryArea &area = *(after - 1);
    return address < area.end ? &area : nullptr;
}

} // namespace

const MemoryArea *stackAreaOf(const MemoryAreas &areas, std::uint64_t sp)
{
    const MemoryArea *holding = areaAt(areas, sp);
    if (holding && holding->writable)
        return holding;
    auto area = std::upper_bound(
        areas.begin(), areas.end(), sp,
        [](std::uint64_t value, const MemoryArea &a) { return value < a.start; });
    // Each start here lies above sp, so the unsigned difference cannot wrap.
    for (; area != areas.end() && area->start - sp <= stackGuardReach; ++area) {
        if (area->writable)
            return &*area;
    }
    return nullptr;
}

bool overflowedStack(const MemoryAreas &areas, const StackFault &fault)
{
    if (fault.signal != SIGSEGV && fault.signal != SIGBUS)
        return false;
    const MemoryArea *stack = areaAt(areas, fault.sp);
    if (!stack || !stack->writable)
        return stackAreaOf(areas, fault.sp) != nullptr;
    // The order matters: the subtraction is reached only for an address below the stack. With a
    // start of 0x700000, 0x600000 is still within reach and 0x5fffff is not.
    if (!fault.address || *fault.address >= stack->start
        || stack->start - *fault.address > stackGuardReach)
        return false;
    const MemoryArea *below = areaAt(areas, *fault.address);
    return !below || !below->accessible();
}

} // namespace Pelcor
