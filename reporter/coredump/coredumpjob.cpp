/*
 * Handles a core that the system stored for a crashed process: it either adds the core's path to
 * the report pelcor wrote at the crash, or builds a report from the core itself. processStoredCore
 * opens the core, waits a bounded time for the live report and takes one of the two ways. Building
 * a report means reading the metadata file, unpacking a compressed core into a ScratchCopy,
 * analysing it, saving the result and starting the follow-up. Cores, metadata files and live
 * reports are paired by process id and time together, because ids are reused. A metadata file is
 * removed only once its crash has been dealt with.
 */
#include "coredumpjob.h"

#include "coreanalysis.h"
#include "coredecompress.h"
#include "messages.h"
#include "nativepath.h"
#include "processinfo.h"
#include "release.h"
#include "render.h"
#include "reportstore.h"
#include "restartfacts.h"
#include "securedir.h"
#include "signalnames.h"

#include "contract/eintr.h"
#include "contract/metadatalines.h"
#include "contract/uniquefd.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;
using Ostrel::Contract::UniqueFd;

namespace {

namespace MetadataLines = Ostrel::Contract::MetadataLines;
namespace ReporterOption = Ostrel::Contract::ReporterOption;

// The decompressed copy never leaves less than this free on its file system.
constexpr quint64 scratchReserveBytes = quint64(256) << 20;

void say(const QString &line)
{
    printLine(QStringLiteral("pelcor-coredump-processor: ") + line);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// A directory of this user's, opened under the rules for owned directories;
// not open when it is missing or fails them.
OwnedDirectory openExisting(const QString &path)
{
    return openOwnedDirectory(toNative(path), 1, /*create=*/false).directory;
}

std::optional<MetadataFile> metadataFileOf(const OwnedDirectory &directory,
                                           const DirectoryEntry &entry)
{
    // Accepts a process id without leading zeros: "1234.ini" gives 1234, while "0.ini", "007.ini"
    // and "notes.ini" are passed over.
    static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,9})\\.ini$"));
    const QString name = fromNative(entry.name);
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    MetadataFile file;
    file.name = name;
    file.path = fromNative(directory.pathOf(entry.name));
    file.pid = match.captured(1).toLongLong();
    // The file's modification time in microseconds, the unit of core.timestampUs: 5 s and 2500000
    // ns become 5002500.
    file.writtenUs = qint64(entry.modified.tv_sec) * 1000000 + entry.modified.tv_nsec / 1000;
    file.owner = entry.owner;
    return file;
}

QHash<QString, QString> readMetadata(const MetadataFile &file)
{
    // The file is looked up by process id, not by file.path. A refusal is reported but does not
    // stop the job, which goes on with whatever values the reading holds.
    const MetadataReading reading = readMetadataFile(file.pid);
    if (!reading.refusal.isEmpty())
        say(QStringLiteral("not using the metadata file: ") + printable(reading.refusal));
    return reading.values;
}

