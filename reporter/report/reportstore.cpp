/*
 * Keeps each crash report as a set of files sharing one base name, and thins old sets out.
 * writeReport picks a free base name and writes text, marker and JSON in that order; replaceReport
 * later rewrites text and JSON under the same name. applyRetention takes the directory lock, sorts
 * reports by the JSON's modification time, and hands the bases it kept to helpers that clear
 * snapshots and stray files. Those helpers take no lock themselves. Retention deletes only what
 * isReportBase accepts, so that check and the names reportBaseName builds must change together.
 */
#include "reportstore.h"

#include "messages.h"
#include "nativepath.h"
#include "render.h"
#include "reportfiles.h"

#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace Pelcor {

namespace {

// Files of a report whose JSON is missing are left this long: a report being
// written has its text before its JSON.
constexpr std::time_t orphanAge = 15 * 60;

// The file functions name a file as they were given it, inside the directory;
// a person needs its whole path.
std::string namedByPath(const OwnedDirectory &directory, const std::string &error,
                        const std::vector<std::string> &names)
{
    // The first name found as " <name>:" is replaced by its whole path. The space and the colon
    // keep a name from matching inside a longer one; at + 1 and size() - 1 leave both of them in
    // the message.
    for (const std::string &name : names) {
        const std::string named = ' ' + name + ':';
        const std::size_t at = error.find(named);
        if (at != std::string::npos)
            return error.substr(0, at + 1) + directory.pathOf(name)
                + error.substr(at + named.size() - 1);
    }
    return directory.path() + ": " + error;
}

// A snapshot core written under the base name before its report does not take
// the name: the report belongs beside it.
bool nameTaken(int fd, const std::string &base)
{
    for (const char *suffix : ReportFiles::all) {
        // This compares pointers, not text: ReportFiles::all has to hold the very constant
        // ReportFiles::core for the snapshot to be passed over.
        if (suffix != ReportFiles::core && regularFileExistsAt(fd, base + suffix))
            return true;
    }
    return false;
}

std::string freeBaseName(int fd, const std::string &base)
{
    std::string candidate = base;
    for (int n = 2; nameTaken(fd, candidate); ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

void removeReport(int fd, const std::string &base)
{
    for (const char *suffix : ReportFiles::all)
        removeFileAt(fd, base + suffix);
}

bool newerFirst(const DirectoryEntry &a, const DirectoryEntry &b)
{
    if (a.modified.tv_sec != b.modified.tv_sec)
        return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec)
        return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name > b.name;
}

// The name must end in suffix, since only the suffix's length is used. For a shorter name the
// subtraction would wrap and the whole name would come back.
std::string withoutSuffix(const std::string &name, const char *suffix)
{
    return name.substr(0, name.size() - std::char_traits<char>::length(suffix));
}

// Whether base has the form of reportBaseName() (perhaps with "-<n>"): only
// such files are ever deleted, so that a reportsDirectory= that names a
// directory holding other files loses none of them.
bool isReportBase(const std::string &base)
{
    const auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
            if (i >= base.size() || base[i] < '0' || base[i] > '9')
                return false;
        }
        return true;
    };
    // The shortest form has 19 characters: 8 digits, '-', 6 digits, '-', one character of the
    // name, '-' and one digit of the pid. The length is tested first, so base[8] and base[15] are
    // in range.
    if (base.size() < 19 || !digits(0, 8) || base[8] != '-' || !digits(9, 6) || base[15] != '-'
        || !digits(base.size() - 1, 1))
        return false;
    for (std::size_t i = 16; i < base.size(); ++i) {
        const char c = base[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    // One more '-' has to part the name from the pid. They are not counted, because the name may
    // contain some and a "-2" for a taken name adds another.
    return base.find('-', 16) != std::string::npos;
}

// The files that belong to no report any more (a crash of pelcor half-way, a
// report removed by hand).
void removeOrphans(int fd, const std::set<std::string> &reports)
{
    const std::time_t now = std::time(nullptr);
    for (const char *suffix : ReportFiles::all) {
        // The JSON is the report itself, and snapshots have their own age limit in
        // removeAbandonedSnapshots.
        if (suffix == ReportFiles::json || suffix == ReportFiles::core)
            continue;
        for (const DirectoryEntry &entry : regularFilesAt(fd, suffix)) {
            const std::string base = withoutSuffix(entry.name, suffix);
            // A file exactly 900 seconds old stays, one of 901 may go. A modification time in the
            // future gives a negative age, so that file stays too.
            if (isReportBase(base) && !reports.count(base)
                && now - entry.modified.tv_sec > orphanAge && !sendingInProgress(fd, base))
                removeFileAt(fd, entry.name);
        }
    }
}

bool olderThan(const DirectoryEntry &entry, std::time_t now, std::time_t age)
{
    return now - entry.modified.tv_sec > age;
}

// The newest reports keep their snapshots, within both limits; from the
// first one that does not fit on, none does.
void limitSnapshots(int fd, const std::vector<std::string> &newestFirst,
                    const SnapshotRetention &limits)
{
    std::map<std::string, off_t> sizes;
    for (const DirectoryEntry &entry : regularFilesAt(fd, ReportFiles::core))
        sizes[entry.name] = entry.size;
    int count = 0;
    quint64 bytes = 0;
    bool full = false;
    for (const std::string &base : newestFirst) {
        const auto core = sizes.find(base + ReportFiles::core);
        if (core == sizes.end())
            continue;
        const quint64 size = quint64(std::max<off_t>(core->second, 0));
        // Once a snapshot does not fit, full stays set. With a limit of 100 bytes and sizes of 60,
        // 50 and 10, the first stays, the second would make 110, and the third is over the limit
        // as well, although 60 + 10 would fit.
        full = full || count >= limits.count || bytes + size > limits.bytes;
        if (!full) {
            ++count;
            bytes += size;
        } else if (!snapshotHeld(fd, core->first)) {
            // Reached only when nobody holds the snapshot; a held one stays although it is over
            // the limit, and its size is not counted.
            removeFileAt(fd, core->first);
        }
    }
}

// A snapshot whose analysis died before the report, and the hidden
// temporary of a capture that died before its snapshot was in place
// (".<base>.core.tmp.<pid>", where the file system has no files without a
// name): nobody holds them, and they are older than an analysis may take.
void removeAbandonedSnapshots(int fd, const std::set<std::string> &reports)
{
    const std::time_t now = std::time(nullptr);
    const std::time_t limit = analysisTimeLimit.count();
    for (const DirectoryEntry &entry : regularFilesAt(fd, ReportFiles::core)) {
        const std::string base = withoutSuffix(entry.name, ReportFiles::core);
        if (isReportBase(base) && !reports.count(base) && olderThan(entry, now, limit)
            && !snapshotHeld(fd, entry.name))
            removeFileAt(fd, entry.name);
    }
    const std::string temporary = std::string(ReportFiles::core) + ".tmp.";
    for (const DirectoryEntry &entry : regularFilesAt(fd)) {
        // The last occurrence counts, since an application's name may itself contain ".core.tmp.".
        // The base lies between the leading dot and at, so with at below 2 there would be none.
        const std::size_t at = entry.name.rfind(temporary);
        if (entry.name[0] != '.' || at == std::string::npos || at < 2
            || !isReportBase(entry.name.substr(1, at - 1)))
            continue;
        const std::string pid = entry.name.substr(at + temporary.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (olderThan(entry, now, limit) && !snapshotHeld(fd, entry.name))
            removeFileAt(fd, entry.name);
    }
}

} // namespace

OwnedDirectory openReportsDirectory(bool create)
{
    std::vector<std::string> refusals;
    OwnedDirectory directory = Pelcor::openReportsDirectory(&refusals, create);
    for (const std::string &refusal : refusals)
        printLine(QStringLiteral("pelcor: warning: ") + printable(fromNative(refusal)));
    return directory;
}

OwnedDirectory openExistingReportsDirectory(bool *refused)
{
    *refused = false;
    std::vector<std::string> warnings;
    OwnedDirectory found;
    for (const ReportsDirectoryChoice &candidate : reportsDirectoryCandidates(&warnings)) {
        struct stat status = {};
        // Only ENOENT passes a place over quietly. lstat does not follow a final symbolic link, so
        // a dangling one counts as existing and goes on to openOwnedDirectory, as does a place
        // that cannot be examined.
        if (::lstat(candidate.path.c_str(), &status) != 0 && errno == ENOENT)
            continue;
        DirectoryOpening opening
            = openOwnedDirectory(candidate.path, candidate.ownedComponents, false);
        if (opening.directory.isOpen()) {
            found = std::move(opening.directory);
            break;
        }
        *refused = true;
        // refused stays set even when a later candidate opens, so the caller learns that an
        // existing place was passed over.
        warnings.push_back("not using the reports directory " + candidate.path + " (from "
                           + candidate.origin + "): " + opening.error);
    }
    for (const std::string &warning : warnings)
        printLine(QStringLiteral("pelcor: warning: ") + printable(fromNative(warning)));
    return found;
}

OwnedDirectory openDirectoryOf(const QString &filePath, QString *error)
{
    const QString directory = QFileInfo(filePath).absolutePath();
    DirectoryOpening opening = openOwnedDirectory(toNative(directory), 1, false);
    if (error)
        *error = fromNative(opening.error);
    return std::move(opening.directory);
}

int reportsKeptFromEnvironment()
{
    bool ok = false;
    const int keep = qEnvironmentVariableIntValue("OSTREL_KEEP_REPORTS", &ok);
    return ok && keep >= 1 ? keep : defaultReportsKept;
}

QString reportBaseName(const Report &report)
{
    // At most 64 UTF-16 units of the name are used. '/' is among the characters replaced, so the
    // name cannot lead into another directory: "my/app" with pid 42 gives "<time>-my_app-42".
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

std::string replaceReport(int directoryFd, const std::string &base, const QByteArray &json,
                          const QByteArray &text)
{
    const std::string jsonName = base + ReportFiles::json;
    // The times are read before the new JSON takes the old one's place, because the new file comes
    // with a time of its own.
    struct stat before = {};
    const bool timeKnown = fstatat(directoryFd, jsonName.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    std::string error
        = writeFileAtomicallyAt(directoryFd, base + ReportFiles::text, text.toStdString());
    if (error.empty())
        error = writeFileAtomicallyAt(directoryFd, jsonName, json.toStdString());
    // Times are put back only when both files were written and there was a JSON before. A failure
    // to do so is not reported; the report would then count as new for retention.
    if (error.empty() && timeKnown) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        utimensat(directoryFd, jsonName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return error;
}

WrittenReport writeReport(const OwnedDirectory &directory, const QString &baseName,
                          const QByteArray &json, const QByteArray &text)
{
    WrittenReport result;
    const int fd = directory.fd();
    const std::string base = freeBaseName(fd, toNative(baseName));
    const std::string textName = base + ReportFiles::text;
    const std::string jsonName = base + ReportFiles::json;
    // applyRetention finds reports by their JSON, so the marker has to be there before the JSON
    // makes this one visible. The JSON being last also means that a failure leaves only the text
    // and the marker to remove.
    std::string error = writeFileAtomicallyAt(fd, textName, text.toStdString());
    if (error.empty())
        error = markSending(fd, base);
    if (error.empty())
        error = writeFileAtomicallyAt(fd, jsonName, json.toStdString());
    if (!error.empty()) {
        removeFileAt(fd, textName);
        removeFileAt(fd, base + ReportFiles::sending);
        result.error = fromNative(
            namedByPath(directory, error, {textName, base + ReportFiles::sending, jsonName}));
        return result;
    }
    result.jsonPath = fromNative(directory.pathOf(jsonName));
    result.textPath = fromNative(directory.pathOf(textName));
    return result;
}

WrittenReport writeReport(const QString &directory, const QString &baseName, const QByteArray &json,
                          const QByteArray &text)
{
    DirectoryOpening opening = openOwnedDirectory(toNative(directory), 1, true);
    if (!opening.directory.isOpen()) {
        WrittenReport result;
        result.error = fromNative(opening.error);
        return result;
    }
    return writeReport(opening.directory, baseName, json, text);
}

int applyRetention(const OwnedDirectory &directory, int keep, const SnapshotRetention &snapshots)
{
    const int fd = directory.fd();
    const DirectoryLock lock(fd);
    // Another process is at it; what it leaves over, the next one takes.
    if (!lock.isHeld())
        return 0;
    std::vector<DirectoryEntry> reports = regularFilesAt(fd, ReportFiles::json);
    // Other JSON files are dropped before counting, so they neither use up one of the keep places
    // nor get deleted.
    reports.erase(std::remove_if(reports.begin(), reports.end(),
                                 [](const DirectoryEntry &entry) {
                                     return !isReportBase(
                                         withoutSuffix(entry.name, ReportFiles::json));
                                 }),
                  reports.end());
    std::sort(reports.begin(), reports.end(), newerFirst);
    std::set<std::string> kept;
    std::vector<std::string> keptNewestFirst;
    int deleted = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string base = withoutSuffix(reports[i].name, ReportFiles::json);
        // A negative keep counts as 0; cast directly, it would become a huge number and keep
        // everything. Waiting reports stay beyond keep: with keep 2 and four reports of which the
        // third is pending, the first three stay and only the fourth goes.
        if (i < std::size_t(std::max(keep, 0))
            || regularFileExistsAt(fd, base + ReportFiles::pending)
            || sendingInProgress(fd, base)) {
            kept.insert(base);
            keptNewestFirst.push_back(base);
            continue;
        }
        removeReport(fd, base);
        ++deleted;
    }
    // The helpers need the finished lists. Whatever might be left of a report deleted above has no
    // entry in kept, so it is handled like any other abandoned file.
    limitSnapshots(fd, keptNewestFirst, snapshots);
    removeAbandonedSnapshots(fd, kept);
    removeOrphans(fd, kept);
    return deleted;
}

bool isReportBaseName(const std::string &base)
{
    return isReportBase(base);
}

int applyRetention(const QString &directory, int keep, const SnapshotRetention &snapshots)
{
    DirectoryOpening opening = openOwnedDirectory(toNative(directory), 1, false);
    return opening.directory.isOpen() ? applyRetention(opening.directory, keep, snapshots) : 0;
}

} // namespace Pelcor
