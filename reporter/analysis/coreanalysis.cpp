// The analysis runs in a child process. The parent first reads what the core
// says by itself (threads, registers, signal, mapped files, build-ids), which
// cannot exhaust anything, then lets the child unwind and symbolise under an
// address-space limit while it waits with a deadline. The child sends what it
// finds as it goes: the modules, every thread's walk, then each module's
// symbols. Whatever the child does not send in time, the parent reports from
// the core alone, saying what is missing and why.
#include "coreanalysis.h"

#include "handlerframes.h"
#include "corefile.h"
#include "debugcache.h"
#include "elfimage.h"
#include "signalnames.h"
#include "symboliser.h"

#include "contract/cpu.h"

#include <QtCore/QDataStream>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Pelcor {

// The model's types as the child sends them (this file's own).
static QDataStream &operator<<(QDataStream &out, const SignalContext &c)
{
    return out << c.rip << c.trapNumber << c.errorCode << c.faultAddress << c.rdi << c.rsi << c.rdx
               << c.rsp << c.code;
}
static QDataStream &operator>>(QDataStream &in, SignalContext &c)
{
    return in >> c.rip >> c.trapNumber >> c.errorCode >> c.faultAddress >> c.rdi >> c.rsi >> c.rdx
        >> c.rsp >> c.code;
}

template<typename T>
static void writeOptional(QDataStream &out, const std::optional<T> &value)
{
    out << bool(value);
    if (value)
        out << *value;
}
template<typename T>
static void readOptional(QDataStream &in, std::optional<T> &value)
{
    bool present = false;
    in >> present;
    value.reset();
    if (present) {
        T inner{};
        in >> inner;
        value = inner;
    }
}

static QDataStream &operator<<(QDataStream &out, const Frame &f)
{
    out << f.address;
    writeOptional(out, f.module);
    writeOptional(out, f.offset);
    writeOptional(out, f.function);
    writeOptional(out, f.file);
    writeOptional(out, f.line);
    return out << f.inlined;
}
static QDataStream &operator>>(QDataStream &in, Frame &f)
{
    in >> f.address;
    readOptional(in, f.module);
    readOptional(in, f.offset);
    readOptional(in, f.function);
    readOptional(in, f.file);
    readOptional(in, f.line);
    return in >> f.inlined;
}

static QDataStream &operator<<(QDataStream &out, const Module &m)
{
    out << m.path << m.start << m.end;
    writeOptional(out, m.buildId);
    return out;
}
static QDataStream &operator>>(QDataStream &in, Module &m)
{
    in >> m.path >> m.start >> m.end;
    readOptional(in, m.buildId);
    return in;
}

namespace {

// The core names files by the kernel's bytes and holds the capture's text as
// UTF-8.
QString pathOf(const std::string &path)
{
    return QFile::decodeName(path.c_str());
}

QString textOf(const std::string &text)
{
    return QString::fromStdString(text);
}

// A walk that goes on this long is a loop in a broken stack, not a recursion.
constexpr qint64 maxWalkFrames = qint64(1) << 20;

struct RawFrame
{
    quint64 pc = 0;
    bool activation = false; // the pc is exact: the first frame, or one a signal interrupted
    std::optional<SignalContext> signalContext; // read where the frame may be a signal trampoline
};

struct Walk
{
    int tid = 0;
    QVector<RawFrame> innermost;
    QVector<RawFrame> outermost; // directly after innermost unless frames were left out
    qint64 leftOut = 0;
    QString stopped; // why the walk ended before the outermost frame, if it did
};

// ---- what the child sends ------------------------------------------------

enum class Message : quint8 {
    Modules = 1,
    Walk,
    WalksDone,
    ModuleStarted,
    ModuleSymbols,
    Note,
    Finished
};

QDataStream &operator<<(QDataStream &out, const RawFrame &f)
{
    out << f.pc << f.activation;
    writeOptional(out, f.signalContext);
    return out;
}
QDataStream &operator>>(QDataStream &in, RawFrame &f)
{
    in >> f.pc >> f.activation;
    readOptional(in, f.signalContext);
    return in;
}

QDataStream &operator<<(QDataStream &out, const Walk &w)
{
    return out << w.tid << w.innermost << w.outermost << w.leftOut << w.stopped;
}
QDataStream &operator>>(QDataStream &in, Walk &w)
{
    return in >> w.tid >> w.innermost >> w.outermost >> w.leftOut >> w.stopped;
}

// ---- the child ---------------------------------------------------------

struct ChildPlan
{
    QVector<int> tids; // the threads to walk, in the report's order
    int maxFrames = 256;
    bool symbolise = true; // false: a second try that only unwinds
    qint64 walkBudgetMs = 4000;
    qint64 symbolBudgetMs = 8500;
    quint64 inflateLimit = quint64(256) << 20; // declared uncompressed debug sections, per file
    quint64 imageLimit = quint64(128) << 20; // images of modules rebuilt from the core, together
    quint64 addressSpace = 0; // more than at the start; 0: no limit
    quint64 memoryBytes = 0; // the bounds as given, for the reasons
    qint64 timeMs = 0;
};

class Channel
{
public:
    explicit Channel(int fd)
        : m_fd(fd)
    {
    }
    template<typename... Parts>
    void send(Message type, const Parts &...parts)
    {
        QByteArray payload;
        {
            QDataStream out(&payload, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_15);
            out << quint8(type);
            if constexpr (sizeof...(parts) > 0)
                (out << ... << parts);
        }
        const quint32 length = quint32(payload.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        writeAll(&length, sizeof(length));
        writeAll(payload.constData(), size_t(payload.size()));
    }

private:
    void writeAll(const void *data, size_t size)
    {
        const char *bytes = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t written = write(m_fd, bytes, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                _exit(3); // the parent is gone or gave up
            bytes += written;
            size -= size_t(written);
        }
    }
    int m_fd;
    std::mutex m_mutex;
};

// Files whose compressed debug sections declare more than this when inflated
// are refused before libdw inflates them.
std::atomic<quint64> s_inflateLimit{quint64(256) << 20};
Channel *s_channel = nullptr;

// What the compressed debug sections of a file declare to inflate to.
quint64 declaredDebugSize(Elf *elf)
{
    size_t names = 0;
    if (!elf || elf_getshdrstrndx(elf, &names) != 0)
        return 0;
    quint64 total = 0;
    for (Elf_Scn *section = elf_nextscn(elf, nullptr); section;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header))
            continue;
        const char *name = elf_strptr(elf, names, header.sh_name);
        if (!name)
            continue;
        if ((header.sh_flags & SHF_COMPRESSED) && strncmp(name, ".debug", 6) == 0) {
            GElf_Chdr compression;
            if (gelf_getchdr(section, &compression))
                total += compression.ch_size;
            else
                total += std::numeric_limits<quint32>::max(); // unreadable: treat as absurd
        } else if (strncmp(name, ".zdebug", 7) == 0) {
            // "ZLIB" and the inflated size, big-endian.
            Elf_Data *raw = elf_rawdata(section, nullptr);
            if (raw && raw->d_size >= 12 && memcmp(raw->d_buf, "ZLIB", 4) == 0) {
                quint64 size = 0;
                for (int i = 0; i < 8; ++i)
                    size = (size << 8) | static_cast<const quint8 *>(raw->d_buf)[4 + i];
                total += size;
            }
        }
    }
    return total;
}

