#include "coredumpjob.h"

#include "coredecompress.h"
#include "messages.h"
#include "processinfo.h"
#include "release.h"
#include "render.h"
#include "reportstore.h"
#include "signalnames.h"

#if __has_include("coreanalysis.h")
#include "coreanalysis.h"
#define PELCOR_HAVE_CORE_ANALYSIS 1
#endif

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

namespace {

// The decompressed copy never leaves less than this free on its file system.
constexpr quint64 scratchReserveBytes = quint64(256) << 20;
constexpr qint64 reportFileLimit = qint64(16) << 20;

void say(const QString &line)
{
    printLine(QStringLiteral("pelcor-coredump-processor: ") + line);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

qint64 modifiedUs(const struct stat &status)
{
    return qint64(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
}

bool isOwnRegularFile(const QString &path, struct stat *status)
{
    return lstat(QFile::encodeName(path).constData(), status) == 0 && S_ISREG(status->st_mode)
        && status->st_uid == getuid();
}

std::optional<MetadataFile> metadataFileAt(const QString &directory, const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,9})\\.ini$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    MetadataFile file;
    file.path = directory + QLatin1Char('/') + name;
    struct stat status;
    if (!isOwnRegularFile(file.path, &status))
        return std::nullopt;
    file.pid = match.captured(1).toLongLong();
    file.writtenUs = modifiedUs(status);
    return file;
}

// --- Where the copy for the analysis goes ----------------------------------

// <cache>/ostrel/coredumps, the user's own and no one else's.
QString scratchDirectory(QString *error)
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/ostrel/coredumps");
    QString current;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (mkdir(QFile::encodeName(current).constData(), 0700) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create %1: %2").arg(current, systemError(errno));
            return QString();
        }
    }
    struct stat status;
    if (lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
        *error = QStringLiteral("%1 is not a directory of this user's alone").arg(path);
        return QString();
    }
    return path;
}

// A decompressed core, removed again when the analysis is done.
class ScratchCopy
{
public:
    ScratchCopy() = default;
    ~ScratchCopy()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.isEmpty())
            unlink(QFile::encodeName(m_path).constData());
    }
    Q_DISABLE_COPY_MOVE(ScratchCopy)

    bool create(const QString &directory, const StoredCore &core, QString *error)
    {
        m_path = QStringLiteral("%1/core.%2.%3").arg(directory).arg(core.pid).arg(getpid());
        const QByteArray native = QFile::encodeName(m_path);
        unlink(native.constData());
        m_fd = open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            *error = QStringLiteral("cannot create %1: %2").arg(m_path, systemError(errno));
            m_path.clear();
            return false;
        }
        return true;
    }
    int fd() const { return m_fd; }
    const QString &path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

// --- pelcor's own report of the same crash ---------------------------------

struct LiveReport
{
    QString jsonPath; // the report, when it is written
    bool pending = false; // pelcor's snapshot is there, its report not yet
};

QJsonObject readReportJson(const QString &path)
{
    struct stat status;
    if (!isOwnRegularFile(path, &status) || status.st_size > reportFileLimit)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.read(reportFileLimit)).object();
}

bool reportBelongsTo(const QJsonObject &json, const StoredCore &core)
{
    const qint64 pid = qint64(json.value(QStringLiteral("application"))
                                  .toObject()
                                  .value(QStringLiteral("pid"))
                                  .toDouble());
    const QDateTime time
        = QDateTime::fromString(json.value(QStringLiteral("time")).toString(), Qt::ISODate);
    return pid == core.pid && time.isValid()
        && timesFit(time.toMSecsSinceEpoch() * 1000, core.timestampUs);
}

