#include "elfid.h"

#include "contract/eintr.h"

#include "elfimage.h"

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
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

std::string mappedBuildId(RemoteMemory &memory, std::uint64_t loadStart)
{
    return buildIdOf(
        [&memory, loadStart](std::uint64_t offset, void *buffer, std::size_t size) {
            return memory.read(loadStart + offset, buffer, size);
        },
        ImageLayout::Memory);
}

} // namespace Pelcor