qint64 nowUs()
{
    // Exact to the millisecond only; the factor just brings it to the unit of writtenUs.
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// The metadata files in the directory, as their entries give them.
struct ListedMetadata
{
    QVector<MetadataFile> own;
    QVector<MetadataFile> foreign;
};

// Sorts by the owner in the directory entry without opening the files. Both lists are empty when
// the directory cannot be opened, and names that metadataFileOf rejects appear in neither.
ListedMetadata listMetadataFiles()
{
    ListedMetadata listed;
    const OwnedDirectory directory = openExisting(metadataDirectory());
    if (!directory.isOpen())
        return listed;
    for (const DirectoryEntry &entry : regularFilesAt(directory.fd(), ".ini")) {
        if (auto file = metadataFileOf(directory, entry))
            (file->owner == getuid() ? listed.own : listed.foreign).append(*file);
    }
    return listed;
}

void removeMetadata(const MetadataFile &file)
{
    // Opens the directory afresh and removes by name inside it, so the path stored in the file's
    // record is not followed again. Without the directory nothing happens.
    const OwnedDirectory directory = openExisting(metadataDirectory());
    if (directory.isOpen())
        removeFileAt(directory.fd(), toNative(file.name));
}

// --- Where the copy for the analysis goes ----------------------------------

// A decompressed core in <cache>/ostrel/coredumps, removed again when the
// analysis is done.
QString scratchDirectoryPath()
{
    // ProcessorLock opens this same path, so the lock and the copies it protects share one
    // directory.
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/ostrel/coredumps");
}

// Owns the decompressed file for as long as the analysis needs it: create() makes it, and the
// destructor closes and deletes it. The path() handed to the analysis is therefore good only while
// this object lives.
class ScratchCopy
{
public:
    ScratchCopy() = default;
    ~ScratchCopy()
    {
        // m_name stays empty unless create() succeeded, so a failed creation leaves nothing to
        // delete here.
        m_fd.reset();
        if (m_directory.isOpen() && !m_name.empty())
            unlinkat(m_directory.fd(), m_name.c_str(), 0);
    }
    // A second object with the same name would delete the file while the first still uses it.
    Q_DISABLE_COPY_MOVE(ScratchCopy)

    bool create(const StoredCore &core, QString *error)
    {
        DirectoryOpening opening
            = openOwnedDirectory(toNative(scratchDirectoryPath()), 2, /*create=*/true);
        if (!opening.directory.isOpen()) {
            *error = fromNative(opening.error);
            return false;
        }
        m_directory = std::move(opening.directory);
        removeLeftovers();
        // The processor's own id comes last so that a later run can tell whether the copy's maker
        // still exists, for example "core.1234.5678" made by processor 5678.
        const std::string name
            = QStringLiteral("core.%1.%2").arg(core.pid).arg(getpid()).toStdString();
        // An old copy can carry this very name if this process was given a dead processor's id.
        // removeLeftovers() keeps it, as that id is now alive, and O_EXCL below would then fail.
        unlinkat(m_directory.fd(), name.c_str(), 0);
        // O_EXCL ensures that the file is a new, empty one, as decompressCore requires. Mode 0600
        // matters because a core holds the process's memory.
        m_fd.reset(openat(m_directory.fd(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m_fd) {
            *error = QStringLiteral("cannot create %1: %2")
                         .arg(fromNative(m_directory.pathOf(name)), systemError(errno));
            return false;
        }
        // Set only now, because from here on the destructor has a file to remove.
        m_name = name;
        return true;
    }
    int fd() const { return m_fd.get(); }
    QString path() const { return fromNative(m_directory.pathOf(m_name)); }

private:
    // Copies of processors that were killed: "core.<pid>.<processor's pid>".
    void removeLeftovers()
    {
        // Signal 0 delivers nothing and only tests whether the process exists. Any outcome other
        // than ESRCH, such as EPERM for another user's process, means that the id is in use and
        // the copy stays.
        for (const DirectoryEntry &entry : regularFilesAt(m_directory.fd())) {
            const QStringList parts = fromNative(entry.name).split(QLatin1Char('.'));
            bool ok = false;
            // A name with fewer than three parts yields an empty string here, which leaves ok
            // false. The later test for a positive id matters because kill() takes 0 and negative
            // numbers as process groups.
            const pid_t owner = pid_t(parts.value(2).toInt(&ok));
            if (parts.size() == 3 && parts.first() == QLatin1String("core") && ok && owner > 0
                && kill(owner, 0) != 0 && errno == ESRCH)
                removeFileAt(m_directory.fd(), entry.name);
        }
    }

    OwnedDirectory m_directory;
    std::string m_name;
    UniqueFd m_fd;
};

// --- pelcor's own report of the same crash ---------------------------------

struct LiveReport
{
    QString jsonPath; // the report, when it is written
    bool pending = false; // pelcor's snapshot is there, its report not yet
};

QJsonObject readReportJson(const OwnedDirectory &directory, const std::string &name)
{
    // A file that cannot be read or parsed becomes an empty object, which reportBelongsTo turns
    // down for want of a valid time.
    const FileReading reading = readFileAt(directory.fd(), name);
    return reading.ok() ? QJsonDocument::fromJson(QByteArray::fromStdString(reading.bytes)).object()
                        : QJsonObject();
}

bool reportBelongsTo(const QJsonObject &json, const StoredCore &core)
{
    const qint64 pid = qint64(json.value(QStringLiteral("application"))
                                  .toObject()
                                  .value(QStringLiteral("pid"))
                                  .toDouble());
    const QDateTime time
        = QDateTime::fromString(json.value(QStringLiteral("time")).toString(), Qt::ISODate);
    // The process id alone would also match an older report of another process that had the same
    // id, so the times must agree too.
    return pid == core.pid && time.isValid()
        && timesFit(time.toMSecsSinceEpoch() * 1000, core.timestampUs);
}

// A report's base name, "<yyyyMMdd-HHmmss>-<name>-<pid>" (perhaps "-2" after it),
// for a snapshot whose JSON is not written yet.
bool baseNameBelongsTo(const QString &base, const StoredCore &core)
{
    // Eight digits, a dash and six digits make the 15 characters of the time.
    const QDateTime time = QDateTime::fromString(base.left(15), QStringLiteral("yyyyMMdd-HHmmss"));
    if (!time.isValid())
        return false;
    QDateTime utc = time;
    // Parsing took the digits as local time. Changing the time spec keeps the digits and reads
    // them as UTC; otherwise the result would be off by the local time zone's offset.
    utc.setTimeSpec(Qt::UTC);
    if (!timesFit(utc.toMSecsSinceEpoch() * 1000, core.timestampUs + 1000000))
        return false;
    // The dash in front keeps process 234 from matching a name that ends in "-1234".
    const QString pid = QString::number(core.pid);
    return base.endsWith(QLatin1Char('-') + pid)
        || QRegularExpression(QStringLiteral("-%1-[0-9]+$").arg(pid)).match(base).hasMatch();
}

// A finished report wins over a snapshot, and the first one that fits is taken. Only when there is
// none do the snapshots decide whether waiting is worthwhile.
LiveReport findLiveReport(const StoredCore &core)
{
    LiveReport live;
    bool refused = false;
    const OwnedDirectory directory = openExistingReportsDirectory(&refused);
    if (!directory.isOpen())
        return live;
    for (const DirectoryEntry &entry : regularFilesAt(directory.fd(), ".json")) {
        if (reportBelongsTo(readReportJson(directory, entry.name), core)) {
            live.jsonPath = fromNative(directory.pathOf(entry.name));
            return live;
        }
    }
    // A snapshot that pelcor's analysis is still turning into its report.
    for (const DirectoryEntry &entry : regularFilesAt(directory.fd(), ".core")) {
        // Cuts off the five characters of ".core". A snapshot that has a JSON beside it does not
        // count as pending, since its analysis has already produced a report.
        const std::string base = entry.name.substr(0, entry.name.size() - 5);
        if (!regularFileExistsAt(directory.fd(), base + ".json")
            && baseNameBelongsTo(fromNative(base), core))
            live.pending = true;
    }
    return live;
}

// Records in pelcor's report where the full core of its crash is kept: the
// JSON's "storedCore" and a line of the text. Empty on success, else why not.
QString addStoredCore(const QString &jsonPath, const QString &corePath)
{
    const int slash = jsonPath.lastIndexOf(QLatin1Char('/'));
    const OwnedDirectory directory = openExisting(jsonPath.left(slash));
    if (!directory.isOpen())
        return QStringLiteral("cannot open the directory of %1").arg(jsonPath);
    const QString jsonName = jsonPath.mid(slash + 1);
    const FileReading jsonFile = readFileAt(directory.fd(), toNative(jsonName));
    if (!jsonFile.ok())
        return fromNative(jsonFile.error);
    QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(jsonFile.bytes)).object();
    if (json.isEmpty())
        return QStringLiteral("%1 holds no report").arg(jsonPath);
    // A repeated run for the same core ends here and changes neither file. As the JSON is written
    // last, this entry also shows that the text had its turn.
    if (json.value(QStringLiteral("storedCore")).toString() == corePath)
        return QString();
    json.insert(QStringLiteral("storedCore"), corePath);

    // The text first and the JSON last, as when the report was written.
    const std::string textName
        = toNative(jsonName.left(jsonName.size() - 5) + QStringLiteral(".txt"));
    const FileReading textFile = readFileAt(directory.fd(), textName);
    // A missing or unreadable text does not count as a failure: the JSON still gets the path. A
    // text that cannot be written back does, and then the JSON stays as it was.
    if (textFile.ok()) {
        QByteArray text = QByteArray::fromStdString(textFile.bytes);
        // At the end of the heading lines, before the first thread.
        const int headingEnd = text.indexOf("\n\n");
        // Inserts between the two newlines, so the new line follows the last heading line and the
        // blank line stays behind it. In "a\nb\n\nc" the pair is found at 3 and the insertion is
        // at 4. Without a blank line it goes to the end.
        text.insert(headingEnd < 0 ? text.size() : headingEnd + 1,
                    storedCoreLine(corePath).toUtf8());
        const std::string error
            = writeFileAtomicallyAt(directory.fd(), textName, text.toStdString());
        if (!error.empty())
            return fromNative(error);
    }
    return fromNative(
        writeFileAtomicallyAt(directory.fd(), toNative(jsonName),
                              QJsonDocument(json).toJson(QJsonDocument::Indented).toStdString()));
}

// Looks once in any case and waits only while a snapshot is pending. A bound of zero thus means a
// single look, and a crash that pelcor did not catch costs no waiting.
LiveReport waitForLiveReport(const StoredCore &core, std::chrono::milliseconds bound)
{
    LiveReport live = findLiveReport(core);
    const QDateTime deadline = QDateTime::currentDateTimeUtc().addMSecs(bound.count());
    // The wait also ends early when the snapshot disappears without a report, since pending is
    // then false.
    while (live.jsonPath.isEmpty() && live.pending && QDateTime::currentDateTimeUtc() < deadline) {
        QThread::msleep(200);
        live = findLiveReport(core);
    }
    return live;
}

// --- The report from the stored core ---------------------------------------

// The crash library's options as the metadata file mirrors them, for the follow-up.
QStringList reporterArgumentsOf(const QHash<QString, QString> &metadata)
{
    QStringList arguments;
    // Option and value become two separate arguments. An option whose key is present with an empty
    // value is still passed on.
    for (const char *option : ReporterOption::valued) {
        const auto value = metadata.constFind(QLatin1String(MetadataLines::keyOf(option)));
        if (value != metadata.constEnd())
            arguments << QLatin1String(option) << *value;
    }
    // A flag is passed on only when its stored value equals flagValue exactly; a missing key or
    // other text leaves it out.
    for (const char *option : ReporterOption::flags) {
        if (metadata.value(QLatin1String(MetadataLines::keyOf(option)))
            == QLatin1String(MetadataLines::flagValue))
            arguments << QLatin1String(option);
    }
    return arguments;
}

// Fills in what is known without reading the core, so that even a core that cannot be unpacked or
// analysed leads to a report.
Report reportSkeleton(const StoredCore &core, const QHash<QString, QString> &metadata)
{
    Report report;
    report.time = QDateTime::fromMSecsSinceEpoch(core.timestampUs / 1000, Qt::UTC);
    const ChannelFacts channel = channelFactsOf(metadata);
    report.application = applicationFacts(CommandLine(), core.pid, metadata, channel);
    // The process is gone, and its id may already be another's: the executable
    // is what the crash library and systemd-coredump recorded.
    const QLatin1String executableKey(MetadataLines::Key::executable);
    // The metadata file wins whenever it has the key, even with an empty value; the journalled
    // executable serves only when the key is absent.
    report.application.executable = metadata.contains(executableKey)
        ? std::optional<QString>(metadata.value(executableKey))
        : core.executable;
    if (report.application.name == QLatin1String("<unknown>"))
        report.application.name = core.comm;
    // The crashed process's facts, not this process's environment.
    takeChannelFacts(report.application, channel);
    // The core's own signal number comes first, and 0 counts as unknown. If the metadata has none
    // either, toInt() gives 0 and the name stays unset.
    report.signal.number = core.signal;
    if (report.signal.number == 0)
        report.signal.number
            = metadata.value(QLatin1String(MetadataLines::Key::signalNumber)).toInt();
    if (report.signal.number > 0)
        report.signal.name = signalName(report.signal.number);
    report.system = systemFacts();
    report.storedCore = core.path;
    return report;
}

// The stored core where the analysis can read it: the file itself, or a
// decompressed copy. Empty when neither is possible; the report says why.
QString readableCore(const StoredCore &core, int storedFd, ScratchCopy &copy, Report &report)
{
    // An uncompressed core is analysed in place: no copy is made and storedFd is not read.
    if (core.compression == CoreCompression::None)
        return core.path;
    QString error;
    if (!copy.create(core, &error)) {
        report.incomplete << QStringLiteral("the stored core was not analysed: ") + error;
        return QString();
    }
    const CoreCopy result
        = decompressCore(storedFd, core.compression, copy.fd(), scratchReserveBytes);
    // An error means that there is nothing to analyse, so the path is empty. A copy cut short is
    // still analysed, and the report only notes where it ends.
    if (!result.error.isEmpty()) {
        report.incomplete << QStringLiteral("the stored core was not analysed: ") + result.error;
        return QString();
    }
    if (!result.incomplete.isEmpty())
        report.incomplete << result.incomplete;
    return copy.path();
}

// The analysis maps the core: its address-space bound must hold the whole file
// besides what the analysis itself may take. Mapped file pages are no
// anonymous memory; a large core costs address space, not memory.
CoreAnalysisBounds boundsFor(const QString &corePath)
{
    CoreAnalysisBounds bounds;
    struct stat status;
    // For a sparse copy st_size is the full length with its holes, which is what a mapping takes
    // up: a 3 GiB core raises the bound by 3 GiB. If stat fails, the default bound stands.
    if (stat(QFile::encodeName(corePath).constData(), &status) == 0 && status.st_size > 0)
        bounds.memoryBytes += quint64(status.st_size);
    return bounds;
}

// A problem with the core itself still gives a saved report with a note inside; Failed is returned
// only when the report could not be saved.
JobResult writeOwnReport(const StoredCore &core, int storedFd,
                         const std::optional<MetadataFile> &metadataFile)
{
    const QHash<QString, QString> metadata
        = metadataFile ? readMetadata(*metadataFile) : QHash<QString, QString>();
    Report report = reportSkeleton(core, metadata);
    {
        // The inner block limits the copy's life to the analysis, so that its disk space is given
        // back before the report is written.
        ScratchCopy copy;
        const QString path = readableCore(core, storedFd, copy, report);
        if (!path.isEmpty()) {
            analyseCore(path, report, boundsFor(path));
            reapFinishedAnalyses();
        }
    }

    const OwnedDirectory directory = openReportsDirectory();
    WrittenReport written;
    if (directory.isOpen())
        written = writeReport(directory, reportBaseName(report), toJsonBytes(report),
                              toText(report).toUtf8());
    else
        written.error = QStringLiteral("no reports directory can be used");
    // The summary appears whether or not a report could be saved.
    const QString text = summary(report, written.jsonPath);
    fputs(text.toLocal8Bit().constData(), stderr);
    fflush(stderr);
    // Failing here leaves out retention and the follow-up, which need a saved report, and makes
    // processStoredCore keep the metadata file.
    if (!written.error.isEmpty()) {
        say(QStringLiteral("the report was not saved: ") + written.error);
        return JobResult::Failed;
    }
    // Runs after the new report is in place, so that it is counted among those kept.
    applyRetention(directory, reportsKeptFromEnvironment(), loadSnapshotRetention());
    releaseAndFollowUp(core.pid,
                       QStringList{QStringLiteral("--followup"), written.jsonPath}
                           + reporterArgumentsOf(metadata));
    return JobResult::ReportWritten;
}

} // namespace

// Lets one processor at a time work in the scratch directory. If that directory cannot be opened,
// the job goes on without a lock.
ProcessorLock::ProcessorLock()
{
    DirectoryOpening opening
        = openOwnedDirectory(toNative(scratchDirectoryPath()), 2, /*create=*/true);
    if (!opening.directory.isOpen())
        return; // the copy for the analysis will say why it cannot be made
    // A flock belongs to the open file description, which the duplicate shares, so the lock
    // outlasts the local directory object. The close-on-exec flag keeps started programs from
    // inheriting it.
    m_fd.reset(fcntl(opening.directory.fd(), F_DUPFD_CLOEXEC, 0));
    // Blocks without a time limit while another processor holds the lock; a signal arriving
    // meanwhile only restarts the wait.
    if (m_fd)
        retryOnEintr([&] { return flock(m_fd.get(), LOCK_EX); });
}

QVector<MetadataFile> pendingMetadataFiles()
{
    // The temporary object remembers nothing between calls, so here a write time is only capped at
    // the present moment.
    return PendingMetadata().list();
}

QVector<MetadataFile> PendingMetadata::list()
{
    QVector<MetadataFile> files = listMetadataFiles().own;
    const qint64 now = nowUs();
    for (MetadataFile &file : files) {
        // The write time is part of the key, so a new file that reuses an old path counts as
        // listed for the first time.
        const QString key = file.path + QLatin1Char('@') + QString::number(file.writtenUs);
        const qint64 firstListed = m_firstListedUs.value(key, now);
        m_firstListedUs.insert(key, firstListed);
        // Caps a time that lies in the future. A file stamped 110 s but first listed at 100 s
        // counts as 100 s, and still does when listed at 130 s, where capping at the current time
        // alone would give 110.
        file.writtenUs = std::min(file.writtenUs, firstListed);
    }
    return files;
}

void removeForeignMetadataFiles()
{
    // These files are deleted unread, and the owner is named so that the user can see where they
    // came from.
    for (const MetadataFile &file : listMetadataFiles().foreign) {
        say(QStringLiteral("refusing %1: it belongs to uid %2, not to this user (uid %3); "
                           "removing it")
                .arg(printable(file.path))
                .arg(file.owner)
                .arg(getuid()));
        removeMetadata(file);
    }
}

void removeMetadataFile(const MetadataFile &metadata)
{
    removeMetadata(metadata);
}

std::optional<MetadataFile> metadataFileFor(const StoredCore &core)
{
    // Searches this user's own files only and returns the first that fits in both process id and
    // time.
    for (const MetadataFile &file : pendingMetadataFiles()) {
        if (file.pid == core.pid && timesFit(file.writtenUs, core.timestampUs))
            return file;
    }
    return std::nullopt;
}

std::optional<StoredCore> storedCoreFor(const MetadataFile &metadata)
{
    // The reverse of metadataFileFor: starting from a metadata file, it asks for this user's cores
    // of that process and takes the first whose time fits.
    for (const StoredCore &core : storedCoresOf(metadata.pid, qint64(getuid()))) {
        if (timesFit(metadata.writtenUs, core.timestampUs))
            return core;
    }
    return std::nullopt;
}

JobResult processStoredCore(const StoredCore &core, const std::optional<MetadataFile> &metadata,
                            const JobLimits &limits)
{
    // Only what this user may read: the process's core was stored for its user.
    const int fd = open(QFile::encodeName(core.path).constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The flags make the open fail on a symbolic link and keep it from hanging on a FIFO that
    // nobody writes to. Skipped leaves the metadata file in place.
    if (fd < 0) {
        say(QStringLiteral("skipping %1: %2").arg(printable(core.path), systemError(errno)));
        return JobResult::Skipped;
    }
    struct stat status;
    // Examines the opened file and not the path, so the check applies to the very file that is
    // decompressed later.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        say(QStringLiteral("skipping %1: not a regular file").arg(printable(core.path)));
        return JobResult::Skipped;
    }

    // The core is already open at this point, so a compressed one can still be read if its name is
    // removed during the wait.
    const LiveReport live = waitForLiveReport(core, limits.liveReportWait);
    JobResult result;
    if (!live.jsonPath.isEmpty()) {
        const QString error = addStoredCore(live.jsonPath, core.path);
        // If the path cannot be added, the job fails and no second report of the same crash is
        // written.
        if (error.isEmpty()) {
            say(QStringLiteral("%1 now names the stored core %2")
                    .arg(printable(live.jsonPath), printable(core.path)));
            result = JobResult::AddedToLiveReport;
        } else {
            say(QStringLiteral("cannot add the stored core to %1: %2").arg(live.jsonPath, error));
            result = JobResult::Failed;
        }
    } else {
        // Reached with pending set only after the whole wait has passed. The division drops
        // fractions, so a limit of 1500 ms is shown as 1 s.
        if (live.pending)
            say(QStringLiteral("pelcor's report of process %1 did not appear within %2 s; "
                               "writing one from the stored core")
                    .arg(core.pid)
                    .arg(limits.liveReportWait.count() / 1000));
        result = writeOwnReport(core, fd, metadata);
    }
    close(fd);
    // After a failure the metadata file stays, so that a later run can still find this crash and
    // its options.
    if (metadata && result != JobResult::Failed)
        removeMetadata(*metadata);
    return result;
}

} // namespace Pelcor
