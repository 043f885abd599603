#include "copyplan.h"

#include "elfimage.h"
#include "snapshotnotes.h"

#include "contract/cpu.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>

namespace Pelcor {

namespace {

namespace Cpu = Ostrel::Cpu;

constexpr std::uint64_t pageSize = Cpu::pageSize;
constexpr std::uint64_t redZone = Cpu::redZone;

std::uint64_t pageDown(std::uint64_t address)
{
    return address & ~(pageSize - 1);
}
std::uint64_t pageUp(std::uint64_t address)
{
    return (address + pageSize - 1) & ~(pageSize - 1);
}

using Range = CopiedRange;

// One stack to copy, from (page-aligned, below the stack pointer's red zone)
// up to at most the stack's end.
struct StackCopy
{
    pid_t tid;
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t end; // of the stack's mapping
    bool overflow; // copied whole, both ends of the recursion
    bool first; // the crashed thread's or an overflowed one: copied before the others
};

std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

// Shares the snapshot's limit among the stacks. The crashed thread's and the
// overflowed ones come first, whole; every other stack then gets the same
// share, and what a short one leaves over goes to the longer ones. So a
// process with many deep stacks keeps every thread, each with its innermost
// frames (the stack is cut at its outer end), rather than losing the last
// threads altogether. Returns how many stacks the share cut, and the share.
std::pair<std::size_t, std::uint64_t> shareStacks(std::vector<StackCopy> &stacks,
                                                  std::uint64_t &budgetLeft,
                                                  std::vector<std::string> &incomplete)
{
    std::vector<StackCopy *> others;
    for (StackCopy &stack : stacks) {
        if (!stack.first) {
            others.push_back(&stack);
            continue;
        }
        if (stack.to - stack.from > budgetLeft) {
            incomplete.push_back("thread " + std::to_string(stack.tid)
                                 + ": stack cut by the snapshot's size limit");
            stack.to = stack.from + pageDown(budgetLeft);
        }
        budgetLeft -= stack.to - stack.from;
    }
    std::sort(others.begin(), others.end(), [](const StackCopy *a, const StackCopy *b) {
        return a->to - a->from < b->to - b->from;
    });
    std::size_t cut = 0;
    std::uint64_t share = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        StackCopy &stack = *others[i];
        share = std::max(pageSize, pageDown(budgetLeft / (others.size() - i)));
        share = std::min(share, pageDown(budgetLeft));
        if (stack.to - stack.from > share) {
            stack.to = stack.from + share;
            ++cut;
        }
        budgetLeft -= stack.to - stack.from;
    }
    return {cut, share};
}

} // namespace

CopyPlan::CopyPlan(const std::vector<Mapping> &mappings)
    : m_mappings(mappings)
{
    for (const Mapping &mapping : mappings)
        m_areas.push_back(
            {mapping.start, mapping.end, mapping.readable, mapping.writable, mapping.executable});
}

const Mapping *CopyPlan::stackOf(std::uint64_t sp) const
{
    const MemoryArea *stack = stackAreaOf(m_areas, sp);
    return stack ? &m_mappings[std::size_t(stack - m_areas.data())] : nullptr;
}

bool CopyPlan::overflowed(const StackFault &fault) const
{
    return overflowedStack(m_areas, fault);
}

void CopyPlan::add(std::uint64_t start, std::uint64_t end)
{
    for (auto mapping = firstEndingAfter(m_mappings, start);
         mapping != m_mappings.end() && mapping->start < end; ++mapping) {
        if (!mapping->readable)
            continue;
        const std::uint64_t from = std::max(start, mapping->start);
        const std::uint64_t to = std::min(end, mapping->end);
        if (from < to)
            m_ranges.push_back({pageDown(from), std::min(pageUp(to), mapping->end)});
    }
}