QString mebibytes(quint64 bytes)
{
    return QString::number((bytes + (quint64(1) << 19)) >> 20);
}

QString refusal(const QString &file, quint64 declared)
{
    return QStringLiteral("debug information of %1 not read: its compressed sections declare "
                          "%2 MiB inflated, more than the analysis allows (%3 MiB, half its "
                          "memory bound)")
        .arg(file, mebibytes(declared), mebibytes(s_inflateLimit.load()));
}

// The standard search (the user's cache of inflated debug files first), except
// for a debug file that would inflate beyond the limit.
int findBoundedDebuginfo(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base,
                         const char *fileName, const char *debuglink, GElf_Word crc,
                         char **debugFileName)
{
    const int fd = findCachedDebuginfo(module, userdata, name, base, fileName, debuglink, crc,
                                       debugFileName);
    if (fd < 0)
        return fd;
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    const quint64 declared = declaredDebugSize(elf);
    elf_end(elf);
    if (declared <= s_inflateLimit.load())
        return fd;
    if (s_channel)
        s_channel->send(
            Message::Note,
            refusal(QString::fromUtf8(*debugFileName ? *debugFileName : name), declared));
    close(fd);
    free(*debugFileName);
    *debugFileName = nullptr;
    return -1;
}

int noDebuginfo(Dwfl_Module *, void **, const char *, Dwarf_Addr, const char *, const char *,
                GElf_Word, char **)
{
    return -1;
}

// A module reported from its image in the core (its file gone or replaced)
// carries that image in its user data; libdwfl owns the Elf it is given and
// ends it with the session, which keeps the image until then.
int findElfInCoreOrLocally(Dwfl_Module *module, void **userdata, const char *moduleName,
                           Dwarf_Addr base, char **fileName, Elf **elf)
{
    if (!*userdata)
        return findLocalElf(module, userdata, moduleName, base, fileName, elf);
    auto *image = static_cast<std::string *>(*userdata);
    *elf = elf_memory(image->data(), size_t(image->size()));
    return -1;
}

char *s_debuginfoPath = debuginfoSearchPath();
const Dwfl_Callbacks s_boundedCallbacks
    = {findElfInCoreOrLocally, findBoundedDebuginfo, nullptr, &s_debuginfoPath};
const Dwfl_Callbacks s_unwindOnlyCallbacks
    = {findElfInCoreOrLocally, noDebuginfo, nullptr, &s_debuginfoPath};

struct DwflDeleter
{
    void operator()(Dwfl *dwfl) const { dwfl_end(dwfl); }
};
struct ElfDeleter
{
    void operator()(Elf *elf) const { elf_end(elf); }
};

// A libdwfl session over the core, its modules reported.
struct CoreSession
{
    std::unique_ptr<Elf, ElfDeleter> elf;
    // Images of modules rebuilt from the core's memory, which libdwfl reads
    // as their files until the session ends.
    std::vector<std::unique_ptr<std::string>> images;
    std::unique_ptr<Dwfl, DwflDeleter> dwfl;
    QString error;
};

QString dwflError()
{
    return QString::fromLocal8Bit(dwfl_errmsg(-1));
}

// dwfl_addrmodule also answers for some addresses beyond the last module.
Dwfl_Module *moduleAt(Dwfl *dwfl, Dwarf_Addr address, Dwarf_Addr *start = nullptr)
{
    Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
    if (!module)
        return nullptr;
    Dwarf_Addr low = 0, high = 0;
    dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
    if (start)
        *start = low;
    return address >= low && address < high ? module : nullptr;
}

// Files the process mapped from their start that libdwfl did not find in the
// core (their first page is not in it: a core cut short, a snapshot of stacks
// alone), reported from the files themselves.
void reportMappedFiles(Dwfl *dwfl, const CoreFile &core)
{
    QVector<const CoreMappedFile *> missing;
    for (const CoreMappedFile &file : core.files) {
        if (file.fileOffset == 0 && !dwfl_addrmodule(dwfl, file.start))
            missing << &file;
    }
    if (missing.isEmpty())
        return;
    dwfl_report_begin_add(dwfl);
    for (const CoreMappedFile *file : missing) {
        const char *path = file->path.c_str();
        dwfl_report_elf(dwfl, path, path, -1, file->start, false);
    }
    dwfl_report_end(dwfl, nullptr, nullptr);
}

// A mapped image that its file on disk no longer describes: the file is gone
// (the kernel says so in the name) or another build took its path.
bool imageWithoutItsFile(const CoreMemory &memory, const CoreMappedFile &file)
{
    if (pathOf(file.path).endsWith(QLatin1String(" (deleted)")))
        return true;
    const MappedImage image = mappedImage(memory, file);
    return image.buildId && fileBuildId(file.path) != *image.buildId;
}

// Whether libdwfl holds the module's ELF object already (it builds one from
// the core for some images), which is then the one it uses.
bool elfLoaded(Dwfl_Module *module)
{
    Dwarf_Addr symbolBias = 0;
    dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, &symbolBias, nullptr, nullptr);
    return symbolBias != Dwarf_Addr(-1);
}

// Modules whose file is gone or replaced and that libdwfl has no ELF object
// for (it reports some of them without one, others not at all), given their
// images in the core, which pelcor's snapshot holds whole: their unwind
// information (.eh_frame, found through the loaded PT_GNU_EH_FRAME) leads the
// walk through them. Together the images take at most limit bytes; one that
// does not fit is named in a note.
void reportImagesInMemory(CoreSession &session, const CoreFile &core, const CoreMemory &memory,
                          quint64 limit, QStringList *notes)
{
    Dwfl *dwfl = session.dwfl.get();
    bool reporting = false;
    for (const CoreMappedFile &file : core.files) {
        if (file.fileOffset != 0)
            continue;
        Dwarf_Addr knownStart = 0;
        Dwfl_Module *known = moduleAt(dwfl, file.start, &knownStart);
        if ((known && (knownStart != file.start || elfLoaded(known)))
            || !imageWithoutItsFile(memory, file))
            continue;
        LoadedImage image = loadedImage(memory, file.start, limit);
        if (image.file.empty()) {
            if (image.fileSize > limit)
                *notes << QStringLiteral("%1 not unwound from its image in the core: the image "
                                         "needs %2 MiB, more than the analysis reads of images "
                                         "(%3 MiB left of a quarter of its memory bound)")
                              .arg(pathOf(file.path), mebibytes(image.fileSize), mebibytes(limit));
            continue;
        }
        Dwfl_Module *module = known;
        if (!module) {
            if (!reporting)
                dwfl_report_begin_add(dwfl);
            reporting = true;
            module = dwfl_report_module(dwfl, file.path.c_str(), image.start, image.end);
        }
        if (!module)
            continue;
        limit -= quint64(image.file.size());
        session.images.push_back(std::make_unique<std::string>(std::move(image.file)));
        void **userdata = nullptr;
        dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        *userdata = session.images.back().get();
    }
    if (reporting)
        dwfl_report_end(dwfl, nullptr, nullptr);
}

