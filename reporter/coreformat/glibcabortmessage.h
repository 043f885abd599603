// The sentence glibc printed before it aborted: a failed assertion, a heap
// check, stack smashing, a fortified overflow. glibc keeps it in its private
// __abort_msg, a pointer (in libc's dynamic symbols) to a block of its own
// that begins with the block's size (an unsigned int) and then holds the
// NUL-terminated text; a bare abort() leaves the pointer null. The capture
// copies the pointer and the block into the snapshot as plain memory, so that
// the analysis finds them the same way in a snapshot and in a kernel core.
#ifndef PELCOR_COREFORMAT_GLIBCABORTMESSAGE_H
#define PELCOR_COREFORMAT_GLIBCABORTMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Pelcor {

class CoreMemory;
struct CoreFile;

// At most this much of the block is copied and read: the size glibc maps for
// any message shorter than a page.
constexpr std::size_t abortMessageBlockBytes = 4096;

// Whether path names the C library (libc.so.6, or libc-2.x.so of old).
bool isCLibrary(const std::string &path);

// Where the pointer to the message lies in a process that mapped the C
// library's file at path from its offset 0 at loadStart.
std::optional<std::uint64_t> abortMessagePointerAddress(const std::string &libraryPath,
                                                        std::uint64_t loadStart);

// Where the dynamic symbol lies in a process that mapped the file at path
// from its offset 0 at loadStart.
std::optional<std::uint64_t> mappedSymbolAddress(const std::string &path, std::uint64_t loadStart,
                                                 const char *symbol);

// Where the dynamic symbol lies in the process of the core, looked up in the
// first file mapped from its offset 0 for which isTheFile(path) holds;
// nothing when the file on disk is not the one the process mapped, whose
// symbols may lie elsewhere.
std::optional<std::uint64_t>
mappedSymbolInCore(const CoreFile &core, const CoreMemory &memory,
                   const std::function<bool(const std::string &path)> &isTheFile,
                   const char *symbol);

// Reads size bytes at address of the crashed process; true only when all were read.
using ProcessReader = std::function<bool(std::uint64_t address, void *buffer, std::size_t size)>;

// The message's block as the pointer at pointerAddress gives it; nothing
// when the pointer is null or not readable.
std::optional<std::uint64_t> abortMessageBlock(const ProcessReader &read,
                                               std::uint64_t pointerAddress);

// The text in the block at blockAddress, at most abortMessageBlockBytes of
// the block, without its trailing line feeds; nothing when the block holds
// no text.
std::optional<std::string> abortMessageText(const ProcessReader &read, std::uint64_t blockAddress);

// The message as the core holds it, the C library's dynamic symbols read from
// its file; nothing when the core has none, or the file on disk is not the one
// the process mapped.
std::optional<std::string> abortMessageInCore(const CoreFile &core, const CoreMemory &memory);

} // namespace Pelcor

#endif
