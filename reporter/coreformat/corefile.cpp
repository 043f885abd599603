/*
 * Turns an ELF core into a CoreFile and answers questions about the dead process's memory from it.
 * Reading goes from the ELF header to the program headers: load segments become an address-ordered
 * table, and note segments fill in threads, mapped files, signal and snapshot facts.
 * CoreMemory::read then turns process addresses into file offsets through that table. The
 * functions after it look at images in that memory: their build-ids, a rebuilt copy of a loaded
 * file, and the function name at an address. Damaged input ends in an error text, a flag or an
 * empty result, and sizes taken from the core are mostly capped before memory is set aside for
 * them.
 */
#include "corefile.h"

#include "elfimage.h"
#include "snapshotnotes.h"

#include "contract/cpu.h"
#include "contract/uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

namespace {

// Far more than the notes of the largest process a core could describe; a
// larger note segment is a broken file, not a reason to read it all.
constexpr std::uint64_t maxNotesSize = std::uint64_t(64) << 20;
// Bounds the one read in heldProgramHeaders whatever count the core claims: 1048576 headers of 56
// bytes are 56 MiB.
constexpr std::uint64_t maxProgramHeaders = 1 << 20;

#ifndef NT_SIGINFO
constexpr std::uint32_t NT_SIGINFO = 0x53494749;
#endif
#ifndef NT_FILE
constexpr std::uint32_t NT_FILE = 0x46494c45;
#endif

// As much of [offset, offset + size) as a file of fileSize bytes holds.
std::string readUpTo(const ImageReader &read, std::uint64_t offset, std::uint64_t size,
                     std::uint64_t fileSize)
{
    // Leaving here also keeps fileSize - offset below from wrapping around.
    if (offset >= fileSize)
        return std::string();
    // With offset 900, size 200 and a file of 1000 bytes, this asks for the 100 bytes that are
    // there.
    std::string bytes(std::min(size, fileSize - offset), '\0');
    // A failed read looks the same as a range outside the file; the caller tells both by the
    // length it gets back.
    if (!read(offset, bytes.data(), bytes.size()))
        return std::string();
    return bytes;
}

// Copies instead of casting, since the bytes of a note need not be aligned for T. Bytes beyond
// sizeof(T) are ignored, and *value stays untouched when there are too few.
template<typename T>
bool copyOut(std::string_view bytes, T *value)
{
    if (bytes.size() < sizeof(T))
        return false;
    memcpy(value, bytes.data(), sizeof(T));
    return true;
}

// A decimal number, blanks around it allowed; nothing for anything else.
template<typename T>
std::optional<T> numberIn(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    // std::from_chars takes a minus sign but no plus sign, so a plus has to go first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: for "12x" the conversion succeeds but stops at the x, and
    // the result is nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Each NT_PRSTATUS note describes one thread, so every call adds one entry and core.threads keeps
// the order of the notes. A note that is too short adds none.
void readPrstatus(std::string_view desc, CoreFile &core)
{
    elf_prstatus status;
    if (!copyOut(desc, &status))
        return;
    CoreThread thread;
    thread.tid = status.pr_pid;
    thread.signal = status.pr_cursig;
    static_assert(sizeof(status.pr_reg) == sizeof(thread.registers), "the register set's layout");
    // The raw registers are kept as they are, and a second copy in the type that Ostrel::Cpu works
    // on yields pc, sp and the interrupted system call.
    memcpy(thread.registers.data(), &status.pr_reg, sizeof(thread.registers));
    Ostrel::Cpu::Registers registers;
    memcpy(&registers, &status.pr_reg, sizeof(registers));
    thread.pc = Ostrel::Cpu::programCounter(registers);
    thread.sp = Ostrel::Cpu::stackPointer(registers);
    thread.syscall = Ostrel::Cpu::interruptedSyscall(registers);
    core.threads.push_back(thread);
}

// The note holds a count and a page size, then count entries of three 64-bit words (start, end,
// file offset in pages), then as many NUL-terminated paths in the same order.
void readFileNote(std::string_view desc, CoreFile &core)
{
    std::uint64_t header[2];
    if (!copyOut(desc, &header))
        return;
    const std::uint64_t count = header[0];
    const std::uint64_t pageSize = header[1];
    const std::uint64_t tableEnd = 16 + count * 24;
    // Two entries put the names at 16 + 2 * 24 = 64. The first test limits count to what desc can
    // hold, so a huge count that made tableEnd wrap around is still refused.
    if (count > desc.size() / 24 || tableEnd > desc.size())
        return;
    std::string_view names = desc.substr(tableEnd);
    for (std::uint64_t i = 0; i < count && !names.empty(); ++i) {
        std::uint64_t entry[3];
        memcpy(entry, desc.data() + 16 + i * 24, sizeof(entry));
        const std::size_t nul = names.find('\0');
        // A name that lost its terminator ends the list; the files before it stay.
        if (nul == std::string_view::npos)
            break;
        // The offset is counted in pages: 3 with a page size of 4096 becomes byte 12288.
        core.files.push_back(
            {entry[0], entry[1], entry[2] * pageSize, std::string(names.substr(0, nul))});
        names.remove_prefix(nul + 1);
    }
}

// The note is a plain array of fixed-size records. A partial record at the end is ignored, and of
// two records for one tid the later one stays.
void readThreadNames(std::string_view desc, CoreFile &core)
{
    using SnapshotNotes::ThreadNameRecord;
    for (std::size_t at = 0; at + sizeof(ThreadNameRecord) <= desc.size();
         at += sizeof(ThreadNameRecord)) {
        ThreadNameRecord record;
        memcpy(&record, desc.data() + at, sizeof(record));
        // strnlen, because a name that fills its field has no terminator.
        core.threadNames[int(record.tid)]
            = std::string(record.name, strnlen(record.name, sizeof(record.name)));
    }
}

// "<tid> <rest>"
std::optional<std::pair<int, std::string_view>> threadFact(std::string_view value)
{
    // "1234 S" gives 1234 and "S". Without a space the whole value is taken as the tid and the
    // rest is empty, which suits facts that need no more than the tid.
    const std::size_t space = value.find(' ');
    const std::optional<int> tid = numberIn<int>(value.substr(0, space));
    if (!tid)
        return std::nullopt;
    return std::make_pair(
        *tid, space == std::string_view::npos ? std::string_view() : value.substr(space + 1));
}

// Takes the keys that readCaptureFact does not handle itself. A key unknown here as well changes
// nothing, and a second line for the same tid replaces the first.
void readThreadFact(std::string_view key, std::string_view value, CoreFile &core)
{
    namespace Fact = SnapshotNotes::Fact;
    const auto fact = threadFact(value);
    if (!fact)
        return;
    const auto [tid, rest] = *fact;
    if (key == Fact::state)
        core.states[tid] = std::string(rest.substr(0, 1));
    else if (key == Fact::syscall)
        core.syscalls[tid] = numberIn<int>(rest).value_or(0);
    else if (key == Fact::stackCut)
        core.stackCuts[tid] = numberIn<std::uint64_t>(rest).value_or(0);
}

// Channel facts and the incomplete notes pile up in the order they come, while capture and crashed
// keep the last value. A tid that is not a number leaves the core as it was.
void readCaptureFact(std::string_view key, std::string_view value, CoreFile &core)
{
    namespace Fact = SnapshotNotes::Fact;
    if (key.substr(0, Fact::channelPrefix.size()) == Fact::channelPrefix) {
        // The prefix is cut off and the rest put together again: the prefix followed by "x", with
        // the value "1", is stored as "x=1".
        core.channel.push_back(std::string(key.substr(Fact::channelPrefix.size())) + '='
                               + std::string(value));
    } else if (key == Fact::crashed) {
        if (const std::optional<int> tid = numberIn<int>(value))
            core.crashed = *tid;
    } else if (key == Fact::overflow) {
        if (const std::optional<int> tid = numberIn<int>(value))
            core.overflows.insert(*tid);
    } else if (key == Fact::capture) {
        core.capture = std::string(value);
    } else if (key == Fact::incomplete) {
        core.captureIncomplete.push_back(std::string(value));
    } else {
        readThreadFact(key, value, core);
    }
}

// One "key=value" per line; the last line needs no newline. Lines without '=' or with an empty key
// are passed over.
void readCaptureFacts(std::string_view desc, CoreFile &core)
{
    while (!desc.empty()) {
        const std::size_t newline = desc.find('\n');
        const std::string_view line = desc.substr(0, newline);
        desc.remove_prefix(newline == std::string_view::npos ? desc.size() : newline + 1);
        // Only the first '=' divides the line, so "a=b=c" is the key "a" with the value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == 0 || equals == std::string_view::npos)
            continue;
        readCaptureFact(line.substr(0, equals), line.substr(equals + 1), core);
    }
}

// Notes of other types are passed over, and so is a note too short for its structure, so one bad
// note does not cost the facts of the others.
void readKernelNote(std::uint32_t type, std::string_view desc, CoreFile &core)
{
    switch (type) {
    case NT_PRSTATUS:
        readPrstatus(desc, core);
        break;
    case NT_PRPSINFO: {
        elf_prpsinfo info;
        if (copyOut(desc, &info)) {
            core.pid = info.pr_pid;
            // pr_fname is a fixed field that a long command name can fill without a terminator.
            core.processName
                = std::string(info.pr_fname, strnlen(info.pr_fname, sizeof(info.pr_fname)));
        }
        break;
    }
    case NT_SIGINFO: {
        siginfo_t info;
        if (copyOut(desc, &info) && info.si_signo > 0) {
            core.signalInfo
                = CoreSignalInfo{info.si_signo, info.si_code,
                                 std::uint64_t(std::uintptr_t(info.si_addr)), std::nullopt};
            // Codes of 0 and below mark signals sent by a process, as with kill() or sigqueue().
            // For a fault raised by the kernel, si_pid shares its bytes with si_addr and would be
            // a piece of the address.
            if (info.si_code <= 0 && info.si_pid > 0)
                core.signalInfo->sender = info.si_pid;
        }
        break;
    }
    case NT_FILE:
        readFileNote(desc, core);
        break;
    default:
        break;
    }
}

// The owner decides how the type is read, since type numbers have a meaning only within one owner.
// Any note of the snapshot owner marks the core as a snapshot, even one of an unknown type. The
// result is true whatever the note held.
bool readNote(const ElfNote &note, CoreFile &core)
{
    if (note.owner == "CORE") {
        readKernelNote(note.type, note.desc, core);
    } else if (note.owner == SnapshotNotes::owner) {
        core.snapshot = true;
        if (note.type == SnapshotNotes::threadNames)
            readThreadNames(note.desc, core);
        else if (note.type == SnapshotNotes::captureFacts)
            readCaptureFacts(note.desc, core);
    }
    return true;
}

// Adds to core, so several note segments build up one set of facts. What could be read is still
// walked when the segment is cut.
void readNoteSegment(const ImageReader &file, const Elf64_Phdr &program, CoreFile &core)
{
    const std::string notes
        = readUpTo(file, program.p_offset, std::min<std::uint64_t>(program.p_filesz, maxNotesSize),
                   core.fileSize);
    // Shorter than promised means that the file ends early, the read failed or the segment is
    // above maxNotesSize: 100 MiB of notes are read up to 64 MiB and flagged.
    if (notes.size() < program.p_filesz)
        core.truncatedNotes = true;
    if (!forEachNote(notes, [&core](const ElfNote &note) { return readNote(note, core); }))
        core.truncatedNotes = true;
}

// segmentAt searches by halves and needs this order. The sort is stable so that segments with the
// same address stay in the order of the program headers, which settles who comes first when they
// overlap.
void sortSegments(CoreFile &core)
{
    std::stable_sort(
        core.segments.begin(), core.segments.end(),
        [](const CoreSegment &a, const CoreSegment &b) { return a.address < b.address; });
    for (std::size_t i = 1; i < core.segments.size() && !core.segmentsOverlap; ++i) {
        const CoreSegment &previous = core.segments[i - 1];
        // Comparing neighbours is enough once sorted. The difference cannot go below zero, and
        // unlike address + memorySize it does not wrap at the top of the address space. After
        // 0x1000 with size 0x2000, a segment at 0x3000 is fine (0x2000 < 0x2000 fails), one at
        // 0x2000 overlaps.
        core.segmentsOverlap = core.segments[i].address - previous.address < previous.memorySize;
    }
}

// The program headers as many as the file holds (a core may be cut short),
// in one read: a process with a large map has tens of thousands of them.
std::vector<Elf64_Phdr> heldProgramHeaders(const ImageReader &file, const Elf64_Ehdr &header,
                                           std::uint64_t count, CoreFile &core)
{
    count = std::min(count, maxProgramHeaders);
    // Uses the count before it is cut to what the file holds, so that a core that ends within its
    // headers still shows a size it should have had. Ten headers at offset 64 need 64 + 560 = 624
    // bytes; a file of 400 holds six of them.
    core.expectedSize
        = std::max<std::uint64_t>(core.expectedSize, header.e_phoff + count * sizeof(Elf64_Phdr));
    const std::uint64_t held = header.e_phoff < core.fileSize
        ? (core.fileSize - header.e_phoff) / sizeof(Elf64_Phdr)
        : 0;
    // A failed read yields no headers, and readCoreFile then reports a core without threads.
    return readProgramHeaders(file, header, std::min(count, held))
        .value_or(std::vector<Elf64_Phdr>());
}

// The header of a core, and where it has more than PN_XNUM program headers,
// the section that counts them.
std::optional<std::uint64_t> coreHeader(const ImageReader &file, const std::string &path,
                                        Elf64_Ehdr &header, CoreFile &core)
{
    const std::optional<Elf64_Ehdr> read = elfHeader(file);
    // e_phentsize must match because the headers are later read straight into an array of
    // Elf64_Phdr.
    if (!read || read->e_ident[EI_CLASS] != ELFCLASS64 || read->e_type != ET_CORE
        || read->e_phentsize != sizeof(Elf64_Phdr)) {
        core.error = path + " is not a 64-bit ELF core";
        return std::nullopt;
    }
    header = *read;
    const std::optional<std::uint64_t> count = programHeaderCount(file, header);
    if (!count) {
        core.error = path + ": the count of its segments is not readable";
        return std::nullopt;
    }
    // The 16-bit e_phnum has no room for the real count here, so the section header at e_shoff is
    // part of what a whole core must contain.
    if (header.e_phnum == PN_XNUM)
        core.expectedSize = header.e_shoff + sizeof(Elf64_Shdr);
    return count;
}

} // namespace

// The pointer leads into segments and holds only as long as that vector is not changed. Null means
// that no segment covers the address.
const CoreSegment *CoreFile::segmentAt(std::uint64_t address) const
{
    // Only a damaged or forged core has overlapping segments: the first that
    // holds the address serves it.
    if (segmentsOverlap) {
        for (const CoreSegment &segment : segments) {
            // One unsigned comparison checks both ends: an address below the segment wraps to a
            // huge difference and fails.
            if (address - segment.address < segment.memorySize)
                return &segment;
        }
        return nullptr;
    }
    // readCoreFile keeps the segments in address order.
    const auto after = std::upper_bound(
        segments.begin(), segments.end(), address,
        [](std::uint64_t value, const CoreSegment &segment) { return value < segment.address; });
    // upper_bound gives the first segment that starts after the address, so the only candidate is
    // the one before it; at the very beginning there is none.
    if (after == segments.begin())
        return nullptr;
    const CoreSegment &segment = *(after - 1);
    return address - segment.address < segment.memorySize ? &segment : nullptr;
}

// Problems are told in core.error, never by a missing result. The descriptor is closed on return,
// so reading memory later takes one of its own, which CoreMemory holds.
CoreFile readCoreFile(const std::string &path)
{
    CoreFile core;
    const Ostrel::Contract::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        core.error = "cannot open the core " + path + ": " + strerror(errno);
        return core;
    }
    core.fileSize = std::uint64_t(status.st_size);
    const ImageReader file = fileImageReader(fd.get());
    Elf64_Ehdr header;
    const std::optional<std::uint64_t> count = coreHeader(file, path, header, core);
    if (!count)
        return core;
    for (const Elf64_Phdr &program : heldProgramHeaders(file, header, *count, core)) {
        // The furthest end that a header names is the size of a whole core; a smaller fileSize
        // shows that it was cut short.
        core.expectedSize
            = std::max<std::uint64_t>(core.expectedSize, program.p_offset + program.p_filesz);
        if (program.p_type == PT_LOAD)
            core.segments.push_back({program.p_vaddr, program.p_memsz, program.p_offset,
                                     program.p_filesz, program.p_flags});
        else if (program.p_type == PT_NOTE)
            readNoteSegment(file, program, core);
    }
    // Must come after the last segment was added and before anyone calls segmentAt, which also
    // relies on the overlap flag set here.
    sortSegments(core);
    // The segments and facts found so far stay in core beside the error.
    if (core.threads.empty() && core.error.empty())
        core.error = path + " holds no thread";
    return core;
}

