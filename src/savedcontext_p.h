// Where the kernel put each handler's interrupted context, kept for a reporter
// that unwinds a thread on its alternate signal stack, with the thread's name.
// The layout is the one readers outside the library rely on:
// contract/contexttable.h.
#ifndef OSTREL_SAVEDCONTEXT_P_H
#define OSTREL_SAVEDCONTEXT_P_H

#include "contract/contexttable.h"

#include <sys/types.h>

namespace Ostrel {

using SavedContextEntry = Contract::ContextTableEntry;

constexpr std::uint64_t savedContextCrashedThread = Contract::ContextTable::crashedThread;
constexpr std::uint32_t savedContextCapacity = Contract::ContextTable::libraryCapacity;

struct SavedContextTable
{
    Contract::ContextTableHeader header;
    SavedContextEntry entries[savedContextCapacity];
};

static_assert(sizeof(SavedContextTable)
                  == sizeof(Contract::ContextTableHeader)
                      + sizeof(SavedContextEntry) * savedContextCapacity,
              "readers outside the library rely on the layout");

// Set-up. The process's table, in static storage: its header is written on
// the first call, before anyone can be told where the table is. Until then the
// table has no room, and nothing is recorded.
SavedContextTable &savedContextTable();

// Signal context. Records the calling thread's context as the kernel handed
// it to a handler, and the thread's name. A thread is recorded once: a later
// record of the same thread only replaces its entry when it is the crashed
// thread's (a handler that returned and a new crash), otherwise it is left as
// it was. Does nothing when the table is full, except count the attempt in
// claimed.
void recordSavedContext(pid_t tid, const void *ucontext, const void *siginfo, bool crashed);

// Signal context. The same for a thread that the crash path parks, marked so:
// it waits where it is until the process ends.
void recordParkedContext(pid_t tid, const void *ucontext, const void *siginfo);

} // namespace Ostrel

#endif
