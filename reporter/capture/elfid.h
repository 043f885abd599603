// Reading another process's memory, and the build-id of an ELF object's image
// mapped in that memory: a few small reads of the header, the program headers
// and the notes.
#ifndef PELCOR_CAPTURE_ELFID_H
#define PELCOR_CAPTURE_ELFID_H

#include "contract/uniquefd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

// One of many reads done together: done says whether the whole range came.
struct RemoteRead
{
    std::uint64_t address = 0;
    void *buffer = nullptr;
    std::size_t size = 0;
    bool done = false;
};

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

    // Every read, with as few system calls as the ranges allow: many ranges
    // to one process_vm_readv; one that fails alone is read on its own.
    void readAll(std::vector<RemoteRead> &reads);

private:
    // Returns how many of reads[from..] came whole before the first that did not.
    std::size_t readVectored(std::vector<RemoteRead> &reads, std::size_t from);

    pid_t m_pid;
    Reader m_reader;
    Ostrel::Contract::UniqueFd m_mem;
};

// The build-id of the ELF object whose image is mapped at loadStart, as lowercase
// hex; empty when it has none or is no ELF object.
std::string mappedBuildId(RemoteMemory &memory, std::uint64_t loadStart);

} // namespace Pelcor

#endif
