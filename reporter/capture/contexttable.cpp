/*
 * Recovers, from a crashed process's memory, where signals interrupted its threads.
 * readContextTable reads a table the process filled in: the header, then the entries, then the
 * ucontexts they point to in one batch. findSignalFrame needs no table and searches a stack for a
 * signal frame instead. Both produce SavedContext values; frameSignalsOf follows the siginfo
 * addresses in such values to the signal numbers, and parkedInTable answers from a table already
 * read.
 */
#include "contexttable.h"

#include "contract/contexttable.h"
#include "contract/cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <signal.h>

namespace Pelcor {

namespace {

namespace Cpu = Ostrel::Cpu;
namespace Contract = Ostrel::Contract;

std::string hexText(std::uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Bounds the search in findSignalFrame to 8192 words from the stack pointer.
constexpr std::size_t frameScanBytes = 64 * 1024;
using FrameWords = Cpu::SignalFrame::Words;

// An address that no mapping holds counts as not being code.
bool inCode(const std::vector<Mapping> &mappings, std::uint64_t address)
{
    const Mapping *mapping = mappingHolding(mappings, address);
    return mapping && mapping->executable;
}

} // namespace

namespace {

struct TableEntry
{
    // Zeroed, so that fields an older, shorter entry lacks read as 0 after the copy.
    Contract::ContextTableEntry entry{};
    bool named = false;
};

// The filled entries of a table of the version given, as version 2 has them.
std::vector<TableEntry> decodedEntries(const std::vector<unsigned char> &bytes, char version)
{
    // Must not be 0, or the loop below would never advance; readContextTable turns away such
    // versions before it calls this.
    const std::size_t size = Contract::ContextTable::entrySize(version);
    std::vector<TableEntry> entries;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        TableEntry decoded;
        std::memcpy(&decoded.entry, bytes.data() + at, size);
        decoded.named = size == sizeof(Contract::ContextTableEntry);
        // Version 1 knew of the crashed thread's bit alone.
        if (!decoded.named)
            decoded.entry.flags &= Contract::ContextTable::crashedThread;
        // The bytes come from the crashed process, so the terminator is forced before the name is
        // read as a C string.
        decoded.entry.name[sizeof(decoded.entry.name) - 1] = '\0';
        // A claimed slot whose tid is still 0 was not filled in, so the result can be shorter than
        // the number of slots read.
        if (decoded.entry.tid != 0)
            entries.push_back(decoded);
    }
    return entries;
}

} // namespace

ContextTable readContextTable(RemoteMemory &memory, std::uint64_t address,
                              std::vector<std::string> &incomplete)
{
    ContextTable table;
    // No table was announced, which is not a gap in the snapshot: nothing is added to incomplete.
    if (address == 0)
        return table;
    namespace Table = Contract::ContextTable;
    Contract::ContextTableHeader header;
    const bool headerRead = memory.read(address, &header, sizeof(header));
    const char version = headerRead ? header.magic[Table::versionOffset] : 0;
    // The magic is compared only up to its version byte, which entrySize judges separately. A
    // failed read is tested first, so the unset header is not looked at.
    if (!headerRead || std::memcmp(header.magic, Table::magic, Table::versionOffset) != 0
        || Table::entrySize(version) == 0 || header.capacity > Table::maxReadableCapacity) {
        incomplete.push_back("the table of saved contexts at " + hexText(address)
                             + " is not readable");
        return table;
    }
    // claimed can exceed capacity: with 70 claimed and a capacity of 64, at most 64 entries are
    // read and the message below reports 6 contexts as not recorded.
    const std::uint32_t filled = std::min({header.claimed, header.capacity, maxReadEntries});
    std::vector<unsigned char> bytes(std::size_t(filled) * Table::entrySize(version));
    if (!memory.read(address + sizeof(header), bytes.data(), bytes.size())) {
        incomplete.push_back("the entries of the table of saved contexts are not readable");
        return table;
    }
    // Set only once header and entries have both been read; the early returns above leave it
    // unset.
    table.read = true;
    table.crashedTid = header.crashedTid;
    if (header.claimed > header.capacity)
        incomplete.push_back("the table of saved contexts was full: "
                             + std::to_string(header.claimed - header.capacity)
                             + " threads' contexts were not recorded");
    else if (header.claimed > filled)
        incomplete.push_back("the table of saved contexts was read up to " + std::to_string(filled)
                             + " of its " + std::to_string(header.claimed) + " entries");

    const std::vector<TableEntry> entries = decodedEntries(bytes, version);
    std::vector<ucontext_t> ucontexts(entries.size());
    std::vector<RemoteRead> reads(entries.size());
    // The reads hold pointers into ucontexts, which therefore has its final size already and must
    // not grow before readAll is done.
    for (std::size_t i = 0; i < entries.size(); ++i)
        reads[i] = {entries[i].entry.ucontextAddress, &ucontexts[i], sizeof(ucontext_t)};
    memory.readAll(reads);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Contract::ContextTableEntry &entry = entries[i].entry;
        SavedContext context;
        context.ucontextAddress = entry.ucontextAddress;
        context.siginfoAddress = entry.siginfoAddress;
        context.crashed = entry.flags & Table::crashedThread;
        // An entry flagged as both crashed and parked counts as crashed only.
        context.parked = (entry.flags & Table::parkedThread) && !context.crashed;
        if (entries[i].named)
            context.name = std::string(entry.name);
        // Where the ucontext could not be read, the entry is still recorded with its addresses and
        // flags, but interrupted stays unset.
        if (reads[i].done) {
            const mcontext_t &registers = ucontexts[i].uc_mcontext;
            context.sp = Cpu::stackPointer(registers);
            // This pointer belongs to the crashed process, so it is kept as a number and not
            // followed here.
            context.fpstateAddress = std::uint64_t(std::uintptr_t(registers.fpregs));
            context.interrupted = registers;
        }
        // If a tid occurs twice, the later entry replaces the earlier one.
        table.contexts[pid_t(entry.tid)] = context;
        // The header's crashed thread takes precedence; only where it names none does the first
        // flagged entry supply it.
        if (context.crashed && table.crashedTid == 0)
            table.crashedTid = entry.tid;
    }
    return table;
}

