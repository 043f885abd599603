#include "corefile.h"

#include "contract/cpu.h"

#include <QtCore/QFile>
#include <QtCore/QVector>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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
constexpr quint64 maxNotesSize = quint64(64) << 20;
constexpr quint64 maxProgramHeaders = 1 << 20;

#ifndef NT_SIGINFO
constexpr quint32 NT_SIGINFO = 0x53494749;
#endif
#ifndef NT_FILE
constexpr quint32 NT_FILE = 0x46494c45;
#endif
constexpr quint32 ostrelThreadNames = 1;
constexpr quint32 ostrelCaptureFacts = 2;

class FileReader
{
public:
    explicit FileReader(int fd)
        : m_fd(fd)
    {
    }
    bool read(quint64 offset, void *buffer, quint64 size) const
    {
        auto *bytes = static_cast<char *>(buffer);
        while (size > 0) {
            const ssize_t got = pread(m_fd, bytes, size, off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            bytes += got;
            offset += quint64(got);
            size -= quint64(got);
        }
        return true;
    }
    // As much of [offset, offset + size) as the file holds.
    QByteArray readUpTo(quint64 offset, quint64 size, quint64 fileSize) const
    {
        if (offset >= fileSize)
            return QByteArray();
        size = std::min(size, fileSize - offset);
        QByteArray bytes(int(size), Qt::Uninitialized);
        if (!read(offset, bytes.data(), size))
            return QByteArray();
        return bytes;
    }

private:
    int m_fd;
};

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(Descriptor)
    int get() const { return m_fd; }

private:
    int m_fd;
};

template<typename T>
bool copyOut(const QByteArray &bytes, T *value)
{
    if (size_t(bytes.size()) < sizeof(T))
        return false;
    memcpy(value, bytes.constData(), sizeof(T));
    return true;
}

void readPrstatus(const QByteArray &desc, CoreFile &core)
{
    elf_prstatus status;
    if (!copyOut(desc, &status))
        return;
    CoreThread thread;
    thread.tid = status.pr_pid;
    thread.signal = status.pr_cursig;
    static_assert(sizeof(status.pr_reg) == sizeof(thread.registers), "the register set's layout");
    memcpy(thread.registers.data(), &status.pr_reg, sizeof(thread.registers));
    Ostrel::Cpu::Registers registers;
    memcpy(&registers, &status.pr_reg, sizeof(registers));
    thread.pc = Ostrel::Cpu::programCounter(registers);
    thread.sp = Ostrel::Cpu::stackPointer(registers);
    thread.syscall = Ostrel::Cpu::interruptedSyscall(registers);
    core.threads.append(thread);
}

void readFileNote(const QByteArray &desc, CoreFile &core)
{
    quint64 header[2];
    if (!copyOut(desc, &header))
        return;
    const quint64 count = header[0];
    const quint64 pageSize = header[1];
    const quint64 tableEnd = 16 + count * 24;
    if (count > quint64(desc.size()) / 24 || tableEnd > quint64(desc.size()))
        return;
    const char *names = desc.constData() + tableEnd;
    const char *end = desc.constData() + desc.size();
    for (quint64 i = 0; i < count && names < end; ++i) {
        quint64 entry[3];
        memcpy(entry, desc.constData() + 16 + i * 24, sizeof(entry));
        const char *nul = static_cast<const char *>(memchr(names, 0, size_t(end - names)));
        if (!nul)
            break;
        core.files.append({entry[0], entry[1], entry[2] * pageSize, QFile::decodeName(names)});
        names = nul + 1;
    }
}

void readThreadNames(const QByteArray &desc, CoreFile &core)
{
    constexpr int record = 4 + 16;
    for (int at = 0; at + record <= desc.size(); at += record) {
        quint32 tid = 0;
        memcpy(&tid, desc.constData() + at, 4);
        const QByteArray name = QByteArray(desc.constData() + at + 4, 16);
        core.threadNames.insert(
            int(tid),
            QString::fromUtf8(name.left(name.indexOf('\0') < 0 ? 16 : name.indexOf('\0'))));
    }
}

// "<tid> <rest>"
std::optional<std::pair<int, QString>> threadFact(const QString &value)
{
    bool ok = false;
    const int tid = value.section(QLatin1Char(' '), 0, 0).toInt(&ok);
    if (!ok)
        return std::nullopt;
    return std::make_pair(tid, value.section(QLatin1Char(' '), 1));
}