// A report's base name, "<yyyyMMdd-HHmmss>-<name>-<pid>" (perhaps "-2" after it),
// for a snapshot whose JSON is not written yet.
bool baseNameBelongsTo(const QString &base, const StoredCore &core)
{
    const QDateTime time = QDateTime::fromString(base.left(15), QStringLiteral("yyyyMMdd-HHmmss"));
    if (!time.isValid())
        return false;
    QDateTime utc = time;
    utc.setTimeSpec(Qt::UTC);
    if (!timesFit(utc.toMSecsSinceEpoch() * 1000, core.timestampUs + 1000000))
        return false;
    const QString pid = QString::number(core.pid);
    return base.endsWith(QLatin1Char('-') + pid)
        || QRegularExpression(QStringLiteral("-%1-[0-9]+$").arg(pid)).match(base).hasMatch();
}

LiveReport findLiveReport(const StoredCore &core)
{
    LiveReport live;
    const QDir directory(reportsDirectory());
    for (const QString &name : directory.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        if (reportBelongsTo(readReportJson(directory.filePath(name)), core)) {
            live.jsonPath = directory.filePath(name);
            return live;
        }
    }
    for (const QString &name : directory.entryList({QStringLiteral("*.core")}, QDir::Files)) {
        const QString base = name.left(name.size() - 5);
        if (!directory.exists(base + QStringLiteral(".json")) && baseNameBelongsTo(base, core))
            live.pending = true;
    }
    return live;
}

LiveReport waitForLiveReport(const StoredCore &core, std::chrono::milliseconds bound)
{
    LiveReport live = findLiveReport(core);
    const QDateTime deadline = QDateTime::currentDateTimeUtc().addMSecs(bound.count());
    while (live.jsonPath.isEmpty() && live.pending
           && QDateTime::currentDateTimeUtc() < deadline) {
        QThread::msleep(200);
        live = findLiveReport(core);
    }
    return live;
}

// --- The report from the stored core ---------------------------------------

// The one place where a stored core meets the analysis of cores.
void analyseStoredCore(const QString &corePath, Report &report)
{
#ifdef PELCOR_HAVE_CORE_ANALYSIS
    analyseCore(corePath, report);
#else
    Q_UNUSED(corePath);
    report.incomplete << QStringLiteral(
        "this build cannot analyse cores: the threads are in the stored core only");
#endif
}

// The crash library's options as the metadata file mirrors them, for the follow-up.
QStringList reporterArgumentsOf(const QHash<QString, QString> &metadata)
{
    static const char *const valueKeys[] = {"platform",   "display",     "appname",
                                            "apppath",    "signal",      "pid",
                                            "appversion", "programname", "bugaddress",
                                            "productname"};
    static const char *const flagKeys[] = {"nolvainit", "safer", "restarted"};
    QStringList arguments;
    for (const char *key : valueKeys) {
        const auto value = metadata.constFind(QLatin1String(key));
        if (value != metadata.constEnd())
            arguments << QStringLiteral("--") + QLatin1String(key) << *value;
    }
    for (const char *key : flagKeys) {
        if (metadata.value(QLatin1String(key)) == QLatin1String("true"))
            arguments << QStringLiteral("--") + QLatin1String(key);
    }
    return arguments;
}

Report reportSkeleton(const StoredCore &core, const QHash<QString, QString> &metadata)
{
    Report report;
    report.time = QDateTime::fromMSecsSinceEpoch(core.timestampUs / 1000, Qt::UTC);
    report.application = applicationFacts(CommandLine(), core.pid, metadata);
    // The process is gone, and its id may already be another's: the executable
    // is what the crash library and systemd-coredump recorded.
    report.application.executable = metadata.contains(QStringLiteral("exe"))
        ? std::optional<QString>(metadata.value(QStringLiteral("exe")))
        : core.executable;
    if (!metadata.contains(QStringLiteral("appname")))
        report.application.name = core.comm;
    report.signal.number = core.signal;
    if (report.signal.number == 0)
        report.signal.number = metadata.value(QStringLiteral("signal")).toInt();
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
    if (core.compression == CoreCompression::None)
        return core.path;
    QString error;
    const QString directory = scratchDirectory(&error);
    if (directory.isEmpty() || !copy.create(directory, core, &error)) {
        report.incomplete << QStringLiteral("the stored core was not analysed: ") + error;
        return QString();
    }
    const CoreCopy result = decompressCore(storedFd, core.compression, copy.fd(), scratchReserveBytes);
    if (!result.error.isEmpty()) {
        report.incomplete << QStringLiteral("the stored core was not analysed: ") + result.error;
        return QString();
    }
    if (!result.incomplete.isEmpty())
        report.incomplete << result.incomplete;
    return copy.path();
}

