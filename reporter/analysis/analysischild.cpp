// The analysing child and what it tells the parent. The parent forks it with
// a plan, bounds its address space and waits for it with a deadline; the child
// sends what it finds as it goes (the modules, every thread's walk, then each
// module's symbols, and notes on what it could not do), framed messages of
// QDataStream over a pipe.
#include "analysischild.h"

#include "coresymbols.h"
#include "debugcache.h"
#include "signalnames.h"

#include "contract/eintr.h"

#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QHash>

#include <elfutils/libdw.h>
#include <gelf.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;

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

static QDataStream &operator<<(QDataStream &out, const RawFrame &f)
{
    out << f.pc << f.activation << f.tailCall;
    writeOptional(out, f.signalContext);
    return out;
}
static QDataStream &operator>>(QDataStream &in, RawFrame &f)
{
    in >> f.pc >> f.activation >> f.tailCall;
    readOptional(in, f.signalContext);
    return in;
}

static QDataStream &operator<<(QDataStream &out, const Walk &w)
{
    return out << w.tid << w.innermost << w.outermost << w.leftOut << w.stopped;
}
static QDataStream &operator>>(QDataStream &in, Walk &w)
{
    return in >> w.tid >> w.innermost >> w.outermost >> w.leftOut >> w.stopped;
}

namespace {

// A message's type, the first byte of its payload.
enum class Message : quint8 {
    Modules = 1,
    Walk,
    WalksDone,
    ModuleStarted,
    ModuleSymbols,
    Note,
    Finished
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
            const ssize_t written = retryOnEintr([&] { return write(m_fd, bytes, size); });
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

char *s_debuginfoPath = debuginfoSearchPath();
const Dwfl_Callbacks s_boundedCallbacks
    = {findElfInCoreOrLocally, findBoundedDebuginfo, nullptr, &s_debuginfoPath};
const Dwfl_Callbacks s_unwindOnlyCallbacks
    = {findElfInCoreOrLocally, noDebuginfo, nullptr, &s_debuginfoPath};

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
void symboliseModules(CoreSession &session, Symboliser &symboliser, const CoreMemory &memory,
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
        lookUpIn(symboliser, module.lookups, clock, int(plan.symbolBudgetMs), &symbols);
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
            walks << walkThread(session.dwfl.get(), memory, tid, plan.maxFrames, plan.walkBudgetMs,
                                clock);
            channel.send(Message::Walk, walks.last());
        }
    }
    channel.send(Message::WalksDone);
    if (plan.symbolise) {
        // The walks again, with the frames that tail calls left, which only
        // the debug information tells: they replace the ones sent.
        Symboliser symboliser(session.dwfl.get());
        // Not in a module whose debug sections would inflate beyond the limit;
        // each module's sections are read once, however many frames it has.
        QHash<Dwfl_Module *, bool> readable;
        const auto mayRead = [&session, &readable](quint64 pc) {
            Dwfl_Module *module = moduleAt(session.dwfl.get(), pc);
            if (!module)
                return false;
            const auto known = readable.constFind(module);
            if (known != readable.constEnd())
                return *known;
            GElf_Addr bias = 0;
            Elf *elf = dwfl_module_getelf(module, &bias);
            const bool allowed = elf && declaredDebugSize(elf) <= s_inflateLimit.load();
            readable.insert(module, allowed);
            return allowed;
        };
        if (addTailCallFrames(symboliser, walks, clock, plan.symbolBudgetMs, mayRead)) {
            for (const Walk &walk : std::as_const(walks))
                channel.send(Message::Walk, walk);
        }
        const QVector<ModuleWork> work = workByModule(session.dwfl.get(), walks, modules);
        symboliseModules(session, symboliser, memory, work, plan, clock, channel);
        const Symbols fromMemory = namedFromImagesInMemory(session.dwfl.get(), core, memory, walks);
        if (!fromMemory.isEmpty())
            channel.send(Message::ModuleSymbols, QStringLiteral("images in memory"), fromMemory);
    }
    channel.send(Message::Finished);
    _exit(0);
}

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

// Children that sent everything and were still ending.
std::vector<pid_t> s_endingChildren;

} // namespace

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
    retryOnEintr([&] { return wait4(child, &end.status, 0, &usage); });
    const quint64 peak = quint64(usage.ru_maxrss) * 1024; // getrusage(2): in KiB
    end.peakBytes = peak > residentAtStart ? peak - residentAtStart : 0;
    return end;
}

void reapFinishedAnalyses()
{
    for (const pid_t child : s_endingChildren) {
        int status = 0;
        retryOnEintr([&] { return waitpid(child, &status, 0); });
    }
    s_endingChildren.clear();
}

} // namespace Pelcor