// Needs the thread's registers to have been read, and rules out the table's crashed thread even
// where its own entry is not flagged as crashed.
bool parkedInTable(const ContextTable &table, pid_t tid)
{
    const auto found = table.contexts.find(tid);
    return found != table.contexts.end() && found->second.interrupted && found->second.parked
        && pid_t(table.crashedTid) != tid;
}

// Searches upwards from sp and returns the first match, the one nearest the stack pointer. The
// context it returns has addresses and a stack pointer, but interrupted is not set.
std::optional<SavedContext> findSignalFrame(RemoteMemory &memory,
                                            const std::vector<Mapping> &mappings, std::uint64_t sp)
{
    const Mapping *stack = mappingHolding(mappings, sp);
    if (!stack)
        return std::nullopt;
    const std::uint64_t from = sp & ~std::uint64_t(7);
    // Stops at the end of the mapping, since the read below has to succeed as a whole.
    const std::uint64_t to = std::min(stack->end, from + frameScanBytes);
    std::vector<std::uint64_t> words((to - from) / 8);
    if (words.empty() || !memory.read(from, words.data(), words.size() * 8))
        return std::nullopt;
    const std::size_t frameWords = sizeof(FrameWords) / 8;
    // Advances by one word, not by a whole frame, because the frame may begin at any word above
    // sp.
    for (std::size_t i = 0; i + frameWords <= words.size(); ++i) {
        FrameWords frame;
        std::memcpy(&frame, &words[i], sizeof(frame));
        const std::uint64_t address = from + i * 8;
        // The candidate must lie inside the alternate stack it describes itself: with stackPointer
        // 0x1000 and stackSize 0x4000, address 0x2000 passes and 0x5000 does not. Comparing
        // stackPointer with address first keeps the subtraction from wrapping.
        const bool onAlternateStack = frame.stackSize > 0 && frame.stackPointer <= address
            && address - frame.stackPointer < frame.stackSize;
        // This bit can accompany either state, so it is cleared before the flags are compared with
        // 0 and SS_ONSTACK.
        const std::uint64_t flags
            = frame.stackFlags & ~(std::uint64_t(1) << 31) /* SS_AUTODISARM */;
        // Stale stack words can pass one of these tests by chance, so all must hold together,
        // including that the restorer and the interrupted program counter both point into
        // executable mappings.
        if (frame.link != 0 || !onAlternateStack || (flags != 0 && flags != SS_ONSTACK)
            || !inCode(mappings, frame.restorer)
            || !inCode(mappings, Cpu::SignalFrame::programCounter(frame)))
            continue;
        SavedContext context;
        context.ucontextAddress = address + Cpu::SignalFrame::ucontextOffset;
        context.siginfoAddress = address + Cpu::SignalFrame::siginfoOffset;
        context.sp = Cpu::SignalFrame::stackPointer(frame);
        std::uint64_t fpstate = 0;
        // A failed read here costs only the floating-point state's address; the frame is still
        // returned.
        if (memory.read(context.ucontextAddress + Cpu::SignalFrame::fpstatePointerOffset, &fpstate,
                        sizeof(fpstate)))
            context.fpstateAddress = fpstate;
        return context;
    }
    return std::nullopt;
}

// A thread without a siginfo address, or whose siginfo cannot be read, is missing from the result
// instead of appearing with signal 0.
std::map<pid_t, int> frameSignalsOf(const std::map<pid_t, SavedContext> &contexts,
                                    RemoteMemory &memory)
{
    std::vector<pid_t> tids;
    std::vector<siginfo_t> infos;
    std::vector<RemoteRead> reads;
    for (const auto &[tid, context] : contexts) {
        if (context.siginfoAddress)
            tids.push_back(tid);
    }
    // Sized before the loop takes pointers into it; tids, infos and reads then share one index.
    infos.resize(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i)
        reads.push_back({contexts.at(tids[i]).siginfoAddress, &infos[i], sizeof(siginfo_t)});
    memory.readAll(reads);
    std::map<pid_t, int> frameSignals;
    for (std::size_t i = 0; i < tids.size(); ++i) {
        if (reads[i].done)
            frameSignals[tids[i]] = infos[i].si_signo;
    }
    return frameSignals;
}

} // namespace Pelcor
