/*
 * Lays out and writes an ELF64 core in steps that build on each other. Constructing a CoreLayout
 * turns the memory areas into PT_LOAD headers and fixes their file offsets, writeSegments() puts
 * the copied bytes at those offsets, and writeHeadersAndNotes() completes the file around them.
 * The notes are gathered separately as one string; because they lie behind the bytes, their size
 * moves no segment and they can still grow while memory is being copied.
 */
#include "corewriter.h"

#include "contract/eintr.h"

#include "snapshotnotes.h"

#include "contract/cpu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Pelcor {

namespace {

using Ostrel::Cpu::pageSize;

// One buffer of this size serves all segments, so the memory needed does not grow with the core.
constexpr std::size_t copyChunk = 256 * 1024;

// The mask needs a page size that is a power of two. With 4096, 4097 becomes 8192 while 4096 stays
// as it is.
std::uint64_t pageUp(std::uint64_t address)
{
    return (address + pageSize - 1) & ~(pageSize - 1);
}

bool writeAt(int fd, const void *data, std::size_t size, std::uint64_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = Ostrel::Contract::retryOnEintr(
            [&] { return pwrite(fd, bytes, size, off_t(offset)); });
        // A pwrite() that takes nothing sets no errno, but callers are promised one on failure.
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
    return true;
}

// NT_FILE: the count, the page size, then start, end and file page of each
// file, then their names, each NUL-terminated.
std::string mappedFilesNote(const std::vector<MappedFileEntry> &files)
{
    std::vector<std::uint64_t> words{files.size(), pageSize};
    std::string names;
    for (const MappedFileEntry &file : files) {
        words.push_back(file.start);
        words.push_back(file.end);
        // NT_FILE counts file offsets in units of the page size given in its second word: with
        // 4096, byte offset 8192 is stored as 2.
        words.push_back(file.offset / pageSize);
        names += file.name;
        names.push_back('\0');
    }
    std::string note(reinterpret_cast<const char *>(words.data()), words.size() * 8);
    return note + names;
}

void addThreadStatus(CoreNotes &notes, const ThreadNotes &thread)
{
    notes.add("CORE", NT_PRSTATUS, &thread.status, sizeof(thread.status));
}

void addThreadRegisters(CoreNotes &notes, const ThreadNotes &thread)
{
    // An absent register set gives no note at all, rather than one with an empty descriptor.
    if (!thread.fpregs.empty())
        notes.add("CORE", NT_PRFPREG, thread.fpregs.data(), thread.fpregs.size());
    if (!thread.xstate.empty())
        notes.add("LINUX", Ostrel::Cpu::extendedStateNote, thread.xstate.data(),
                  thread.xstate.size());
}

} // namespace

void CoreNotes::add(std::string_view owner, std::uint32_t type, const void *data, std::size_t size)
{
    Elf64_Nhdr header;
    // The size counts the NUL but not the padding. For "CORE" it is 5: the 12-byte header and the
    // name make 17 bytes, which pad() brings to 20, where the descriptor starts.
    header.n_namesz = std::uint32_t(owner.size() + 1);
    header.n_descsz = std::uint32_t(size);
    header.n_type = type;
    append(&header, sizeof(header));
    append(owner.data(), owner.size());
    m_bytes.push_back('\0');
    pad();
    append(data, size);
    pad();
}

void CoreNotes::append(const void *data, std::size_t size)
{
    m_bytes.append(static_cast<const char *>(data), size);
}

void CoreNotes::pad()
{
    // Padding the whole string aligns each note as well, since each one starts where the last
    // pad() ended, on a multiple of 4.
    while (m_bytes.size() % 4)
        m_bytes.push_back('\0');
}

void addKernelNotes(CoreNotes &notes, const std::vector<ThreadNotes> &threads,
                    const ProcessNotes &process)
{
    if (!threads.empty())
        addThreadStatus(notes, threads.front());
    notes.add("CORE", NT_PRPSINFO, &process.info, sizeof(process.info));
    if (process.siginfo)
        notes.add("CORE", NT_SIGINFO, process.siginfo, sizeof(*process.siginfo));
    if (!process.auxv.empty())
        notes.add("CORE", NT_AUXV, process.auxv.data(), process.auxv.size());
    // Written even without any mapped file; the note is then 16 bytes, a count of 0 and the page
    // size.
    const std::string files = mappedFilesNote(process.files);
    notes.add("CORE", NT_FILE, files.data(), files.size());
    if (!threads.empty())
        addThreadRegisters(notes, threads.front());
    for (std::size_t i = 1; i < threads.size(); ++i) {
        addThreadStatus(notes, threads[i]);
        addThreadRegisters(notes, threads[i]);
    }
}

void CaptureFacts::add(std::string_view key, std::string_view value)
{
    m_text.append(key).append("=").append(value).append("\n");
}

void CaptureFacts::addChannelEntry(std::string_view name, std::string_view value)
{
    m_text.append(SnapshotNotes::Fact::channelPrefix).append(name);
    m_text.append("=").append(value).append("\n");
}

CoreLayout::CoreLayout(const std::vector<MemoryArea> &areas, const std::vector<CopiedRange> &copied)
{
    for (const MemoryArea &area : areas)
        addArea(area, copied);
    assignOffsets();
}

