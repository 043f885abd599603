// Writing the snapshot as an ELF core that libdwfl reads as any core: the
// header, the program headers, the bytes of the memory copied, then the notes
// (the kernel's, in the kernel's order, and pelcor's own). What goes in it is
// the capture's to gather; where it goes in the file is decided here.
#ifndef PELCOR_COREFORMAT_COREWRITER_H
#define PELCOR_COREFORMAT_COREWRITER_H

#include "memoryarea.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <elf.h>
#include <signal.h>
#include <sys/procfs.h>

namespace Pelcor {

// A part of the memory whose bytes the core holds.
struct CopiedRange
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The core's notes, each padded as the ELF note format asks.
class CoreNotes
{
public:
    void add(std::string_view owner, std::uint32_t type, const void *data, std::size_t size);
    const std::string &bytes() const { return m_bytes; }

private:
    void append(const void *data, std::size_t size);
    void pad();
    std::string m_bytes;
};

struct ThreadNotes
{
    elf_prstatus status{};
    std::string_view fpregs; // NT_PRFPREG, none when empty
    std::string_view xstate; // the extended register state, none when empty
};

struct MappedFileEntry
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0; // in the file, in bytes
    std::string name;
};

struct ProcessNotes
{
    elf_prpsinfo info{};
    const siginfo_t *siginfo = nullptr; // NT_SIGINFO, none when null
    std::string_view auxv; // none when empty
    std::vector<MappedFileEntry> files;
};

// The kernel's notes in the kernel's order: the first thread's status, the
// process, the signal, the auxiliary vector, the mapped files, the first
// thread's registers; then each other thread's.
void addKernelNotes(CoreNotes &notes, const std::vector<ThreadNotes> &threads,
                    const ProcessNotes &process);

// The text of pelcor's capture facts note, a "key=value" line at a time.
class CaptureFacts
{
public:
    void add(std::string_view key, std::string_view value);
    void addChannelEntry(std::string_view name, std::string_view value);
    void append(const CaptureFacts &other) { m_text += other.m_text; }
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};

// Reads the process's memory for the core; what cannot be read it fills with
// zeros.
using SegmentFill = std::function<void(std::uint64_t address, char *buffer, std::size_t size)>;

class CoreLayout
{
public:
    // Every area becomes PT_LOAD segments: as the kernel writes them, the
    // bytes a segment holds are a prefix of it (a module's first page, say),
    // which is how libdwfl finds the ELF headers. copied: sorted, disjoint.
    CoreLayout(const std::vector<MemoryArea> &areas, const std::vector<CopiedRange> &copied);

    // Where the bytes end and the notes begin.
    std::uint64_t notesOffset() const { return m_notesOffset; }
    // The copied bytes at their offsets. False with errno set when the file
    // takes not all of them.
    bool writeSegments(int fd, const SegmentFill &fill) const;
    // Then, the sizes known, the notes and the headers.
    bool writeHeadersAndNotes(int fd, const std::string &notes) const;
    // The whole file's size with these notes.
    std::uint64_t fileSize(const std::string &notes) const;

private:
    struct Segment
    {
        Elf64_Phdr header;
        bool copied;
    };
    void addArea(const MemoryArea &area, const std::vector<CopiedRange> &copied);
    void assignOffsets();
    std::uint64_t sectionOffset(const std::string &notes) const;
    bool extendedNumbering() const;

    std::vector<Segment> m_segments;
    std::uint64_t m_notesOffset = 0;
};

} // namespace Pelcor

#endif
