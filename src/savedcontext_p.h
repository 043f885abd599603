// The saved-context table: for every thread that stopped in one of the
// library's handlers, where the kernel put the context it interrupted. A
// reporter reads it from the crashed process (its address reaches the
// reporter in OSTREL_CONTEXT_TABLE) to unwind a thread that runs on its
// alternate signal stack from the interrupted code, without reading any debug
// information.
//
// Layout (little-endian, x86-64), fixed for readers outside the library:
//   magic "OSTRCTX1", capacity (u32), claimed (u32, may exceed capacity: the
//   entries beyond it were lost), crashedTid (u64, 0 until the crashed thread
//   has recorded itself), then capacity entries of 32 bytes each:
//   tid (u64, 0 while the entry is not filled), ucontext_t address, siginfo_t
//   address, flags (bit 0: the crashed thread). An entry is complete once its
//   tid is not 0.
#ifndef OSTREL_SAVEDCONTEXT_P_H
#define OSTREL_SAVEDCONTEXT_P_H

#include <cstdint>

#include <sys/types.h>

namespace Ostrel {

struct SavedContextEntry
{
    std::uint64_t tid;
    std::uint64_t ucontextAddress;
    std::uint64_t siginfoAddress;
    std::uint64_t flags;
};

constexpr std::uint64_t savedContextCrashedThread = 1;
constexpr std::uint32_t savedContextCapacity = 512;

struct SavedContextTable
{
    char magic[8];
    std::uint32_t capacity;
    std::uint32_t claimed;
    std::uint64_t crashedTid;
    SavedContextEntry entries[savedContextCapacity];
};

static_assert(sizeof(SavedContextEntry) == 32, "readers outside the library rely on the layout");
static_assert(sizeof(SavedContextTable) == 24 + 32 * savedContextCapacity,
              "readers outside the library rely on the layout");

// The process's table, in static storage.
SavedContextTable &savedContextTable();

// Signal context. Records the calling thread's context as the kernel handed
// it to a handler. A thread is recorded once: a later record of the same
// thread only replaces its entry when it is the crashed thread's (a handler
// that returned and a new crash), otherwise it is left as it was. Does nothing
// when the table is full, except count the attempt in claimed.
void recordSavedContext(pid_t tid, const void *ucontext, const void *siginfo, bool crashed);

} // namespace Ostrel

#endif
