#include "delivery.h"

#include "dsn.h"
#include "fetchprogress.h"
#include "logging_p.h"
#include "nativepath.h"
#include "pelcorcommand.h"
#include "reportfiles.h"
#include "securedir.h"
#include "sentryevent.h"
#include "textfilter.h"
#include "transport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <algorithm>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace Pelcor {

namespace {

// A marker holds a line or two of JSON.
constexpr std::size_t maximumMarkerSize = 4096;
// The lookup replaces its marker at each step and removes it at the end; a
// quarter of a second is soon enough after that, and costs nothing meanwhile.
constexpr std::chrono::milliseconds namesPollInterval{250};

QString printableLine(const QString &text)
{
    return QString::fromStdString(printableUtf8(text.toStdString()));
}

// A report's directory, opened under the directory rules, and its base name:
// everything about the report is done through the directory's descriptor.
struct ReportPlace
{
    std::shared_ptr<const OwnedDirectory> directory; // shared by the reports of a queue
    std::string base;
    QString jsonPath;
    QString error; // why the directory could not be used

    bool isOpen() const { return directory && directory->isOpen(); }
    // Dereferences directory, so a place from placeOf() needs isOpen() checked first; it has no
    // directory when the opening was refused.
    int fd() const { return directory->fd(); }
    std::string name(const char *suffix) const { return base + suffix; }
    QString fileName(const char *suffix) const { return fromNative(name(suffix)); }
};

std::string baseOf(const QString &jsonFileName)
{
    const QString name = QFileInfo(jsonFileName).fileName();
    return toNative(name.endsWith(QLatin1String(ReportFiles::json)) ? name.chopped(5) : name);
}

std::shared_ptr<const OwnedDirectory> openDirectory(const QString &path, QString *error)
{
    DirectoryOpening opening
        = openOwnedDirectory(toNative(QFileInfo(path).absoluteFilePath()), 1, false);
    if (!opening.directory.isOpen()) {
        *error = printableLine(fromNative(opening.error));
        return nullptr;
    }
    return std::make_shared<const OwnedDirectory>(std::move(opening.directory));
}

// Needs a non-null directory, which it dereferences to build jsonPath. All places of a queue run
// share the one descriptor.
ReportPlace placeIn(const std::shared_ptr<const OwnedDirectory> &directory, const std::string &base)
{
    ReportPlace place;
    place.directory = directory;
    place.base = base;
    place.jsonPath = fromNative(directory->pathOf(base + ReportFiles::json));
    return place;
}

// Does not fail itself: a refused directory leaves the pointer null and the reason in error, which
// readReport() and writeMarker() pass on.
ReportPlace placeOf(const QString &jsonPath)
{
    ReportPlace place;
    place.jsonPath = jsonPath;
    place.base = baseOf(jsonPath);
    place.directory = openDirectory(QFileInfo(jsonPath).absolutePath(), &place.error);
    return place;
}

// Markers are written like the reports: owner-only, to a temporary name and
// renamed, so that a marker is either whole or absent.
bool writeMarker(const ReportPlace &place, const char *suffix, const QByteArray &content)
{
    const std::string error = place.isOpen()
        ? writeFileAtomicallyAt(place.fd(), place.name(suffix), content.toStdString())
        : toNative(place.error);
    if (!error.empty()) {
        qCWarning(lcDelivery, "cannot write the marker %s: %s", place.name(suffix).c_str(),
                  printableUtf8(error).c_str());
        return false;
    }
    return true;
}

// The order matters. If the new marker cannot be written, the pending one stays and the report
// remains in the queue; if the process dies between the two steps, dropStaleMarker() removes the
// leftover at the next queue run.
void settle(const ReportPlace &place, const char *suffix, const QByteArray &content)
{
    if (writeMarker(place, suffix, content))
        removeFileAt(place.fd(), place.name(ReportFiles::pending));
}

// server: Dsn::displayName(), so that a pause the server asked for applies to
// every report for it.
QByteArray pendingContent(const QDateTime &retryAfter, const QString &reason, const QString &server)
{
    QJsonObject object{{QStringLiteral("reason"), printableLine(reason)}};
    // An absent key means no pause, or no server known; readPendingMarker() gets an invalid time
    // or an empty string back for it. The time is written in UTC so that a later change of time
    // zone does not move it.
    if (retryAfter.isValid())
        object.insert(QStringLiteral("retryAfter"), retryAfter.toUTC().toString(Qt::ISODate));
    if (!server.isEmpty())
        object.insert(QStringLiteral("server"), server);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

struct PendingMarker
{
    // Invalid when the marker names no time, which means the report is due now.
    QDateTime retryAfter;
    QString server;
    // Kept because nobody could be asked and autoSubmit is off: sent only when
    // someone asks for it (pelcor --send-pending), never by a queue run of its own.
    bool waitsForConsent = false;
};

// Shared by holdForConsent(), which writes the key, and readPendingMarker(), which reads it, so
// the two cannot drift apart.
const char waitsForConsentKey[] = "waitsForConsent";

// A pause read back is held to the cap too, whoever wrote the marker.
PendingMarker readPendingMarker(const ReportPlace &place, const QDateTime &now)
{
    const FileReading reading
        = readFileAt(place.fd(), place.name(ReportFiles::pending), maximumMarkerSize);
    // The fields are defaults here: no pause, no server, no wait for consent. Content that is not
    // a JSON object ends the same way, since each key is then missing.
    if (!reading.ok())
        return PendingMarker();
    const QJsonObject object
        = QJsonDocument::fromJson(QByteArray::fromStdString(reading.bytes)).object();
    QDateTime retryAfter
        = QDateTime::fromString(object.value(QLatin1String("retryAfter")).toString(), Qt::ISODate);
    const QDateTime latest = now.addSecs(maximumPause.count());
    if (retryAfter.isValid() && retryAfter > latest)
        retryAfter = latest;
    return {retryAfter, object.value(QLatin1String("server")).toString(),
            object.value(QLatin1String(waitsForConsentKey)).toBool()};
}

// The bases of the pending reports, oldest (by name) first. Markers that are
// not regular files are skipped with a warning.
std::vector<std::string> pendingBases(int directoryFd)
{
    for (const std::string &irregular : irregularEntriesAt(directoryFd, ReportFiles::pending))
        qCWarning(lcDelivery, "skipping %s", printableUtf8(irregular).c_str());
    std::vector<std::string> bases;
    // The suffix is cut off to get the base. sizeof counts the terminating NUL, hence the minus
    // one; this holds only while ReportFiles::pending is an array, as sizeof a pointer would give
    // the pointer's size.
    for (const DirectoryEntry &entry : regularFilesAt(directoryFd, ReportFiles::pending))
        bases.push_back(
            entry.name.substr(0, entry.name.size() - (sizeof(ReportFiles::pending) - 1)));
    std::sort(bases.begin(), bases.end());
    return bases;
}

// Servers that asked (429 or 503 with Retry-After) not to be contacted before a
// time still to come, as the pending markers of a directory record it.
using ServerPauses = QHash<QString, QDateTime>;

// Collects the latest pause per server over all the pending markers: if two reports for one server
// say 10:05 and 10:20, the server is left alone until 10:20. A directory that could not be opened
// gives no pauses.
ServerPauses serverPauses(const std::shared_ptr<const OwnedDirectory> &directory,
                          const QDateTime &now)
{
    ServerPauses pauses;
    if (!directory || !directory->isOpen())
        return pauses;
    for (const std::string &base : pendingBases(directory->fd())) {
        const PendingMarker pending = readPendingMarker(placeIn(directory, base), now);
        // Pauses already over are left out, so an entry in the result is still to come as of now.
        // startSubmission() relies on this and checks only that the time is valid.
        if (pending.server.isEmpty() || !pending.retryAfter.isValid() || pending.retryAfter <= now)
            continue;
        const QDateTime known = pauses.value(pending.server);
        if (!known.isValid() || pending.retryAfter > known)
            pauses.insert(pending.server, pending.retryAfter);
    }
    return pauses;
}

// Whatever the server or Qt says goes to people; the key must not.
QString withoutKey(QString text, const Dsn &dsn)
{
    // An empty key has to be skipped: an empty search text matches at every position, and the
    // replacement would be inserted throughout the message.
    if (!dsn.publicKey().isEmpty())
        text.replace(dsn.publicKey(), QStringLiteral("<key>"));
    return text;
}

struct ReportReading
{
    QByteArray bytes; // the JSON as it is on disk
    QJsonObject report;
    QString error; // empty when read
    bool missing = false; // the JSON is gone
};

ReportReading readReport(const ReportPlace &place)
{
    ReportReading result;
    if (!place.isOpen()) {
        result.error = place.error;
        return result;
    }
    const FileReading reading = readFileAt(place.fd(), place.name(ReportFiles::json));
    if (!reading.ok()) {
        result.missing = reading.status == FileReading::Missing;
        result.error
            = QStringLiteral("cannot read the report: ") + printableLine(fromNative(reading.error));
        return result;
    }
    QJsonParseError parseError;
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromStdString(reading.bytes), &parseError);
    if (!document.isObject()) {
        result.error = QStringLiteral("%1 is not a report: %2")
                           .arg(place.fileName(ReportFiles::json), parseError.errorString());
        return result;
    }
    result.bytes = QByteArray::fromStdString(reading.bytes);
    result.report = document.object();
    return result;
}

// Lets the event loop run meanwhile, so that the answers to requests in
// flight are taken as they come.
void pauseFor(std::chrono::milliseconds interval)
{
    if (!QCoreApplication::instance()) {
        std::this_thread::sleep_for(interval);
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(int(interval.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

enum class NamesWait {
    NotNeeded, // no lookup was going on
    Ended, // the lookup ended: the report is the better one, or stays as it was
    GaveUp, // still going on after the bound
};

NamesWait waitForNamesAt(const ReportPlace &place, std::chrono::milliseconds bound)
{
    if (!place.isOpen() || !readFetchProgress(place.fd(), place.base).inProgress)
        return NamesWait::NotNeeded;
    qCInfo(lcDelivery, "waiting for the names in report %s to be looked up",
           qPrintable(place.fileName(ReportFiles::json)));
    QElapsedTimer waited;
    waited.start();
    while (readFetchProgress(place.fd(), place.base).inProgress) {
        const std::chrono::milliseconds left{bound.count() - waited.elapsed()};
        if (left.count() <= 0) {
            qCWarning(lcDelivery,
                      "report %s is sent without the names still being looked up: the lookup "
                      "did not end within %lld s",
                      qPrintable(place.fileName(ReportFiles::json)),
                      static_cast<long long>(bound.count() / 1000));
            return NamesWait::GaveUp;
        }
        pauseFor(std::min(left, namesPollInterval));
    }
    return NamesWait::Ended;
}

// waitsBecause: what people are told of why the report waits, where reason, the
// marker's own word, is not enough.
SendResult pendingResult(const ReportPlace &place, const QDateTime &retryAfter,
                         const QString &reason, bool serverUnavailable,
                         const QString &server = QString(), const QString &waitsBecause = QString())
{
    SendResult result;
    result.outcome = SendResult::Pending;
    result.serverUnavailable = serverUnavailable;
    result.message = QStringLiteral("report %1 kept to be sent later: %2")
                         .arg(place.fileName(ReportFiles::json), printableLine(reason));
    result.waitsBecause = printableLine(waitsBecause.isEmpty() ? reason : waitsBecause);
    writeMarker(place, ReportFiles::pending, pendingContent(retryAfter, reason, server));
    return result;
}

QString pauseReason(const QString &server, const QDateTime &until)
{
    return server + QStringLiteral(" asked for a pause until ")
        + until.toUTC().toString(Qt::ISODate);
}

// The answer as the report's marker and a result for people.
SendResult recordAnswer(const ReportPlace &place, const Submission &submission, const Dsn &dsn,
                        const TransportAnswer &answer)
{
    SendResult result;
    const QString reason = withoutKey(answer.reason, dsn);
    switch (answer.kind) {
    case TransportAnswer::Accepted:
        result.outcome = SendResult::Sent;
        result.eventId = answer.eventId.isEmpty() ? submission.eventId : answer.eventId;
        result.message
            = QStringLiteral("report %1 sent to %2 as event %3")
                  .arg(place.fileName(ReportFiles::json), dsn.displayName(), result.eventId);
        settle(place, ReportFiles::sent, result.eventId.toLatin1() + '\n');
        return result;
    case TransportAnswer::Refused:
        result.outcome = SendResult::Refused;
        result.message = QStringLiteral("report %1 refused by %2: %3")
                             .arg(place.fileName(ReportFiles::json), dsn.displayName(), reason);
        settle(place, ReportFiles::refused, printableLine(reason).toUtf8() + '\n');
        return result;
    case TransportAnswer::RetryLater:
        break;
    }
    const QString said = dsn.displayName() + QStringLiteral(": ") + reason;
    const QString why = answer.retryAfter.isValid()
        ? pauseReason(dsn.displayName(), answer.retryAfter)
        : answer.httpStatus == 0 ? QStringLiteral("server unreachable: ") + said
                                 : QStringLiteral("server error: ") + said;
    return pendingResult(place, answer.retryAfter, said, true, dsn.displayName(), why);
}

// A report that can never be sent is not retried for ever.
SendResult refuseUnreadable(const ReportPlace &place, const QString &error)
{
    SendResult result;
    result.outcome = SendResult::Refused;
    result.message = QStringLiteral("report %1 will not be sent: %2")
                         .arg(place.fileName(ReportFiles::json), error);
    // Once the refused marker replaces the pending one, pendingBases() no longer finds the report,
    // and the reason stays readable beside it.
    settle(place, ReportFiles::refused, printableLine(error).toUtf8() + '\n');
    return result;
}

// Sends submission and calls done with the result: at once when there is
// nothing to send, the DSN is not one or its server asked for a pause,
// otherwise from the event loop.
void startSubmission(Transport &transport, const ReportPlace &place, const Submission &submission,
                     const DeliveryConfig &config, const ServerPauses &pauses,
                     const std::function<void(const SendResult &)> &done)
{
    if (!config.enabled())
        return done(SendResult());
    if (submission.envelope.isEmpty()) {
        SendResult result;
        result.outcome = SendResult::Unreadable;
        result.message = submission.error;
        return done(result);
    }
    QString dsnError;
    const Dsn dsn = Dsn::parse(config.dsn, &dsnError);
    if (!dsn.isValid()) {
        SendResult result = pendingResult(
            place, QDateTime(), printableLine(config.dsnSource) + QStringLiteral(" is ") + dsnError,
            false);
        result.configurationError = true;
        return done(result);
    }
    const QDateTime pause = pauses.value(dsn.displayName());
    if (pause.isValid())
        return done(pendingResult(place, pause, pauseReason(dsn.displayName(), pause), true,
                                  dsn.displayName()));
    transport.start(dsn, submission.envelope, config.timeoutMs,
                    [place, submission, dsn, done](const TransportAnswer &answer) {
                        done(recordAnswer(place, submission, dsn, answer));
                    });
}

// Results without a message, such as that of switched-off sending, are not logged.
void tell(const SendResult &result)
{
    if (result.message.isEmpty())
        return;
    if (result.outcome == SendResult::Sent)
        qCInfo(lcDelivery, "%s", qPrintable(result.message));
    else
        qCWarning(lcDelivery, "%s", qPrintable(result.message));
}

// A missing object or name gives an empty string, which the queue then passes to its ConfigLoader
// like any other name.
QString applicationName(const QJsonObject &report)
{
    return report.value(QLatin1String("application"))
        .toObject()
        .value(QLatin1String("name"))
        .toString();
}

// A pending marker whose report is gone, or that a later marker settled.
bool dropStaleMarker(const ReportPlace &place)
{
    // The place must be open, as its descriptor is used without a check.
    const int fd = place.fd();
    struct stat status = {};
    // Symbolic links are not followed, so a link under the report's name counts as present even
    // when it leads nowhere; what it holds is left to readReport() to judge.
    const bool reportThere
        = ::fstatat(fd, place.name(ReportFiles::json).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (reportThere && !regularFileExistsAt(fd, place.name(ReportFiles::sent))
        && !regularFileExistsAt(fd, place.name(ReportFiles::refused)))
        return false;
    removeFileAt(fd, place.name(ReportFiles::pending));
    return true;
}

// The envelope is built anew for each attempt, with the configuration and the time of that attempt
// rather than those of the crash.
Submission submissionFor(const QString &jsonPath, const QJsonObject &report,
                         const DeliveryConfig &config)
{
    Submission submission;
    submission.jsonPath = jsonPath;
    submission.eventId = eventIdForReport(report);
    submission.envelope = buildEnvelope(report, config, QDateTime::currentDateTimeUtc());
    return submission;
}

} // namespace

// Sends nothing and writes no marker. A report that cannot be read gives a submission with an
// empty envelope and the reason in error, which startSubmission() turns into the Unreadable
// outcome.
Submission prepareSubmission(const QString &jsonPath, const DeliveryConfig &config)
{
    const ReportReading reading = readReport(placeOf(jsonPath));
    if (!reading.error.isEmpty()) {
        Submission submission;
        submission.jsonPath = jsonPath;
        submission.error = reading.error;
        return submission;
    }
    return submissionFor(jsonPath, reading.report, config);
}

// Blocks until the outcome is known. Pauses are read from the markers anew here, because time may
// have passed since the submission was prepared, for instance while a person was deciding.
SendResult submit(const Submission &submission, const DeliveryConfig &config)
{
    Transport transport;
    SendResult result;
    const ReportPlace place = placeOf(submission.jsonPath);
    const ServerPauses pauses = serverPauses(place.directory, QDateTime::currentDateTimeUtc());
    startSubmission(transport, place, submission, config, pauses,
                    [&result](const SendResult &given) { result = given; });
    // The callback writes to the local result, so no request may still be in flight when this
    // function returns. When startSubmission() has already called done, there is nothing to wait
    // for.
    transport.waitUntilAtMost(0);
    tell(result);
    return result;
}

bool waitForNames(const QString &jsonPath, std::chrono::milliseconds bound)
{
    return waitForNamesAt(placeOf(jsonPath), bound) != NamesWait::GaveUp;
}

SendResult sendReport(const QString &jsonPath, const DeliveryConfig &config)
{
    if (!config.enabled())
        return SendResult();
    waitForNames(jsonPath, config.namesWait);
    return submit(prepareSubmission(jsonPath, config), config);
}

namespace {

// The submission of a report that the person may look at before it is sent:
// built once, and again only when the report on disk is no longer the one it
// was built from (the better report has replaced it), so that what was shown
// is what is sent.
class CurrentSubmission
{
public:
    CurrentSubmission(const QString &jsonPath, const DeliveryConfig &config)
        : m_jsonPath(jsonPath)
        , m_config(config)
    {
    }

    const Submission &get()
    {
        const ReportReading reading = readReport(placeOf(m_jsonPath));
        // A report that went away after it was read is still sent as it was.
        if (!reading.error.isEmpty() && !m_submission.envelope.isEmpty())
            return m_submission;
        if (reading.error.isEmpty() && reading.bytes == m_builtFrom)
            return m_submission;
        m_builtFrom = reading.bytes;
        if (reading.error.isEmpty()) {
            m_submission = submissionFor(m_jsonPath, reading.report, m_config);
        } else {
            m_submission = Submission();
            m_submission.jsonPath = m_jsonPath;
            m_submission.error = reading.error;
        }
        return m_submission;
    }

private:
    QString m_jsonPath;
    DeliveryConfig m_config;
    QByteArray m_builtFrom;
    Submission m_submission;
};

} // namespace

SendChoice prepareSendChoice(const QString &jsonPath, const DeliveryConfig &config)
{
    SendChoice choice;
    if (!config.enabled())
        return choice;
    const auto submission = std::make_shared<CurrentSubmission>(jsonPath, config);
    submission->get();
    choice.available = true;
    choice.envelope = [submission] { return submission->get().envelope; };
    choice.send = [submission, jsonPath, config] {
        waitForNames(jsonPath, config.namesWait);
        return submit(submission->get(), config);
    };
    return choice;
}

namespace {

// A new report that nobody could be asked about: it waits, and a line says how
// to send it.
void holdForConsent(const QString &jsonPath)
{
    const QJsonObject marker{
        {QStringLiteral("reason"),
         QStringLiteral("not sent: nobody could be asked and autoSubmit is off")},
        {QLatin1String(waitsForConsentKey), true}};
    if (!writeMarker(placeOf(jsonPath), ReportFiles::pending,
                     QJsonDocument(marker).toJson(QJsonDocument::Compact) + '\n'))
        return;
    const std::string command = pelcorCommand() + " --send-pending";
    qCWarning(lcDelivery,
              "report %s was not sent: nobody could be asked and autoSubmit is off; send it "
              "with \"%s\", or set autoSubmit=true in pelcor.conf",
              qPrintable(printableLine(QFileInfo(jsonPath).fileName())),
              printableUtf8(command).c_str());
}

// A report left pending that this run could have sent: counted, and said why.
void recordWaiting(QueueOutcome &outcome, const ReportPlace &place, WaitingReport::Cause cause,
                   const QString &why)
{
    if (cause == WaitingReport::Server)
        ++outcome.waitingForServer;
    else
        outcome.configurationError = true;
    outcome.waiting.push_back({place.fileName(ReportFiles::json), cause, printableLine(why)});
}

QString noDsnReason(const QString &appName)
{
    if (appName.isEmpty())
        return QStringLiteral("no DSN configured (dsn= in pelcor.conf, or SENTRY_DSN)");
    return QStringLiteral("no DSN for %1 (dsn= in pelcor.conf's [%1] or [General], or SENTRY_DSN)")
        .arg(appName);
}

QueueOutcome sendQueue(const std::shared_ptr<const OwnedDirectory> &directory,
                       const ConfigLoader &loadConfig, bool onRequest)
{
    QueueOutcome outcome;
    Transport transport;
    QHash<QString, DeliveryConfig> configs;
    QHash<QString, QString> unavailableServers; // by DSN: why it could not take a report
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const ServerPauses pauses = serverPauses(directory, now);
    for (const std::string &base : pendingBases(directory->fd())) {
        const ReportPlace place = placeIn(directory, base);
        if (dropStaleMarker(place))
            continue;
        // Another process sends it, or asks the person about it.
        auto hold = std::make_shared<SendingHold>(place.fd(), base, SendingHold::QueuedReport);
        if (!hold->isHeld())
            continue;
        // It may have been settled while the hold was taken.
        if (dropStaleMarker(place))
            continue;
        ++outcome.stillPending;
        const PendingMarker marker = readPendingMarker(place, now);
        if (marker.waitsForConsent && !onRequest)
            continue;
        const QDateTime &retryAfter = marker.retryAfter;
        if (retryAfter.isValid() && retryAfter > now) {
            recordWaiting(
                outcome, place, WaitingReport::Server,
                pauseReason(marker.server.isEmpty() ? QStringLiteral("the server") : marker.server,
                            retryAfter));
            continue;
        }
        ReportReading reading = readReport(place);
        if (!reading.error.isEmpty()) {
            tell(refuseUnreadable(place, reading.error));
            --outcome.stillPending;
            continue;
        }
        const QString appName = applicationName(reading.report);
        if (!configs.contains(appName))
            configs.insert(appName, loadConfig(appName));
        const DeliveryConfig config = configs.value(appName);
        // A server that failed a moment ago fails again; its answers may still
        // be coming in for the requests in flight.
        transport.waitUntilAtMost(queueRequestsInFlight - 1);
        if (!config.enabled()) {
            recordWaiting(outcome, place, WaitingReport::Configuration, noDsnReason(appName));
            continue;
        }
        if (waitForNamesAt(place, config.namesWait) != NamesWait::NotNeeded) {
            reading = readReport(place);
            if (!reading.error.isEmpty()) {
                tell(refuseUnreadable(place, reading.error));
                --outcome.stillPending;
                continue;
            }
        }
        if (unavailableServers.contains(config.dsn)) {
            recordWaiting(outcome, place, WaitingReport::Server,
                          unavailableServers.value(config.dsn));
            continue;
        }
        startSubmission(
            transport, place, submissionFor(place.jsonPath, reading.report, config), config, pauses,
            [&outcome, &unavailableServers, hold, place, onRequest,
             dsn = config.dsn](const SendResult &result) {
                // Asked for, a report that waits is said once, with the others that wait.
                if (!onRequest || result.outcome != SendResult::Pending)
                    tell(result);
                if (result.outcome != SendResult::Pending) {
                    --outcome.stillPending;
                } else if (result.configurationError) {
                    recordWaiting(outcome, place, WaitingReport::Configuration,
                                  result.waitsBecause);
                } else if (result.serverUnavailable) {
                    unavailableServers.insert(dsn, result.waitsBecause);
                    recordWaiting(outcome, place, WaitingReport::Server, result.waitsBecause);
                }
                hold->release();
            });
    }
    transport.waitUntilAtMost(0);
    std::sort(outcome.waiting.begin(), outcome.waiting.end(),
              [](const WaitingReport &one, const WaitingReport &other) {
                  return one.report < other.report;
              });
    return outcome;
}

} // namespace

// Counts as a request, so reports that wait for consent are sent too. A missing directory gives an
// empty outcome, whereas one that exists but is refused is reported as a configuration error.
QueueOutcome sendPendingReports(const QString &directoryPath, const ConfigLoader &loadConfig)
{
    QString error;
    const std::shared_ptr<const OwnedDirectory> directory = openDirectory(directoryPath, &error);
    if (directory)
        return sendQueue(directory, loadConfig, true);
    QueueOutcome outcome;
    // No reports directory yet: nothing has ever waited.
    if (!QFileInfo::exists(directoryPath))
        return outcome;
    qCWarning(lcDelivery, "not sending from %s", qPrintable(error));
    outcome.configurationError = true;
    return outcome;
}

QueueOutcome sendPendingReports(const OwnedDirectory &directory, const ConfigLoader &loadConfig)
{
    // The queue shares ownership of its directory, so it gets a descriptor of its own and the
    // caller's stays with the caller. Close-on-exec keeps the duplicate out of programs started
    // meanwhile.
    const int fd = ::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        QueueOutcome outcome;
        outcome.configurationError = true;
        return outcome;
    }
    return sendQueue(std::make_shared<const OwnedDirectory>(fd, directory.path()), loadConfig,
                     true);
}

// The run nobody asked for: reports waiting for consent are not sent, though they are included in
// the returned count. A directory that cannot be opened gives 0.
int sendPending(const QString &directory, const ConfigLoader &loadConfig)
{
    QString error;
    const std::shared_ptr<const OwnedDirectory> open = openDirectory(directory, &error);
    return open ? sendQueue(open, loadConfig, false).stillPending : 0;
}

int sendPendingOnRequest(const QString &directory, const ConfigLoader &loadConfig)
{
    return sendPendingReports(directory, loadConfig).stillPending;
}

// Deals with the new report first and then runs the queue for the older ones beside it. With a
// dialog to come, the new report is left to the person. The queue runs even when sending is off
// for appName, because each waiting report is judged by its own application's configuration.
void deliverAfterCrash(const QString &jsonPath, const QString &appName, bool dialogWillAsk)
{
    const DeliveryConfig config = loadDeliveryConfig(appName);
    if (config.enabled() && !dialogWillAsk) {
        if (!config.autoSubmit) {
            // The marker puts the new report in the queue that runs below, but its consent flag
            // makes that run pass it over.
            holdForConsent(jsonPath);
        } else {
            const SendResult result = sendReport(jsonPath, config);
            // The queue would only wait for the same server again.
            if (result.outcome == SendResult::Pending && result.serverUnavailable)
                return;
        }
    }
    // Reached after a refusal or a configuration error as well, since neither says that the
    // servers of the other reports are unavailable.
    sendPending(QFileInfo(jsonPath).absolutePath());
}

} // namespace Pelcor