JobResult writeOwnReport(const StoredCore &core, int storedFd,
                         const std::optional<MetadataFile> &metadataFile)
{
    const QHash<QString, QString> metadata
        = metadataFile ? readMetadataFile(metadataFile->pid) : QHash<QString, QString>();
    Report report = reportSkeleton(core, metadata);
    {
        ScratchCopy copy;
        const QString path = readableCore(core, storedFd, copy, report);
        if (!path.isEmpty())
            analyseStoredCore(path, report);
    }

    const QString directory = reportsDirectory();
    const WrittenReport written = writeReport(directory, reportBaseName(report),
                                              toJsonBytes(report), toText(report).toUtf8());
    const QString text = summary(report, written.jsonPath);
    fputs(text.toLocal8Bit().constData(), stderr);
    fflush(stderr);
    if (!written.error.isEmpty()) {
        say(QStringLiteral("the report was not saved: ") + written.error);
        return JobResult::Failed;
    }
    applyRetention(directory, reportsKeptFromEnvironment());
    releaseAndFollowUp(core.pid, QStringList{QStringLiteral("--followup"), written.jsonPath}
                                     + reporterArgumentsOf(metadata));
    return JobResult::ReportWritten;
}

} // namespace

QVector<MetadataFile> pendingMetadataFiles()
{
    QVector<MetadataFile> files;
    const QString directory = metadataDirectory();
    for (const QString &name : QDir(directory).entryList({QStringLiteral("*.ini")}, QDir::Files)) {
        if (const auto file = metadataFileAt(directory, name))
            files.append(*file);
    }
    return files;
}

std::optional<MetadataFile> metadataFileFor(const StoredCore &core)
{
    const std::optional<MetadataFile> file
        = metadataFileAt(metadataDirectory(), QStringLiteral("%1.ini").arg(core.pid));
    if (file && timesFit(file->writtenUs, core.timestampUs))
        return file;
    return std::nullopt;
}

std::optional<StoredCore> storedCoreFor(const MetadataFile &metadata)
{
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
    if (fd < 0) {
        say(QStringLiteral("skipping %1: %2").arg(printable(core.path), systemError(errno)));
        return JobResult::Skipped;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        say(QStringLiteral("skipping %1: not a regular file").arg(printable(core.path)));
        return JobResult::Skipped;
    }

    const LiveReport live = waitForLiveReport(core, limits.liveReportWait);
    JobResult result;
    if (!live.jsonPath.isEmpty()) {
        const QString error = addStoredCore(live.jsonPath, core.path);
        if (error.isEmpty()) {
            say(QStringLiteral("%1 now names the stored core %2")
                    .arg(printable(live.jsonPath), printable(core.path)));
            result = JobResult::AddedToLiveReport;
        } else {
            say(QStringLiteral("cannot add the stored core to %1: %2").arg(live.jsonPath, error));
            result = JobResult::Failed;
        }
    } else {
        if (live.pending)
            say(QStringLiteral("pelcor's report of process %1 did not appear within %2 s; "
                               "writing one from the stored core")
                    .arg(core.pid)
                    .arg(limits.liveReportWait.count() / 1000));
        result = writeOwnReport(core, fd, metadata);
    }
    close(fd);
    if (metadata && result != JobResult::Failed)
        unlink(QFile::encodeName(metadata->path).constData());
    return result;
}

} // namespace Pelcor
