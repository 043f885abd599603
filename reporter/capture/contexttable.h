// The contexts a crashed process's threads were interrupted in: as the crash
// library's table records them, or, without it, as the kernel's signal frame
// on the thread's stack holds them.
#ifndef PELCOR_CAPTURE_CONTEXTTABLE_H
#define PELCOR_CAPTURE_CONTEXTTABLE_H

#include "elfid.h"
#include "procfs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <ucontext.h>

namespace Pelcor {

struct SavedContext
{
    std::uint64_t ucontextAddress = 0;
    std::uint64_t siginfoAddress = 0;
    bool crashed = false;
    bool parked = false; // waits in the library's parking handler
    std::uint64_t sp = 0; // of the interrupted code
    std::uint64_t fpstateAddress = 0;
    std::optional<mcontext_t> interrupted; // its registers, where the table's entry was read
    std::optional<std::string> name; // as the thread recorded it (a table of version 2 on)
};

struct ContextTable
{
    bool read = false;
    std::uint64_t crashedTid = 0;
    std::map<pid_t, SavedContext> contexts;
};

// The entries a reader copies at most: more threads than a snapshot holds.
constexpr std::uint32_t maxReadEntries = 1 << 17;

// An address of 0 is a library that keeps no table; what cannot be read is
// named in incomplete. Tables of version 1 and 2 are read. The entries and
// their contexts come in a few reads, however many threads there are.
ContextTable readContextTable(RemoteMemory &memory, std::uint64_t address,
                              std::vector<std::string> &incomplete);

// Without the table (a library that keeps none, or an entry that was not
// filled): the kernel's signal frame found on the stack the handler runs on.
// The saved stack_t is the alternate stack itself, which holds the frame, and
// the restorer and the saved pc lie in code: that tells a frame from other
// bytes.
std::optional<SavedContext> findSignalFrame(RemoteMemory &memory,
                                            const std::vector<Mapping> &mappings, std::uint64_t sp);

// A thread parked by the library, whose context the table holds: it stays
// where it is without being stopped.
bool parkedInTable(const ContextTable &table, pid_t tid);

// The signal each context's siginfo names, where it is readable.
std::map<pid_t, int> frameSignalsOf(const std::map<pid_t, SavedContext> &contexts,
                                    RemoteMemory &memory);

} // namespace Pelcor

#endif
