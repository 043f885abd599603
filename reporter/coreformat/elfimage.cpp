/*
 * Reads ELF64 headers, notes, build-ids and dynamic symbols through an ImageReader, a callable
 * that either fills the whole buffer from an offset or returns false. The same parsing therefore
 * serves an open file and bytes in memory. Lookups begin with elfHeader(), refuse other classes
 * than 64-bit, and go on to the section or program headers. Sizes of sections and notes are held
 * to limits before a buffer is allocated for them, and whatever cannot be read comes back as an
 * empty optional or string.
 */
#include "elfimage.h"

#include "contract/eintr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Pelcor {

namespace {

// Larger note segments or sections are not what a build-id lives in.
constexpr std::uint64_t maxNoteBytes = 64 * 1024;
// At 64 bytes a header, this keeps the section table within 256 KiB.
constexpr std::uint64_t maxSections = 4096;
// glibc's dynamic symbol table is about 3,000 symbols; its strings some 40 KiB.
constexpr std::uint64_t maxDynamicSymbols = 1 << 16;
// A table beyond its limit is refused whole, not read in part. The symbol limit comes to 1.5 MiB
// at 24 bytes a symbol.
constexpr std::uint64_t maxDynamicStrings = 1 << 20;

// 5 becomes 8 and 8 stays. The 64-bit type matters: a 32-bit note size close to its maximum would
// wrap to 0 if rounded up in 32 bits.
std::uint64_t align4(std::uint64_t value)
{
    return (value + 3) & ~std::uint64_t(3);
}

// The structures used here are the 64-bit ones, so this has to be asked before any field behind
// e_ident is believed.
bool is64Bit(const Elf64_Ehdr &header)
{
    return header.e_ident[EI_CLASS] == ELFCLASS64;
}

// Owns the descriptor and closes it at the end of the scope. A negative one, from an open() that
// failed, is left alone; a copy would close the same descriptor twice, hence none can be made.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string buildIdInNotes(std::string_view notes)
{
    std::string id;
    forEachNote(notes, [&id](const ElfNote &note) {
        // The size 4 includes the NUL that forEachNote() has already taken off the owner, so "GNU"
        // stored without its NUL does not match. Returning false once an id is found ends the walk
        // at the first one.
        if (note.type == NT_GNU_BUILD_ID && note.nameSize == 4 && note.owner == "GNU"
            && !note.desc.empty())
            id = hexOf(note.desc.data(), note.desc.size());
        return id.empty();
    });
    return id;
}

std::string buildIdInRange(const ImageReader &read, std::uint64_t at, std::uint64_t size)
{
    if (size == 0 || size > maxNoteBytes)
        return std::string();
    std::string notes(size, '\0');
    if (!read(at, notes.data(), notes.size()))
        return std::string();
    return buildIdInNotes(notes);
}

std::optional<std::vector<Elf64_Shdr>> sectionHeaders(const ImageReader &read,
                                                      const Elf64_Ehdr &header)
{
    // A count of 0 also stands for one too large for e_shnum. Both are refused here, and
    // buildIdOf() goes on with the program headers.
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0
        || header.e_shnum > maxSections)
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return std::nullopt;
    return sections;
}

std::string buildIdInSections(const ImageReader &read, const std::vector<Elf64_Shdr> &sections)
{
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type != SHT_NOTE)
            continue;
        const std::string id = buildIdInRange(read, section.sh_offset, section.sh_size);
        if (!id.empty())
            return id;
    }
    return std::string();
}

std::string buildIdInSegments(const ImageReader &read, const std::vector<Elf64_Phdr> &programs,
                              ImageLayout layout)
{
    // In memory, addresses are relative to the lowest loaded segment's page.
    std::uint64_t base = 0;
    // The first PT_LOAD is the lowest, as ELF lists them by ascending address. With it at
    // 0x400000, a note at 0x400338 is read at offset 0x338 of the image in memory.
    const auto firstLoad = std::find_if(programs.begin(), programs.end(),
                                        [](const Elf64_Phdr &p) { return p.p_type == PT_LOAD; });
    if (firstLoad != programs.end())
        base = firstLoad->p_vaddr & ~std::uint64_t(0xfff);
    for (const Elf64_Phdr &segment : programs) {
        if (segment.p_type != PT_NOTE)
            continue;
        const std::uint64_t at
            = layout == ImageLayout::Memory ? segment.p_vaddr - base : segment.p_offset;
        const std::string id = buildIdInRange(read, at, segment.p_filesz);
        if (!id.empty())
            return id;
    }
    return std::string();
}

