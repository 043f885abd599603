/*
 * Finds the GNU build-id of an ELF object through a caller-supplied read function, and reads
 * ranges of another process's memory. buildIdOf checks the ELF header, loads the program headers
 * and hands one note segment after another to buildIdInNotes until an id turns up. fileBuildId
 * plugs in pread on a file, mappedBuildId plugs in RemoteMemory at the image's start address. A
 * failure on the way ends in an empty string, so callers cannot tell an unreadable object from one
 * without an id.
 */
#include "elfid.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Pelcor {

RemoteMemory::RemoteMemory(pid_t pid, Reader reader)
    : m_pid(pid)
    , m_reader(std::move(reader))
{
}

RemoteMemory::~RemoteMemory()
{
    if (m_mem >= 0)
        close(m_mem);
}

bool RemoteMemory::read(std::uint64_t address, void *buffer, std::size_t size)
{
    if (size == 0)
        return true;
    if (m_reader)
        return m_reader(address, buffer, size);
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(std::uintptr_t(address)), size};
    // A short count is treated like a failure: the whole range is then read again from its start
    // through the mem file, which overwrites what the first call left in buffer.
    if (process_vm_readv(m_pid, &local, 1, &remote, 1, 0) == ssize_t(size))
        return true;
    // Opened on first need and kept for later reads. A failed open leaves the value negative, so
    // the next call tries again.
    if (m_mem < 0) {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/mem";
        m_mem = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_mem < 0)
            return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(m_mem, static_cast<char *>(buffer) + done, size - done,
                                  off_t(address + done));
        if (got < 0 && errno == EINTR)
            continue;
        // A count of zero must end the loop too, or it would not advance; buffer may then hold
        // part of the range.
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

namespace {

constexpr std::size_t maxProgramHeaders = 256;
constexpr std::size_t maxNoteBytes = 64 * 1024;

std::string hex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string buildIdInNotes(const std::vector<unsigned char> &notes)
{
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, &notes[at], sizeof(header));
        at += sizeof(header);
        // Name and descriptor are each padded to 4 bytes: 20 bytes take 20, 21 take 24. Widening
        // to size_t before the addition keeps sizes near the 32-bit limit from wrapping to 0.
        const std::size_t nameSize = (std::size_t(header.n_namesz) + 3) & ~std::size_t(3);
        const std::size_t descSize = (std::size_t(header.n_descsz) + 3) & ~std::size_t(3);
        if (nameSize > notes.size() - at || descSize > notes.size() - at - nameSize)
            break;
        const bool gnu = header.n_namesz == 4 && std::memcmp(&notes[at], "GNU", 4) == 0;
        if (gnu && header.n_type == NT_GNU_BUILD_ID && header.n_descsz > 0)
            return hex(&notes[at + nameSize], header.n_descsz);
        at += nameSize + descSize;
    }
    return std::string();
}

} // namespace

std::string buildIdOf(const ObjectReader &read, bool inMemory)
{
    Elf64_Ehdr header;
    if (!read(0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_phnum == 0 || header.e_phnum > maxProgramHeaders)
        return std::string();
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (!read(header.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
        return std::string();
    // In memory, addresses are relative to the lowest loaded segment's page.
    std::uint64_t base = 0;
    bool baseFound = false;
    for (const Elf64_Phdr &segment : headers) {
        // Taking the first PT_LOAD relies on the ELF rule that loadable segments stand in
        // ascending address order. With p_vaddr 0x400040 the base is 0x400000, so notes at
        // 0x400338 are read at 0x338 of the image.
        if (segment.p_type == PT_LOAD && !baseFound) {
            base = segment.p_vaddr & ~std::uint64_t(0xfff);
            baseFound = true;
        }
    }
    for (const Elf64_Phdr &segment : headers) {
        if (segment.p_type != PT_NOTE || segment.p_filesz == 0 || segment.p_filesz > maxNoteBytes)
            continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        const std::uint64_t at = inMemory ? segment.p_vaddr - base : segment.p_offset;
        if (!read(at, notes.data(), notes.size()))
            continue;
        const std::string id = buildIdInNotes(notes);
        if (!id.empty())
            return id;
    }
    return std::string();
}

std::string fileBuildId(const std::string &path)
{
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    const std::string id = buildIdOf(
        [fd](std::uint64_t offset, void *buffer, std::size_t size) {
            return pread(fd, buffer, size, off_t(offset)) == ssize_t(size);
        },
        false);
    close(fd);
    return id;
}

std::string mappedBuildId(RemoteMemory &memory, std::uint64_t loadStart)
{
    return buildIdOf(
        [&memory, loadStart](std::uint64_t offset, void *buffer, std::size_t size) {
            return memory.read(loadStart + offset, buffer, size);
        },
        true);
}

} // namespace Pelcor
