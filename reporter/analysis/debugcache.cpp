/*
 * Finds a module's debug file for libdwfl and keeps inflated copies of compressed ones on disk. On
 * the reading side, findCachedDebuginfo tries one source after another, and a miss (-1) leads to
 * the next. On the writing side, fillDebugCache finds each system debug file and hands it to
 * DebugCache::store, which inflates a temporary copy, checks it, renames it into place and then
 * evicts. The two sides meet in the entry's name, made from the build-id, and in its modification
 * time: a lookup renews it and evict removes the oldest first.
 */
#include "debugcache.h"

#include "debuginfodclient.h"
#include "earlyinflation.h"
#include "elfimage.h"
#include "stderrwriter.h"

#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

constexpr char entrySuffix[] = ".debug";
// A temporary file left behind by a follow-up that was killed while writing.
constexpr time_t staleTemporarySeconds = 600;

// elf_end frees libelf's handle but leaves the descriptor open, so the descriptor keeps its own
// owner and must outlive the handle.
struct ElfDeleter
{
    void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfDeleter>;

ElfHandle elfOf(int fd, Elf_Cmd command)
{
    // libelf requires elf_version before elf_begin; the static makes that call once per process.
    // Failure of either gives an empty handle, which callers must test.
    static const bool initialised = elf_version(EV_CURRENT) != EV_NONE;
    if (!initialised)
        return ElfHandle();
    return ElfHandle(elf_begin(fd, command, nullptr));
}

// The sum of the inflated sizes of the compressed sections; 0 when none is.
std::uint64_t inflatedSize(Elf *elf)
{
    // The sizes come from the compression headers, so nothing is inflated to learn them. Two
    // compressed sections of 3000 and 5000 bytes beside a plain one give 8000.
    std::uint64_t total = 0;
    for (Elf_Scn *section = elf_nextscn(elf, nullptr); section;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || !(header.sh_flags & SHF_COMPRESSED))
            continue;
        GElf_Chdr compression;
        if (gelf_getchdr(section, &compression))
            total += compression.ch_size;
    }
    return total;
}

bool copyFile(int from, int to)
{
    // Copying starts at the current offset of both descriptors and ends when read returns 0.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return read(from, buffer, sizeof(buffer)); });
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        // write may take less than it was given: of 65536 bytes read, a first write of 40000
        // leaves 25536 for the next round. A result of 0 counts as failure, since the loop would
        // otherwise not advance.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = retryOnEintr(
                [&] { return write(to, buffer + written, size_t(got - written)); });
            if (put <= 0)
                return false;
            written += put;
        }
    }
}

// Inflates every compressed section of the ELF file open read-write as fd.
bool inflateInPlace(int fd, std::string *error)
{
    ElfHandle elf = elfOf(fd, ELF_C_RDWR);
    if (!elf) {
        *error = elf_errmsg(-1);
        return false;
    }
    for (Elf_Scn *section = elf_nextscn(elf.get(), nullptr); section;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        // Sections that are not compressed must be skipped, because elf_compress with type 0
        // reports an error for them. It changes the section in memory; the file changes at
        // elf_update below.
        if (gelf_getshdr(section, &header) && (header.sh_flags & SHF_COMPRESSED)
            && elf_compress(section, 0, 0) < 0) {
            *error = elf_errmsg(-1);
            return false;
        }
    }
    // This lays out the file anew and writes it. A failure can leave the file half changed, so the
    // caller has to discard it.
    if (elf_update(elf.get(), ELF_C_WRITE) < 0) {
        *error = elf_errmsg(-1);
        return false;
    }
    return true;
}

bool isTemporary(const std::string &name)
{
    // Entries start with a hex digit, so the leading dot that store gives its temporary files
    // cannot clash with one.
    return !name.empty() && name[0] == '.';
}

} // namespace

std::uint64_t inflatedSizeOf(int fd)
{
    ElfHandle elf = elfOf(fd, ELF_C_READ_MMAP);
    return elf ? inflatedSize(elf.get()) : 0;
}