std::optional<Elf64_Shdr> sectionOfType(const std::vector<Elf64_Shdr> &sections,
                                        std::uint32_t type)
{
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type == type)
            return section;
    }
    return std::nullopt;
}

std::optional<std::string> readSection(const ImageReader &read, const Elf64_Shdr &section,
                                       std::uint64_t maxBytes)
{
    if (section.sh_size == 0 || section.sh_size > maxBytes)
        return std::nullopt;
    std::string bytes(section.sh_size, '\0');
    if (!read(section.sh_offset, bytes.data(), bytes.size()))
        return std::nullopt;
    return bytes;
}

std::string_view symbolName(const std::string &strings, std::uint32_t at)
{
    // The offset comes from the symbol and may point outside the table. It then yields an empty
    // name, which dynamicSymbolValue() never looks for.
    if (at >= strings.size())
        return std::string_view();
    const std::string_view rest = std::string_view(strings).substr(at);
    const std::size_t end = rest.find('\0');
    // A name that runs to the table's end without its NUL is cut, not a match.
    return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
}

} // namespace

ImageReader fileImageReader(int fd)
{
    // The reader borrows the descriptor, which must stay open as long as the reader is used.
    // pread() leaves the file position alone, and the loop carries on after short reads; reaching
    // the end of the file early is a failure, with the buffer possibly filled in part.
    return [fd](std::uint64_t offset, void *buffer, std::size_t size) {
        auto *bytes = static_cast<char *>(buffer);
        while (size > 0) {
            const ssize_t got = Ostrel::Contract::retryOnEintr(
                [&] { return pread(fd, bytes, size, off_t(offset)); });
            if (got <= 0)
                return false;
            bytes += got;
            offset += std::uint64_t(got);
            size -= std::size_t(got);
        }
        return true;
    };
}

ImageReader bufferImageReader(const void *bytes, std::size_t size)
{
    // Keeps the pointer, not a copy, so the bytes must outlive the reader.
    return [bytes, size](std::uint64_t offset, void *buffer, std::size_t length) {
        // Testing the offset first keeps the subtraction from wrapping. Of 100 bytes, 20 from
        // offset 90 are refused because only 10 are left.
        if (offset > size || length > size - offset)
            return false;
        std::memcpy(buffer, static_cast<const char *>(bytes) + offset, length);
        return true;
    };
}

