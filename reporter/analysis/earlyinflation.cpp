#include "earlyinflation.h"

#include "debugcache.h"
#include "elfimage.h"

#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <zlib.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

// One debug file's copy in memory, and a pipe whose other end the inflating
// process closes once it is done with that copy: sealed against writing when
// it succeeded, so that a copy cut short by the process's end is never read.
struct Copy
{
    std::string buildId;
    std::string debugFile;
    UniqueFd memory;
    UniqueFd done;
};

// The copies this process started; the analysing child inherits them by fork.
std::vector<Copy> s_copies;

constexpr int doneSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

struct Candidate
{
    DebugFileOf file;
    off_t size;
};

bool inCache(const DebugCache &cache, const std::string &buildId)
{
    const int fd = cache.open(buildId);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The files that are there and that the cache lacks (the analysis reads the
// cache's copy first), once each; the largest first, the slowest to inflate.
std::vector<Candidate> candidatesOf(const std::vector<DebugFileOf> &files)
{
    const DebugCache cache = DebugCache::openDefault(/*create=*/false);
    std::vector<Candidate> candidates;
    for (const DebugFileOf &file : files) {
        struct stat status;
        if (file.debugFile.empty() || stat(file.debugFile.c_str(), &status) != 0
            || !S_ISREG(status.st_mode) || inCache(cache, file.buildId))
            continue;
        const bool seen
            = std::any_of(candidates.begin(), candidates.end(),
                          [&](const Candidate &c) { return c.file.buildId == file.buildId; });
        if (!seen)
            candidates.push_back({file, status.st_size});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.size > b.size; });
    return candidates;
}

// A mapping that ends with its scope.
class Mapping
{
public:
    Mapping(int fd, std::size_t size, int protection, int flags)
        : m_size(size)
    {
        void *at = size > 0 ? mmap(nullptr, size, protection, flags, fd, 0) : MAP_FAILED;
        m_bytes = at == MAP_FAILED ? nullptr : static_cast<unsigned char *>(at);
    }
    ~Mapping()
    {
        if (m_bytes)
            munmap(m_bytes, m_size);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    unsigned char *bytes() const { return m_bytes; }

private:
    unsigned char *m_bytes = nullptr;
    std::size_t m_size;
};

// A compressed section and where its inflated bytes go in the copy.
struct Inflation
{
    std::uint64_t headerAt; // the section header's offset
    std::uint64_t from; // the compressed stream's offset
    std::uint64_t fromSize;
    std::uint64_t to;
    std::uint64_t size;
    std::uint64_t alignment;
};

bool inflateStream(const unsigned char *from, std::uint64_t fromSize, unsigned char *to,
                   std::uint64_t size)
{
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = const_cast<unsigned char *>(from);
    stream.avail_in = uInt(fromSize);
    stream.next_out = to;
    stream.avail_out = uInt(size);
    const bool complete = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    return complete;
}

std::uint64_t alignedUp(std::uint64_t value, std::uint64_t alignment)
{
    return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// The compressed sections of a 64-bit ELF file of this machine's byte order,
// each given a place after the file's end; nothing when one is not
// zlib-compressed, its bounds do not hold, or they inflate beyond limit.
std::optional<std::vector<Inflation>> planInflation(const unsigned char *file,
                                                    std::uint64_t fileSize, std::uint64_t limit,
                                                    std::uint64_t *copySize)
{
    Elf64_Ehdr header;
    if (fileSize < sizeof(header))
        return std::nullopt;
    memcpy(&header, file, sizeof(header));
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)
        || header.e_shoff > fileSize
        || (fileSize - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum)
        return std::nullopt;
    std::vector<Inflation> plan;
    std::uint64_t end = fileSize;
    std::uint64_t total = 0;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const std::uint64_t headerAt = header.e_shoff + i * sizeof(Elf64_Shdr);
        Elf64_Shdr section;
        memcpy(&section, file + headerAt, sizeof(section));
        if (!(section.sh_flags & SHF_COMPRESSED) || section.sh_type == SHT_NOBITS)
            continue;
        Elf64_Chdr compression;
        if (section.sh_offset > fileSize || fileSize - section.sh_offset < section.sh_size
            || section.sh_size < sizeof(compression))
            return std::nullopt;
        memcpy(&compression, file + section.sh_offset, sizeof(compression));
        total += compression.ch_size;
        if (compression.ch_type != ELFCOMPRESS_ZLIB || compression.ch_size > limit || total > limit
            || compression.ch_addralign > 4096)
            return std::nullopt;
        const std::uint64_t to
            = alignedUp(end, std::max<std::uint64_t>(compression.ch_addralign, 8));
        plan.push_back({headerAt, section.sh_offset + sizeof(compression),
                        section.sh_size - sizeof(compression), to, compression.ch_size,
                        compression.ch_addralign});
        end = to + compression.ch_size;
    }
    // The longest first: it decides when all are done.
    std::sort(plan.begin(), plan.end(),
              [](const Inflation &a, const Inflation &b) { return a.fromSize > b.fromSize; });
    *copySize = end;
    return plan;
}

unsigned workersFor(std::size_t sections)
{
    cpu_set_t cpus;
    const int available = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return unsigned(
        std::max<std::size_t>(1, std::min<std::size_t>({sections, std::size_t(available), 4})));
}

// The copy is the file as it is, with every compressed section inflated after
// its end, section by section in parallel: libelf inflates and writes them one
// after the other, which is what the first crash waits for.
bool writeInflated(int source, int target, std::uint64_t inflateLimit)
{
    struct stat status;
    if (fstat(source, &status) != 0 || status.st_size <= 0)
        return false;
    const std::uint64_t fileSize = std::uint64_t(status.st_size);
    const Mapping file(source, fileSize, PROT_READ, MAP_PRIVATE);
    if (!file.bytes())
        return false;
    std::uint64_t copySize = 0;
    const std::optional<std::vector<Inflation>> plan
        = planInflation(file.bytes(), fileSize, inflateLimit, &copySize);
    if (!plan || plan->empty() || ftruncate(target, off_t(copySize)) != 0)
        return false;
    const Mapping copy(target, copySize, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!copy.bytes())
        return false;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < plan->size(); i = next++) {
            const Inflation &section = (*plan)[i];
            if (!inflateStream(file.bytes() + section.from, section.fromSize,
                               copy.bytes() + section.to, section.size))
                failed = true;
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < workersFor(plan->size()); ++i)
        workers.emplace_back(work);
    memcpy(copy.bytes(), file.bytes(), fileSize);
    for (const Inflation &section : *plan) {
        Elf64_Shdr header;
        memcpy(&header, copy.bytes() + section.headerAt, sizeof(header));
        header.sh_offset = section.to;
        header.sh_size = section.size;
        header.sh_flags &= ~std::uint64_t(SHF_COMPRESSED);
        header.sh_addralign = section.alignment;
        memcpy(copy.bytes() + section.headerAt, &header, sizeof(header));
    }
    work();
    for (std::thread &worker : workers)
        worker.join();
    return !failed;
}

