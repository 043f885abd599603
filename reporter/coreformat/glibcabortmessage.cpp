/*
 * Gets glibc's abort message out of a crashed process in two halves. The first works out where the
 * message pointer lies, from the dynamic symbols of the library file on disk and the address it
 * was mapped at; for a core, the file must first prove to be the one mapped. The second follows
 * that pointer to its block and takes the text, through a ProcessReader, so it doesn't depend on
 * where the memory comes from. Each step yields nothing on failure, which ends the search.
 */
#include "glibcabortmessage.h"

#include "corefile.h"
#include "elfimage.h"

#include "contract/uniquefd.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>

namespace Pelcor {

namespace {

constexpr char abortMessageSymbol[] = "__abort_msg";
constexpr char deletedSuffix[] = " (deleted)";

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size()
        && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool isCLibrary(const std::string &path)
{
    const std::string name = baseName(path);
    // The second form needs the suffix too: libc-2.31.so passes, libc-2.31.so.debug does not.
    return startsWith(name, "libc.so") || (startsWith(name, "libc-") && endsWith(name, ".so"));
}

std::optional<std::uint64_t> mappedSymbolAddress(const std::string &path, std::uint64_t loadStart,
                                                 const char *symbol)
{
    // O_NONBLOCK keeps the open from hanging should the path name a FIFO. The reader below uses
    // this descriptor, so it must stay open through both lookups.
    const Ostrel::Contract::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    const ImageReader file = fileImageReader(fd.get());
    const std::optional<std::uint64_t> value = dynamicSymbolValue(file, symbol);
    const std::optional<std::uint64_t> bias = loadBias(file, loadStart);
    if (!value || !bias)
        return std::nullopt;
    // A bias of 0x7f0000000000 and a value of 0x21b000 give 0x7f000021b000.
    return *bias + *value;
}

std::optional<std::uint64_t> abortMessagePointerAddress(const std::string &libraryPath,
                                                        std::uint64_t loadStart)
{
    return mappedSymbolAddress(libraryPath, loadStart, abortMessageSymbol);
}

std::optional<std::uint64_t>
mappedSymbolInCore(const CoreFile &core, const CoreMemory &memory,
                   const std::function<bool(const std::string &path)> &isTheFile,
                   const char *symbol)
{
    const auto file = std::find_if(core.files.begin(), core.files.end(),
                                   [&isTheFile](const CoreMappedFile &mapped) {
                                       // A library is usually mapped in several pieces; the load
                                       // bias is reckoned from the one at offset 0.
                                       return mapped.fileOffset == 0 && isTheFile(mapped.path);
                                   });
    if (file == core.files.end() || endsWith(file->path, deletedSuffix))
        return std::nullopt;
    const MappedImage mapped = mappedImage(memory, *file);
    // A mapped image without a build-id counts as a mismatch.
    if (!mapped.buildId || *mapped.buildId != fileBuildId(file->path))
        return std::nullopt;
    return mappedSymbolAddress(file->path, file->start, symbol);
}

std::optional<std::uint64_t> abortMessageBlock(const ProcessReader &read,
                                               std::uint64_t pointerAddress)
{
    std::uint64_t block = 0;
    if (!read(pointerAddress, &block, sizeof(block)) || block == 0)
        return std::nullopt;
    return block;
}

std::optional<std::string> abortMessageText(const ProcessReader &read, std::uint64_t blockAddress)
{
    unsigned int size = 0;
    // The size counts its own four bytes, so 4 or less leaves no room for text.
    if (!read(blockAddress, &size, sizeof(size)) || size <= sizeof(size))
        return std::nullopt;
    // The size comes from the crashed process and may be garbage: the cap bounds both the
    // allocation and the read.
    std::string block(std::min<std::size_t>(size, abortMessageBlockBytes), '\0');
    if (!read(blockAddress, block.data(), block.size()))
        return std::nullopt;
    std::string text = block.substr(sizeof(size));
    // Without a NUL, find gives npos, the largest size, and the whole text stays. This cut comes
    // first, since bytes after the NUL would hide the trailing line feeds.
    text.resize(std::min(text.size(), text.find('\0')));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> abortMessageInCore(const CoreFile &core, const CoreMemory &memory)
{
    const std::optional<std::uint64_t> pointer
        = mappedSymbolInCore(core, memory, isCLibrary, abortMessageSymbol);
    if (!pointer)
        return std::nullopt;
    const ProcessReader read = [&memory](std::uint64_t address, void *buffer, std::size_t size) {
        return memory.read(address, buffer, size);
    };
    const std::optional<std::uint64_t> block = abortMessageBlock(read, *pointer);
    return block ? abortMessageText(read, *block) : std::nullopt;
}

} // namespace Pelcor