std::vector<CopiedRange> CopyPlan::ranges() const
{
    std::vector<Range> sorted = m_ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range &range : sorted) {
        if (!merged.empty() && range.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    return merged;
}

void planStacks(const SnapshotRequest &request, const std::vector<CapturedThread *> &threads,
                const std::map<pid_t, SavedContext> &contexts, pid_t crashed, CopyPlan &plan,
                CaptureFacts &facts, std::uint64_t &budgetLeft, Snapshot &snapshot)
{
    namespace Fact = SnapshotNotes::Fact;
    std::vector<StackCopy> stacks;
    auto copyStack = [&](pid_t tid, std::uint64_t sp, bool overflow) {
        const Mapping *stack = plan.stackOf(sp);
        if (!stack)
            return;
        std::uint64_t from
            = overflow ? stack->start : pageDown(std::max(sp, stack->start + redZone) - redZone);
        // A handler that runs on the stack it interrupted: one copy from the
        // lower of the two stack pointers.
        for (StackCopy &known : stacks) {
            if (known.tid == tid && known.end == stack->end) {
                known.from = std::min(known.from, from);
                known.overflow = known.overflow || overflow;
                known.first = known.first || overflow;
                return;
            }
        }
        stacks.push_back({tid, from, stack->end, stack->end, overflow, overflow || tid == crashed});
    };
    for (const CapturedThread *thread : threads) {
        const auto context = contexts.find(thread->tid);
        bool overflow = false;
        if (context != contexts.end() && context->second.sp != 0) {
            const SavedContext &saved = context->second;
            StackFault fault;
            fault.sp = saved.sp;
            if (thread->tid == crashed) {
                fault.signal = snapshot.siginfoKnown ? snapshot.siginfo.si_signo : request.signal;
                if (snapshot.siginfoKnown)
                    fault.address = std::uint64_t(std::uintptr_t(snapshot.siginfo.si_addr));
            }
            overflow = plan.overflowed(fault);
            if (overflow) {
                facts.add(Fact::overflow, std::to_string(thread->tid));
                snapshot.overflows.push_back(thread->tid);
            }
            copyStack(thread->tid, saved.sp, overflow);
            // The signal frame: the saved context and siginfo, wherever they lie.
            plan.add(saved.ucontextAddress, saved.ucontextAddress + sizeof(ucontext_t));
            if (saved.fpstateAddress)
                plan.add(saved.fpstateAddress, saved.fpstateAddress + 4096);
            if (saved.siginfoAddress)
                plan.add(saved.siginfoAddress, saved.siginfoAddress + sizeof(siginfo_t));
        }
        // Traced, a thread stands in a handler, on its own stack or an alternate one.
        if (context == contexts.end() || context->second.sp != Cpu::stackPointer(thread->registers))
            copyStack(thread->tid, Cpu::stackPointer(thread->registers), false);
    }

    for (StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to - stack.from > request.limits.stackBytes)
            stack.to = stack.from + request.limits.stackBytes;
    }
    const auto [sharedOut, share] = shareStacks(stacks, budgetLeft, snapshot.incomplete);
    for (const StackCopy &stack : stacks) {
        if (!stack.overflow && stack.to < stack.end)
            facts.add(Fact::stackCut,
                      std::to_string(stack.tid) + " " + std::to_string(stack.end - stack.to));
        plan.add(stack.from, stack.to);
    }
    if (sharedOut > 0)
        snapshot.incomplete.push_back(
            std::to_string(sharedOut) + " of " + std::to_string(stacks.size()) + " stacks cut to "
            + std::to_string(share >> 10) + " KiB each: a snapshot holds at most "
            + mebibytes(request.limits.bytesFor(threads.size())) + " of the process's memory");
}

void planModuleImages(const std::vector<Mapping> &mappings, RemoteMemory &memory, CopyPlan &plan,
                      std::uint64_t &budgetLeft, Snapshot &snapshot)
{
    std::map<std::string, std::string> checked; // path -> verdict
    for (const Mapping &mapping : mappings) {
        char magic[SELFMAG];
        if (mapping.isFile() && mapping.offset == 0 && mapping.readable
            && memory.read(mapping.start, magic, sizeof(magic))
            && std::memcmp(magic, ELFMAG, SELFMAG) == 0)
            plan.add(mapping.start, std::min(mapping.end, mapping.start + pageSize));
        if (mapping.path == "[vdso]")
            plan.add(mapping.start, mapping.end);
    }
    for (const Mapping &mapping : mappings) {
        if (!mapping.isFile() || mapping.offset != 0 || checked.count(mapping.path))
            continue;
        // The file the process mapped is still at its path: no need to compare
        // build-ids (a file rewritten in place changes the unwritten pages of
        // the mapping with it).
        struct stat file;
        if (!mapping.deleted && stat(mapping.path.c_str(), &file) == 0
            && std::uint64_t(file.st_ino) == mapping.inode
            && std::uint64_t(file.st_dev) == mapping.device) {
            checked[mapping.path] = std::string();
            continue;
        }
        const std::string inMemory = mappedBuildId(memory, mapping.start);
        if (inMemory.empty())
            continue; // not an ELF object
        std::string verdict;
        if (mapping.deleted)
            verdict = "deleted";
        else if (fileBuildId(mapping.path) != inMemory)
            verdict = "replaced";
        checked[mapping.path] = verdict;
        if (verdict.empty())
            continue;
        std::uint64_t imageBytes = 0;
        for (const Mapping &part : mappings) {
            if (part.path == mapping.path && part.inode == mapping.inode && part.readable)
                imageBytes += part.end - part.start;
        }
        if (imageBytes > budgetLeft) {
            snapshot.incomplete.push_back(mapping.path + " is " + verdict
                                          + " and its image is beyond the snapshot's size limit");
            continue;
        }
        budgetLeft -= imageBytes;
        for (const Mapping &part : mappings) {
            if (part.path == mapping.path && part.inode == mapping.inode)
                plan.add(part.start, part.end);
        }
    }
}

} // namespace Pelcor
