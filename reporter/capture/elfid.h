// Reading another process's memory, and the build-id of an ELF object, either
// from its file or from its image mapped in that memory: a few small reads of
// the header, the program headers and the notes.
#ifndef PELCOR_CAPTURE_ELFID_H
#define PELCOR_CAPTURE_ELFID_H

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace Pelcor {

class RemoteMemory
{
public:
    // Reads through reader instead where one is given.
    using Reader = std::function<bool(std::uint64_t address, void *buffer, std::size_t size)>;
    explicit RemoteMemory(pid_t pid, Reader reader = Reader());
    ~RemoteMemory();
    RemoteMemory(const RemoteMemory &) = delete;
    RemoteMemory &operator=(const RemoteMemory &) = delete;

    // The whole range or nothing: process_vm_readv, else /proc/PID/mem.
    bool read(std::uint64_t address, void *buffer, std::size_t size);

private:
    pid_t m_pid;
    Reader m_reader;
    int m_mem = -1;
};

// Reads size bytes at offset of the object, true when all were read.
using ObjectReader = std::function<bool(std::uint64_t offset, void *buffer, std::size_t size)>;

// The NT_GNU_BUILD_ID note's bytes as lowercase hex, empty when the object has
// none or is no ELF object. inMemory: offsets are virtual addresses relative to
// the first byte of the mapped image, else file offsets.
std::string buildIdOf(const ObjectReader &read, bool inMemory);

std::string fileBuildId(const std::string &path);
std::string mappedBuildId(RemoteMemory &memory, std::uint64_t loadStart);

} // namespace Pelcor

#endif