CoreSession openSession(int coreFd, const CoreFile &core, const Dwfl_Callbacks *callbacks,
                        quint64 imageLimit, QStringList *notes)
{
    CoreSession session;
    session.elf.reset(elf_begin(coreFd, ELF_C_READ_MMAP, nullptr));
    if (!session.elf) {
        session.error = QStringLiteral("the core is not readable as ELF: %1")
                            .arg(QString::fromLocal8Bit(elf_errmsg(-1)));
        return session;
    }
    session.dwfl.reset(dwfl_begin(callbacks));
    if (!session.dwfl) {
        session.error = QStringLiteral("cannot start the unwinder: %1").arg(dwflError());
        return session;
    }
    dwfl_report_begin(session.dwfl.get());
    const int reported = dwfl_core_file_report(session.dwfl.get(), session.elf.get(), nullptr);
    dwfl_report_end(session.dwfl.get(), nullptr, nullptr);
    if (reported < 0)
        session.error = QStringLiteral("the core's modules are not readable: %1").arg(dwflError());
    reportImagesInMemory(session, core, CoreMemory(coreFd, core), imageLimit, notes);
    reportMappedFiles(session.dwfl.get(), core);
    return session;
}

// Code bytes: from the core where it holds them (an image copied because its
// file was gone), else from the module's file.
bool readCode(Dwfl *dwfl, const CoreMemory &memory, quint64 address, char *buffer, size_t size)
{
    if (memory.read(address, buffer, size))
        return true;
    Dwfl_Module *module = moduleAt(dwfl, address);
    GElf_Addr bias = 0;
    Elf *elf = module ? dwfl_module_getelf(module, &bias) : nullptr;
    size_t count = 0;
    if (!elf || elf_getphdrnum(elf, &count) != 0)
        return false;
    size_t fileSize = 0;
    const char *file = elf_rawfile(elf, &fileSize);
    const quint64 at = address - bias;
    for (size_t i = 0; file && i < count; ++i) {
        GElf_Phdr program;
        if (!gelf_getphdr(elf, int(i), &program) || program.p_type != PT_LOAD)
            continue;
        if (at >= program.p_vaddr && at + size <= program.p_vaddr + program.p_filesz) {
            const quint64 offset = program.p_offset + (at - program.p_vaddr);
            if (offset + size > fileSize)
                return false;
            memcpy(buffer, file + offset, size);
            return true;
        }
    }
    return false;
}

// x86-64 (arch/x86/include/asm/sigframe.h, uapi/asm/sigcontext.h): at a signal
// trampoline's frame the stack pointer points at the kernel's ucontext, whose
// sigcontext begins after flags, link and stack_t (40 bytes).
std::optional<SignalContext> readSignalContext(Dwfl *dwfl, const CoreMemory &memory,
                                               Dwfl_Frame *frame)
{
#if defined(__x86_64__)
    constexpr unsigned stackPointerRegister = 7; // DWARF numbering of rsp
    constexpr quint64 sigcontextOffset = Ostrel::Cpu::SignalFrame::sigcontextOffset;
    enum : int { Rdi = 8, Rsi = 9, Rdx = 12, Rsp = 15, Rip = 16, Err = 19, Trapno = 20, Cr2 = 22 };
    constexpr int words = 23;
    Dwarf_Word sp = 0;
    if (dwfl_frame_reg(frame, stackPointerRegister, &sp) != 0)
        return std::nullopt;
    quint64 saved[words];
    if (!memory.read(sp + sigcontextOffset, saved, sizeof(saved)))
        return std::nullopt;
    SignalContext context;
    context.rip = saved[Rip];
    context.trapNumber = saved[Trapno];
    context.errorCode = saved[Err];
    context.faultAddress = saved[Cr2];
    context.rdi = saved[Rdi];
    context.rsi = saved[Rsi];
    context.rdx = saved[Rdx];
    context.rsp = saved[Rsp];
    char code[16];
    if (context.rip >= 2 && readCode(dwfl, memory, context.rip - 2, code, sizeof(code)))
        context.code = QByteArray(code, sizeof(code));
    return context;
#else
    Q_UNUSED(dwfl);
    Q_UNUSED(memory);
    Q_UNUSED(frame);
    return std::nullopt;
#endif
}

// The threads and memory of the core for libdwfl's unwinder. libdwfl's own
// reader of core memory looks through every chunk it read before for each
// word it reads, so a deep stack costs it time by the square of its depth;
// this one reads the mapped core directly.
class CoreThreads
{
public:
    // The core as libelf mapped it for elf.
    CoreThreads(const CoreFile &core, Elf *elf)
        : m_core(core)
    {
        size_t size = 0;
        m_image = elf ? elf_rawfile(elf, &size) : nullptr;
        m_imageSize = size;
        for (const CoreSegment &segment : core.segments) {
            if (segment.fileSize > 0)
                m_segments << segment;
        }
        std::sort(m_segments.begin(), m_segments.end(),
                  [](const CoreSegment &a, const CoreSegment &b) { return a.address < b.address; });
    }
    Q_DISABLE_COPY_MOVE(CoreThreads)

    bool mapped() const { return m_image != nullptr; }

    bool attach(Dwfl *dwfl, Elf *elf)
    {
        static const Dwfl_Thread_Callbacks callbacks
            = {nextThread, getThread, readWord, setInitialRegisters, nullptr, nullptr};
        const pid_t pid = pid_t(m_core.pid ? m_core.pid : m_core.threads.front().tid);
        return m_image && dwfl_attach_state(dwfl, elf, pid, &callbacks, this);
    }

private:
    bool read(quint64 address, void *buffer, size_t size) const
    {
        auto after = std::upper_bound(
            m_segments.begin(), m_segments.end(), address,
            [](quint64 value, const CoreSegment &segment) { return value < segment.address; });
        if (after == m_segments.begin())
            return false;
        const CoreSegment &segment = *(after - 1);
        const quint64 inside = address - segment.address;
        if (inside >= segment.fileSize || segment.fileSize - inside < size)
            return false;
        const quint64 offset = segment.fileOffset + inside;
        if (offset > m_imageSize || m_imageSize - offset < size)
            return false;
        memcpy(buffer, m_image + offset, size);
        return true;
    }

    const CoreThread *thread(int tid) const
    {
        for (const CoreThread &thread : m_core.threads) {
            if (thread.tid == tid)
                return &thread;
        }
        return nullptr;
    }

    static pid_t nextThread(Dwfl *, void *arg, void **threadArg)
    {
        auto *self = static_cast<CoreThreads *>(arg);
        if (std::size_t(self->m_next) >= self->m_core.threads.size())
            return 0;
        const CoreThread &thread = self->m_core.threads.at(self->m_next++);
        *threadArg = const_cast<CoreThread *>(&thread);
        return pid_t(thread.tid);
    }