// A range may run across segments that touch: 32 bytes at 0x1ff0 are read as 16 up to 0x2000 and
// 16 from the next segment. On false the buffer may already be partly filled, so its content must
// not be used. A size of 0 succeeds for any address.
bool CoreMemory::read(std::uint64_t address, void *buffer, std::uint64_t size) const
{
    auto *bytes = static_cast<char *>(buffer);
    const ImageReader file = fileImageReader(m_fd);
    while (size > 0) {
        const CoreSegment *segment = m_core.segmentAt(address);
        if (!segment)
            return false;
        const std::uint64_t inside = address - segment->address;
        if (inside >= segment->fileSize)
            return false; // not dumped
        const std::uint64_t chunk = std::min(size, segment->fileSize - inside);
        // The program header promises these bytes, but a core that was cut short may end before
        // them.
        if (segment->fileOffset + inside + chunk > m_core.fileSize
            || !file(segment->fileOffset + inside, bytes, chunk))
            return false;
        bytes += chunk;
        address += chunk;
        size -= chunk;
    }
    return true;
}

namespace {

// The ELF image that reader gives, whether it has a build-id or not.
std::optional<MappedImage> imageFacts(const ImageReader &read, ImageLayout layout)
{
    // Nothing means "not an ELF image"; an image without a build-id comes back with elf set and
    // buildId empty, and mappedImage treats the two differently.
    if (!elfHeader(read))
        return std::nullopt;
    MappedImage image;
    image.elf = true;
    std::string id = buildIdOf(read, layout);
    if (!id.empty())
        image.buildId = std::move(id);
    return image;
}

} // namespace