void inflateCopy(const Copy &copy, std::uint64_t inflateLimit)
{
    UniqueFd source(open(copy.debugFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source || fileBuildId(source.get()) != copy.buildId)
        return;
    // Sealed only once it reads back as the debug file, inflated.
    if (writeInflated(source.get(), copy.memory.get(), inflateLimit)
        && fileBuildId(copy.memory.get()) == copy.buildId && inflatedSizeOf(copy.memory.get()) == 0)
        fcntl(copy.memory.get(), F_ADD_SEALS, doneSeals);
}

unsigned long long addressSpaceInUse()
{
    unsigned long long pages = 0;
    if (FILE *statm = fopen("/proc/self/statm", "re")) {
        if (fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

// Keeps nothing of pelcor-analyse's open: whoever waits for the end of its
// standard error or of its hand-over socket is not kept waiting by this process.
void closeAllBut(std::vector<int> kept)
{
    std::sort(kept.begin(), kept.end());
    unsigned int from = 0;
    for (const int fd : kept) {
        if (unsigned(fd) > from)
            close_range(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

// Bounded as the analysing child is: the copy being inflated and the file it
// comes from fit in twice the inflation limit.
[[noreturn]] void runInflation(std::vector<UniqueFd> doneEnds, std::uint64_t inflateLimit,
                               std::chrono::seconds timeLimit)
{
    std::vector<int> kept;
    for (std::size_t i = 0; i < s_copies.size(); ++i)
        kept.insert(kept.end(), {s_copies[i].memory.get(), doneEnds[i].get()});
    closeAllBut(kept);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGALRM, SIG_DFL);
    alarm(unsigned(timeLimit.count()));
    const rlim_t limit = addressSpaceInUse() + 2 * inflateLimit;
    const rlimit bound = {limit, limit};
    setrlimit(RLIMIT_AS, &bound);
    for (std::size_t i = 0; i < s_copies.size(); ++i) {
        inflateCopy(s_copies[i], inflateLimit);
        doneEnds[i].reset();
    }
    _exit(0);
}

} // namespace

EarlyInflation::EarlyInflation(const std::vector<DebugFileOf> &files, std::uint64_t inflateLimit,
                               std::chrono::seconds timeLimit)
{
    stop();
    std::vector<UniqueFd> doneEnds;
    for (Candidate &candidate : candidatesOf(files)) {
        UniqueFd memory(memfd_create("pelcor-inflated-debug", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        int ends[2];
        if (!memory || pipe2(ends, O_CLOEXEC) != 0)
            break;
        s_copies.push_back({std::move(candidate.file.buildId), std::move(candidate.file.debugFile),
                            std::move(memory), UniqueFd(ends[0])});
        doneEnds.emplace_back(ends[1]);
    }
    if (s_copies.empty())
        return;
    m_helper = fork();
    if (m_helper == 0)
        runInflation(std::move(doneEnds), inflateLimit, timeLimit);
    if (m_helper < 0)
        s_copies.clear();
}

EarlyInflation::~EarlyInflation()
{
    stop();
}

void EarlyInflation::stop()
{
    if (m_helper > 0) {
        kill(m_helper, SIGKILL);
        int status = 0;
        retryOnEintr([&] { return waitpid(m_helper, &status, 0); });
        m_helper = -1;
    }
    s_copies.clear();
}

std::vector<DebugFileOf> EarlyInflation::loadedObjectsDebugFiles()
{
    std::vector<std::string> ids;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto &found = *static_cast<std::vector<std::string> *>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE)
                    continue;
                const std::string_view notes(
                    reinterpret_cast<const char *>(info->dlpi_addr + header.p_vaddr),
                    header.p_memsz);
                forEachNote(notes, [&](const ElfNote &note) {
                    if (note.type != NT_GNU_BUILD_ID || note.owner != "GNU")
                        return true;
                    found.push_back(hexOf(note.desc.data(), note.desc.size()));
                    return false;
                });
            }
            return 0;
        },
        &ids);
    std::vector<DebugFileOf> files;
    for (const std::string &id : ids) {
        std::string debugFile = systemDebugFile(id);
        if (!debugFile.empty())
            files.push_back({id, std::move(debugFile)});
    }
    return files;
}

int openEarlyInflated(const std::string &buildIdHex, std::string *path,
                      std::chrono::milliseconds wait)
{
    const auto copy = std::find_if(s_copies.begin(), s_copies.end(),
                                   [&](const Copy &c) { return c.buildId == buildIdHex; });
    if (copy == s_copies.end())
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    pollfd done = {copy->done.get(), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        const int ready = poll(&done, 1, int(left.count()));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
    const int seals = fcntl(copy->memory.get(), F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_WRITE))
        return -1;
    const int fd = fcntl(copy->memory.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && path)
        *path = copy->debugFile;
    return fd;
}

} // namespace Pelcor