    static bool getThread(Dwfl *, pid_t tid, void *arg, void **threadArg)
    {
        const CoreThread *thread = static_cast<CoreThreads *>(arg)->thread(tid);
        *threadArg = const_cast<CoreThread *>(thread);
        return thread != nullptr;
    }

    static bool readWord(Dwfl *, Dwarf_Addr address, Dwarf_Word *result, void *arg)
    {
        return static_cast<CoreThreads *>(arg)->read(address, result, sizeof(*result));
    }

    static bool setInitialRegisters(Dwfl_Thread *dwflThread, void *threadArg)
    {
        const auto &r = static_cast<const CoreThread *>(threadArg)->registers;
        // user_regs_struct: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx
        // rsi rdi orig_rax rip cs eflags rsp; DWARF: rax rdx rcx rbx rsi rdi
        // rbp rsp r8..r15, then the return address (rip).
        enum {
            R15,
            R14,
            R13,
            R12,
            Rbp,
            Rbx,
            R11,
            R10,
            R9,
            R8,
            Rax,
            Rcx,
            Rdx,
            Rsi,
            Rdi,
            OrigRax,
            Rip,
            Cs,
            Eflags,
            Rsp
        };
        const Dwarf_Word dwarf[17]
            = {r[Rax], r[Rdx], r[Rcx], r[Rbx], r[Rsi], r[Rdi], r[Rbp], r[Rsp], r[R8],
               r[R9],  r[R10], r[R11], r[R12], r[R13], r[R14], r[R15], r[Rip]};
        return dwfl_thread_state_registers(dwflThread, 0, 17, dwarf);
    }

    const CoreFile &m_core;
    const char *m_image = nullptr;
    quint64 m_imageSize = 0;
    QVector<CoreSegment> m_segments;
    int m_next = 0;
};

struct WalkState
{
    Dwfl *dwfl = nullptr;
    const CoreMemory *memory = nullptr;
    const QElapsedTimer *clock = nullptr;
    qint64 budgetMs = 0;
    int innermostCap = 0;
    int outermostCap = 0;
    Walk walk;
    std::deque<RawFrame> outermost;
    qint64 total = 0;
    bool outOfTime = false;
};

int visitFrame(Dwfl_Frame *frame, void *arg)
{
    WalkState &state = *static_cast<WalkState *>(arg);
    RawFrame raw;
    Dwarf_Addr pc = 0;
    if (!dwfl_frame_pc(frame, &pc, &raw.activation))
        return DWARF_CB_ABORT;
    raw.pc = pc;
    // Past the first frame, an activation is either a signal trampoline or the
    // frame it interrupted; which one is settled once the next frame is known.
    if (raw.activation && state.total > 0)
        raw.signalContext = readSignalContext(state.dwfl, *state.memory, frame);
    ++state.total;
    if (state.walk.innermost.size() < state.innermostCap) {
        state.walk.innermost << raw;
    } else {
        state.outermost.push_back(raw);
        if (int(state.outermost.size()) > state.outermostCap) {
            state.outermost.pop_front();
            ++state.walk.leftOut;
        }
    }
    if (state.total >= maxWalkFrames)
        return DWARF_CB_ABORT;
    if ((state.total & 255) == 0 && state.clock->elapsed() >= state.budgetMs) {
        state.outOfTime = true;
        return DWARF_CB_ABORT;
    }
    return DWARF_CB_OK;
}

Walk walkThread(Dwfl *dwfl, const CoreMemory &memory, int tid, const ChildPlan &plan,
                const QElapsedTimer &clock)
{
    WalkState state;
    state.dwfl = dwfl;
    state.memory = &memory;
    state.clock = &clock;
    state.budgetMs = plan.walkBudgetMs;
    state.innermostCap = (plan.maxFrames + 1) / 2;
    state.outermostCap = plan.maxFrames - state.innermostCap;
    state.walk.tid = tid;
    const int result = dwfl_getthread_frames(dwfl, tid, visitFrame, &state);
    const QString error = result != 0 ? dwflError() : QString();
    state.walk.outermost = QVector<RawFrame>(state.outermost.begin(), state.outermost.end());
    if (state.outOfTime)
        state.walk.stopped = QStringLiteral("walk stopped after %1 frames: out of time (%2 ms)")
                                 .arg(state.total)
                                 .arg(plan.walkBudgetMs);
    else if (state.total >= maxWalkFrames)
        state.walk.stopped = QStringLiteral("walk stopped after %1 frames").arg(state.total);
    else if (result != 0 && state.total == 0)
        state.walk.stopped = QStringLiteral("no frames: %1").arg(error);
    else if (result != 0)
        state.walk.stopped
            = QStringLiteral("stack walk stopped after %1 frames: %2").arg(state.total).arg(error);
    return state.walk;
}

int collectModule(Dwfl_Module *module, void **, const char *name, Dwarf_Addr start, void *arg)
{
    auto &modules = *static_cast<QVector<Module> *>(arg);
    Module entry;
    entry.path = QString::fromUtf8(name ? name : "");
    entry.start = start;
    Dwarf_Addr end = 0;
    dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
    entry.end = end;
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0)
        entry.buildId = textOf(hexOf(bits, std::size_t(length)));
    modules.append(entry);
    return DWARF_CB_OK;
}

// libdwfl names a module after its soname or the file it found; the report
// names it after the file that the process mapped there.
void nameAsMapped(QVector<Module> &modules, const CoreFile &core)
{
    for (Module &module : modules) {
        for (const CoreMappedFile &file : core.files) {
            if (file.fileOffset == 0 && file.start == module.start) {
                module.path = pathOf(file.path);
                break;
            }
        }
    }
}

// One module's addresses to look up.
struct ModuleWork
{
    QString name;
    Dwarf_Addr start = 0;
    ModuleLookups lookups;
};

qint64 lookupCost(const QString &path, const std::optional<QString> &buildId)
{
    if (buildId) {
        const std::string debugFile = systemDebugFile(buildId->toStdString());
        if (!debugFile.empty())
            return QFileInfo(QString::fromStdString(debugFile)).size();
    }
    return QFileInfo(path).size();
}

QVector<ModuleWork> workByModule(Dwfl *dwfl, const QVector<Walk> &walks,
                                 const QVector<Module> &modules)
{
    QHash<quint64, int> index;
    QVector<ModuleWork> work;
    for (const Module &module : modules) {
        index.insert(module.start, work.size());
        ModuleWork entry;
        entry.name = module.path;
        entry.start = module.start;
        entry.lookups.cost = lookupCost(module.path, module.buildId);
        work << entry;
    }
    QSet<Lookup> seen;
    for (const Walk &walk : walks) {
        for (const QVector<RawFrame> *part : {&walk.innermost, &walk.outermost}) {
            for (const RawFrame &raw : *part) {
                const Lookup lookup(raw.pc, raw.activation);
                if (seen.contains(lookup))
                    continue;
                seen.insert(lookup);
                const Dwarf_Addr address = raw.activation || raw.pc == 0 ? raw.pc : raw.pc - 1;
                Dwarf_Addr start = 0;
                if (!moduleAt(dwfl, address, &start))
                    continue;
                const auto found = index.constFind(start);
                if (found != index.constEnd())
                    work[*found].lookups.lookups << lookup;
            }
        }
    }
    work.erase(std::remove_if(work.begin(), work.end(),
                              [](const ModuleWork &m) { return m.lookups.lookups.isEmpty(); }),
               work.end());
    // The cheapest first: a module that eats the time left costs only its own names.
    std::sort(work.begin(), work.end(), [](const ModuleWork &a, const ModuleWork &b) {
        return a.lookups.cost < b.lookups.cost;
    });
    return work;
}