bool isBuildIdHex(const std::string &text)
{
    // Four digits are the least, so that two name the .build-id subdirectory and some remain for
    // the file. "ab12" passes; "ab1" and "AB12" do not. As slashes and dots are refused too, the
    // text can go into a file name as it is.
    return text.size() >= 4 && text.size() % 2 == 0
        && std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

char *debuginfoSearchPath()
{
    // Gives ":.debug:/usr/lib/debug:/app/lib/debug". The string is static because the returned
    // pointer has to stay valid after the call, and it is writable because libdwfl's callbacks
    // take a char pointer.
    static std::string path = [] {
        std::string joined = ":.debug";
        for (const DebugDirectory &directory : debugDirectories)
            joined += std::string(":") + directory.path;
        return joined;
    }();
    return &path[0];
}

std::string systemDebugFile(const std::string &buildIdHex)
{
    if (!isBuildIdHex(buildIdHex))
        return std::string();
    // For "ab12cd" this is "/.build-id/ab/12cd.debug".
    const std::string relative
        = "/.build-id/" + buildIdHex.substr(0, 2) + '/' + buildIdHex.substr(2) + entrySuffix;
    for (const DebugDirectory &directory : debugDirectories) {
        const std::string candidate = directory.path + relative;
        // Existence is enough here, so a file that cannot be read still ends the search;
        // fillDebugCache tests for reading itself.
        if (access(candidate.c_str(), F_OK) == 0)
            return candidate;
    }
    return std::string();
}

DebugCache::DebugCache(OwnedDirectory directory, std::uint64_t limitBytes)
    : m_directory(std::move(directory))
    , m_limit(limitBytes)
{
}

std::string DebugCache::defaultPath()
{
    const char *cacheHome = getenv("XDG_CACHE_HOME");
    // A relative value is passed over like an unset one: XDG_CACHE_HOME=cache with HOME=/home/u
    // gives /home/u/.cache/ostrel/debug.
    if (cacheHome && cacheHome[0] == '/')
        return std::string(cacheHome) + "/ostrel/debug";
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.cache/ostrel/debug";
    return std::string();
}

DebugCache DebugCache::openDefault(bool create, std::string *error)
{
    const std::string path = defaultPath();
    if (path.empty()) {
        if (error)
            *error = "neither XDG_CACHE_HOME nor HOME names a cache directory";
        return DebugCache();
    }
    DirectoryOpening opening = openOwnedDirectory(path, 2, create);
    if (!opening.directory.isOpen()) {
        if (error)
            *error = opening.error;
        return DebugCache();
    }
    return DebugCache(std::move(opening.directory), defaultDebugCacheLimit);
}

int DebugCache::open(const std::string &buildIdHex, std::string *path) const
{
    return openValid(buildIdHex, path, /*markUsed=*/true);
}

int DebugCache::openValid(const std::string &buildIdHex, std::string *path, bool markUsed) const
{
    if (!isOpen() || !isBuildIdHex(buildIdHex))
        return -1;
    const std::string name = buildIdHex + entrySuffix;
    // O_NOFOLLOW makes a symbolic link under the entry's name fail to open, and O_NONBLOCK keeps a
    // FIFO there from blocking before the check for a regular file.
    UniqueFd fd(
        openat(m_directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    struct stat status;
    const bool ownFile
        = fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid();
    if (!ownFile || fileBuildId(fd.get()) != buildIdHex) {
        // Damaged, replaced or not ours: never used, and made room for a good copy.
        removeFileAt(m_directory.fd(), name);
        return -1;
    }
    // Both times are set to now. evict sorts by modification time, so this is what makes its order
    // one of last use.
    if (markUsed)
        futimens(fd.get(), nullptr); // just used, for the eviction's order
    if (path)
        *path = m_directory.pathOf(name);
    // The caller owns the descriptor from here and must close it.
    return fd.release();
}

DebugCache::Stored DebugCache::store(const std::string &buildIdHex, const std::string &debugFile,
                                     std::string *error) const
{
    std::string ignored;
    // Lets the code below write a message whether or not the caller wants one. The string should
    // be empty on entry, since an empty one later means that no step has explained its failure.
    std::string &why = error ? *error : ignored;
    if (!isOpen() || !isBuildIdHex(buildIdHex)) {
        why = "no cache directory, or not a build-id";
        return Stored::Failed;
    }
    // Looking without marking keeps a mere check for presence from counting as use. A damaged
    // entry is removed by this call, which clears the name for the new copy.
    const int present = openValid(buildIdHex, nullptr, /*markUsed=*/false);
    if (present >= 0) {
        close(present);
        return Stored::Present;
    }
    // The leading :: is needed, as the member function open would otherwise be found first.
    UniqueFd source(::open(debugFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) {
        why = debugFile + ": " + errorText(errno);
        return Stored::Failed;
    }
    {
        ElfHandle elf = elfOf(source.get(), ELF_C_READ_MMAP);
        if (!elf || fileBuildId(source.get()) != buildIdHex) {
            why = debugFile + ": not the debug file of " + buildIdHex;
            return Stored::Failed;
        }
        const std::uint64_t inflated = inflatedSize(elf.get());
        // Not a failure: a file without compressed sections gains nothing from a copy.
        if (inflated == 0)
            return Stored::NotCompressed;
        // Such an entry would push the others out and then exceed the limit by itself, so it is
        // refused before anything is written.
        if (inflated > m_limit) {
            why = debugFile + ": larger inflated than the whole cache may be";
            return Stored::Failed;
        }
    }

    const std::string name = buildIdHex + entrySuffix;
    // For "ab12" in process 4711 this is ".ab12.debug.tmp.4711". The process number keeps
    // concurrent writers apart, the dot marks the file for evict, and lying in the same directory
    // lets the rename be atomic.
    const std::string temporary = '.' + name + ".tmp." + std::to_string(getpid());
    UniqueFd target(openat(m_directory.fd(), temporary.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0) {
        why = m_directory.pathOf(temporary) + ": " + errorText(errno);
        return Stored::Failed;
    }
    bool written = copyFile(source.get(), target.get()) && inflateInPlace(target.get(), &why);
    if (written) {
        // A new handle reads the result back from the file rather than from the state of the one
        // that wrote it. The build-id must be unchanged and no section may still be compressed.
        ElfHandle check = elfOf(target.get(), ELF_C_READ);
        written
            = check && fileBuildId(target.get()) == buildIdHex && inflatedSize(check.get()) == 0;
        if (!written)
            why = "the inflated copy does not read back";
    }
    // The order matters: the data is flushed before the file gets its final name, so that a system
    // crash does not leave an incomplete entry under it. Readers see either no new entry or the
    // whole one.
    written = written && fsync(target.get()) == 0
        && renameat(m_directory.fd(), temporary.c_str(), m_directory.fd(), name.c_str()) == 0;
    if (!written) {
        // A failed copy, fsync or rename leaves no message, so errno supplies it; it has to be
        // read before unlinkat can change it.
        if (why.empty())
            why = m_directory.pathOf(name) + ": " + errorText(errno);
        unlinkat(m_directory.fd(), temporary.c_str(), 0);
        return Stored::Failed;
    }
    // Runs after the rename so that the new entry counts towards the total.
    evict();
    return Stored::Added;
}

void DebugCache::evict() const
{
    if (!isOpen())
        return;
    std::vector<DirectoryEntry> entries = regularFilesAt(m_directory.fd());
    const time_t now = time(nullptr);
    std::uint64_t total = 0;
    std::vector<DirectoryEntry> kept;
    for (DirectoryEntry &entry : entries) {
        if (isTemporary(entry.name)) {
            // A recent temporary file may belong to a process still writing it, so it stays, and
            // its size is left out of the total.
            if (now - entry.modified.tv_sec > staleTemporarySeconds)
                removeFileAt(m_directory.fd(), entry.name);
            continue;
        }
        total += std::uint64_t(entry.size);
        kept.push_back(std::move(entry));
    }
    std::sort(kept.begin(), kept.end(), [](const DirectoryEntry &a, const DirectoryEntry &b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                      : a.modified.tv_nsec < b.modified.tv_nsec;
    });
    // Oldest first: with a limit of 100 and sizes 50, 40 and 30, the total of 120 drops to 70
    // after the first removal and the loop stops.
    for (const DirectoryEntry &entry : kept) {
        if (total <= m_limit)
            break;
        // A file that could not be removed still takes up space, so its size stays in the total
        // and the next entry is tried.
        if (removeFileAt(m_directory.fd(), entry.name))
            total -= std::uint64_t(entry.size);
    }
}

std::string buildIdOfFile(const std::string &path)
{
    return fileBuildId(path);
}

void fillDebugCache(const std::vector<std::string> &buildIds)
{
    const DebugCache cache = DebugCache::openDefault(/*create=*/true);
    if (!cache.isOpen())
        return;
    for (const std::string &buildId : buildIds) {
        const std::string debugFile = systemDebugFile(buildId);
        std::string error;
        // Each build-id stands alone: a missing or unreadable file is skipped silently, a failed
        // store gives a warning, and the loop goes on.
        if (!debugFile.empty() && access(debugFile.c_str(), R_OK) == 0
            && cache.store(buildId, debugFile, &error) == DebugCache::Stored::Failed)
            writeStandardError("pelcor: warning: debug files cache: " + error + '\n');
    }
}

namespace {

bool exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Where libdwfl's search by name would look for the debug file called link of
// the module at fileName, its debuginfo_path being ":.debug" and the debug
// directories: beside the file, in its .debug subdirectory, and in each debug
// directory under every tail of the file's directory.
bool debugFileByNameMayExist(const char *fileName, const std::string &link)
{
    if (!fileName || link.empty())
        return false;
    std::vector<std::string> directories;
    const std::string file = fileName;
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos)
        directories.push_back(file.substr(0, slash));
    // A file reached through a symbolic link can have its debug file beside the link or beside the
    // target, so both directories are searched. realpath allocates the result, hence the free.
    if (char *real = realpath(fileName, nullptr)) {
        const std::string resolved = real;
        free(real);
        const std::size_t realSlash = resolved.rfind('/');
        if (realSlash != std::string::npos)
            directories.push_back(resolved.substr(0, realSlash));
    }
    for (const std::string &directory : directories) {
        if (exists(directory + '/' + link) || exists(directory + "/.debug/" + link))
            return true;
        for (const DebugDirectory &debug : debugDirectories) {
            const std::string root = debug.path;
            if (exists(root + '/' + link))
                return true;
            // Each round drops one leading component: for /opt/x/bin it tries root/opt/x/bin,
            // root/x/bin and root/bin. The check above covers the root itself.
            for (std::size_t at = directory.find('/'); at != std::string::npos;
                 at = directory.find('/', at + 1)) {
                if (exists(root + directory.substr(at) + '/' + link))
                    return true;
            }
        }
    }
    return false;
}

// dwfl_standard_find_debuginfo, when it finds nothing on this machine, loads
// the debuginfod client (and with it an HTTP and TLS stack, milliseconds of
// loading) only to find that no server may be asked. So it is asked only where
// its search by name can find something; the search by build-id comes first.
int findLocalDebuginfo(Dwfl_Module *module, void **userdata, const char *moduleName,
                       Dwarf_Addr base, const char *fileName, const char *debuglink,
                       GElf_Word crc, char **debugFileName)
{
    const int byBuildId = dwfl_build_id_find_debuginfo(module, userdata, moduleName, base,
                                                       fileName, debuglink, crc, debugFileName);
    if (byBuildId >= 0)
        return byBuildId;
    const bool absoluteLink = debuglink && debuglink[0] == '/';
    const char *slash = fileName ? std::strrchr(fileName, '/') : nullptr;
    const std::string fileBase = slash ? slash + 1 : (fileName ? fileName : "");
    // An absolute link goes straight to libdwfl. Without a link, the file's name with ".debug" is
    // tried and then the bare name, so /usr/bin/x needs "x.debug" or "x" in one of the searched
    // places.
    const bool mayExist = absoluteLink
        || (debuglink ? debugFileByNameMayExist(fileName, debuglink)
                      : debugFileByNameMayExist(fileName, fileBase + ".debug")
                          || debugFileByNameMayExist(fileName, fileBase));
    if (!mayExist) {
        // Clears what the failed lookups left in errno, so that the miss is not reported as a
        // system error.
        errno = 0;
        return -1;
    }
    return dwfl_standard_find_debuginfo(module, userdata, moduleName, base, fileName, debuglink,
                                        crc, debugFileName);
}

// The debug file of the file at path in the debug directory of the prefix it lies in,
// by its debug link (by default its name and ".debug"), when it holds the
// module's build-id; -1 otherwise.
int openInPrefixDebugDirectory(const std::string &buildIdHex, const char *path,
                               const char *debuglink, char **debugFileName)
{
    if (buildIdHex.empty() || !path || path[0] != '/')
        return -1;
    const std::string file(path);
    const std::string::size_type slash = file.rfind('/');
    // An absent or empty link falls back to the file's own name: libx.so gives libx.so.debug.
    const std::string name
        = debuglink && debuglink[0] ? std::string(debuglink) : file.substr(slash + 1) + entrySuffix;
    // A name with a slash could lead out of the directory computed below, so it is refused.
    if (name.find('/') != std::string::npos)
        return -1;
    for (const DebugDirectory &directory : debugDirectories) {
        if (!directory.prefix)
            continue;
        // The closing slash keeps /application/x from matching the prefix /app.
        const std::string prefix = std::string(directory.prefix) + '/';
        if (file.compare(0, prefix.size(), prefix) != 0)
            continue;
        // For /app/lib/qt/libx.so the prefix is 5 characters long and "lib/qt/" is what remains of
        // the directory, giving /app/lib/debug/lib/qt/libx.so.debug.
        const std::string candidate = std::string(directory.path) + '/'
            + file.substr(prefix.size(), slash + 1 - prefix.size()) + name;
        UniqueFd fd(open(candidate.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        // The path alone does not prove a match: a file from another build can have the same name.
        if (fileBuildId(fd.get()) != buildIdHex)
            continue;
        *debugFileName = strdup(candidate.c_str());
        return fd.release();
    }
    return -1;
}

} // namespace

int findLocalElf(Dwfl_Module *module, void **userdata, const char *moduleName, Dwarf_Addr base,
                 char **fileName, Elf **elf)
{
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    // A module without a known build-id skips this check and goes to libdwfl directly.
    if (length > 0) {
        const std::string hex = hexOf(bits, std::size_t(length));
        // The path has no ".debug" suffix because this looks for the module's own file, not its
        // debug file. Once one directory has it, the others are not asked.
        bool found = false;
        for (const DebugDirectory &debug : debugDirectories)
            found = found
                || exists(std::string(debug.path) + "/.build-id/" + hex.substr(0, 2) + '/'
                          + hex.substr(2));
        if (!found) {
            *elf = nullptr;
            errno = 0;
            return -1;
        }
    }
    return dwfl_build_id_find_elf(module, userdata, moduleName, base, fileName, elf);
}

int findCachedDebuginfo(Dwfl_Module *module, void **userdata, const char *moduleName,
                        Dwarf_Addr base, const char *fileName, const char *debuglink,
                        GElf_Word crc, char **debugFileName)
{
    // Opened at the first call and kept for the life of the process. If the directory is missing
    // then, it is not created, and one made later goes unnoticed here.
    static const DebugCache cache = DebugCache::openDefault(/*create=*/false);
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    const std::string buildId = length > 0 ? hexOf(bits, size_t(length)) : std::string();
    // Without a build-id this lookup and the next two are skipped, as each of them is keyed by it.
    if (cache.isOpen() && !buildId.empty()) {
        std::string path;
        const int fd = cache.open(buildId, &path);
        // On a hit libdwfl takes over both the descriptor and the name. It releases the name with
        // free, which is why strdup makes the copy.
        if (fd >= 0) {
            *debugFileName = strdup(path.c_str());
            return fd;
        }
    }
    if (!buildId.empty()) {
        std::string path;
        const int fd = openEarlyInflated(buildId, &path);
        if (fd >= 0) {
            *debugFileName = strdup(path.c_str());
            return fd;
        }
    }
    if (!buildId.empty()) {
        std::string path;
        const int fd = openFetchedDebugFile(buildId, &path);
        if (fd >= 0) {
            *debugFileName = strdup(path.c_str());
            return fd;
        }
    }
    // The sources above could not answer, so the search on this machine by build-id and name
    // follows; the prefix's debug directory comes last.
    const int fd = findLocalDebuginfo(module, userdata, moduleName, base, fileName, debuglink,
                                      crc, debugFileName);
    if (fd >= 0)
        return fd;
    // A module of a core whose file was found by its name has no file name of
    // its own here: the module's name is that file's path.
    return openInPrefixDebugDirectory(buildId, fileName ? fileName : moduleName, debuglink,
                                      debugFileName);
}

} // namespace Pelcor