void readCaptureFacts(const QByteArray &desc, CoreFile &core)
{
    for (const QByteArray &rawLine : desc.split('\n')) {
        const QString line = QString::fromUtf8(rawLine);
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        if (key.startsWith(QLatin1String("env:"))) {
            core.channel << key.mid(4) + QLatin1Char('=') + value;
        } else if (key == QLatin1String("crashed")) {
            bool ok = false;
            const int tid = value.toInt(&ok);
            if (ok)
                core.crashed = tid;
        } else if (key == QLatin1String("overflow")) {
            bool ok = false;
            const int tid = value.toInt(&ok);
            if (ok)
                core.overflows.insert(tid);
        } else if (key == QLatin1String("capture")) {
            core.capture = value;
        } else if (key == QLatin1String("incomplete")) {
            core.captureIncomplete << value;
        } else if (const auto fact = threadFact(value)) {
            if (key == QLatin1String("state"))
                core.states.insert(fact->first, fact->second.left(1));
            else if (key == QLatin1String("syscall"))
                core.syscalls.insert(fact->first, fact->second.toInt());
            else if (key == QLatin1String("stackcut"))
                core.stackCuts.insert(fact->first, fact->second.toULongLong());
        }
    }
}

void readNote(const QByteArray &owner, quint32 type, const QByteArray &desc, CoreFile &core)
{
    if (owner == "CORE") {
        switch (type) {
        case NT_PRSTATUS:
            readPrstatus(desc, core);
            break;
        case NT_PRPSINFO: {
            elf_prpsinfo info;
            if (copyOut(desc, &info)) {
                core.pid = info.pr_pid;
                core.processName = QString::fromUtf8(
                    info.pr_fname, int(strnlen(info.pr_fname, sizeof(info.pr_fname))));
            }
            break;
        }
        case NT_SIGINFO: {
            siginfo_t info;
            if (copyOut(desc, &info) && info.si_signo > 0) {
                core.signalInfo = CoreSignalInfo{info.si_signo, info.si_code,
                                                 quint64(quintptr(info.si_addr)), std::nullopt};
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
    } else if (owner == "OSTREL") {
        core.snapshot = true;
        if (type == ostrelThreadNames)
            readThreadNames(desc, core);
        else if (type == ostrelCaptureFacts)
            readCaptureFacts(desc, core);
    }
}

quint64 align4(quint64 value)
{
    return (value + 3) & ~quint64(3);
}

void readNotes(const QByteArray &notes, CoreFile &core)
{
    quint64 at = 0;
    const quint64 size = quint64(notes.size());
    while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr header;
        memcpy(&header, notes.constData() + at, sizeof(header));
        const quint64 nameAt = at + sizeof(header);
        const quint64 descAt = nameAt + align4(header.n_namesz);
        const quint64 next = descAt + align4(header.n_descsz);
        if (header.n_namesz > size || header.n_descsz > size || next > size) {
            core.truncatedNotes = true;
            return;
        }
        QByteArray owner(notes.constData() + nameAt, int(header.n_namesz));
        if (owner.endsWith('\0'))
            owner.chop(1);
        readNote(owner, header.n_type, notes.mid(int(descAt), int(header.n_descsz)), core);
        at = next;
    }
}

} // namespace

const CoreSegment *CoreFile::segmentAt(quint64 address) const
{
    // Only a damaged or forged core has overlapping segments: the first that
    // holds the address serves it.
    if (segmentsOverlap) {
        for (const CoreSegment &segment : segments) {
            if (address - segment.address < segment.memorySize)
                return &segment;
        }
        return nullptr;
    }
    // readCoreFile keeps the segments in address order.
    const auto after = std::upper_bound(
        segments.begin(), segments.end(), address,
        [](quint64 value, const CoreSegment &segment) { return value < segment.address; });
    if (after == segments.begin())
        return nullptr;
    const CoreSegment &segment = *(after - 1);
    return address - segment.address < segment.memorySize ? &segment : nullptr;
}

CoreFile readCoreFile(const QString &path)
{
    CoreFile core;
    const Descriptor fd(open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        core.error = QStringLiteral("cannot open the core %1: %2")
                         .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return core;
    }
    core.fileSize = quint64(status.st_size);
    const FileReader file(fd.get());
    Elf64_Ehdr header;
    if (!file.read(0, &header, sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_CORE
        || header.e_phentsize != sizeof(Elf64_Phdr)) {
        core.error = QStringLiteral("%1 is not a 64-bit ELF core").arg(path);
        return core;
    }
    quint64 count = header.e_phnum;
    if (count == PN_XNUM) {
        // More than 65534 segments: the real count is in section 0's sh_info.
        Elf64_Shdr first;
        if (header.e_shoff == 0 || !file.read(header.e_shoff, &first, sizeof(first))) {
            core.error = QStringLiteral("%1: the count of its segments is not readable").arg(path);
            return core;
        }
        count = first.sh_info;
        core.expectedSize = header.e_shoff + sizeof(first);
    }
    count = std::min(count, maxProgramHeaders);
    core.expectedSize
        = std::max<quint64>(core.expectedSize, header.e_phoff + count * sizeof(Elf64_Phdr));
    // In one read, as many as the file holds (a core may be cut short): a
    // process with a large map has tens of thousands of them.
    const quint64 held = header.e_phoff < core.fileSize
        ? (core.fileSize - header.e_phoff) / sizeof(Elf64_Phdr)
        : 0;
    QVector<Elf64_Phdr> headers(int(std::min(count, held)));
    if (!file.read(header.e_phoff, headers.data(), quint64(headers.size()) * sizeof(Elf64_Phdr)))
        headers.clear();
    for (const Elf64_Phdr &program : headers) {
        core.expectedSize
            = std::max<quint64>(core.expectedSize, program.p_offset + program.p_filesz);
        if (program.p_type == PT_LOAD) {
            core.segments.append({program.p_vaddr, program.p_memsz, program.p_offset,
                                  program.p_filesz, program.p_flags});
        } else if (program.p_type == PT_NOTE) {
            const QByteArray notes = file.readUpTo(
                program.p_offset, std::min<quint64>(program.p_filesz, maxNotesSize), core.fileSize);
            if (quint64(notes.size()) < program.p_filesz)
                core.truncatedNotes = true;
            readNotes(notes, core);
        }
    }
    std::stable_sort(
        core.segments.begin(), core.segments.end(),
        [](const CoreSegment &a, const CoreSegment &b) { return a.address < b.address; });
    for (int i = 1; i < core.segments.size() && !core.segmentsOverlap; ++i) {
        const CoreSegment &previous = core.segments.at(i - 1);
        core.segmentsOverlap = core.segments.at(i).address - previous.address < previous.memorySize;
    }
    if (core.threads.isEmpty() && core.error.isEmpty())
        core.error = QStringLiteral("%1 holds no thread").arg(path);
    return core;
}

bool CoreMemory::read(quint64 address, void *buffer, quint64 size) const
{
    auto *bytes = static_cast<char *>(buffer);
    const FileReader file(m_fd);
    while (size > 0) {
        const CoreSegment *segment = m_core.segmentAt(address);
        if (!segment)
            return false;
        const quint64 inside = address - segment->address;
        if (inside >= segment->fileSize)
            return false; // not dumped
        const quint64 chunk = std::min(size, segment->fileSize - inside);
        if (segment->fileOffset + inside + chunk > m_core.fileSize
            || !file.read(segment->fileOffset + inside, bytes, chunk))
            return false;
        bytes += chunk;
        address += chunk;
        size -= chunk;
    }
    return true;
}

namespace {

// read(offset, buffer, size) reads the image at a file offset. The notes that
// hold the build-id lie in the image's first segment, which maps the file from
// offset 0 on, so the same offsets serve in the core's memory.
template<typename Read>
std::optional<Elf64_Ehdr> elfHeaderOf(const Read &read)
{
    Elf64_Ehdr header;
    if (!read(0, &header, sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    return header;
}

// The program headers of a 64-bit image, at most 256 of them.
template<typename Read>
std::optional<QVector<Elf64_Phdr>> programHeadersOf(const Read &read, const Elf64_Ehdr &header)
{
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_phnum > 256)
        return std::nullopt;
    QVector<Elf64_Phdr> programs(header.e_phnum);
    if (!read(header.e_phoff, programs.data(), quint64(programs.size()) * sizeof(Elf64_Phdr)))
        return std::nullopt;
    return programs;
}

template<typename Read>
std::optional<MappedImage> imageFacts(const Read &read)
{
    const std::optional<Elf64_Ehdr> header = elfHeaderOf(read);
    if (!header)
        return std::nullopt;
    MappedImage image;
    image.elf = true;
    const std::optional<QVector<Elf64_Phdr>> programs = programHeadersOf(read, *header);
    if (!programs)
        return image;
    for (const Elf64_Phdr &program : *programs) {
        if (program.p_type != PT_NOTE || program.p_filesz > 65536)
            continue;
        QByteArray notes(int(program.p_filesz), Qt::Uninitialized);
        if (!read(program.p_offset, notes.data(), program.p_filesz))
            continue;
        quint64 at = 0;
        while (at + sizeof(Elf64_Nhdr) <= quint64(notes.size())) {
            Elf64_Nhdr note;
            memcpy(&note, notes.constData() + at, sizeof(note));
            const quint64 descAt = at + sizeof(note) + align4(note.n_namesz);
            const quint64 next = descAt + align4(note.n_descsz);
            if (next > quint64(notes.size()))
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && memcmp(notes.constData() + at + sizeof(note), "GNU", 4) == 0) {
                image.buildId
                    = QString::fromLatin1(notes.mid(int(descAt), int(note.n_descsz)).toHex());
                return image;
            }
            at = next;
        }
    }
    return image;
}

} // namespace

MappedImage mappedImage(const CoreMemory &memory, const CoreMappedFile &mapped)
{
    if (mapped.fileOffset != 0)
        return {};
    const auto inMemory = [&](quint64 offset, void *buffer, quint64 size) {
        return offset < mapped.end - mapped.start
            && memory.read(mapped.start + offset, buffer, size);
    };
    const std::optional<MappedImage> inCore = imageFacts(inMemory);
    if (inCore && inCore->buildId)
        return *inCore;
    const Descriptor fd(open(QFile::encodeName(mapped.path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return inCore.value_or(MappedImage());
    const FileReader file(fd.get());
    const std::optional<MappedImage> onDisk
        = imageFacts([&](quint64 offset, void *buffer, quint64 size) {
              return file.read(offset, buffer, size);
          });
    return onDisk ? *onDisk : inCore.value_or(MappedImage());
}

LoadedImage loadedImage(const CoreMemory &memory, quint64 loadStart, quint64 limit)
{
    LoadedImage image;
    const auto atStart = [&](quint64 offset, void *buffer, quint64 size) {
        return offset <= ~quint64(0) - loadStart && memory.read(loadStart + offset, buffer, size);
    };
    const std::optional<Elf64_Ehdr> header = elfHeaderOf(atStart);
    if (!header || (header->e_type != ET_DYN && header->e_type != ET_EXEC))
        return image;
    const std::optional<QVector<Elf64_Phdr>> programs = programHeadersOf(atStart, *header);
    if (!programs)
        return image;
    // Every PT_LOAD lies at the same distance from its place in the file as
    // the first one, which maps the file's start at loadStart.
    std::optional<quint64> bias;
    const quint64 programsSize = quint64(programs->size()) * sizeof(Elf64_Phdr);
    quint64 fileSize = std::max<quint64>(sizeof(Elf64_Ehdr), header->e_phoff + programsSize);
    quint64 end = loadStart;
    for (const Elf64_Phdr &program : *programs) {
        if (program.p_type != PT_LOAD)
            continue;
        if (!bias) {
            if (program.p_offset > program.p_vaddr
                || loadStart < program.p_vaddr - program.p_offset)
                return image;
            bias = loadStart - (program.p_vaddr - program.p_offset);
        }
        if (program.p_filesz > program.p_memsz || program.p_offset > ~quint64(0) - program.p_filesz
            || program.p_vaddr > ~quint64(0) - *bias - program.p_memsz)
            return image;
        fileSize = std::max<quint64>(fileSize, program.p_offset + program.p_filesz);
        end = std::max<quint64>(end, *bias + program.p_vaddr + program.p_memsz);
    }
    if (!bias)
        return image;
    image.start = loadStart;
    image.end = end;
    image.fileSize = fileSize;
    if (fileSize > limit || fileSize > quint64(std::numeric_limits<int>::max()))
        return image;
    QByteArray file(int(fileSize), '\0');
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
    memcpy(file.data(), &rebuilt, sizeof(rebuilt));
    memcpy(file.data() + header->e_phoff, programs->constData(), programsSize);
    image.file = file;
    return image;
}

namespace {

constexpr quint64 maxDynamicSymbols = 1 << 18;

// The number of symbols that a DT_GNU_HASH table describes: past the highest
// chain start, the chain runs to the entry whose lowest bit is set.
std::optional<quint64> gnuHashSymbolCount(const CoreMemory &memory, quint64 table)
{
    quint32 header[4]; // buckets, first hashed symbol, bloom words, bloom shift
    if (!memory.read(table, header, sizeof(header)) || header[0] == 0 || header[0] > (1u << 24)
        || header[2] > (1u << 24))
        return std::nullopt;
    const quint64 buckets = table + sizeof(header) + quint64(header[2]) * 8;
    QVector<quint32> bucket(static_cast<int>(header[0]));
    if (!memory.read(buckets, bucket.data(), quint64(bucket.size()) * 4))
        return std::nullopt;
    quint32 last = 0;
    for (quint32 start : bucket)
        last = std::max(last, start);
    if (last < header[1])
        return quint64(header[1]);
    const quint64 chains = buckets + quint64(bucket.size()) * 4;
    for (quint64 index = last; index < maxDynamicSymbols; ++index) {
        quint32 hash = 0;
        if (!memory.read(chains + (index - header[1]) * 4, &hash, sizeof(hash)))
            return std::nullopt;
        if (hash & 1)
            return index + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> dynamicSymbolAt(const CoreMemory &memory, quint64 loadStart,
                                          quint64 address)
{
    const auto image = [&memory, loadStart](quint64 offset, void *buffer, quint64 size) {
        return memory.read(loadStart + offset, buffer, size);
    };
    const std::optional<Elf64_Ehdr> header = elfHeaderOf(image);
    if (!header || header->e_type != ET_DYN)
        return std::nullopt;
    const std::optional<QVector<Elf64_Phdr>> programs = programHeadersOf(image, *header);
    if (!programs)
        return std::nullopt;
    std::optional<quint64> firstLoad;
    std::optional<Elf64_Phdr> dynamic;
    for (const Elf64_Phdr &program : *programs) {
        if (program.p_type == PT_LOAD && !firstLoad)
            firstLoad = program.p_vaddr & ~quint64(4095);
        if (program.p_type == PT_DYNAMIC)
            dynamic = program;
    }
    if (!firstLoad || !dynamic || dynamic->p_memsz > 64 * 1024 || loadStart < *firstLoad)
        return std::nullopt;
    const quint64 bias = loadStart - *firstLoad;
    QVector<Elf64_Dyn> entries(int(dynamic->p_memsz / sizeof(Elf64_Dyn)));
    if (!memory.read(bias + dynamic->p_vaddr, entries.data(),
                     quint64(entries.size()) * sizeof(Elf64_Dyn)))
        return std::nullopt;
    quint64 symbols = 0, strings = 0, stringsSize = 0, gnuHash = 0, hash = 0;
    // Relocated in place by the loader; an entry that was not is a file address.
    const auto loaded = [bias](quint64 value) { return value >= bias ? value : value + bias; };
    for (const Elf64_Dyn &entry : entries) {
        if (entry.d_tag == DT_NULL)
            break;
        switch (entry.d_tag) {
        case DT_SYMTAB:
            symbols = loaded(entry.d_un.d_ptr);
            break;
        case DT_STRTAB:
            strings = loaded(entry.d_un.d_ptr);
            break;
        case DT_STRSZ:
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
    std::optional<quint64> count;
    if (gnuHash)
        count = gnuHashSymbolCount(memory, gnuHash);
    quint32 chains[2];
    if (!count && hash && memory.read(hash, chains, sizeof(chains)))
        count = chains[1];
    if (!symbols || !strings || !count || *count > maxDynamicSymbols)
        return std::nullopt;
    QVector<Elf64_Sym> table(static_cast<int>(*count));
    if (!memory.read(symbols, table.data(), quint64(table.size()) * sizeof(Elf64_Sym)))
        return std::nullopt;
    const Elf64_Sym *best = nullptr;
    for (const Elf64_Sym &symbol : table) {
        const int type = ELF64_ST_TYPE(symbol.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF
            || symbol.st_value == 0)
            continue;
        const quint64 start = bias + symbol.st_value;
        if (address >= start && address - start < std::max<quint64>(symbol.st_size, 1)
            && (!best || symbol.st_value > best->st_value))
            best = &symbol;
    }
    if (!best || best->st_name >= stringsSize)
        return std::nullopt;
    char name[1024] = {};
    const quint64 length = std::min<quint64>(sizeof(name) - 1, stringsSize - best->st_name);
    if (!memory.read(strings + best->st_name, name, length))
        return std::nullopt;
    name[length] = '\0';
    return QByteArray(name);
}

} // namespace Pelcor