// The module's own file, when its debug sections would inflate beyond the limit.
std::optional<QString> refusedModule(Dwfl *dwfl, const ModuleWork &work)
{
    Dwfl_Module *module = moduleAt(dwfl, work.start);
    GElf_Addr bias = 0;
    Elf *elf = module ? dwfl_module_getelf(module, &bias) : nullptr;
    const quint64 declared = declaredDebugSize(elf);
    if (declared <= s_inflateLimit.load())
        return std::nullopt;
    return refusal(work.name, declared);
}

// One module after the other, in the session the walk used. Sessions of their
// own for parallel workers cost more than they save: each reports every module
// of the core again, and the threads' mappings contend in the kernel.
// Frames left without a name: from the dynamic symbol table in the core's
// memory, which is all there is of an image whose file is gone or replaced.
void nameFromMemory(const CoreMemory &memory, const ModuleWork &module, Symbols &symbols)
{
    for (auto entry = symbols.begin(); entry != symbols.end(); ++entry) {
        if (entry->isEmpty() || entry->last().function)
            continue;
        const quint64 pc = entry.key().first;
        const quint64 address = entry.key().second || pc == 0 ? pc : pc - 1;
        if (const std::optional<std::string> name = dynamicSymbolAt(memory, module.start, address))
            entry->last().function = functionNameOfSymbol(name->c_str());
    }
}

// The start of the image that the process mapped address from: the lowest
// mapping from offset 0 of the same file.
std::optional<quint64> imageStartOf(const CoreFile &core, quint64 address)
{
    const CoreMappedFile *holding = nullptr;
    for (const CoreMappedFile &file : core.files) {
        if (address >= file.start && address < file.end)
            holding = &file;
    }
    if (!holding)
        return std::nullopt;
    std::optional<quint64> start;
    for (const CoreMappedFile &file : core.files) {
        if (file.path == holding->path && file.fileOffset == 0 && file.start <= address
            && (!start || file.start > *start))
            start = file.start;
    }
    return start;
}

// Addresses in mapped images that libdwfl reported no module for (it does not
// always make one of an image known only from memory): named from their
// dynamic symbol tables, when they have one.
Symbols namedFromImagesInMemory(Dwfl *dwfl, const CoreFile &core, const CoreMemory &memory,
                                const QVector<Walk> &walks)
{
    Symbols symbols;
    for (const Walk &walk : walks) {
        for (const QVector<RawFrame> *part : {&walk.innermost, &walk.outermost}) {
            for (const RawFrame &raw : *part) {
                const Lookup lookup(raw.pc, raw.activation);
                const Dwarf_Addr address = raw.activation || raw.pc == 0 ? raw.pc : raw.pc - 1;
                if (raw.pc == 0 || symbols.contains(lookup) || moduleAt(dwfl, address))
                    continue;
                const std::optional<quint64> start = imageStartOf(core, address);
                if (!start)
                    continue;
                if (const std::optional<std::string> name
                    = dynamicSymbolAt(memory, *start, address)) {
                    Frame frame = unknownFrame(raw.pc);
                    frame.function = functionNameOfSymbol(name->c_str());
                    symbols.insert(lookup, {frame});
                }
            }
        }
    }
    return symbols;
}

void symboliseModules(CoreSession &session, const CoreMemory &memory,
                      const QVector<ModuleWork> &work, const ChildPlan &plan,
                      const QElapsedTimer &clock, Channel &channel)
{
    const QString outOfTime = QStringLiteral("symbols of %1: %2 of %3 addresses not looked "
                                             "up within the analysis's time (%4 ms)");
    for (const ModuleWork &module : work) {
        if (clock.elapsed() >= plan.symbolBudgetMs) {
            const int count = module.lookups.lookups.size();
            channel.send(Message::Note,
                         outOfTime.arg(module.name).arg(count).arg(count).arg(plan.timeMs));
            continue;
        }
        if (const auto refused = refusedModule(session.dwfl.get(), module)) {
            channel.send(Message::Note, *refused);
            continue;
        }
        channel.send(Message::ModuleStarted, module.name);
        Symbols symbols;
        lookUpIn(session.dwfl.get(), module.lookups, clock, int(plan.symbolBudgetMs), &symbols);
        nameFromMemory(memory, module, symbols);
        channel.send(Message::ModuleSymbols, module.name, symbols);
        const int missing = module.lookups.lookups.size() - symbols.size();
        if (missing > 0)
            channel.send(Message::Note,
                         outOfTime.arg(module.name)
                             .arg(missing)
                             .arg(module.lookups.lookups.size())
                             .arg(plan.timeMs));
    }
}

quint64 statmField(int field)
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readLine().split(' ').value(field).toULongLong() * quint64(sysconf(_SC_PAGESIZE));
}

quint64 currentAddressSpace()
{
    return statmField(0);
}

// What a child forked now starts with already, in its peak resident size.
quint64 currentResidentSize()
{
    return statmField(1);
}

// The child's own word that an allocation failed under its address-space
// bound, so that the parent need not guess from how it ended.
constexpr int memoryBoundStatus = 5;

[[noreturn]] void memoryBoundReached()
{
    _exit(memoryBoundStatus);
}

