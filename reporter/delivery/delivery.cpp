#include "delivery.h"

#include "dsn.h"
#include "logging_p.h"
#include "sentryevent.h"
#include "transport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>

namespace Pelcor {

namespace {

const char pendingSuffix[] = ".pending";
const char sentSuffix[] = ".sent";
const char refusedSuffix[] = ".refused";

QString basePath(const QString &jsonPath)
{
    return jsonPath.endsWith(QLatin1String(".json")) ? jsonPath.chopped(5) : jsonPath;
}

QString markerPath(const QString &jsonPath, const char *suffix)
{
    return basePath(jsonPath) + QLatin1String(suffix);
}

// Markers are written like the reports: owner-only, to a temporary name and
// renamed, so that a marker is either whole or absent.
bool writeMarker(const QString &jsonPath, const char *suffix, const QByteArray &content)
{
    QSaveFile file(markerPath(jsonPath, suffix));
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(content) != content.size() || !file.commit()) {
        qCWarning(lcDelivery, "cannot write %s: %s", qPrintable(file.fileName()),
                  qPrintable(file.errorString()));
        return false;
    }
    return true;
}

void settle(const QString &jsonPath, const char *suffix, const QByteArray &content)
{
    if (writeMarker(jsonPath, suffix, content))
        QFile::remove(markerPath(jsonPath, pendingSuffix));
}

// server: Dsn::displayName(), so that a pause the server asked for applies to
// every report for it.
QByteArray pendingContent(const QDateTime &retryAfter, const QString &reason, const QString &server)
{
    QJsonObject object{{QStringLiteral("reason"), reason}};
    if (retryAfter.isValid())
        object.insert(QStringLiteral("retryAfter"), retryAfter.toUTC().toString(Qt::ISODate));
    if (!server.isEmpty())
        object.insert(QStringLiteral("server"), server);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

struct PendingMarker
{
    QDateTime retryAfter;
    QString server;
    // Kept because nobody could be asked and autoSubmit is off: sent only when
    // someone asks for it (pelcor --send-pending), never by a queue run of its own.
    bool waitsForConsent = false;
};

const char waitsForConsentKey[] = "waitsForConsent";

PendingMarker readPendingMarker(const QString &markerPath)
{
    QFile file(markerPath);
    if (!file.open(QIODevice::ReadOnly))
        return PendingMarker();
    const QJsonObject object = QJsonDocument::fromJson(file.read(4096)).object();
    return {
        QDateTime::fromString(object.value(QLatin1String("retryAfter")).toString(), Qt::ISODate),
        object.value(QLatin1String("server")).toString(),
        object.value(QLatin1String(waitsForConsentKey)).toBool()};
}

QStringList pendingMarkers(const QString &directory)
{
    return QDir(directory).entryList(
        QStringList{QStringLiteral("*") + QLatin1String(pendingSuffix)}, QDir::Files, QDir::Name);
}

// Servers that asked (429 or 503 with Retry-After) not to be contacted before a
// time still to come, as the pending markers of directory record it.
using ServerPauses = QHash<QString, QDateTime>;

ServerPauses serverPauses(const QString &directory, const QDateTime &now)
{
    ServerPauses pauses;
    for (const QString &marker : pendingMarkers(directory)) {
        const PendingMarker pending = readPendingMarker(directory + QLatin1Char('/') + marker);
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
    if (!dsn.publicKey().isEmpty())
        text.replace(dsn.publicKey(), QStringLiteral("<key>"));
    return text;
}

bool readReport(const QString &jsonPath, QJsonObject *report, QString *error)
{
    QFile file(jsonPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(jsonPath, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("%1 is not a report: %2").arg(jsonPath, parseError.errorString());
        return false;
    }
    *report = document.object();
    return true;
}

SendResult pendingResult(const Submission &submission, const QDateTime &retryAfter,
                         const QString &reason, bool serverUnavailable,
                         const QString &server = QString())
{
    SendResult result;
    result.outcome = SendResult::Pending;
    result.serverUnavailable = serverUnavailable;
    result.message = QStringLiteral("report %1 kept to be sent later: %2")
                         .arg(QFileInfo(submission.jsonPath).fileName(), reason);
    writeMarker(submission.jsonPath, pendingSuffix, pendingContent(retryAfter, reason, server));
    return result;
}

// The answer as the report's marker and a result for people.
SendResult recordAnswer(const Submission &submission, const Dsn &dsn, const TransportAnswer &answer)
{
    SendResult result;
    const QString reason = withoutKey(answer.reason, dsn);
    switch (answer.kind) {
    case TransportAnswer::Accepted:
        result.outcome = SendResult::Sent;
        result.eventId = answer.eventId.isEmpty() ? submission.eventId : answer.eventId;
        result.message = QStringLiteral("report %1 sent to %2 as event %3")
                             .arg(QFileInfo(submission.jsonPath).fileName(), dsn.displayName(),
                                  result.eventId);
        settle(submission.jsonPath, sentSuffix, result.eventId.toLatin1() + '\n');
        return result;
    case TransportAnswer::Refused:
        result.outcome = SendResult::Refused;
        result.message
            = QStringLiteral("report %1 refused by %2: %3")
                  .arg(QFileInfo(submission.jsonPath).fileName(), dsn.displayName(), reason);
        settle(submission.jsonPath, refusedSuffix, reason.toUtf8() + '\n');
        return result;
    case TransportAnswer::RetryLater:
        break;
    }
    return pendingResult(submission, answer.retryAfter,
                         dsn.displayName() + QStringLiteral(": ") + reason, true,
                         dsn.displayName());
}

// Sends submission and calls done with the result: at once when there is
// nothing to send, the DSN is not one or its server asked for a pause,
// otherwise from the event loop.
void startSubmission(Transport &transport, const Submission &submission,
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
    if (!dsn.isValid())
        return done(pendingResult(submission, QDateTime(),
                                  config.dsnSource + QStringLiteral(" is ") + dsnError, false));
    const QDateTime pause = pauses.value(dsn.displayName());
    if (pause.isValid())
        return done(pendingResult(submission, pause,
                                  dsn.displayName() + QStringLiteral(" asked for a pause until ")
                                      + pause.toString(Qt::ISODate),
                                  true, dsn.displayName()));
    transport.start(dsn, submission.envelope, config.timeoutMs,
                    [submission, dsn, done](const TransportAnswer &answer) {
                        done(recordAnswer(submission, dsn, answer));
                    });
}

void tell(const SendResult &result)
{
    if (result.message.isEmpty())
        return;
    if (result.outcome == SendResult::Sent)
        qCInfo(lcDelivery, "%s", qPrintable(result.message));
    else
        qCWarning(lcDelivery, "%s", qPrintable(result.message));
}

QString applicationName(const QJsonObject &report)
{
    return report.value(QLatin1String("application"))
        .toObject()
        .value(QLatin1String("name"))
        .toString();
}

// A pending marker whose report is gone, or that a later marker settled.
bool dropStaleMarker(const QString &jsonPath)
{
    if (QFileInfo::exists(jsonPath) && !QFileInfo::exists(markerPath(jsonPath, sentSuffix))
        && !QFileInfo::exists(markerPath(jsonPath, refusedSuffix)))
        return false;
    QFile::remove(markerPath(jsonPath, pendingSuffix));
    return true;
}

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

Submission prepareSubmission(const QString &jsonPath, const DeliveryConfig &config)
{
    QJsonObject report;
    QString error;
    if (!readReport(jsonPath, &report, &error)) {
        Submission submission;
        submission.jsonPath = jsonPath;
        submission.error = error;
        return submission;
    }
    return submissionFor(jsonPath, report, config);
}

SendResult submit(const Submission &submission, const DeliveryConfig &config)
{
    Transport transport;
    SendResult result;
    const ServerPauses pauses = serverPauses(QFileInfo(submission.jsonPath).absolutePath(),
                                             QDateTime::currentDateTimeUtc());
    startSubmission(transport, submission, config, pauses,
                    [&result](const SendResult &given) { result = given; });
    transport.waitUntilAtMost(0);
    tell(result);
    return result;
}

SendResult sendReport(const QString &jsonPath, const DeliveryConfig &config)
{
    if (!config.enabled())
        return SendResult();
    return submit(prepareSubmission(jsonPath, config), config);
}

SendChoice prepareSendChoice(const QString &jsonPath, const DeliveryConfig &config)
{
    SendChoice choice;
    if (!config.enabled())
        return choice;
    const Submission submission = prepareSubmission(jsonPath, config);
    choice.available = true;
    choice.envelope = submission.envelope;
    choice.send = [submission, config] { return submit(submission, config); };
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
    if (!writeMarker(jsonPath, pendingSuffix,
                     QJsonDocument(marker).toJson(QJsonDocument::Compact) + '\n'))
        return;
    qCWarning(lcDelivery,
              "report %s was not sent: nobody could be asked and autoSubmit is off; send it "
              "with \"pelcor --send-pending\", or set autoSubmit=true in pelcor.conf",
              qPrintable(QFileInfo(jsonPath).fileName()));
}

int sendQueue(const QString &directory, const ConfigLoader &loadConfig, bool onRequest)
{
    const QStringList markers = pendingMarkers(directory);
    Transport transport;
    QHash<QString, DeliveryConfig> configs;
    QSet<QString> unavailableServers; // by DSN
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const ServerPauses pauses = serverPauses(directory, now);
    int stillPending = 0;
    for (const QString &marker : markers) {
        const QString jsonPath = directory + QLatin1Char('/')
            + marker.chopped(int(sizeof(pendingSuffix) - 1)) + QStringLiteral(".json");
        if (dropStaleMarker(jsonPath))
            continue;
        ++stillPending;
        const PendingMarker pending = readPendingMarker(markerPath(jsonPath, pendingSuffix));
        if (pending.waitsForConsent && !onRequest)
            continue;
        if (pending.retryAfter.isValid() && pending.retryAfter > now)
            continue;
        QJsonObject report;
        QString error;
        if (!readReport(jsonPath, &report, &error)) {
            qCWarning(lcDelivery, "%s", qPrintable(error));
            continue;
        }
        const QString appName = applicationName(report);
        if (!configs.contains(appName))
            configs.insert(appName, loadConfig(appName));
        const DeliveryConfig config = configs.value(appName);
        // A server that failed a moment ago fails again; its answers may still
        // be coming in for the requests in flight.
        transport.waitUntilAtMost(queueRequestsInFlight - 1);
        if (!config.enabled() || unavailableServers.contains(config.dsn))
            continue;
        startSubmission(
            transport, submissionFor(jsonPath, report, config), config, pauses,
            [&stillPending, &unavailableServers, dsn = config.dsn](const SendResult &result) {
                tell(result);
                if (result.outcome != SendResult::Pending)
                    --stillPending;
                else if (result.serverUnavailable)
                    unavailableServers.insert(dsn);
            });
    }
    transport.waitUntilAtMost(0);
    return stillPending;
}

} // namespace

int sendPending(const QString &directory, const ConfigLoader &loadConfig)
{
    return sendQueue(directory, loadConfig, false);
}

int sendPendingOnRequest(const QString &directory, const ConfigLoader &loadConfig)
{
    return sendQueue(directory, loadConfig, true);
}

void deliverAfterCrash(const QString &jsonPath, const QString &appName, bool dialogWillAsk)
{
    const DeliveryConfig config = loadDeliveryConfig(appName);
    if (config.enabled() && !dialogWillAsk) {
        if (!config.autoSubmit) {
            holdForConsent(jsonPath);
        } else {
            const SendResult result = sendReport(jsonPath, config);
            // The queue would only wait for the same server again.
            if (result.outcome == SendResult::Pending && result.serverUnavailable)
                return;
        }
    }
    sendPending(QFileInfo(jsonPath).absolutePath());
}

} // namespace Pelcor
