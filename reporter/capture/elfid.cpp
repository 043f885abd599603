/*
 * Reads another process's memory, one range at a time or many in a batch, and finds the build-id
 * of an image mapped there. A reader given to the constructor replaces the system calls
 * altogether. Otherwise process_vm_readv comes first and /proc/<pid>/mem takes what it could not
 * deliver whole. A range counts as read only when all its bytes arrived.
 */
#include "elfid.h"

#include "contract/eintr.h"

#include "elfimage.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Pelcor {

RemoteMemory::RemoteMemory(pid_t pid, Reader reader)
    : m_pid(pid)
    , m_reader(std::move(reader))
{
}

RemoteMemory::~RemoteMemory() = default;

// On failure the buffer may be partly overwritten. A short process_vm_readv counts as a failure,
// and the fallback starts again from the first byte.
bool RemoteMemory::read(std::uint64_t address, void *buffer, std::size_t size)
{
    if (size == 0)
        return true;
    if (m_reader)
        return m_reader(address, buffer, size);
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(std::uintptr_t(address)), size};
    if (process_vm_readv(m_pid, &local, 1, &remote, 1, 0) == ssize_t(size))
        return true;
    // Opened at the first need and kept for later reads.
    if (!m_mem) {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/mem";
        m_mem.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_mem)
            return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = Ostrel::Contract::retryOnEintr([&] {
            return pread(m_mem.get(), static_cast<char *>(buffer) + done, size - done,
                         off_t(address + done));
        });
        // End of file counts as failure too; otherwise the loop would never finish.
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

// Returns how many reads from the front of the batch arrived whole and marks them done; from must
// be below reads.size(). With sizes 100, 200 and 50 and 150 bytes received, the first is done, the
// remaining 50 do not cover the second, and the result is 1.
std::size_t RemoteMemory::readVectored(std::vector<RemoteRead> &reads, std::size_t from)
{
    // UIO_MAXIOV (1024) is the kernel's bound for one call.
    constexpr std::size_t maxVectors = 1024;
    const std::size_t count = std::min(maxVectors, reads.size() - from);
    std::vector<iovec> local(count), remote(count);
    for (std::size_t i = 0; i < count; ++i) {
        const RemoteRead &one = reads[from + i];
        local[i] = {one.buffer, one.size};
        remote[i] = {reinterpret_cast<void *>(std::uintptr_t(one.address)), one.size};
    }
    const ssize_t got = process_vm_readv(m_pid, local.data(), count, remote.data(), count, 0);
    std::size_t left = got > 0 ? std::size_t(got) : 0;
    std::size_t whole = 0;
    // A read of size 0 passes even when the call failed, which matches what read answers for it.
    while (whole < count && left >= reads[from + whole].size) {
        left -= reads[from + whole].size;
        reads[from + whole].done = true;
        ++whole;
    }
    return whole;
}

// Every pass moves next forward, so one unreadable range costs a single extra attempt and the
// batch resumes after it. A range following a full batch of 1024 is also read singly. Callers
// check done on each entry.
void RemoteMemory::readAll(std::vector<RemoteRead> &reads)
{
    std::size_t next = 0;
    while (next < reads.size()) {
        if (!m_reader)
            next += readVectored(reads, next);
        if (next == reads.size())
            break;
        // The range that stopped the call, or every one where memory comes
        // through a reader.
        RemoteRead &one = reads[next++];
        one.done = read(one.address, one.buffer, one.size);
    }
}

// Offsets are added to loadStart, so it must be the address where the image's first byte is
// mapped.
std::string mappedBuildId(RemoteMemory &memory, std::uint64_t loadStart)
{
    return buildIdOf(
        [&memory, loadStart](std::uint64_t offset, void *buffer, std::size_t size) {
            return memory.read(loadStart + offset, buffer, size);
        },
        ImageLayout::Memory);
}

} // namespace Pelcor
