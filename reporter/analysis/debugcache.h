// A per-user cache of debug files whose sections are compressed, kept
// uncompressed and keyed by build-id, so that inflating a large one (the C
// library's) is paid at the first crash only. Entries are "<build-id>.debug" in
// $XDG_CACHE_HOME/ostrel/debug (default ~/.cache/ostrel/debug), a directory
// opened under the rules of common/securedir.h; each is written atomically, an
// entry whose build-id does not match its name is ignored and removed, and the
// least recently used entries go once the cache holds more than its limit.
//
// Plain C++17 and libelf, no Qt.
#ifndef PELCOR_DEBUGCACHE_H
#define PELCOR_DEBUGCACHE_H

#include "securedir.h"

#include <cstdint>
#include <string>
#include <vector>

#include <elfutils/libdwfl.h>

namespace Pelcor {

constexpr std::uint64_t defaultDebugCacheLimit = std::uint64_t(1) << 30;

class DebugCache
{
public:
    DebugCache() = default;
    DebugCache(OwnedDirectory directory, std::uint64_t limitBytes);

    // The user's cache; not open (every lookup misses) when the directory is
    // refused or, without create, missing. error says why where it was refused.
    static DebugCache openDefault(bool create, std::string *error = nullptr);
    // $XDG_CACHE_HOME/ostrel/debug, or $HOME/.cache/ostrel/debug; empty when neither is set.
    static std::string defaultPath();

    bool isOpen() const { return m_directory.isOpen(); }
    const OwnedDirectory &directory() const { return m_directory; }

    // A read-only descriptor of the entry for buildIdHex, marked as just used;
    // -1 when there is none or it does not hold that build-id (then it is removed).
    int open(const std::string &buildIdHex, std::string *path = nullptr) const;

    enum class Stored { Added, Present, NotCompressed, Failed };
    // Adds an uncompressed copy of debugFile, which must hold buildIdHex, when
    // its sections are compressed and the cache lacks it; then evicts.
    Stored store(const std::string &buildIdHex, const std::string &debugFile,
                 std::string *error = nullptr) const;

    // Removes least recently used entries until the cache holds at most the limit.
    void evict() const;

private:
    int openValid(const std::string &buildIdHex, std::string *path, bool markUsed) const;

    OwnedDirectory m_directory;
    std::uint64_t m_limit = defaultDebugCacheLimit;
};

// libdwfl's search for a module's file by build-id (dwfl_build_id_find_elf),
// where a debug directory has one; otherwise nothing, and libdwfl opens the
// file the core names. dwfl_build_id_find_elf would then load the debuginfod
// client, an HTTP and TLS stack, only to find that no server may be asked.
int findLocalElf(Dwfl_Module *module, void **userdata, const char *moduleName, Dwarf_Addr base,
                 char **fileName, Elf **elf);

// The standard search for separate debug information (dwfl_standard_find_debuginfo),
// with the user's cache asked first by the module's build-id, then the copies
// inflated at pelcor-analyse's start (earlyinflation.h), then the debug files
// fetched from debuginfod servers (debuginfodclient.h), and then a
// prefix's debug directory by the file's path inside the prefix.
int findCachedDebuginfo(Dwfl_Module *module, void **userdata, const char *moduleName,
                        Dwarf_Addr base, const char *fileName, const char *debuglink,
                        GElf_Word crc, char **debugFileName);

// A directory of separate debug files. The system's keeps the debug file of
// /usr/bin/x as /usr/lib/debug/usr/bin/x.debug (the file's whole path, which
// libdwfl tries); one made for a prefix keeps it by the path inside that
// prefix: /app/bin/x as /app/lib/debug/bin/x.debug. Both also by build-id.
struct DebugDirectory
{
    const char *path;
    const char *prefix; // nullptr: by the whole path
};

// The debug directories in the order they are searched: the system's, then a
// Flatpak application's own (its debug extension's) inside the sandbox.
constexpr DebugDirectory debugDirectories[]
    = {{"/usr/lib/debug", nullptr}, {"/app/lib/debug", "/app"}};

// libdwfl's debuginfo_path for these directories: as its default, the main
// file's directory and its .debug subdirectory come first. Never freed.
char *debuginfoSearchPath();

// The debug file of a build-id in the first of the debug directories that has
// one: <directory>/.build-id/xx/yyyy.debug; empty when none has.
std::string systemDebugFile(const std::string &buildIdHex);

// Keeps an inflated copy of each of these build-ids' system debug files whose
// sections are compressed; for the follow-up, after the report is written.
void fillDebugCache(const std::vector<std::string> &buildIds);

// The sum of the inflated sizes of the compressed sections of the ELF file
// open as fd; 0 when none is compressed or it is no ELF file.
std::uint64_t inflatedSizeOf(int fd);

// The GNU build-id of an ELF file as lowercase hex; empty when it has none.
std::string buildIdOfFile(const std::string &path);

// True for lowercase hex of at least two bytes: the only names the cache uses.
bool isBuildIdHex(const std::string &text);

} // namespace Pelcor

#endif
