#include "savedcontext_p.h"

#include "tidmap_p.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// Zero-initialised: room for every entry costs address space only until a
// crash fills some of it.
SavedContextTable s_table;

// Which entry each recorded thread has (its index + 1; 0 while it fills it),
// so that a thread finds its own entry without a walk over everyone's.
TidMap<2 * savedContextCapacity> s_entryOfThread;

std::uint64_t address(const void *pointer)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer));
}

// Signal context. PR_GET_NAME writes at most 16 bytes, the NUL included.
void recordThreadName(SavedContextEntry &entry)
{
    if (syscall(SYS_prctl, PR_GET_NAME, entry.name, 0, 0, 0) != 0)
        entry.name[0] = '\0';
    entry.name[sizeof(entry.name) - 1] = '\0';
}

// Signal context.
void replaceCrashedContext(std::uint32_t slot, const void *ucontext, const void *siginfo)
{
    const std::uint32_t indexPlusOne = s_entryOfThread.value(slot);
    if (indexPlusOne == 0)
        return; // interrupted while it recorded itself: that record stands
    // Only the thread itself writes its entry, and a reader looks only after
    // the crash: the fields are replaced, the tid stays.
    SavedContextEntry &existing = s_table.entries[indexPlusOne - 1];
    existing.ucontextAddress = address(ucontext);
    existing.siginfoAddress = address(siginfo);
    recordThreadName(existing);
    __atomic_store_n(&existing.flags, savedContextCrashedThread, __ATOMIC_RELEASE);
}

// Signal context.
void fillNewEntry(pid_t tid, std::uint32_t slot, const void *ucontext, const void *siginfo,
                  std::uint64_t flags)
{
    const std::uint32_t capacity = __atomic_load_n(&s_table.header.capacity, __ATOMIC_ACQUIRE);
    const std::uint32_t index = __atomic_fetch_add(&s_table.header.claimed, 1, __ATOMIC_ACQ_REL);
    if (index >= capacity)
        return;
    SavedContextEntry &entry = s_table.entries[index];
    entry.ucontextAddress = address(ucontext);
    entry.siginfoAddress = address(siginfo);
    entry.flags = flags;
    recordThreadName(entry);
    __atomic_store_n(&entry.tid, std::uint64_t(tid), __ATOMIC_RELEASE);
    if (slot != s_entryOfThread.noSlot)
        s_entryOfThread.setValue(slot, index + 1);
}

} // namespace

SavedContextTable &savedContextTable()
{
    static const bool headerWritten = [] {
        const Contract::ContextTableHeader empty
            = Contract::ContextTable::emptyHeader(savedContextCapacity);
        for (std::size_t i = 0; i < sizeof(empty.magic); ++i)
            s_table.header.magic[i] = empty.magic[i];
        __atomic_store_n(&s_table.header.capacity, empty.capacity, __ATOMIC_RELEASE);
        return true;
    }();
    (void)headerWritten;
    return s_table;
}

void recordSavedContext(pid_t tid, const void *ucontext, const void *siginfo, bool crashed)
{
    bool inserted = false;
    const std::uint32_t slot = s_entryOfThread.insert(tid, inserted);
    if (!inserted && slot != s_entryOfThread.noSlot) {
        if (crashed)
            replaceCrashedContext(slot, ucontext, siginfo);
    } else {
        fillNewEntry(tid, slot, ucontext, siginfo, crashed ? savedContextCrashedThread : 0);
    }
    if (crashed)
        __atomic_store_n(&s_table.header.crashedTid, std::uint64_t(tid), __ATOMIC_RELEASE);
}

void recordParkedContext(pid_t tid, const void *ucontext, const void *siginfo)
{
    bool inserted = false;
    const std::uint32_t slot = s_entryOfThread.insert(tid, inserted);
    if (inserted || slot == s_entryOfThread.noSlot)
        fillNewEntry(tid, slot, ucontext, siginfo, Contract::ContextTable::parkedThread);
}

} // namespace Ostrel
