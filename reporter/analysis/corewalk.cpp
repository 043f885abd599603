// The unwinding: libdwfl's session over the core, its modules reported from
// their files or, where a file is gone or replaced, from its image in the
// core; the core's threads and memory as the unwinder reads them; and each
// thread's walk, with the signal contexts read where a frame may be a signal
// trampoline.
#include "corewalk.h"

#include "debugcache.h"
#include "elfimage.h"
#include "nativepath.h"
#include "symboliser.h"

#include "contract/cpu.h"

#include <QtCore/QFile>

#include <elfutils/libdw.h>
#include <gelf.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace Pelcor {

namespace {

// A walk that goes on this long is a loop in a broken stack, not a recursion.
constexpr qint64 maxWalkFrames = qint64(1) << 20;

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
    if (fromNative(file.path).endsWith(QLatin1String(" (deleted)")))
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
                              .arg(fromNative(file.path), mebibytes(image.fileSize), mebibytes(limit));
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

// At a signal trampoline's frame the stack pointer points at the kernel's
// ucontext (contract/cpu.h has its layout).
std::optional<SignalContext> readSignalContext(Dwfl *dwfl, const CoreMemory &memory,
                                               Dwfl_Frame *frame)
{
    namespace SignalFrame = Ostrel::Cpu::SignalFrame;
    Dwarf_Word sp = 0;
    if (dwfl_frame_reg(frame, Ostrel::Cpu::Dwarf::stackPointer, &sp) != 0)
        return std::nullopt;
    quint64 saved[SignalFrame::generalRegisters];
    if (!memory.read(sp + SignalFrame::sigcontextOffset, saved, sizeof(saved)))
        return std::nullopt;
    SignalContext context;
    context.rip = saved[REG_RIP];
    context.trapNumber = saved[REG_TRAPNO];
    context.errorCode = saved[REG_ERR];
    context.faultAddress = saved[REG_CR2];
    context.rdi = saved[REG_RDI];
    context.rsi = saved[REG_RSI];
    context.rdx = saved[REG_RDX];
    context.rsp = saved[REG_RSP];
    char code[16];
    if (context.rip >= 2 && readCode(dwfl, memory, context.rip - 2, code, sizeof(code)))
        context.code = QByteArray(code, sizeof(code));
    return context;
}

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

} // namespace

QString mebibytes(quint64 bytes)
{
    return QString::number((bytes + (quint64(1) << 19)) >> 20);
}

QString dwflError()
{
    return QString::fromLocal8Bit(dwfl_errmsg(-1));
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

CoreThreads::CoreThreads(const CoreFile &core, Elf *elf)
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
bool CoreThreads::attach(Dwfl *dwfl, Elf *elf)
{
    static const Dwfl_Thread_Callbacks callbacks
        = {nextThread, getThread, readWord, setInitialRegisters, nullptr, nullptr};
    const pid_t pid = pid_t(m_core.pid ? m_core.pid : m_core.threads.front().tid);
    return m_image && dwfl_attach_state(dwfl, elf, pid, &callbacks, this);
}

bool CoreThreads::read(quint64 address, void *buffer, size_t size) const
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

const CoreThread *CoreThreads::thread(int tid) const
{
    for (const CoreThread &thread : m_core.threads) {
        if (thread.tid == tid)
            return &thread;
    }
    return nullptr;
}

pid_t CoreThreads::nextThread(Dwfl *, void *arg, void **threadArg)
{
    auto *self = static_cast<CoreThreads *>(arg);
    if (std::size_t(self->m_next) >= self->m_core.threads.size())
        return 0;
    const CoreThread &thread = self->m_core.threads.at(self->m_next++);
    *threadArg = const_cast<CoreThread *>(&thread);
    return pid_t(thread.tid);
}

bool CoreThreads::getThread(Dwfl *, pid_t tid, void *arg, void **threadArg)
{
    const CoreThread *thread = static_cast<CoreThreads *>(arg)->thread(tid);
    *threadArg = const_cast<CoreThread *>(thread);
    return thread != nullptr;
}

bool CoreThreads::readWord(Dwfl *, Dwarf_Addr address, Dwarf_Word *result, void *arg)
{
    return static_cast<CoreThreads *>(arg)->read(address, result, sizeof(*result));
}

bool CoreThreads::setInitialRegisters(Dwfl_Thread *dwflThread, void *threadArg)
{
    Ostrel::Cpu::Dwarf::InitialRegisters dwarf;
    Ostrel::Cpu::Dwarf::initialRegistersOf(
        static_cast<const CoreThread *>(threadArg)->registers.data(), dwarf);
    static_assert(sizeof(Dwarf_Word) == sizeof(dwarf[0]), "libdwfl's words are 64 bits");
    return dwfl_thread_state_registers(dwflThread, 0, Ostrel::Cpu::Dwarf::initialRegisters,
                                       reinterpret_cast<const Dwarf_Word *>(dwarf.data()));
}

Walk walkThread(Dwfl *dwfl, const CoreMemory &memory, int tid, int maxFrames, qint64 budgetMs,
                const QElapsedTimer &clock)
{
    WalkState state;
    state.dwfl = dwfl;
    state.memory = &memory;
    state.clock = &clock;
    state.budgetMs = budgetMs;
    state.innermostCap = (maxFrames + 1) / 2;
    state.outermostCap = maxFrames - state.innermostCap;
    state.walk.tid = tid;
    const int result = dwfl_getthread_frames(dwfl, tid, visitFrame, &state);
    const QString error = result != 0 ? dwflError() : QString();
    state.walk.outermost = QVector<RawFrame>(state.outermost.begin(), state.outermost.end());
    if (state.outOfTime)
        state.walk.stopped = QStringLiteral("walk stopped after %1 frames: out of time (%2 ms)")
                                 .arg(state.total)
                                 .arg(budgetMs);
    else if (state.total >= maxWalkFrames)
        state.walk.stopped = QStringLiteral("walk stopped after %1 frames").arg(state.total);
    else if (result != 0 && state.total == 0)
        state.walk.stopped = QStringLiteral("no frames: %1").arg(error);
    else if (result != 0)
        state.walk.stopped
            = QStringLiteral("stack walk stopped after %1 frames: %2").arg(state.total).arg(error);
    return state.walk;
}

} // namespace Pelcor
