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

constexpr std::size_t frameScanBytes = 64 * 1024;
using FrameWords = Cpu::SignalFrame::Words;

bool inCode(const std::vector<Mapping> &mappings, std::uint64_t address)
{
    const Mapping *mapping = mappingHolding(mappings, address);
    return mapping && mapping->executable;
}

} // namespace

ContextTable readContextTable(RemoteMemory &memory, std::uint64_t address,
                              std::vector<std::string> &incomplete)
{
    ContextTable table;
    if (address == 0)
        return table;
    Contract::ContextTableHeader header;
    if (!memory.read(address, &header, sizeof(header))
        || std::memcmp(header.magic, Contract::ContextTable::magic, sizeof(header.magic)) != 0
        || header.capacity > Contract::ContextTable::maxReadableCapacity) {
        incomplete.push_back("the table of saved contexts at " + hexText(address)
                             + " is not readable");
        return table;
    }
    std::vector<Contract::ContextTableEntry> entries(header.capacity);
    if (!memory.read(address + sizeof(header), entries.data(),
                     entries.size() * sizeof(Contract::ContextTableEntry))) {
        incomplete.push_back("the entries of the table of saved contexts are not readable");
        return table;
    }
    table.read = true;
    table.crashedTid = header.crashedTid;
    if (header.claimed > header.capacity)
        incomplete.push_back("the table of saved contexts was full: "
                             + std::to_string(header.claimed - header.capacity)
                             + " threads' contexts were not recorded");
    for (const Contract::ContextTableEntry &entry : entries) {
        if (entry.tid == 0)
            continue;
        SavedContext context;
        context.ucontextAddress = entry.ucontextAddress;
        context.siginfoAddress = entry.siginfoAddress;
        context.crashed = entry.flags & Contract::ContextTable::crashedThread;
        ucontext_t ucontext;
        if (memory.read(entry.ucontextAddress, &ucontext, sizeof(ucontext))) {
            context.sp = Cpu::stackPointer(ucontext.uc_mcontext);
            context.fpstateAddress = std::uint64_t(std::uintptr_t(ucontext.uc_mcontext.fpregs));
            context.interrupted = ucontext.uc_mcontext;
        }
        table.contexts[pid_t(entry.tid)] = context;
        if (context.crashed && table.crashedTid == 0)
            table.crashedTid = entry.tid;
    }
    return table;
}

std::optional<SavedContext> findSignalFrame(RemoteMemory &memory,
                                            const std::vector<Mapping> &mappings, std::uint64_t sp)
{
    const Mapping *stack = mappingHolding(mappings, sp);
    if (!stack)
        return std::nullopt;
    const std::uint64_t from = sp & ~std::uint64_t(7);
    const std::uint64_t to = std::min(stack->end, from + frameScanBytes);
    std::vector<std::uint64_t> words((to - from) / 8);
    if (words.empty() || !memory.read(from, words.data(), words.size() * 8))
        return std::nullopt;
    const std::size_t frameWords = sizeof(FrameWords) / 8;
    for (std::size_t i = 0; i + frameWords <= words.size(); ++i) {
        FrameWords frame;
        std::memcpy(&frame, &words[i], sizeof(frame));
        const std::uint64_t address = from + i * 8;
        const bool onAlternateStack = frame.stackSize > 0 && frame.stackPointer <= address
            && address - frame.stackPointer < frame.stackSize;
        const std::uint64_t flags
            = frame.stackFlags & ~(std::uint64_t(1) << 31) /* SS_AUTODISARM */;
        if (frame.link != 0 || !onAlternateStack || (flags != 0 && flags != SS_ONSTACK)
            || !inCode(mappings, frame.restorer)
            || !inCode(mappings, Cpu::SignalFrame::programCounter(frame)))
            continue;
        SavedContext context;
        context.ucontextAddress = address + Cpu::SignalFrame::ucontextOffset;
        context.siginfoAddress = address + Cpu::SignalFrame::siginfoOffset;
        context.sp = Cpu::SignalFrame::stackPointer(frame);
        std::uint64_t fpstate = 0;
        if (memory.read(context.ucontextAddress + Cpu::SignalFrame::fpstatePointerOffset, &fpstate,
                        sizeof(fpstate)))
            context.fpstateAddress = fpstate;
        return context;
    }
    return std::nullopt;
}

std::map<pid_t, int> frameSignalsOf(const std::map<pid_t, SavedContext> &contexts,
                                    RemoteMemory &memory)
{
    std::map<pid_t, int> frameSignals;
    for (const auto &[tid, context] : contexts) {
        siginfo_t info;
        if (context.siginfoAddress && memory.read(context.siginfoAddress, &info, sizeof(info)))
            frameSignals[tid] = info.si_signo;
    }
    return frameSignals;
}

} // namespace Pelcor