// core: the parent's reading of the core file, which the child has as it is.
[[noreturn]] void runChild(int writeFd, const QString &corePath, const CoreFile &core,
                           const ChildPlan &plan)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    // The child's crash (a forged core that defeats a check, its memory bound)
    // is the parent's to tell: no crash handler it inherited runs for it.
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        signal(sig, SIG_DFL);
    if (plan.addressSpace > 0) {
        const rlim_t limit = currentAddressSpace() + plan.addressSpace;
        const rlimit bound = {limit, limit};
        setrlimit(RLIMIT_AS, &bound);
        std::set_new_handler(memoryBoundReached);
    }
    QElapsedTimer clock;
    clock.start();
    Channel channel(writeFd);
    s_channel = &channel;
    s_inflateLimit = plan.inflateLimit;

    const int coreFd = open(QFile::encodeName(corePath).constData(), O_RDONLY | O_CLOEXEC);
    if (coreFd < 0) {
        channel.send(Message::Note,
                     QStringLiteral("cannot open the core: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno))));
        _exit(1);
    }
    elf_version(EV_CURRENT);
    const CoreMemory memory(coreFd, core);
    QStringList sessionNotes;
    CoreSession session
        = openSession(coreFd, core, plan.symbolise ? &s_boundedCallbacks : &s_unwindOnlyCallbacks,
                      plan.imageLimit, &sessionNotes);
    if (!session.dwfl) {
        channel.send(Message::Note, session.error);
        _exit(1);
    }
    if (!session.error.isEmpty())
        channel.send(Message::Note, session.error);
    for (const QString &note : std::as_const(sessionNotes))
        channel.send(Message::Note, note);
    QVector<Module> modules;
    dwfl_getmodules(session.dwfl.get(), collectModule, &modules, 0);
    nameAsMapped(modules, core);
    channel.send(Message::Modules, modules);

    QVector<Walk> walks;
    CoreThreads threads(core, session.elf.get());
    if (!threads.mapped()) {
        channel.send(Message::Note,
                     QStringLiteral("cannot map the core within the analysis's memory bound "
                                    "(%1 MiB): %2")
                         .arg(mebibytes(plan.memoryBytes), QString::fromLocal8Bit(elf_errmsg(-1))));
    } else if (!threads.attach(session.dwfl.get(), session.elf.get())) {
        channel.send(Message::Note,
                     QStringLiteral("the core's threads are not readable: %1").arg(dwflError()));
    } else {
        for (int tid : plan.tids) {
            walks << walkThread(session.dwfl.get(), memory, tid, plan, clock);
            channel.send(Message::Walk, walks.last());
        }
    }
    channel.send(Message::WalksDone);
    if (plan.symbolise) {
        const QVector<ModuleWork> work = workByModule(session.dwfl.get(), walks, modules);
        symboliseModules(session, memory, work, plan, clock, channel);
        const Symbols fromMemory = namedFromImagesInMemory(session.dwfl.get(), core, memory, walks);
        if (!fromMemory.isEmpty())
            channel.send(Message::ModuleSymbols, QStringLiteral("images in memory"), fromMemory);
    }
    channel.send(Message::Finished);
    _exit(0);
}

// ---- the parent ----------------------------------------------------------

struct Received
{
    std::optional<QVector<Module>> modules;
    QHash<int, Walk> walks;
    bool walksDone = false;
    Symbols symbols;
    QStringList modulesStarted; // whose symbols have not come yet
    QStringList notes;
    bool finished = false;
};

void take(Message type, QDataStream &in, Received &received)
{
    switch (type) {
    case Message::Modules: {
        QVector<Module> modules;
        in >> modules;
        received.modules = modules;
        break;
    }
    case Message::Walk: {
        Walk walk;
        in >> walk;
        received.walks.insert(walk.tid, walk);
        break;
    }
    case Message::WalksDone:
        received.walksDone = true;
        break;
    case Message::ModuleStarted: {
        QString name;
        in >> name;
        received.modulesStarted << name;
        break;
    }
    case Message::ModuleSymbols: {
        QString name;
        Symbols symbols;
        in >> name >> symbols;
        received.modulesStarted.removeOne(name);
        received.symbols.insert(symbols);
        break;
    }
    case Message::Note: {
        QString note;
        in >> note;
        received.notes << note;
        break;
    }
    case Message::Finished:
        received.finished = true;
        break;
    }
}

// Splits the bytes read so far into messages.
void takeMessages(QByteArray &buffer, Received &received)
{
    while (buffer.size() >= 4) {
        quint32 length = 0;
        memcpy(&length, buffer.constData(), 4);
        if (quint64(buffer.size()) < 4 + quint64(length))
            return;
        const QByteArray payload = buffer.mid(4, int(length));
        buffer.remove(0, int(4 + length));
        QDataStream in(payload);
        in.setVersion(QDataStream::Qt_5_15);
        quint8 type = 0;
        in >> type;
        take(Message(type), in, received);
    }
}

struct ChildEnd
{
    bool outOfTime = false; // and so killed by this process
    int status = 0;
    quint64 peakBytes = 0; // the child's largest resident size
};

// Only the child's own word, or a memory use close to the bound, puts an end
// down to the bound: a SIGKILL from outside (a session that ends, a person, the
// kernel's OOM killer for the machine's sake) is not the bound's doing.
QString endReason(const ChildEnd &end, const CoreAnalysisBounds &bounds)
{
    if (end.outOfTime)
        return QStringLiteral("the analysis ran out of its time (%1 ms)").arg(bounds.time.count());
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == memoryBoundStatus)
        return QStringLiteral("the analysis reached its memory bound (%1 MiB)")
            .arg(mebibytes(bounds.memoryBytes));
    const QString use = QStringLiteral("%1 of its %2 MiB in use")
                            .arg(mebibytes(end.peakBytes), mebibytes(bounds.memoryBytes));
    const bool nearBound = bounds.memoryBytes > 0 && end.peakBytes >= bounds.memoryBytes / 4 * 3;
    if (WIFSIGNALED(end.status)) {
        const int number = WTERMSIG(end.status);
        if (nearBound)
            return QStringLiteral("the analysis ended by %1 near its memory bound (%2)")
                .arg(signalName(number), use);
        if (number == SIGKILL)
            return QStringLiteral("the analysis was killed from outside (SIGKILL), with %1")
                .arg(use);
        return QStringLiteral("the analysis ended by %1, with %2").arg(signalName(number), use);
    }
    return QStringLiteral("the analysis ended early with status %1, with %2")
        .arg(WEXITSTATUS(end.status))
        .arg(use);
}

// Children that sent everything and were still ending.
std::vector<pid_t> s_endingChildren;