// The core's memory is asked first, since it shows what the process had mapped, while the file at
// that path may have been replaced since. The disk is only tried when memory gives no build-id.
MappedImage mappedImage(const CoreMemory &memory, const CoreMappedFile &mapped)
{
    // The ELF header lies at the start of a file, so a mapping of a later part has none to look
    // at.
    if (mapped.fileOffset != 0)
        return {};
    const ImageReader inMemory = [&](std::uint64_t offset, void *buffer, std::size_t size) {
        return offset < mapped.end - mapped.start
            && memory.read(mapped.start + offset, buffer, size);
    };
    const std::optional<MappedImage> inCore = imageFacts(inMemory, ImageLayout::Memory);
    if (inCore && inCore->buildId)
        return *inCore;
    const Ostrel::Contract::UniqueFd fd(open(mapped.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return inCore.value_or(MappedImage());
    const std::optional<MappedImage> onDisk
        = imageFacts(fileImageReader(fd.get()), ImageLayout::File);
    // An ELF file on disk wins even without a build-id; otherwise whatever memory showed is the
    // answer, if only that it was ELF.
    return onDisk ? *onDisk : inCore.value_or(MappedImage());
}

// Puts the file together again from its loaded segments. The result has three stages: untouched
// when the headers make no sense; start, end and fileSize without file when the image is above
// limit or not fully in the core; everything otherwise. Writable segments come out as the process
// left them, not as they were on disk.
LoadedImage loadedImage(const CoreMemory &memory, std::uint64_t loadStart, std::uint64_t limit)
{
    LoadedImage image;
    const ImageReader atStart = [&](std::uint64_t offset, void *buffer, std::size_t size) {
        // Keeps loadStart + offset from wrapping to a low address.
        return offset <= ~std::uint64_t(0) - loadStart
            && memory.read(loadStart + offset, buffer, size);
    };
    const std::optional<Elf64_Ehdr> header = elfHeader(atStart);
    if (!header || (header->e_type != ET_DYN && header->e_type != ET_EXEC))
        return image;
    const std::optional<std::vector<Elf64_Phdr>> programs = programHeaders(atStart, *header);
    if (!programs)
        return image;
    // Every PT_LOAD lies at the same distance from its place in the file as
    // the first one, which maps the file's start at loadStart.
    std::optional<std::uint64_t> bias;
    const std::uint64_t programsSize = std::uint64_t(programs->size()) * sizeof(Elf64_Phdr);
    // Starts with the end of the headers, which are copied in below whether or not a segment
    // covers them: 13 program headers at 64 reach to 64 + 728 = 792.
    std::uint64_t fileSize
        = std::max<std::uint64_t>(sizeof(Elf64_Ehdr), header->e_phoff + programsSize);
    std::uint64_t end = loadStart;
    for (const Elf64_Phdr &program : *programs) {
        if (program.p_type != PT_LOAD)
            continue;
        if (!bias) {
            // Both differences are unsigned and must not go below zero. A first segment with
            // offset 0 and address 0x400000, loaded at 0x400000, gives a bias of 0; one with
            // address 0 gives loadStart itself.
            if (program.p_offset > program.p_vaddr
                || loadStart < program.p_vaddr - program.p_offset)
                return image;
            bias = loadStart - (program.p_vaddr - program.p_offset);
        }
        // With p_offset + p_filesz unable to wrap, fileSize covers the file bytes of each segment,
        // and the reads into the string further down stay inside it.
        if (program.p_filesz > program.p_memsz
            || program.p_offset > ~std::uint64_t(0) - program.p_filesz
            || program.p_vaddr > ~std::uint64_t(0) - *bias - program.p_memsz)
            return image;
        fileSize = std::max<std::uint64_t>(fileSize, program.p_offset + program.p_filesz);
        end = std::max<std::uint64_t>(end, *bias + program.p_vaddr + program.p_memsz);
    }
    if (!bias)
        return image;
    image.start = loadStart;
    image.end = end;
    image.fileSize = fileSize;
    // Checked before the string is made, so limit bounds the memory used; the caller still learns
    // the size.
    if (fileSize > limit)
        return image;
    // Parts of the file that no segment loads stay zero.
    std::string file(fileSize, '\0');
    for (const Elf64_Phdr &program : *programs) {
        if (program.p_type == PT_LOAD && program.p_filesz > 0
            && !memory.read(*bias + program.p_vaddr, file.data() + program.p_offset,
                            program.p_filesz))
            return image;
    }
    // The headers as read, but for the section headers, which no segment
    // loads and so are not there to be read.
    Elf64_Ehdr rebuilt = *header;
    rebuilt.e_shoff = 0;
    rebuilt.e_shnum = 0;
    rebuilt.e_shstrndx = SHN_UNDEF;
    // Has to follow the segments: the first one usually brings the original ELF header with it and
    // would overwrite the cleared fields.
    memcpy(file.data(), &rebuilt, sizeof(rebuilt));
    memcpy(file.data() + header->e_phoff, programs->data(), programsSize);
    image.file = std::move(file);
    return image;
}

namespace {

// Bounds both the walk along a hash chain and the symbol table read: 262144 symbols of 24 bytes
// are 6 MiB.
constexpr std::uint64_t maxDynamicSymbols = 1 << 18;

// The number of symbols that a DT_GNU_HASH table describes: past the highest
// chain start, the chain runs to the entry whose lowest bit is set.
std::optional<std::uint64_t> gnuHashSymbolCount(const CoreMemory &memory, std::uint64_t table)
{
    std::uint32_t header[4]; // buckets, first hashed symbol, bloom words, bloom shift
    if (!memory.read(table, header, sizeof(header)) || header[0] == 0 || header[0] > (1u << 24)
        || header[2] > (1u << 24))
        return std::nullopt;
    // Behind the 16-byte header come the bloom words of 8 bytes, then the buckets of 4, then the
    // chains. With 4 bloom words and 3 buckets, the buckets start at table + 48 and the chains at
    // table + 60.
    const std::uint64_t buckets = table + sizeof(header) + std::uint64_t(header[2]) * 8;
    std::vector<std::uint32_t> bucket(header[0]);
    if (!memory.read(buckets, bucket.data(), std::uint64_t(bucket.size()) * 4))
        return std::nullopt;
    std::uint32_t last = 0;
    for (std::uint32_t start : bucket)
        last = std::max(last, start);
    // No bucket leads to a hashed symbol, so the table holds just the unhashed ones that come
    // before header[1].
    if (last < header[1])
        return std::uint64_t(header[1]);
    const std::uint64_t chains = buckets + std::uint64_t(bucket.size()) * 4;
    for (std::uint64_t index = last; index < maxDynamicSymbols; ++index) {
        std::uint32_t hash = 0;
        // The chains have no entries for the unhashed symbols. With header[1] = 5 and last = 9 the
        // walk starts at entry 4; if entry 5 is the first with its lowest bit set, that is symbol
        // 10 and the count is 11.
        if (!memory.read(chains + (index - header[1]) * 4, &hash, sizeof(hash)))
            return std::nullopt;
        if (hash & 1)
            return index + 1;
    }
    return std::nullopt;
}

} // namespace

// Names the function around address from the tables that the loader keeps in memory, so neither
// the file nor its section headers are needed. The name is returned as stored, mangled for C++.
// Nothing comes back when a table is not in the core or no function covers the address.
std::optional<std::string> dynamicSymbolAt(const CoreMemory &memory, std::uint64_t loadStart,
                                           std::uint64_t address)
{
    const ImageReader image
        = [&memory, loadStart](std::uint64_t offset, void *buffer, std::size_t size) {
              return memory.read(loadStart + offset, buffer, size);
          };
    const std::optional<Elf64_Ehdr> header = elfHeader(image);
    if (!header || header->e_type != ET_DYN)
        return std::nullopt;
    const std::optional<std::vector<Elf64_Phdr>> programs = programHeaders(image, *header);
    if (!programs)
        return std::nullopt;
    std::optional<std::uint64_t> firstLoad;
    std::optional<Elf64_Phdr> dynamic;
    for (const Elf64_Phdr &program : *programs) {
        // Mappings begin on a page boundary, so a first segment at 0x1234 is compared with
        // loadStart as 0x1000.
        if (program.p_type == PT_LOAD && !firstLoad)
            firstLoad = program.p_vaddr & ~std::uint64_t(4095);
        if (program.p_type == PT_DYNAMIC)
            dynamic = program;
    }
    // 64 KiB are 4096 dynamic entries, and the cap comes before the vector is sized by p_memsz.
    if (!firstLoad || !dynamic || dynamic->p_memsz > 64 * 1024 || loadStart < *firstLoad)
        return std::nullopt;
    const std::uint64_t bias = loadStart - *firstLoad;
    std::vector<Elf64_Dyn> entries(dynamic->p_memsz / sizeof(Elf64_Dyn));
    if (!memory.read(bias + dynamic->p_vaddr, entries.data(),
                     std::uint64_t(entries.size()) * sizeof(Elf64_Dyn)))
        return std::nullopt;
    std::uint64_t symbols = 0, strings = 0, stringsSize = 0, gnuHash = 0, hash = 0;
    // Relocated in place by the loader; an entry that was not is a file address.
    const auto loaded
        = [bias](std::uint64_t value) { return value >= bias ? value : value + bias; };
    for (const Elf64_Dyn &entry : entries) {
        if (entry.d_tag == DT_NULL)
            break;
        switch (entry.d_tag) {
        case DT_SYMTAB:
            // With a bias of 0x7f0000000000, a value of 0x3c8 becomes 0x7f00000003c8, while one
            // that is already above the bias is taken as it stands.
            symbols = loaded(entry.d_un.d_ptr);
            break;
        case DT_STRTAB:
            strings = loaded(entry.d_un.d_ptr);
            break;
        case DT_STRSZ:
            // A size, not an address, so it does not go through loaded.
            stringsSize = entry.d_un.d_val;
            break;
        case DT_GNU_HASH:
            gnuHash = loaded(entry.d_un.d_ptr);
            break;
        case DT_HASH:
            hash = loaded(entry.d_un.d_ptr);
            break;
        default:
            break;
        }
    }
    std::optional<std::uint64_t> count;
    // No dynamic entry tells the number of symbols, so it comes from a hash table. The second word
    // of a DT_HASH table, its chain count, equals the number of symbols and serves when the GNU
    // table is absent or unreadable.
    if (gnuHash)
        count = gnuHashSymbolCount(memory, gnuHash);
    std::uint32_t chains[2];
    if (!count && hash && memory.read(hash, chains, sizeof(chains)))
        count = chains[1];
    if (!symbols || !strings || !count || *count > maxDynamicSymbols)
        return std::nullopt;
    std::vector<Elf64_Sym> table(*count);
    if (!memory.read(symbols, table.data(), std::uint64_t(table.size()) * sizeof(Elf64_Sym)))
        return std::nullopt;
    const Elf64_Sym *best = nullptr;
    for (const Elf64_Sym &symbol : table) {
        const int type = ELF64_ST_TYPE(symbol.st_info);
        // Undefined symbols are imports whose code lies in another image.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF
            || symbol.st_value == 0)
            continue;
        const std::uint64_t start = bias + symbol.st_value;
        // A symbol of size 0 counts as one byte and so matches only at its exact start. Where
        // several cover the address, the one that starts last wins; with equal starts, the first
        // in the table.
        if (address >= start && address - start < std::max<std::uint64_t>(symbol.st_size, 1)
            && (!best || symbol.st_value > best->st_value))
            best = &symbol;
    }
    if (!best || best->st_name >= stringsSize)
        return std::nullopt;
    char name[1024] = {};
    // The read stops at the end of the string table or after 1023 bytes, so a longer name is cut.
    // It usually runs past the name into its neighbours, and the std::string made below ends at
    // the first NUL.
    const std::uint64_t length
        = std::min<std::uint64_t>(sizeof(name) - 1, stringsSize - best->st_name);
    if (!memory.read(strings + best->st_name, name, length))
        return std::nullopt;
    name[length] = '\0';
    return std::string(name);
}

} // namespace Pelcor