std::optional<Elf64_Ehdr> elfHeader(const ImageReader &read)
{
    Elf64_Ehdr header;
    // Checks the magic alone; the class is for the caller to test.
    if (!read(0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    return header;
}

std::optional<std::uint64_t> programHeaderCount(const ImageReader &read, const Elf64_Ehdr &header)
{
    if (!is64Bit(header) || header.e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    // PN_XNUM in e_phnum is a marker, not a count. The real number, say 70000, is then in sh_info
    // of the first section header, so an image without one has no usable count.
    if (header.e_phnum != PN_XNUM)
        return header.e_phnum;
    Elf64_Shdr first;
    if (header.e_shoff == 0 || !read(header.e_shoff, &first, sizeof(first)))
        return std::nullopt;
    return first.sh_info;
}

std::optional<std::vector<Elf64_Phdr>>
readProgramHeaders(const ImageReader &read, const Elf64_Ehdr &header, std::uint64_t count)
{
    // Allocates for the count before reading anything, so the caller has to bound it first, as
    // programHeaders() does with maxCount. A count of 0 gives an empty list without a read.
    std::vector<Elf64_Phdr> programs(count);
    if (count > 0 && !read(header.e_phoff, programs.data(), programs.size() * sizeof(Elf64_Phdr)))
        return std::nullopt;
    return programs;
}

std::optional<std::vector<Elf64_Phdr>>
programHeaders(const ImageReader &read, const Elf64_Ehdr &header, std::uint64_t maxCount)
{
    const std::optional<std::uint64_t> count = programHeaderCount(read, header);
    if (!count || *count > maxCount)
        return std::nullopt;
    return readProgramHeaders(read, header, *count);
}

// False means that a note reaches past the end; the notes before it have been visited by then.
// Stopping at the visitor's wish counts as success. The owner and desc passed to it are views into
// bytes and last no longer than those.
bool forEachNote(std::string_view bytes, const std::function<bool(const ElfNote &)> &visit)
{
    const std::uint64_t size = bytes.size();
    std::uint64_t at = 0;
    // Fewer bytes than a note header at the end are ignored as padding.
    while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr header;
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        const std::uint64_t nameAt = at + sizeof(header);
        // Name and descriptor are each padded to 4 bytes. For a note at 0 with a name of 4 and a
        // descriptor of 20 bytes, the name is at 12, the descriptor at 16 and the next note at 36.
        const std::uint64_t descAt = nameAt + align4(header.n_namesz);
        const std::uint64_t next = descAt + align4(header.n_descsz);
        // Each size alone is within 2^32, so the sums cannot wrap.
        if (next > size)
            return false;
        ElfNote note;
        note.owner = bytes.substr(nameAt, header.n_namesz);
        if (!note.owner.empty() && note.owner.back() == '\0')
            note.owner.remove_suffix(1);
        note.nameSize = header.n_namesz;
        note.type = header.n_type;
        note.desc = bytes.substr(descAt, header.n_descsz);
        if (!visit(note))
            return true;
        at = next;
    }
    return true;
}

std::string hexOf(const void *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    // Unsigned, because a byte from 0x80 up would otherwise shift to a negative index. 0xaf
    // becomes "af", high half first.
    const auto *data = static_cast<const unsigned char *>(bytes);
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string buildIdOf(const ImageReader &read, ImageLayout layout)
{
    const std::optional<Elf64_Ehdr> header = elfHeader(read);
    if (!header || !is64Bit(*header))
        return std::string();
    // Section headers are consulted only in a file, as no segment loads them into memory. A file
    // without usable ones, or without a build-id in them, still gets the search through its
    // PT_NOTE segments.
    if (layout == ImageLayout::File) {
        if (const auto sections = sectionHeaders(read, *header)) {
            std::string id = buildIdInSections(read, *sections);
            if (!id.empty())
                return id;
        }
    }
    const auto programs = programHeaders(read, *header);
    return programs ? buildIdInSegments(read, *programs, layout) : std::string();
}

std::optional<std::uint64_t> dynamicSymbolValue(const ImageReader &file, std::string_view name)
{
    const std::optional<Elf64_Ehdr> header = elfHeader(file);
    // An empty name is refused because symbolName() returns one for a broken entry, which would
    // then match.
    if (!header || !is64Bit(*header) || name.empty())
        return std::nullopt;
    const auto sections = sectionHeaders(file, *header);
    if (!sections)
        return std::nullopt;
    const std::optional<Elf64_Shdr> symbols = sectionOfType(*sections, SHT_DYNSYM);
    // For a symbol table, sh_link is the index of the section with its strings, checked here
    // before it is used as one.
    if (!symbols || symbols->sh_entsize != sizeof(Elf64_Sym) || symbols->sh_link >= sections->size())
        return std::nullopt;
    const std::optional<std::string> table
        = readSection(file, *symbols, maxDynamicSymbols * sizeof(Elf64_Sym));
    const std::optional<std::string> strings
        = readSection(file, (*sections)[symbols->sh_link], maxDynamicStrings);
    if (!table || !strings)
        return std::nullopt;
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table->size(); at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, table->data() + at, sizeof(symbol));
        // Undefined entries are imports, whose definition is in another object. The value returned
        // is the one in the file; loadBias() gives what to add for the address in the process.
        if (symbol.st_shndx != SHN_UNDEF && symbolName(*strings, symbol.st_name) == name)
            return symbol.st_value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> loadBias(const ImageReader &file, std::uint64_t loadStart)
{
    const std::optional<Elf64_Ehdr> header = elfHeader(file);
    if (!header || !is64Bit(*header))
        return std::nullopt;
    const auto programs = programHeaders(file, *header);
    if (!programs)
        return std::nullopt;
    for (const Elf64_Phdr &program : *programs) {
        // loadStart belongs to the page of the first PT_LOAD. A library linked at 0 and loaded at
        // 0x7f0000000000 has that address as its bias; a program linked and loaded at 0x400000 has
        // 0.
        if (program.p_type == PT_LOAD)
            return loadStart - (program.p_vaddr & ~std::uint64_t(0xfff));
    }
    return std::nullopt;
}

std::string fileBuildId(int fd)
{
    return buildIdOf(fileImageReader(fd), ImageLayout::File);
}

std::string fileBuildId(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path turns out to be a FIFO.
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return fd.get() < 0 ? std::string() : fileBuildId(fd.get());
}

} // namespace Pelcor