ChildEnd runAnalysis(const QString &corePath, const CoreFile &core, const ChildPlan &plan,
                     const QElapsedTimer &clock, qint64 deadlineMs, Received &received)
{
    ChildEnd end;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        received.notes << QStringLiteral("cannot start the analysis: %1")
                              .arg(QString::fromLocal8Bit(strerror(errno)));
        end.status = 1 << 8;
        return end;
    }
    const quint64 residentAtStart = currentResidentSize();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runChild(fds[1], corePath, core, plan);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        received.notes << QStringLiteral("cannot start the analysis: %1")
                              .arg(QString::fromLocal8Bit(strerror(errno)));
        end.status = 1 << 8;
        return end;
    }
    QByteArray buffer;
    for (;;) {
        const qint64 left = deadlineMs - clock.elapsed();
        if (left <= 0) {
            end.outOfTime = true;
            break;
        }
        pollfd poller = {fds[0], POLLIN, 0};
        const int ready = poll(&poller, 1, int(std::min<qint64>(left, 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[65536];
        const ssize_t got = read(fds[0], chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        buffer.append(chunk, int(got));
        takeMessages(buffer, received);
        if (received.finished)
            break;
    }
    close(fds[0]);
    if (end.outOfTime)
        kill(child, SIGKILL);
    if (received.finished) {
        if (waitpid(child, &end.status, WNOHANG) == 0)
            s_endingChildren.push_back(child);
        return end;
    }
    rusage usage = {};
    while (wait4(child, &end.status, 0, &usage) < 0 && errno == EINTR) { }
    const quint64 peak = quint64(usage.ru_maxrss) * 1024; // getrusage(2): in KiB
    end.peakBytes = peak > residentAtStart ? peak - residentAtStart : 0;
    return end;
}

// ---- the report ----------------------------------------------------------

const Module *moduleHolding(const QVector<Module> &modules, quint64 address)
{
    for (const Module &module : modules) {
        if (address >= module.start && address < module.end)
            return &module;
    }
    return nullptr;
}

// A frame with what the core alone gives: the address, its module and offset.
Frame bareFrame(quint64 pc, bool exact, const QVector<Module> &modules)
{
    Frame frame;
    frame.address = pc;
    const quint64 lookup = exact || pc == 0 ? pc : pc - 1;
    if (const Module *module = moduleHolding(modules, lookup)) {
        frame.module = module->path;
        frame.offset = pc - module->start;
    }
    return frame;
}

// The modules as the core's mapped files give them, for when the child sent none.
QVector<Module> mappedModules(const CoreFile &core, const CoreMemory &memory)
{
    QVector<Module> modules;
    for (const CoreMappedFile &file : core.files) {
        if (file.fileOffset != 0)
            continue;
        const MappedImage image = mappedImage(memory, file);
        if (!image.elf)
            continue;
        Module module;
        module.path = pathOf(file.path);
        module.start = file.start;
        module.end = file.end;
        if (image.buildId)
            module.buildId = textOf(*image.buildId);
        for (const CoreMappedFile &other : core.files) {
            if (other.path == file.path && other.start >= file.start
                && other.start <= module.end + (quint64(2) << 20))
                module.end = std::max(module.end, quint64(other.end));
        }
        modules << module;
    }
    return modules;
}

// A signal trampoline is an activation after the first frame followed by
// another (the frame it interrupted, whose pc is exact too).
QVector<Frame> symbolised(const QVector<RawFrame> &raw, bool startsInnermost,
                          const Symbols &symbols, const QVector<Module> &modules)
{
    QVector<Frame> frames;
    for (int i = 0; i < raw.size(); ++i) {
        const bool trampoline = (i > 0 || !startsInnermost) && raw[i].activation
            && i + 1 < raw.size() && raw[i + 1].activation;
        const auto found = symbols.constFind(Lookup(raw[i].pc, raw[i].activation));
        const Frame bare = bareFrame(raw[i].pc, raw[i].activation, modules);
        if (found != symbols.constEnd()) {
            // Named after the file as the process mapped it, like the modules.
            for (Frame frame : *found) {
                if (bare.module) {
                    frame.module = bare.module;
                    frame.offset = bare.offset;
                }
                frames += frame;
            }
        } else {
            frames += bare;
        }
        frames.last().signalFrame = trampoline;
        if (trampoline)
            frames.last().signalContext = raw[i].signalContext;
    }
    return frames;
}

// Keeps the innermost and the outermost frames within the limit. The walk
// already left out leftOut frames at gapAt (-1: none); inlined frames may
// make the rest longer than the limit too.
void fitFrames(Thread &thread, const QVector<Frame> &frames, int gapAt, qint64 leftOut,
               int maxFrames)
{
    const int count = frames.size();
    if (gapAt < 0) {
        if (count <= maxFrames) {
            thread.frames = frames;
            return;
        }
        gapAt = (maxFrames + 1) / 2;
    }
    const int inner = gapAt;
    const int outer = count - gapAt;
    int outerKept = std::min(outer, maxFrames / 2);
    const int innerKept = std::min(inner, maxFrames - outerKept);
    outerKept = std::min(outer, maxFrames - innerKept);
    leftOut += (inner - innerKept) + (outer - outerKept);
    thread.frames = frames.mid(0, innerKept) + frames.mid(count - outerKept);
    if (leftOut > 0)
        thread.gap = FrameGap{innerKept, int(std::min<qint64>(leftOut, INT_MAX))};
}

void fillFrames(Thread &thread, const Walk &walk, const Symbols &symbols,
                const QVector<Module> &modules, int maxFrames)
{
    if (walk.leftOut == 0) {
        fitFrames(thread, symbolised(walk.innermost + walk.outermost, true, symbols, modules), -1,
                  0, maxFrames);
        return;
    }
    const QVector<Frame> innermost = symbolised(walk.innermost, true, symbols, modules);
    fitFrames(thread, innermost + symbolised(walk.outermost, false, symbols, modules),
              innermost.size(), walk.leftOut, maxFrames);
}

QVector<int> threadOrder(const CoreFile &core, int crashed, int maxThreads)
{
    QVector<int> order{crashed};
    for (const CoreThread &thread : core.threads) {
        if (order.size() >= maxThreads)
            break;
        if (thread.tid != crashed)
            order << thread.tid;
    }
    return order;
}

QString threadName(const CoreFile &core, int tid)
{
    const auto named = core.threadNames.find(tid);
    if (named != core.threadNames.end())
        return textOf(named->second);
    return tid == core.pid ? textOf(core.processName) : QString();
}

// A thread whose stack pointer lies below its stack, or that faulted just below
// it: in the guard page of a thread's stack, or in the gap the kernel keeps
// below the main thread's. (A stack pointer near the low end of the main
// thread's stack says nothing: that stack grows as it is touched, so its low
// end is wherever the deepest call reached.)
bool overflowedStack(const CoreFile &core, quint64 sp, std::optional<quint64> faultAddress)
{
    constexpr quint64 guardGap = quint64(1) << 20;
    const CoreSegment *stack = core.segmentAt(sp);
    if (!stack || !(stack->flags & PF_W)) {
        // Below its stack already: the lowest writable segment above within the gap.
        for (const CoreSegment &segment : core.segments) {
            if ((segment.flags & PF_W) && segment.address > sp && segment.address - sp <= guardGap)
                return true;
        }
        return false;
    }
    if (!faultAddress || *faultAddress >= stack->address
        || stack->address - *faultAddress > guardGap)
        return false;
    const CoreSegment *below = core.segmentAt(*faultAddress);
    return !below || below->flags == 0;
}

const Frame *crashSignalFrame(const Thread &thread)
{
    for (const Frame &frame : thread.frames) {
        if (frame.handler && frame.signalFrame && frame.signalContext)
            return &frame;
    }
    return nullptr;
}

void nameStackOverflow(Report &report, const CoreFile &core)
{
    if (!report.crashedThread)
        return;
    const int tid = *report.crashedThread;
    if (core.snapshot) {
        report.signal.stackOverflow = core.overflows.count(tid) > 0;
        return;
    }
    if (report.signal.number != SIGSEGV && report.signal.number != SIGBUS)
        return;
    const auto thread = std::find_if(core.threads.begin(), core.threads.end(),
                                     [&](const CoreThread &t) { return t.tid == tid; });
    if (thread == core.threads.end())
        return;
    quint64 sp = thread->sp;
    for (const Thread &reported : report.threads) {
        if (reported.id == tid) {
            if (const Frame *signalFrame = crashSignalFrame(reported))
                sp = signalFrame->signalContext->rsp;
        }
    }
    report.signal.stackOverflow = overflowedStack(core, sp, report.signal.address);
}

void addCoreFacts(Report &report, const CoreFile &core)
{
    if (core.truncated())
        report.incomplete << QStringLiteral("the core is truncated: %1 of %2 bytes")
                                 .arg(core.fileSize)
                                 .arg(core.expectedSize);
    else if (core.truncatedNotes)
        report.incomplete << QStringLiteral("the core's notes are cut short");
    for (const std::string &line : core.captureIncomplete)
        report.incomplete << textOf(line);
    if (!core.capture.empty())
        report.capture = textOf(core.capture);
    for (const auto &[tid, bytes] : core.stackCuts)
        report.incomplete << QStringLiteral(
                                 "thread %1: %2 bytes of its stack left out of the snapshot")
                                 .arg(tid)
                                 .arg(bytes);
}

// The thread the snapshot names as crashed, where the core has it; else the
// first one, which the kernel and the capture write first.
int crashedThreadOf(const CoreFile &core)
{
    if (core.crashed) {
        for (const CoreThread &thread : core.threads) {
            if (thread.tid == *core.crashed)
                return thread.tid;
        }
    }
    return core.threads.front().tid;
}

// The child's modules, named as mapped, and those of the core's mapped files
// that it did not send.
QVector<Module> reportedModules(const QString &corePath, const CoreFile &core,
                                const std::optional<QVector<Module>> &fromChild)
{
    QVector<Module> modules = fromChild.value_or(QVector<Module>());
    nameAsMapped(modules, core);
    const int descriptor = open(QFile::encodeName(corePath).constData(), O_RDONLY | O_CLOEXEC);
    const CoreMemory memory(descriptor, core);
    for (const Module &mapped : mappedModules(core, memory)) {
        const bool known = std::any_of(modules.begin(), modules.end(),
                                       [&](const Module &m) { return m.start == mapped.start; });
        if (!known)
            modules << mapped;
    }
    if (descriptor >= 0)
        close(descriptor);
    return modules;
}

void noteWhatWasNotDone(Report &report, const Received &received, const ChildPlan &plan,
                        const QString &why)
{
    for (const QString &module : received.modulesStarted)
        report.incomplete << QStringLiteral("symbols of %1 not looked up: %2").arg(module, why);
    if (received.walksDone && received.modulesStarted.isEmpty())
        report.incomplete << QStringLiteral("symbols not all looked up: %1").arg(why);
    if (!received.walksDone)
        report.incomplete << QStringLiteral("%1 of %2 threads not unwound, only their "
                                            "registers' frame is reported: %3")
                                 .arg(plan.tids.size() - received.walks.size())
                                 .arg(plan.tids.size())
                                 .arg(why);
}

// A thread with the frames of its walk, or with the frame of its registers
// where it was not walked.
Thread reportedThread(const CoreFile &core, int tid, const Received &received, Report &report,
                      int maxFrames)
{
    const auto coreThread = std::find_if(core.threads.begin(), core.threads.end(),
                                         [&](const CoreThread &t) { return t.tid == tid; });
    Thread thread;
    thread.id = tid;
    thread.name = threadName(core, tid);
    const auto state = core.states.find(tid);
    if (state != core.states.end())
        thread.state = textOf(state->second);
    const auto syscall = core.syscalls.find(tid);
    if (syscall != core.syscalls.end())
        thread.syscall = syscall->second;
    else
        thread.syscall = coreThread != core.threads.end() ? int(coreThread->syscall) : -1;
    const auto walk = received.walks.constFind(tid);
    if (walk != received.walks.constEnd() && !walk->stopped.isEmpty())
        report.incomplete << QStringLiteral("thread %1: %2").arg(tid).arg(walk->stopped);
    if (walk != received.walks.constEnd() && !walk->innermost.isEmpty())
        fillFrames(thread, *walk, received.symbols, report.modules, maxFrames);
    else if (coreThread != core.threads.end())
        thread.frames << bareFrame(coreThread->pc, true, report.modules);
    return thread;
}

} // namespace

void reapFinishedAnalyses()
{
    for (const pid_t child : s_endingChildren) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    }
    s_endingChildren.clear();
}

QStringList snapshotChannelEntries(const QString &corePath)
{
    QStringList entries;
    for (const std::string &entry : readCoreFile(QFile::encodeName(corePath).toStdString()).channel)
        entries << textOf(entry);
    return entries;
}

void analyseCore(const QString &corePath, Report &report, const CoreAnalysisBounds &bounds)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = bounds.time.count();
    const CoreFile core = readCoreFile(QFile::encodeName(corePath).toStdString());
    if (!core.error.empty()) {
        report.incomplete << pathOf(core.error);
        analyse(report, CrashFacts());
        return;
    }
    if (report.application.pid == 0)
        report.application.pid = core.pid ? core.pid : core.threads.front().tid;

    const int crashed = crashedThreadOf(core);
    ChildPlan plan;
    plan.tids = threadOrder(core, crashed, std::max(1, bounds.maxThreads));
    plan.maxFrames = std::max(2, bounds.maxFrames);
    plan.walkBudgetMs = deadline * 4 / 10;
    plan.symbolBudgetMs = deadline * 85 / 100;
    plan.inflateLimit = bounds.memoryBytes / 2;
    plan.imageLimit = bounds.memoryBytes / 4;
    plan.addressSpace = bounds.memoryBytes + core.fileSize;
    plan.memoryBytes = bounds.memoryBytes;
    plan.timeMs = deadline;

    Received received;
    const ChildEnd first = runAnalysis(corePath, core, plan, clock, deadline, received);
    QString lastEnd = received.finished ? QString() : endReason(first, bounds);
    if (!received.walksDone && !first.outOfTime && clock.elapsed() < deadline) {
        // The walk itself failed: once more without any debug information.
        Received again;
        ChildPlan unwindOnly = plan;
        unwindOnly.symbolise = false;
        const ChildEnd second = runAnalysis(corePath, core, unwindOnly, clock, deadline, again);
        if (again.walks.size() > received.walks.size()) {
            received.walks = again.walks;
            received.walksDone = again.walksDone;
            if (!received.modules)
                received.modules = again.modules;
            received.notes << QStringLiteral("unwound again without debug information, "
                                             "after: %1")
                                  .arg(lastEnd);
            lastEnd = again.finished ? QString() : endReason(second, bounds);
        }
    }

    report.modules = reportedModules(corePath, core, received.modules);
    report.incomplete << received.notes;
    addCoreFacts(report, core);
    if (!lastEnd.isEmpty())
        noteWhatWasNotDone(report, received, plan, lastEnd);
    if (std::size_t(plan.tids.size()) < core.threads.size())
        report.incomplete << QStringLiteral("threads cut at %1 of %2")
                                 .arg(plan.tids.size())
                                 .arg(core.threads.size());
    for (int tid : plan.tids)
        report.threads << reportedThread(core, tid, received, report, plan.maxFrames);

    if (report.signal.number == 0)
        report.signal.number
            = core.signalInfo ? core.signalInfo->number : core.threads.front().signal;
    CrashFacts facts;
    facts.crashedThread = crashed;
    if (core.signalInfo && core.signalInfo->number == report.signal.number) {
        facts.signalCode = core.signalInfo->code;
        facts.signalAddress = core.signalInfo->address;
        facts.signalSender = core.signalInfo->sender;
    }
    facts.signalInfoFirst = core.snapshot;
    analyse(report, facts);
    nameStackOverflow(report, core);
}

} // namespace Pelcor
