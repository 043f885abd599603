// The saved-context table: for every thread that stopped in one of the crash
// library's handlers, where the kernel put the context it interrupted. The
// library keeps it in static storage; a reporter reads it out of the crashed
// process (its address comes in OSTREL_CONTEXT_TABLE, see contract/channel.h)
// to unwind a thread that runs on its alternate signal stack from the
// interrupted code, without reading any debug information.
//
// Layout, in the crashed process's byte order, of fixed-width fields only,
// so that no architecture changes it: the header (magic "OSTRCTX1", capacity, claimed, crashedTid),
// then capacity entries. claimed may exceed capacity: the entries beyond it
// were lost. crashedTid is 0 until the crashed thread has recorded itself. An
// entry is complete once its tid is not 0; its addresses are the ucontext_t
// and the siginfo_t the kernel passed to the handler.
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

struct ContextTableEntry
{
    std::uint64_t tid;
    std::uint64_t ucontextAddress;
    std::uint64_t siginfoAddress;
    std::uint64_t flags;
};

namespace ContextTable {

constexpr char magic[8] = {'O', 'S', 'T', 'R', 'C', 'T', 'X', '1'};

// Bit of ContextTableEntry::flags.
constexpr std::uint64_t crashedThread = 1;

// The entries the library keeps room for.
constexpr std::uint32_t libraryCapacity = 512;

// A header claiming more than this is not taken for a table: a reader sizes
// its copy of the entries by the capacity it finds.
constexpr std::uint32_t maxReadableCapacity = 65536;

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
static_assert(sizeof(ContextTableEntry) == 32, "the table's entry layout is fixed");
static_assert(offsetof(ContextTableEntry, ucontextAddress) == 8
                  && offsetof(ContextTableEntry, siginfoAddress) == 16
                  && offsetof(ContextTableEntry, flags) == 24,
              "the table's entry layout is fixed");
static_assert(ContextTable::libraryCapacity <= ContextTable::maxReadableCapacity,
              "readers would refuse the library's own table");

} // namespace Ostrel::Contract

#endif
