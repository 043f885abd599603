#include "debuginfodfetch.h"

#include "coreanalysis.h"
#include "debugcache.h"
#include "debuginfodclient.h"
#include "elfimage.h"
#include "nativepath.h"
#include "render.h"
#include "reportfiles.h"
#include "reportstore.h"
#include "stderrwriter.h"

#include "contract/eintr.h"
#include "contract/uniquefd.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

// After the fetch's own timeout: the second analysis (10 s at most) and the
// rewrite. Together they stay below the 120 s after which a reader takes the
// marker for one that a dead pelcor left.
constexpr unsigned afterFetchSeconds = 25;

constexpr std::uint64_t maxNoteBytes = std::uint64_t(64) << 20;

std::string markerName(const std::string &base)
{
    return base + ReportFiles::fetching;
}

bool runsPrivileged()
{
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

// AT_SECURE from the core's NT_AUXV; nothing when the core holds no vector.
std::optional<bool> secureStartInCore(const QString &corePath)
{
    const UniqueFd fd(open(QFile::encodeName(corePath).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    const ImageReader read = fileImageReader(fd.get());
    const std::optional<Elf64_Ehdr> header = elfHeader(read);
    if (!header || header->e_type != ET_CORE)
        return std::nullopt;
    const std::optional<std::uint64_t> count = programHeaderCount(read, *header);
    const auto segments = count ? readProgramHeaders(read, *header, *count) : std::nullopt;
    if (!segments)
        return std::nullopt;
    std::optional<bool> secure;
    for (const Elf64_Phdr &segment : *segments) {
        if (segment.p_type != PT_NOTE || segment.p_filesz > maxNoteBytes)
            continue;
        std::string bytes(segment.p_filesz, '\0');
        if (!read(segment.p_offset, &bytes[0], bytes.size()))
            continue;
        forEachNote(bytes, [&](const ElfNote &note) {
            if (note.owner != "CORE" || note.type != NT_AUXV)
                return true;
            secure = false;
            for (std::size_t at = 0; at + 16 <= note.desc.size(); at += 16) {
                std::uint64_t entry[2];
                std::memcpy(entry, note.desc.data() + at, sizeof(entry));
                if (entry[0] == AT_SECURE)
                    secure = entry[1] != 0;
            }
            return false;
        });
        if (secure)
            break;
    }
    return secure;
}

bool privilegedExecutable(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (stat(native.constData(), &status) != 0)
        return false;
    return (status.st_mode & (S_ISUID | S_ISGID)) != 0
        || getxattr(native.constData(), "security.capability", nullptr, 0) >= 0;
}

struct ElfDeleter
{
    void operator()(Elf *elf) const { elf_end(elf); }
};

// The module's own file carries its DWARF (it was not stripped) and is the
// build that crashed.
bool carriesDebugInfo(const QString &modulePath, const std::string &buildId)
{
    const UniqueFd fd(
        open(QFile::encodeName(modulePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || fileBuildId(fd.get()) != buildId)
        return false;
    static const bool initialised = elf_version(EV_CURRENT) != EV_NONE;
    if (!initialised)
        return false;
    const std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr));
    std::size_t names = 0;
    if (!elf || elf_getshdrstrndx(elf.get(), &names) != 0)
        return false;
    for (Elf_Scn *section = elf_nextscn(elf.get(), nullptr); section;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr sectionHeader;
        if (!gelf_getshdr(section, &sectionHeader) || sectionHeader.sh_type == SHT_NOBITS)
            continue;
        const char *name = elf_strptr(elf.get(), names, sectionHeader.sh_name);
        if (name
            && (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0))
            return true;
    }
    return false;
}

bool debugFileOnThisMachine(const QString &modulePath, const std::string &buildId)
{
    if (!systemDebugFile(buildId).empty())
        return true;
    for (const DebugDirectory &directory : debugDirectories) {
        if (!directory.prefix
            && access((directory.path + toNative(modulePath) + ".debug").c_str(), F_OK) == 0)
            return true;
    }
    static const DebugCache cache = DebugCache::openDefault(/*create=*/false);
    const UniqueFd cached(cache.open(buildId));
    const UniqueFd fetched(cached.get() < 0 ? openFetchedDebugFile(buildId) : -1);
    return cached.get() >= 0 || fetched.get() >= 0 || carriesDebugInfo(modulePath, buildId);
}

QString serversLine(const QStringList &servers)
{
    QStringList shown;
    for (const QString &server : servers)
        shown << printable(QString::fromStdString(urlWithoutCredentials(server.toStdString())));
    return shown.join(QLatin1Char(' '));
}

// What the fetch did not get, one line per kind of failure, for incomplete.
QString failureLine(DebuginfodAnswer::Outcome outcome, const QStringList &modules,
                    const FetchPlan &plan, const QString &detail)
{
    const QString which = modules.join(QStringLiteral(", "));
    switch (outcome) {
    case DebuginfodAnswer::Outcome::OutOfTime:
        return QStringLiteral("debug files of %1 not fetched: the fetch may take %2 s "
                              "(debuginfodTimeout)")
            .arg(which)
            .arg(plan.timeout.count());
    case DebuginfodAnswer::Outcome::TooLarge:
        return QStringLiteral("debug files of %1 not fetched: larger than %2 MiB")
            .arg(which)
            .arg(maxFetchedDebugFileBytes >> 20);
    case DebuginfodAnswer::Outcome::WrongBuild:
        return QStringLiteral("debug files of %1 refused: not the build that crashed (%2)")
            .arg(which, detail);
    default:
        return QStringLiteral("debug files of %1 not fetched: %2").arg(which, detail);
    }
}

// --- The process that makes the better report --------------------------------

int s_markerDirectoryFd = -1;
char s_markerName[512];

// Signal context: the fetch or the second analysis hung beyond every bound.
void giveUpFetching(int)
{
    unlinkat(s_markerDirectoryFd, s_markerName, 0);
    _exit(4);
}

void armFetchWatchdog(int directoryFd, const std::string &base, std::chrono::seconds timeout)
{
    s_markerDirectoryFd = directoryFd;
    const std::string name = markerName(base);
    std::strncpy(s_markerName, name.c_str(), sizeof(s_markerName) - 1);
    signal(SIGALRM, giveUpFetching);
    alarm(unsigned(timeout.count()) + afterFetchSeconds);
}

// A path to the snapshot that stays valid for this process even once
// retention has removed the file: its open descriptor.
QString heldCorePath(const QString &corePath, UniqueFd &held)
{
    held = UniqueFd(open(QFile::encodeName(corePath).constData(), O_RDONLY));
    if (held.get() < 0)
        return corePath;
    return QStringLiteral("/proc/self/fd/%1").arg(held.get());
}

bool rewriteReport(int directoryFd, const std::string &base, const Report &report)
{
    // A report that retention or the person removed meanwhile stays removed.
    if (!regularFileExistsAt(directoryFd, base + ReportFiles::json))
        return false;
    return replaceReport(directoryFd, base, toJsonBytes(report), toText(report).toUtf8()).empty();
}

void makeBetterReport(int directoryFd, const std::string &directoryPath, BetterReportJob &job,
                      const QString &corePath)
{
    armFetchWatchdog(directoryFd, job.baseName, job.plan.timeout);
    QStringList fetchNotes;
    const SymbolsFetch symbols = fetchDebugFiles(job.plan, fetchNotes, [&](int done, int total) {
        writeFetchingMarker(directoryFd, job.baseName, done, total);
    });
    Report better = job.first;
    if (!symbols.fetched.isEmpty()) {
        better = job.facts;
        analyseCore(corePath, better);
        reapFinishedAnalyses();
    }
    better.symbols = symbols;
    better.incomplete << fetchNotes;
    const bool rewritten = rewriteReport(directoryFd, job.baseName, better);
    removeFetchingMarker(directoryFd, job.baseName);
    if (rewritten && !symbols.fetched.isEmpty()) {
        const QString jsonPath = fromNative(directoryPath + '/' + job.baseName + ReportFiles::json);
        writeStandardError(betterNamesSummary(better, jsonPath, job.summary.crashedThreadFrames)
                               .toLocal8Bit()
                               .toStdString());
    } else if (!rewritten) {
        writeStandardError("pelcor: the report is gone; its better names are not written\n");
    } else {
        writeStandardError("pelcor: no debug files found for the "
                           + std::to_string(job.plan.requests.size()) + " modules\n");
    }
}

} // namespace

QString takeDebuginfodUrlsFromEnvironment()
{
    const QString urls = qEnvironmentVariable("DEBUGINFOD_URLS");
    unsetenv("DEBUGINFOD_URLS");
    return urls;
}

QStringList debuginfodServers(const DebuginfodSettings &settings, const QString &environmentUrls)
{
    const QString urls = settings.urls.isNull() ? environmentUrls : settings.urls;
    return urls.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
}

bool privilegedCrash(const QString &corePath, const Report &report)
{
    if (runsPrivileged())
        return true;
    if (const std::optional<bool> secure = secureStartInCore(corePath))
        return *secure;
    return report.application.executable && privilegedExecutable(*report.application.executable);
}

QVector<DebugFileRequest> modulesWithoutNames(const Report &report)
{
    QHash<QString, QString> buildIds;
    for (const Module &module : report.modules) {
        if (module.buildId)
            buildIds.insert(module.path, *module.buildId);
    }
    QVector<DebugFileRequest> requests;
    QSet<QString> seen;
    for (const Thread &thread : report.threads) {
        for (const Frame &frame : thread.frames) {
            if (frame.handler || frame.line || !frame.module || seen.contains(*frame.module))
                continue;
            seen.insert(*frame.module);
            const QString buildId = buildIds.value(*frame.module);
            if (!buildId.isEmpty() && !debugFileOnThisMachine(*frame.module, buildId.toStdString()))
                requests.append({*frame.module, buildId});
        }
    }
    return requests;
}

FetchPlan planDebugFetch(const QString &corePath, const Report &report,
                         const DebuginfodSettings &settings, const QString &environmentUrls)
{
    FetchPlan plan;
    plan.timeout = settings.timeout;
    plan.servers = debuginfodServers(settings, environmentUrls);
    if (!settings.enabled || plan.servers.isEmpty())
        plan.state = SymbolsFetch::State::Off;
    else if (privilegedCrash(corePath, report))
        plan.state = SymbolsFetch::State::NotAllowed;
    else
        plan.requests = modulesWithoutNames(report);
    if (plan.state == SymbolsFetch::State::Off && settings.enabled && !plan.servers.isEmpty())
        plan.state = plan.requests.isEmpty() ? SymbolsFetch::State::NotNeeded
                                             : SymbolsFetch::State::Fetching;
    return plan;
}

QString fetchAnnouncement(const FetchPlan &plan)
{
    return QStringLiteral("pelcor: looking up names for %1 modules on %2...\n")
        .arg(plan.requests.size())
        .arg(serversLine(plan.servers));
}

SymbolsFetch fetchDebugFiles(const FetchPlan &plan, QStringList &incomplete,
                             const std::function<void(int done, int total)> &progress)
{
    SymbolsFetch symbols;
    symbols.state = SymbolsFetch::State::Done;
    const auto deadline = std::chrono::steady_clock::now() + plan.timeout;
    std::string error;
    DebuginfodClient client(plan.servers.join(QLatin1Char(' ')).toStdString(), deadline, &error);
    struct Failure
    {
        QStringList modules;
        QString detail;
    };
    QMap<int, Failure> failures;
    int done = 0;
    for (const DebugFileRequest &request : plan.requests) {
        const DebuginfodAnswer answer = client.isOpen()
            ? client.findDebugFile(request.buildId.toStdString())
            : DebuginfodAnswer{DebuginfodAnswer::Outcome::Failed, {}, {}, error};
        if (answer.outcome == DebuginfodAnswer::Outcome::Fetched) {
            symbols.fetched.append(
                {request.module, request.buildId, QString::fromStdString(answer.server)});
        } else {
            symbols.notFound.append({request.module, request.buildId});
            if (answer.outcome != DebuginfodAnswer::Outcome::NotFound) {
                Failure &failure = failures[int(answer.outcome)];
                failure.modules << printable(request.module);
                if (failure.detail.isEmpty())
                    failure.detail = printable(QString::fromStdString(answer.error));
            }
        }
        progress(++done, plan.requests.size());
    }
    for (auto failure = failures.cbegin(); failure != failures.cend(); ++failure)
        incomplete << failureLine(DebuginfodAnswer::Outcome(failure.key()), failure->modules, plan,
                                  failure->detail);
    return symbols;
}

std::string writeFetchingMarker(int directoryFd, const std::string &base, int done, int total)
{
    return writeFileAtomicallyAt(directoryFd, markerName(base),
                                 std::to_string(done) + ' ' + std::to_string(total) + '\n');
}

void removeFetchingMarker(int directoryFd, const std::string &base)
{
    removeFileAt(directoryFd, markerName(base));
}

void startBetterReport(const OwnedDirectory &directory, BetterReportJob job)
{
    UniqueFd held;
    const QString corePath = heldCorePath(job.corePath, held);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        removeFetchingMarker(directory.fd(), job.baseName);
        writeStandardError("pelcor: warning: cannot fetch debug files: " + errorText(errno) + '\n');
        return;
    }
    if (child > 0) {
        int status = 0;
        retryOnEintr([&] { return waitpid(child, &status, 0); });
        return;
    }
    // Not the follow-up's child: it never waits for this one.
    const pid_t fetching = fork();
    if (fetching < 0)
        removeFetchingMarker(directory.fd(), job.baseName);
    if (fetching != 0)
        _exit(0);
    makeBetterReport(directory.fd(), directory.path(), job, corePath);
    _exit(0);
}

} // namespace Pelcor
