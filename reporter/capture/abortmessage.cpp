/*
 * Finds the parts of a crashed process's memory that say why it ended, and charges them to the
 * snapshot's byte budget. abortMessageRanges picks out the mapped C library, gets the address of
 * its message pointer from the library's file, follows that pointer in the process and returns
 * both ranges. planCrashFacts puts the block at a given address straight into the copy plan.
 * Either one leaves budgetLeft as it was when it adds nothing.
 */
#include "abortmessage.h"

#include "contract/crashfacts.h"
#include "copyplan.h"
#include "elfid.h"
#include "glibcabortmessage.h"
#include "procfs.h"

#include <csignal>

#include <sys/stat.h>

namespace Pelcor {

namespace {

// The mapping of the C library's offset 0, where its file on disk is still the
// one the process mapped: another build's symbol lies elsewhere.
const Mapping *cLibraryOf(const std::vector<Mapping> &mappings)
{
    for (const Mapping &mapping : mappings) {
        if (!mapping.isFile() || mapping.offset != 0 || mapping.deleted
            || !isCLibrary(mapping.path))
            continue;
        // A replaced library can keep its path, so inode and device must both match the mapping; a
        // failed stat skips the mapping too.
        struct stat file;
        if (stat(mapping.path.c_str(), &file) == 0 && std::uint64_t(file.st_ino) == mapping.inode
            && std::uint64_t(file.st_dev) == mapping.device)
            return &mapping;
    }
    return nullptr;
}

} // namespace

std::vector<CopiedRange> abortMessageRanges(int signal, const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory, std::uint64_t &budgetLeft)
{
    constexpr std::uint64_t pointerSize = sizeof(std::uint64_t);
    // Tested first, so that subtracting the same amount further down cannot wrap the unsigned
    // budget.
    if (signal != SIGABRT || budgetLeft < 2 * abortMessageBlockBytes)
        return {};
    const Mapping *library = cLibraryOf(mappings);
    const std::optional<std::uint64_t> pointer
        = library ? abortMessagePointerAddress(library->path, library->start) : std::nullopt;
    if (!pointer)
        return {};
    const ProcessReader read = [&memory](std::uint64_t address, void *buffer, std::size_t size) {
        return memory.read(address, buffer, size);
    };
    const std::optional<std::uint64_t> block = abortMessageBlock(read, *pointer);
    if (!block)
        return {};
    // Each range becomes whole pages in the copy.
    budgetLeft -= 2 * abortMessageBlockBytes;
    // The ends are exclusive: a pointer at 0x1000 gives 0x1000 to 0x1008.
    return {{*pointer, *pointer + pointerSize}, {*block, *block + abortMessageBlockBytes}};
}

void planCrashFacts(std::uint64_t address, CopyPlan &plan, std::uint64_t &budgetLeft)
{
    constexpr std::uint64_t blockBytes = sizeof(Ostrel::Contract::CrashFacts::Block);
    // The last test keeps address + blockBytes from wrapping round to a small end address.
    if (address == 0 || budgetLeft < blockBytes || address > UINT64_MAX - blockBytes)
        return;
    plan.add(address, address + blockBytes);
    budgetLeft -= blockBytes;
}

} // namespace Pelcor
