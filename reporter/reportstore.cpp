/*
 * Writes crash reports into a private directory given by path and deletes the oldest ones beyond a
 * limit. writeReport creates the directory, finds a free base name, and puts the text and then the
 * JSON in place, each by way of a temporary file and a rename. applyRetention goes by the JSON
 * files alone, so a text without its JSON is not counted as a report. Helpers return an empty
 * string for success and otherwise a message for a person.
 */
#include "reportstore.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pelcor {

namespace {

// Markers that go with their report when it is deleted. Of these, ".pending" alone makes
// applyRetention spare a report.
const char *const markerSuffixes[] = {".pending", ".sent", ".refused"};

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// mkdir -p with 0700 for every directory it creates; the last one is made 0700
// even when it existed, as long as it is ours.
QString makePrivateDirectory(const QString &path)
{
    // Empty parts are skipped, so "a//b" works like "a/b". A relative path starts at ".", giving
    // "./a" and then "./a/b".
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = path.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral(".");
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        // EEXIST is also what a plain file in the way gives; the S_ISDIR test below catches that
        // for the last part.
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(current, systemError(errno));
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (stat(native.constData(), &status) != 0)
        return QStringLiteral("cannot use %1: %2").arg(path, systemError(errno));
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a directory").arg(path);
    // The mask 07777 includes the set-ID and sticky bits, so 02700 is reset to 0700 as well.
    if (status.st_uid == geteuid() && (status.st_mode & 07777) != 0700)
        chmod(native.constData(), 0700);
    return QString();
}

QString writeWhole(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        // write may take only part of the bytes, and the loop goes on with the rest. A result of 0
        // is turned into EIO, as repeating it might never end. Empty input succeeds without a
        // write.
        if (written <= 0)
            return systemError(written < 0 ? errno : EIO);
        data += written;
        left -= written;
    }
    return QString();
}

// Writes a temporary file beside `finalPath` and renames it into place.
QString writeFileAtomically(const QString &finalPath, const QByteArray &bytes)
{
    // The temporary file lies in the same directory because rename cannot cross file systems. For
    // "a.json" it is ".a.json.tmp.<pid>", which the "*.json" filter in applyRetention does not
    // match.
    const QFileInfo info(finalPath);
    const QString temporary = info.path() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".tmp.") + QString::number(getpid());
    const QByteArray nativeTemporary = QFile::encodeName(temporary);
    // A file left by an earlier process with the same pid would make O_EXCL fail.
    unlink(nativeTemporary.constData());
    const int fd = open(nativeTemporary.constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot create %1: %2").arg(temporary, systemError(errno));
    QString error = writeWhole(fd, bytes);
    // close can report a write error that came late, so it counts as a failure, but an earlier
    // error is kept.
    if (close(fd) != 0 && error.isEmpty())
        error = systemError(errno);
    if (error.isEmpty()
        && rename(nativeTemporary.constData(), QFile::encodeName(finalPath).constData()) != 0)
        error = systemError(errno);
    if (!error.isEmpty()) {
        unlink(nativeTemporary.constData());
        return QStringLiteral("cannot write %1: %2").arg(finalPath, error);
    }
    return QString();
}

QString freeBaseName(const QDir &directory, const QString &baseName)
{
    QString candidate = baseName;
    // A text alone takes the name too, so one left without its JSON is not overwritten. The first
    // alternative is "<base>-2".
    for (int n = 2; directory.exists(candidate + QStringLiteral(".json"))
         || directory.exists(candidate + QStringLiteral(".txt"));
         ++n)
        candidate = baseName + QLatin1Char('-') + QString::number(n);
    return candidate;
}

void removeReport(QDir &directory, const QString &base)
{
    directory.remove(base + QStringLiteral(".txt"));
    for (const char *suffix : markerSuffixes)
        directory.remove(base + QLatin1String(suffix));
    // The JSON last: until it is gone the report still counts as one.
    directory.remove(base + QStringLiteral(".json"));
}

} // namespace

QString reportsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/ostrel/reports");
}

int reportsKeptFromEnvironment()
{
    bool ok = false;
    const int keep = qEnvironmentVariableIntValue("OSTREL_KEEP_REPORTS", &ok);
    // Zero, negative numbers and text that is no number fall back to the default, so the result is
    // at least 1.
    return ok && keep >= 1 ? keep : defaultReportsKept;
}

QString reportBaseName(const Report &report)
{
    // The cut to 64 units comes before the replacement, which swaps one unit for one '_' and so
    // keeps the length.
    QString name = report.application.name.left(64);
    for (QChar &c : name) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
            || c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!allowed)
            c = QLatin1Char('_');
    }
    if (name.isEmpty())
        name = QStringLiteral("unknown");
    return report.time.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QLatin1Char('-') + name
        + QLatin1Char('-') + QString::number(report.application.pid);
}

WrittenReport writeReport(const QString &directory, const QString &baseName, const QByteArray &json,
                          const QByteArray &text)
{
    WrittenReport result;
    result.error = makePrivateDirectory(directory);
    if (!result.error.isEmpty())
        return result;
    QDir dir(directory);
    const QString base = freeBaseName(dir, baseName);
    const QString textPath = dir.filePath(base + QStringLiteral(".txt"));
    const QString jsonPath = dir.filePath(base + QStringLiteral(".json"));
    // When this fails the JSON is not attempted, and the paths in the result stay empty.
    result.error = writeFileAtomically(textPath, text);
    if (result.error.isEmpty())
        result.error = writeFileAtomically(jsonPath, json);
    if (!result.error.isEmpty()) {
        dir.remove(base + QStringLiteral(".txt"));
        return result;
    }
    result.jsonPath = jsonPath;
    result.textPath = textPath;
    return result;
}

int applyRetention(const QString &directory, int keep)
{
    QDir dir(directory);
    QFileInfoList reports = dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files);
    std::sort(reports.begin(), reports.end(), [](const QFileInfo &a, const QFileInfo &b) {
        // Equal times are ordered by name, so that the choice of what to delete does not depend on
        // the order of the listing.
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta > tb : a.fileName() > b.fileName();
    });
    int deleted = 0;
    // keep is the first index to delete and must not be negative: with keep 50 and 52 reports,
    // indexes 50 and 51 are looked at.
    for (int i = keep; i < reports.size(); ++i) {
        // completeBaseName cuts only the last suffix. An application name may contain dots, and
        // baseName would cut "<time>-org.app-42.json" at the first one.
        const QString base = reports.at(i).completeBaseName();
        if (dir.exists(base + QStringLiteral(".pending")))
            continue;
        removeReport(dir, base);
        ++deleted;
    }
    return deleted;
}

} // namespace Pelcor
