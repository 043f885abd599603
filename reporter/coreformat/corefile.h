// What an ELF core says without any unwinding: its notes (threads and their
// registers, the signal, the mapped files, pelcor's own facts) and its memory.
// Plain reads with every size checked, so that a truncated or hostile core
// gives less, never more than the file holds.
#ifndef PELCOR_COREFILE_H
#define PELCOR_COREFILE_H

#include "contract/cpu.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Pelcor {

struct CoreThread
{
    int tid = 0;
    int signal = 0; // pr_cursig
    std::uint64_t pc = 0;
    std::uint64_t sp = 0;
    std::int64_t syscall = -1; // the system call the thread sat in, or -1
    // ptrace's register set, as NT_PRSTATUS holds it
    std::array<std::uint64_t, Ostrel::Cpu::registerWords> registers{};
};

struct CoreSignalInfo
{
    int number = 0;
    int code = 0;
    std::uint64_t address = 0; // si_addr, meaningful for faults only
    std::optional<std::int64_t> sender; // si_pid, for a signal that a process sent (code <= 0)
};

struct CoreSegment
{
    std::uint64_t address = 0;
    std::uint64_t memorySize = 0;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t flags = 0; // PF_R, PF_W, PF_X; 0 for a guard area
};

struct CoreMappedFile
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t fileOffset = 0;
    std::string path; // as the kernel names it, " (deleted)" for a file that is gone
};

struct CoreFile
{
    std::string error; // not a core that can be read at all
    std::vector<CoreThread> threads; // in note order: the crashed thread's first
    std::optional<CoreSignalInfo> signalInfo;
    std::vector<CoreSegment> segments; // in address order
    bool segmentsOverlap = false; // never in a core the kernel or the capture wrote
    std::vector<CoreMappedFile> files;
    std::int64_t pid = 0;
    std::string processName; // NT_PRPSINFO's pr_fname: the main thread's name
    std::uint64_t fileSize = 0;
    std::uint64_t expectedSize = 0; // where the last segment ends
    bool truncatedNotes = false;

    // pelcor's own notes (owner "OSTREL"); a kernel core has none.
    bool snapshot = false;
    // Text is UTF-8 as the capture wrote it.
    std::map<int, std::string> threadNames;
    std::optional<int> crashed;
    std::map<int, std::string> states;
    std::map<int, int> syscalls;
    std::map<int, std::uint64_t> stackCuts;
    std::set<int> overflows;
    std::vector<std::string> captureIncomplete;
    std::string capture; // how the snapshot was taken, empty for a kernel core
    std::vector<std::string> channel; // "NAME=value"

    bool truncated() const { return fileSize < expectedSize; }
    const CoreSegment *segmentAt(std::uint64_t address) const;
};

CoreFile readCoreFile(const std::string &path);

// Reads the crashed process's memory as the core holds it.
class CoreMemory
{
public:
    CoreMemory(int fd, const CoreFile &core)
        : m_fd(fd)
        , m_core(core)
    {
    }
    bool read(std::uint64_t address, void *buffer, std::uint64_t size) const;

private:
    int m_fd;
    const CoreFile &m_core;
};

struct MappedImage
{
    bool elf = false;
    std::optional<std::string> buildId; // lowercase hex
};

// What the mapping of a file from its offset 0 holds: an ELF image and its
// build-id, read from the core's memory where it holds the first page, else
// from the file on disk.
MappedImage mappedImage(const CoreMemory &memory, const CoreMappedFile &file);

struct LoadedImage
{
    // The parts of the file that the loader mapped, at their file offsets, with
    // the section headers (which no segment loads) dropped: an ELF object that
    // libelf reads as the file, for an image whose file is gone or replaced.
    // Empty when the core does not hold every loaded part or limit is passed.
    std::string file;
    std::uint64_t start = 0; // the image's addresses in the process
    std::uint64_t end = 0;
    std::uint64_t fileSize = 0; // what the file's loaded parts need, also beyond limit
};

// The ELF object loaded at loadStart (the mapping of its offset 0), rebuilt
// from the core's memory, at most limit bytes of it.
LoadedImage loadedImage(const CoreMemory &memory, std::uint64_t loadStart, std::uint64_t limit);

// The name of the function at address in the dynamic symbol table of the
// shared object loaded at loadStart, read from the core's memory alone: for an
// image whose file is gone or was replaced, where libdwfl finds no symbols (it
// takes the dynamic section's entries, which the dynamic linker relocated in
// place, for the file's). Raw (not demangled); nothing when none covers it.
std::optional<std::string> dynamicSymbolAt(const CoreMemory &memory, std::uint64_t loadStart,
                                           std::uint64_t address);

} // namespace Pelcor

#endif
