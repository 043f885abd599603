/*
 * Analyses the stored snapshot of an existing report a second time and replaces the report only if
 * the result names more frames. reanalyse() reads the arguments, lets findReport() open and check
 * the report, and passes it to analyseAgain() once a snapshot is known to exist. There the facts
 * kept from the first JSON seed a new Report, which the core analysis and possibly a fetch of
 * debug files fill. The result is merged with the first JSON, both are counted, and the counts
 * decide whether the files are written. Sending is left to the caller, which gets the arguments
 * for it along with the exit status.
 */
#include "reanalysis.h"

#include "coreanalysis.h"
#include "debuginfodfetch.h"
#include "messages.h"
#include "nativepath.h"
#include "render.h"
#include "reportfiles.h"
#include "reportstore.h"
#include "restartfacts.h"
#include "securedir.h"
#include "settings.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace Pelcor {

namespace {

// A missing key, a JSON null and a value of another type all give nullopt; an empty string is
// still a present value.
std::optional<QString> optionalString(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// The fallback counts both when the key is missing and when its value is not a boolean.
bool flag(const QJsonObject &object, const char *key, bool fallback = false)
{
    return object.value(QLatin1String(key)).toBool(fallback);
}

// Keeps "not recorded" apart from "no arguments": anything but an array gives nullopt, an empty
// array an empty list. An element that cannot be decoded becomes an empty argument, so the ones
// after it keep their positions.
std::optional<QByteArrayList> commandLineOf(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QByteArrayList arguments;
    for (const QJsonValue &argument : value.toArray())
        arguments << byteStringFromJson(argument).value_or(QByteArray());
    return arguments;
}

Application applicationOf(const QJsonObject &json)
{
    Application app;
    app.name = json.value(QLatin1String("name")).toString();
    app.executable = optionalString(json, "executable");
    app.version = optionalString(json, "version");
    app.programName = optionalString(json, "programName");
    app.productName = optionalString(json, "productName");
    app.bugAddress = optionalString(json, "bugAddress");
    // Read through a variant to get the full 64-bit range; a missing pid becomes 0.
    app.pid = json.value(QLatin1String("pid")).toVariant().toLongLong();
    app.restarted = flag(json, "restarted");
    app.safer = flag(json, "safer");
    app.platform = optionalString(json, "platform");
    app.display = optionalString(json, "display");
    app.restartedInstance = flag(json, "restartedInstance");
    // A report without this key counts as one whose application may be restarted, unlike the other
    // flags, which fall back to false.
    app.restartAllowed = flag(json, "restartAllowed", true);
    app.commandLine = commandLineOf(json.value(QLatin1String("commandLine")));
    app.restartFactsCut = flag(json, "restartFactsCut");
    app.workingDirectory = byteStringFromJson(json.value(QLatin1String("workingDirectory")));
    app.libraryVersion = optionalString(json, "libraryVersion");
    return app;
}

System systemOf(const QJsonObject &json)
{
    System system;
    system.kernel = json.value(QLatin1String("kernel")).toString();
    system.os = json.value(QLatin1String("os")).toString();
    system.arch = json.value(QLatin1String("arch")).toString();
    // The first report's Qt version is not taken over: reanalysedJson() writes the one that the
    // new analysis ends up with.
    system.qt = QStringLiteral("unknown");
    return system;
}

// The report to analyse again, found in the reports directory and read from
// there like every report file.
struct FoundReport
{
    // Stays open for as long as the report is in use, so reading, checking and replacing go
    // through one descriptor and not through a path looked up anew each time.
    OwnedDirectory directory;
    std::string base;
    QString path; // for messages and for the follow-up
    QJsonObject json;
};

// Compares device and inode, not the spelling, so a path through a symbolic link or with ".." in
// it still matches. If either stat fails, the answer is no.
bool sameDirectory(const OwnedDirectory &directory, const QString &path)
{
    struct stat given = {};
    struct stat reports = {};
    return stat(toNative(path).c_str(), &given) == 0 && fstat(directory.fd(), &reports) == 0
        && given.st_dev == reports.st_dev && given.st_ino == reports.st_ino;
}

// A missing version reads as 0. The threads may be an empty array, but they must be an array,
// since framesNamed() counts in them.
bool looksLikeReport(const QJsonObject &json)
{
    return json.value(QLatin1String("version")).toInt() == reportVersion
        && json.value(QLatin1String("application")).isObject()
        && json.value(QLatin1String("threads")).isArray();
}

// Only a report pelcor wrote in the user's reports directory is analysed again
// and replaced: a file given by any other path could be anybody's. Returns why
// not, or nothing when found is the report.
std::optional<QString> findReport(const QString &given, FoundReport &found)
{
    const QFileInfo info(given);
    // Set before the first check because reanalyse() prints this path also when the report is
    // refused.
    found.path = info.absoluteFilePath();
    const QString name = info.fileName();
    // The sizeof counts the terminating zero, hence the 1 taken off. The name is cut before its
    // ending is known; the test below looks at the ending first, so a wrongly cut base is never
    // accepted.
    found.base = toNative(name.left(name.size() - int(sizeof(ReportFiles::json) - 1)));
    if (!name.endsWith(QLatin1String(ReportFiles::json)) || !isReportBaseName(found.base))
        return QStringLiteral(
            "not the JSON file of a report (<yyyyMMdd-HHmmss>-<name>-<pid>.json)");
    bool refused = false;
    found.directory = openExistingReportsDirectory(&refused);
    if (!found.directory.isOpen())
        return refused ? QStringLiteral("no reports directory can be used")
                       : QStringLiteral("there is no reports directory yet");
    // This looks at the directory part of the given path alone; the file itself is then opened by
    // its name within the descriptor.
    if (!sameDirectory(found.directory, info.absolutePath()))
        return QStringLiteral("not in the reports directory %1")
            .arg(printable(fromNative(found.directory.path())));
    const FileReading reading
        = readOwnFileAt(found.directory.fd(), toNative(name), maximumReportFileSize);
    if (!reading.ok())
        return printable(fromNative(reading.error));
    // Bytes that are not JSON give an empty object, which looksLikeReport() refuses, so a parse
    // error needs no branch of its own.
    found.json = QJsonDocument::fromJson(QByteArray::fromStdString(reading.bytes)).object();
    if (!looksLikeReport(found.json))
        return QStringLiteral("not a report of this version of pelcor");
    return std::nullopt;
}

QString snapshotMissingLine(const QString &report)
{
    const int kept = loadSnapshotRetention().count;
    const QString retention = kept > 0 ? QStringLiteral("only the newest %1 keep one").arg(kept)
                                       : QStringLiteral("keepSnapshots=0 keeps none");
    // Both texts go into one arg() call, which fills them in a single pass: a "%2" within the
    // report's path is not taken for a placeholder.
    return QStringLiteral("pelcor: %1: no snapshot is kept for this report (%2); nothing to "
                          "analyse again")
        .arg(report, retention);
}

// "12 more frames named, 30 more with a source line".
QString gains(const FramesNamed &before, const FramesNamed &now)
{
    // Counts that fell or stayed are left out, so the result is empty when nothing was gained.
    // When only the lines grew, say from 5 to 8, the text has to name the frames itself: "3 more
    // frames with a source line".
    QStringList parts;
    const int functions = now.withFunction - before.withFunction;
    const int lines = now.withLine - before.withLine;
    if (functions > 0)
        parts << QStringLiteral("%1 more frames named").arg(functions);
    if (lines > 0)
        parts << (parts.isEmpty() ? QStringLiteral("%1 more frames with a source line")
                                  : QStringLiteral("%1 more with a source line"))
                     .arg(lines);
    return parts.join(QStringLiteral(", "));
}

QString losses(const FramesNamed &before, const FramesNamed &now)
{
    QStringList parts;
    if (now.withFunction < before.withFunction)
        parts
            << QStringLiteral("%1 fewer frames named").arg(before.withFunction - now.withFunction);
    if (now.withLine < before.withLine)
        parts << QStringLiteral("%1 fewer with a source line").arg(before.withLine - now.withLine);
    return parts.join(QStringLiteral(", "));
}

// Called when namesMore() said no. If something was gained all the same, the other count must have
// fallen, so losses() is not empty here. With 10 functions and 8 lines before and 12 and 7 now,
// the line reads "2 more frames named, but 1 fewer with a source line".
QString keptLine(const QString &report, const FramesNamed &before, const FramesNamed &now)
{
    const QString gained = gains(before, now);
    if (gained.isEmpty())
        return QStringLiteral("pelcor: %1: no more frames named than before; report kept")
            .arg(report);
    return QStringLiteral("pelcor: %1: %2, but %3; report kept")
        .arg(report, gained, losses(before, now));
}

// The other members are meant for use only while error is empty.
struct Request
{
    std::optional<QString> report;
    bool send = false;
    QString error;
};

// The option itself is skipped once, and the first argument without a leading "--" is the report;
// a second path is an error. Reading goes on after an error, so the last argument that does not
// fit is the one named.
Request readRequest(const QStringList &arguments)
{
    Request request;
    bool reanalyseSeen = false;
    for (const QString &argument : arguments) {
        if (argument == QLatin1String(reanalyseOption) && !reanalyseSeen)
            reanalyseSeen = true;
        else if (argument == QLatin1String(sendAgainOption))
            request.send = true;
        else if (!request.report && !argument.startsWith(QLatin1String("--")))
            request.report = argument;
        else
            request.error = QStringLiteral("--reanalyse does not take %1").arg(printable(argument));
    }
    if (request.error.isEmpty() && !request.report)
        request.error = QStringLiteral("--reanalyse needs the path of a report");
    return request;
}

} // namespace

// Counts over all threads in the JSON form, so that the stored report and the new one are measured
// alike. A null function or line does not count.
FramesNamed framesNamed(const QJsonObject &report)
{
    FramesNamed named;
    for (const QJsonValue &thread : report.value(QLatin1String("threads")).toArray()) {
        for (const QJsonValue &frame : thread.toObject().value(QLatin1String("frames")).toArray()) {
            if (frame.toObject().value(QLatin1String("function")).isString())
                ++named.withFunction;
            if (frame.toObject().value(QLatin1String("line")).isDouble())
                ++named.withLine;
        }
    }
    return named;
}

// Neither count may fall and at least one must grow. Against 10 functions and 8 lines, 10 and 9 is
// more, but 12 and 7 is not, nor is an equal result.
bool namesMore(const FramesNamed &candidate, const FramesNamed &current)
{
    return candidate.withFunction >= current.withFunction && candidate.withLine >= current.withLine
        && (candidate.withFunction > current.withFunction || candidate.withLine > current.withLine);
}

// Starts a Report with what is carried over from the first one; threads and frames stay empty for
// the analysis to fill. A missing signal number becomes 0, which stands for none given.
Report keptFacts(const QJsonObject &first)
{
    Report report;
    report.time
        = QDateTime::fromString(first.value(QLatin1String("time")).toString(), Qt::ISODate).toUTC();
    report.application = applicationOf(first.value(QLatin1String("application")).toObject());
    report.system = systemOf(first.value(QLatin1String("system")).toObject());
    report.storedCore = optionalString(first, "storedCore");
    report.signal.number
        = first.value(QLatin1String("signal")).toObject().value(QLatin1String("number")).toInt();
    return report;
}

// Merges in layers: the new analysis, then the first report's keys that it lacks, then the keys
// that stay the first report's in any case. A key that toJson() leaves out therefore keeps its old
// value.
QJsonObject reanalysedJson(const QJsonObject &first, const Report &again)
{
    static const char *const firstOnly[] = {"time", "application", "storedCore"};
    QJsonObject json = toJson(again);
    for (auto it = first.constBegin(); it != first.constEnd(); ++it) {
        if (!json.contains(it.key()))
            json.insert(it.key(), it.value());
    }
    for (const char *key : firstOnly) {
        if (first.contains(QLatin1String(key)))
            json.insert(QLatin1String(key), first.value(QLatin1String(key)));
    }
    // The system is the first report's too, except for the Qt version, which comes from the new
    // analysis.
    QJsonObject system = first.value(QLatin1String("system")).toObject();
    system.insert(QStringLiteral("qt"), again.system.qt);
    json.insert(QStringLiteral("system"), system);
    return json;
}

namespace {

// As after the first report: the debug files that the frames lack, asked of
// the servers within the same bounds, then the snapshot analysed once more
// with what arrived. Here the person waits for the command, so there is no
// marker and no process of its own.
Report withFetchedNames(const QString &corePath, const Report &facts, const Report &analysed,
                        const QString &debuginfodUrls)
{
    const DebuginfodSettings settings = loadReporterSettings(analysed.application.name).debuginfod;
    const FetchPlan plan = planDebugFetch(corePath, analysed, settings, debuginfodUrls);
    Report better = analysed;
    // Records the plan's outcome even when nothing is to be fetched, so the report tells why.
    better.symbols = SymbolsFetch{plan.state, {}, {}};
    if (plan.state != SymbolsFetch::State::Fetching)
        return better;
    printLine(fetchAnnouncement(plan).trimmed());
    QStringList notes;
    const SymbolsFetch symbols = fetchDebugFiles(plan, notes, [](int, int) {});
    // With no file fetched there is nothing new to read, and the first analysis stands. Otherwise
    // the second run starts from the bare facts, not from analysed, which already holds the first
    // run's results.
    if (!symbols.fetched.isEmpty()) {
        better = facts;
        analyseCore(corePath, better);
        reapFinishedAnalyses();
    }
    // Has to come after the second analysis, since assigning facts to better dropped the symbols
    // set above.
    better.symbols = symbols;
    better.incomplete << notes;
    return better;
}

// The analysis of the snapshot again, and the report replaced where it names
// more frames; the exit status.
int analyseAgain(const FoundReport &report, bool send, const QString &debuginfodUrls)
{
    const QString shown = printable(report.path);
    const int fd = report.directory.fd();
    // Nobody sends the report while it changes, and retention spares it.
    const SendingHold hold(fd, report.base, SendingHold::QueuedReport);
    if (!hold.isHeld()) {
        printLine(QStringLiteral("pelcor: %1: another pelcor is sending it or asking about it; "
                                 "try again once that is done")
                      .arg(shown));
        return 1;
    }
    const std::string corePath = report.directory.pathOf(report.base + ReportFiles::core);
    // Both holds last until this function returns, so the analyses, the fetch and the replacement
    // all happen under them.
    const SnapshotHold snapshot(corePath);
    Report again = keptFacts(report.json);
    analyseCore(fromNative(corePath), again);
    reapFinishedAnalyses();
    // The facts are built afresh from the JSON because again has been filled by now.
    again = withFetchedNames(fromNative(corePath), keptFacts(report.json), again, debuginfodUrls);

    const QJsonObject json = reanalysedJson(report.json, again);
    const FramesNamed before = framesNamed(report.json);
    const FramesNamed now = framesNamed(json);
    // Keeping the old report is a success as well: the status is 0, and a requested sending then
    // sends the report that was kept.
    if (!namesMore(now, before)) {
        printLine(keptLine(shown, before, now));
        return 0;
    }
    // The JSON is the merged object, but the text is made from again alone. A further fact to be
    // preserved in both must go through keptFacts() as well as reanalysedJson().
    const std::string error = replaceReport(report.directory.fd(), report.base,
                                            QJsonDocument(json).toJson(QJsonDocument::Indented),
                                            toText(again).toUtf8());
    if (!error.empty()) {
        printError(QStringLiteral("%1: the report was not replaced: %2")
                       .arg(shown, printable(fromNative(error))));
        return 1;
    }
    printLine(QStringLiteral("pelcor: %1: %2; report replaced").arg(shown, gains(before, now)));
    if (!send && regularFileExistsAt(fd, report.base + ReportFiles::sent))
        printLine(QStringLiteral("pelcor: %1: the first report was sent; \"pelcor --reanalyse %1 "
                                 "--send\" sends this one")
                      .arg(shown));
    return 0;
}

// Sent as a queue sends it: with the settings of the application the report names.
QStringList sendingArguments(const FoundReport &report)
{
    // The path is absolute, so these arguments do not depend on the working directory they are
    // used in.
    return {QStringLiteral("--send-report"), report.path, QStringLiteral("--appname"),
            report.json.value(QLatin1String("application"))
                .toObject()
                .value(QLatin1String("name"))
                .toString()};
}

} // namespace

// The status is 0 when the report was replaced or rightly kept, 1 when it was held by another
// process or could not be written, 2 when the arguments or the report were refused, and 3 when it
// has no snapshot.
Reanalysis reanalyse(const QStringList &arguments, const QString &debuginfodUrls)
{
    Reanalysis run;
    const Request request = readRequest(arguments);
    if (!request.error.isEmpty()) {
        printError(request.error + QStringLiteral(": pelcor --reanalyse <report.json> [--send]"));
        run.status = 2;
        return run;
    }
    FoundReport report;
    if (const std::optional<QString> why = findReport(*request.report, report)) {
        printError(QStringLiteral("%1: not analysed again: %2").arg(printable(report.path), *why));
        run.status = 2;
        return run;
    }
    if (!regularFileExistsAt(report.directory.fd(), report.base + ReportFiles::core)) {
        printLine(snapshotMissingLine(printable(report.path)));
        run.status = 3;
        return run;
    }
    run.status = analyseAgain(report, request.send, debuginfodUrls);
    // The follow-up is set only after analyseAgain() has returned and its holds have ended; after
    // a failure the arguments stay empty.
    if (request.send && run.status == 0)
        run.followupArguments = sendingArguments(report);
    return run;
}

} // namespace Pelcor
