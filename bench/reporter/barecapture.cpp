// Installed as "pelcor" for the floor of the "reporter" benchmark: the least a
// capture does. It stops every thread, reads its registers and copies the same
// stacks pelcor copies (from each stack pointer, and from each interrupted
// stack pointer of the saved-context table, to the end of the stack, at most
// 1 MiB each) into memory, lets the threads go and lets the crashed process
// go the way pelcor does. No file, no build-ids, no analysis.
#include "channel.h"
#include "handover.h"
#include "procfs.h"

#include "contract/contexttable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

// Turns a process id into one growing buffer of stack bytes. The threads are seized first, then
// their registers give the stack pointers, and the process's mappings turn each pointer into a
// range to read. The order matters: registers can be read only from a stopped thread, and the
// threads are detached after the last remote read, so the stacks hold still while they are copied.
// Exits with 2 without a usable pid, 1 when no stack bytes were copied, otherwise 0.
extern char **environ;

namespace {

constexpr std::uint64_t stackBound = 1 << 20;

// True only for a complete read: process_vm_readv may return a short count when the range runs
// into unreadable memory, and that counts as failure here.
bool readRemote(pid_t pid, std::uint64_t address, void *buffer, std::size_t size)
{
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(std::uintptr_t(address)), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

// Appends the bytes from sp up to the end of its mapping, since the stack grows down and its live
// part lies above sp. With sp 12 KiB below the end, 12 KiB are copied; with 3 MiB, only the first
// 1 MiB. An sp outside the mappings adds nothing.
void copyStack(pid_t pid, const std::vector<Pelcor::Mapping> &mappings, std::uint64_t sp,
               std::vector<char> &into)
{
    for (const Pelcor::Mapping &mapping : mappings) {
        if (!mapping.contains(sp))
            continue;
        const std::uint64_t size = std::min(mapping.end - sp, stackBound);
        const std::size_t at = into.size();
        into.resize(at + size);
        // A failed read takes back only this call's growth; stacks appended earlier stay.
        if (!readRemote(pid, sp, into.data() + at, size))
            into.resize(at);
        return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    pid_t pid = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--pid") == 0)
            pid = pid_t(std::atoi(argv[i + 1]));
    }
    if (pid <= 0)
        return 2;

    std::vector<pid_t> threads;
    // Threads not yet seized can start others while the list is walked, so it is read again, at
    // most four times.
    for (int pass = 0; pass < 4; ++pass) {
        for (pid_t tid : Pelcor::threadIds(pid)) {
            if (std::find(threads.begin(), threads.end(), tid) != threads.end())
                continue;
            if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
                // PTRACE_SEIZE attaches without stopping the thread; the interrupt asks for the
                // stop that waitpid collects below.
                ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
                threads.push_back(tid);
            }
        }
    }
    std::map<pid_t, user_regs_struct> registers;
    for (pid_t tid : threads) {
        int status = 0;
        if (waitpid(tid, &status, __WALL) != tid)
            continue;
        user_regs_struct regs{};
        iovec vector = {&regs, sizeof(regs)};
        if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(NT_PRSTATUS), &vector) == 0)
            registers[tid] = regs;
    }

    const std::vector<Pelcor::Mapping> mappings = Pelcor::readMappings(pid);
    std::vector<char> copied;
    for (const auto &[tid, regs] : registers)
        copyStack(pid, mappings, regs.rsp, copied);
    const Pelcor::ChannelFacts channel = Pelcor::readChannel(environ);
    if (channel.hasContextTable) {
        namespace Table = Ostrel::Contract::ContextTable;
        Ostrel::Contract::ContextTableHeader header;
        if (readRemote(pid, channel.contextTableAddress, &header, sizeof(header))
            && Table::entrySize(header.magic[Table::versionOffset]) != 0
            && header.capacity <= Table::maxReadableCapacity) {
            const std::size_t size = Table::entrySize(header.magic[Table::versionOffset]);
            // Claimed counts beyond the capacity are cut to it: 70 claimed of 64 gives 64 entries.
            std::vector<unsigned char> entries(std::min(header.claimed, header.capacity) * size);
            if (readRemote(pid, channel.contextTableAddress + sizeof(header), entries.data(),
                           entries.size())) {
                for (std::size_t at = 0; at < entries.size(); at += size) {
                    Ostrel::Contract::ContextTableEntryV1 entry;
                    std::memcpy(&entry, entries.data() + at, sizeof(entry));
                    ucontext_t context;
                    if (entry.tid != 0
                        && readRemote(pid, entry.ucontextAddress, &context, sizeof(context)))
                        copyStack(pid, mappings, std::uint64_t(context.uc_mcontext.gregs[REG_RSP]),
                                  copied);
                }
            }
        }
    }
    for (pid_t tid : threads)
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);

    Pelcor::handOver(Pelcor::connectToCrashSocket(pid), std::string(), {});
    return copied.empty() ? 1 : 0;
}