void CoreLayout::addArea(const MemoryArea &area, const std::vector<CopiedRange> &copied)
{
    std::vector<CopiedRange> inside;
    // Finds the first range that ends beyond the area's start; one that ends exactly there is left
    // out. The binary search relies on the ranges being sorted and disjoint, so that their ends
    // ascend too. Ranges reaching over the area's edges are clipped to it.
    for (auto range = std::upper_bound(
             copied.begin(), copied.end(), area.start,
             [](std::uint64_t value, const CopiedRange &r) { return value < r.end; });
         range != copied.end() && range->start < area.end; ++range)
        inside.push_back({std::max(range->start, area.start), std::min(range->end, area.end)});
    std::uint64_t at = area.start;
    std::size_t next = 0;
    // Starts a new segment at each copied range, so that the bytes held are always a prefix. An
    // area 0x1000-0x6000 with 0x1000-0x2000 and 0x4000-0x5000 copied gives two: at 0x1000 with
    // 0x1000 bytes in the file and 0x3000 in memory, and at 0x4000 with 0x1000 and 0x2000. Memory
    // before the first copied range becomes a segment without bytes.
    while (at < area.end) {
        Elf64_Phdr header{};
        header.p_type = PT_LOAD;
        header.p_flags = (area.readable ? PF_R : 0) | (area.writable ? PF_W : 0)
            | (area.executable ? PF_X : 0);
        header.p_vaddr = at;
        header.p_align = pageSize;
        if (next < inside.size() && inside[next].start == at) {
            header.p_filesz = inside[next].end - at;
            at = inside[next].end;
            ++next;
        }
        const std::uint64_t end = next < inside.size() ? inside[next].start : area.end;
        header.p_memsz = std::max(end, at) - header.p_vaddr;
        at = std::max(end, at);
        m_segments.push_back({header, header.p_filesz > 0});
    }
}

// Header, program headers (the notes' first), the bytes, then the notes.
void CoreLayout::assignOffsets()
{
    const std::size_t headerCount = m_segments.size() + 1;
    // The header count must be final here, as it decides where the bytes begin. Segments then
    // follow each other without padding, so their offsets stay page-aligned as long as the copied
    // ranges are whole pages.
    std::uint64_t offset = pageUp(sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr));
    for (Segment &segment : m_segments) {
        segment.header.p_offset = segment.copied ? offset : 0;
        if (segment.copied)
            offset += segment.header.p_filesz;
    }
    m_notesOffset = offset;
}

bool CoreLayout::writeSegments(int fd, const SegmentFill &fill) const
{
    std::vector<char> buffer(copyChunk);
    for (const Segment &segment : m_segments) {
        if (!segment.copied)
            continue;
        for (std::uint64_t done = 0; done < segment.header.p_filesz;) {
            const std::size_t size
                = std::size_t(std::min<std::uint64_t>(copyChunk, segment.header.p_filesz - done));
            fill(segment.header.p_vaddr + done, buffer.data(), size);
            if (!writeAt(fd, buffer.data(), size, segment.header.p_offset + done))
                return false;
            done += size;
        }
    }
    return true;
}

bool CoreLayout::extendedNumbering() const
{
    // The added one is the notes' header. PN_XNUM (0xffff) is itself the marker in e_phnum, so a
    // count equal to it already needs the extended form: 65534 segments are enough.
    return m_segments.size() + 1 >= PN_XNUM;
}

std::uint64_t CoreLayout::sectionOffset(const std::string &notes) const
{
    // Rounds the notes' length, not the offset: 5000 bytes of notes with 4096-byte pages put the
    // section header 8192 bytes after the notes' start. The gap between is never written.
    return m_notesOffset + pageUp(notes.size());
}

bool CoreLayout::writeHeadersAndNotes(int fd, const std::string &notes) const
{
    const std::size_t headerCount = m_segments.size() + 1;
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = Ostrel::Cpu::elfMachine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = extendedNumbering() ? Elf64_Half(PN_XNUM) : Elf64_Half(headerCount);
    std::vector<Elf64_Phdr> headers;
    Elf64_Phdr noteHeader{};
    noteHeader.p_type = PT_NOTE;
    // The address stays 0, since the notes are no part of the process's memory.
    noteHeader.p_offset = m_notesOffset;
    noteHeader.p_filesz = notes.size();
    noteHeader.p_align = 4;
    headers.push_back(noteHeader);
    for (const Segment &segment : m_segments)
        headers.push_back(segment.header);
    // More program headers than e_phnum can count: the extended numbering of
    // the gABI, as the kernel writes it (fill_extnum_info() in
    // fs/binfmt_elf.c), one section header after the notes whose sh_info holds
    // the real count.
    Elf64_Shdr countHolder{};
    if (extendedNumbering()) {
        header.e_shoff = sectionOffset(notes);
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = 1;
        header.e_shstrndx = SHN_UNDEF;
        countHolder.sh_type = SHT_NULL;
        countHolder.sh_size = header.e_shnum;
        countHolder.sh_link = header.e_shstrndx;
        countHolder.sh_info = Elf64_Word(headerCount);
    }
    // The ELF header goes last, so a new file gets its magic only once everything else is in
    // place. The first write that fails ends the chain and leaves its errno for the caller.
    return writeAt(fd, notes.data(), notes.size(), m_notesOffset)
        && (header.e_shnum == 0 || writeAt(fd, &countHolder, sizeof(countHolder), header.e_shoff))
        && writeAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), sizeof(Elf64_Ehdr))
        && writeAt(fd, &header, sizeof(header), 0);
}

// Has to agree with what writeHeadersAndNotes() writes last in the file: the section header under
// extended numbering, the notes otherwise.
std::uint64_t CoreLayout::fileSize(const std::string &notes) const
{
    return extendedNumbering() ? sectionOffset(notes) + sizeof(Elf64_Shdr)
                               : m_notesOffset + notes.size();
}

} // namespace Pelcor
