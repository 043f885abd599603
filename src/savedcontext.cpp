#include "savedcontext_p.h"

namespace Ostrel {

namespace {

// Constant-initialised: filled in before any code runs, so a reader never
// finds a table without its header.
SavedContextTable s_table = {Contract::ContextTable::emptyHeader(savedContextCapacity), {}};
static_assert(Contract::ContextTable::emptyHeader(savedContextCapacity).capacity != 0,
              "the header must be a constant for the table to be constant-initialised");

std::uint64_t address(const void *pointer)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer));
}

// The filled entry of tid, or null. Entries still being filled by another
// thread (tid 0) are not that thread's concern: each thread fills its own.
SavedContextEntry *entryOf(std::uint64_t tid)
{
    const std::uint32_t claimed = __atomic_load_n(&s_table.header.claimed, __ATOMIC_ACQUIRE);
    const std::uint32_t filled = claimed < savedContextCapacity ? claimed : savedContextCapacity;
    for (std::uint32_t i = 0; i < filled; ++i) {
        if (__atomic_load_n(&s_table.entries[i].tid, __ATOMIC_ACQUIRE) == tid)
            return &s_table.entries[i];
    }
    return nullptr;
}

} // namespace

SavedContextTable &savedContextTable()
{
    return s_table;
}

void recordSavedContext(pid_t tid, const void *ucontext, const void *siginfo, bool crashed)
{
    const std::uint64_t id = std::uint64_t(tid);
    const std::uint64_t flags = crashed ? savedContextCrashedThread : 0;
    if (SavedContextEntry *existing = entryOf(id)) {
        if (!crashed)
            return;
        // Only the thread itself writes its entry, and a reader looks only
        // after the crash: the fields are replaced, the tid stays.
        existing->ucontextAddress = address(ucontext);
        existing->siginfoAddress = address(siginfo);
        __atomic_store_n(&existing->flags, flags, __ATOMIC_RELEASE);
    } else {
        const std::uint32_t index
            = __atomic_fetch_add(&s_table.header.claimed, 1, __ATOMIC_ACQ_REL);
        if (index >= savedContextCapacity)
            return;
        SavedContextEntry &entry = s_table.entries[index];
        entry.ucontextAddress = address(ucontext);
        entry.siginfoAddress = address(siginfo);
        entry.flags = flags;
        __atomic_store_n(&entry.tid, id, __ATOMIC_RELEASE);
    }
    if (crashed)
        __atomic_store_n(&s_table.header.crashedTid, id, __ATOMIC_RELEASE);
}

} // namespace Ostrel
