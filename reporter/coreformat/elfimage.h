// Walking an ELF image, 64-bit only: its header, program headers, notes and
// build-id, over a reader of the image's bytes (a file, another process's
// memory, a buffer). Every count and size comes from the image and is checked
// before it is used, so that a truncated or forged image yields less, never a
// read past what the reader holds.
#ifndef PELCOR_COREFORMAT_ELFIMAGE_H
#define PELCOR_COREFORMAT_ELFIMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <elf.h>

namespace Pelcor {

// Reads size bytes at offset of the image; true only when all were read.
using ImageReader = std::function<bool(std::uint64_t offset, void *buffer, std::size_t size)>;

// pread on a descriptor, EINTR retried.
ImageReader fileImageReader(int fd);
// The bytes of a buffer, which must outlive the reader.
ImageReader bufferImageReader(const void *bytes, std::size_t size);

// Where an image's parts lie: a file is read at file offsets; an image mapped
// in memory at addresses relative to its lowest loaded page, where no section
// header is loaded.
enum class ImageLayout { File, Memory };

// The header, when the image starts with the ELF magic (of any class).
std::optional<Elf64_Ehdr> elfHeader(const ImageReader &read);

// The number of program headers of a 64-bit image whose entries are
// Elf64_Phdr, with more than PN_XNUM held by section 0 (the gABI's extended
// numbering); nothing when the count is not readable.
std::optional<std::uint64_t> programHeaderCount(const ImageReader &read, const Elf64_Ehdr &header);

// The first count program headers, or nothing when not all are readable.
std::optional<std::vector<Elf64_Phdr>>
readProgramHeaders(const ImageReader &read, const Elf64_Ehdr &header, std::uint64_t count);

// All program headers, or nothing when there are more than maxCount or not all
// are readable.
std::optional<std::vector<Elf64_Phdr>>
programHeaders(const ImageReader &read, const Elf64_Ehdr &header, std::uint64_t maxCount = 256);

struct ElfNote
{
    std::string_view owner; // without its terminating NUL
    std::uint32_t nameSize = 0; // as the note header gives it
    std::uint32_t type = 0;
    std::string_view desc;
};

// Calls visit(note) for each note in bytes until it returns false. Returns
// false when a note runs past the end: that one and the rest are not visited.
bool forEachNote(std::string_view bytes, const std::function<bool(const ElfNote &)> &visit);

std::string hexOf(const void *bytes, std::size_t size);

// The NT_GNU_BUILD_ID note's bytes as lowercase hex, empty when the image has
// none or is no 64-bit ELF image. In a file, the note sections come first (a
// separate debug file's segments need not hold their bytes), then the note
// segments.
std::string buildIdOf(const ImageReader &read, ImageLayout layout);

// The value of the symbol called name in an ELF file's dynamic symbol table
// (the SHT_DYNSYM section and the string table it links to), as the file
// gives it: relative to the object's load address. Nothing when the file has
// no such table or the symbol is undefined in it.
std::optional<std::uint64_t> dynamicSymbolValue(const ImageReader &file, std::string_view name);

// What the loader adds to an ELF object's addresses where the mapping of the
// file's offset 0 begins at loadStart: nothing when its program headers are
// not readable.
std::optional<std::uint64_t> loadBias(const ImageReader &file, std::uint64_t loadStart);

// The build-id of the ELF file open at fd, or of the file at path.
std::string fileBuildId(int fd);
std::string fileBuildId(const std::string &path);

} // namespace Pelcor

#endif
