// The saved-context table: for every thread that stopped in one of the crash
// library's handlers, where the kernel put the context it interrupted, and the
// thread's name as it was then. The library keeps it in static storage; a
// reporter reads it out of the crashed process (its address comes in
// OSTREL_CONTEXT_TABLE, see contract/channel.h) to unwind a thread that runs on
// its alternate signal stack from the interrupted code, without reading any
// debug information, and to leave the threads parked in the library's handlers
// as they are rather than stop them once more.
//
// Layout, in the crashed process's byte order, of fixed-width fields only,
// so that no architecture changes it: the header (magic "OSTRCTX" and the
// version's digit, capacity, claimed, crashedTid), then capacity entries of the
// version's size. claimed may exceed capacity: the entries beyond it were
// lost. crashedTid is 0 until the crashed thread has recorded itself. An entry
// is complete once its tid is not 0; its addresses are the ucontext_t and the
// siginfo_t the kernel passed to the handler. Version 1's entries end after
// flags; version 2's go on with the thread's name (PR_GET_NAME: up to 15
// bytes, NUL-terminated), and mark the threads parked in the library's
// parking handler.
#ifndef OSTREL_CONTRACT_CONTEXTTABLE_H
#define OSTREL_CONTRACT_CONTEXTTABLE_H

#include <cstddef>
#include <cstdint>

namespace Ostrel::Contract {

struct ContextTableHeader
{
    char magic[8];
    std::uint32_t capacity;
    std::uint32_t claimed;
    std::uint64_t crashedTid;
};

// Version 1's entry: what version 2's begins with.
struct ContextTableEntryV1
{
    std::uint64_t tid;
    std::uint64_t ucontextAddress;
    std::uint64_t siginfoAddress;
    std::uint64_t flags;
};

struct ContextTableEntry
{
    std::uint64_t tid;
    std::uint64_t ucontextAddress;
    std::uint64_t siginfoAddress;
    std::uint64_t flags;
    char name[16];
};

namespace ContextTable {

// The magic's last byte is the version.
constexpr std::size_t versionOffset = 7;
constexpr char version = '2';
constexpr char magic[8] = {'O', 'S', 'T', 'R', 'C', 'T', 'X', version};

// The size of an entry of a version; 0 for a version this reader does not know.
constexpr std::size_t entrySize(char tableVersion)
{
    return tableVersion == '1' ? sizeof(ContextTableEntryV1)
        : tableVersion == '2'  ? sizeof(ContextTableEntry)
                               : 0;
}

// Bits of ContextTableEntry::flags. A parked thread waits in the library's
// parking handler, in pause, until the process ends (version 2 on).
constexpr std::uint64_t crashedThread = 1;
constexpr std::uint64_t parkedThread = 2;

// The entries the library keeps room for: more threads than a report holds.
// Untouched until a crash, the room costs address space only. A thread that
// finds the table full is left to the reporter to stop.
constexpr std::uint32_t libraryCapacity = 65536;

// A header claiming more than this is not taken for a table.
constexpr std::uint32_t maxReadableCapacity = 1 << 20;

// The header of an empty table of capacity entries, for a table that must be
// constant-initialised: a reader never finds it without its header.
constexpr ContextTableHeader emptyHeader(std::uint32_t capacity)
{
    ContextTableHeader header = {};
    for (std::size_t i = 0; i < sizeof(magic); ++i)
        header.magic[i] = magic[i];
    header.capacity = capacity;
    return header;
}

} // namespace ContextTable

// Readers outside the library rely on every byte's place.
static_assert(sizeof(ContextTableHeader) == 24, "the table's header layout is fixed");
static_assert(offsetof(ContextTableHeader, capacity) == 8
                  && offsetof(ContextTableHeader, claimed) == 12
                  && offsetof(ContextTableHeader, crashedTid) == 16,
              "the table's header layout is fixed");
static_assert(sizeof(ContextTableEntryV1) == 32, "version 1's entry layout is fixed");
static_assert(sizeof(ContextTableEntry) == 48, "the table's entry layout is fixed");
static_assert(offsetof(ContextTableEntry, ucontextAddress) == 8
                  && offsetof(ContextTableEntry, siginfoAddress) == 16
                  && offsetof(ContextTableEntry, flags) == 24
                  && offsetof(ContextTableEntry, name) == 32,
              "the table's entry layout is fixed");
static_assert(ContextTable::libraryCapacity <= ContextTable::maxReadableCapacity,
              "readers would refuse the library's own table");

} // namespace Ostrel::Contract

#endif
