#include "transport.h"

#include "sentryevent.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace Pelcor {

namespace {

constexpr int defaultPauseSeconds = 60;

// Retry-After holds seconds or an HTTP date (RFC 9110, 10.2.3).
QDateTime parseRetryAfter(const QByteArray &value, const QDateTime &now)
{
    bool isNumber = false;
    const qint64 seconds = value.trimmed().toLongLong(&isNumber);
    if (isNumber && seconds >= 0)
        return now.addSecs(seconds);
    const QDateTime date
        = QDateTime::fromString(QString::fromLatin1(value.trimmed()), Qt::RFC2822Date);
    return date.isValid() ? date.toUTC() : QDateTime();
}

// X-Sentry-Rate-Limits: "60:error;transaction:organization, 2700::..."; the first
// number of each group is the pause in seconds. Take the longest.
QDateTime parseRateLimits(const QByteArray &value, const QDateTime &now)
{
    qint64 longest = -1;
    for (const QByteArray &group : value.split(',')) {
        bool ok = false;
        const qint64 seconds = group.split(':').value(0).trimmed().toLongLong(&ok);
        if (ok)
            longest = std::max(longest, seconds);
    }
    return longest >= 0 ? now.addSecs(longest) : QDateTime();
}

QString serverEventId(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QLatin1String("id")).toString();
}

} // namespace

TransportAnswer classifyHttpAnswer(int status, const QByteArray &reasonPhrase,
                                   const QByteArray &body, const QByteArray &retryAfter,
                                   const QByteArray &rateLimits, const QDateTime &now)
{
    TransportAnswer answer;
    answer.httpStatus = status;
    answer.reason
        = QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reasonPhrase)).trimmed();
    if (status >= 200 && status < 300) {
        answer.kind = TransportAnswer::Accepted;
        answer.eventId = serverEventId(body);
        return answer;
    }
    if (status == 429 || status == 503) {
        answer.retryAfter = parseRetryAfter(retryAfter, now);
        if (!answer.retryAfter.isValid())
            answer.retryAfter = parseRateLimits(rateLimits, now);
        if (!answer.retryAfter.isValid() && status == 429)
            answer.retryAfter = now.addSecs(defaultPauseSeconds);
    }
    answer.kind = status >= 400 && status < 500 && status != 429 ? TransportAnswer::Refused
                                                                 : TransportAnswer::RetryLater;
    return answer;
}

Transport::Transport()
    : m_manager(new QNetworkAccessManager)
{
}

Transport::~Transport()
{
    waitUntilAtMost(0);
}

void Transport::start(const Dsn &dsn, const QByteArray &envelope, int timeoutMs, Finished finished)
{
    QNetworkRequest request(dsn.envelopeUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-sentry-envelope"));
    request.setHeader(QNetworkRequest::UserAgentHeader, sentryClientName());
    request.setRawHeader("X-Sentry-Auth", dsn.authHeader(sentryClientName()));
    // A report is posted where the DSN says and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Certificate verification stays as Qt sets it for clients: on, against the
    // system's store. No sslErrors handler, so an error ends the request.

    QNetworkReply *reply = m_manager->post(request, envelope);
    ++m_inFlight;
    // The whole request, connecting included, not only a pause between bytes.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty("pelcorTimedOut", true);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [this, reply, timeoutMs, finished = std::move(finished)] {
                         finished(answerOf(reply, timeoutMs));
                         reply->deleteLater();
                         --m_inFlight;
                         if (m_loop)
                             m_loop->quit();
                     });
    deadline->start(timeoutMs);
}

TransportAnswer Transport::answerOf(QNetworkReply *reply, int timeoutMs)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    TransportAnswer answer;
    if (reply->property("pelcorTimedOut").toBool()) {
        answer.reason = QStringLiteral("no answer within %1 ms").arg(timeoutMs);
    } else if (status.isValid()) {
        answer = classifyHttpAnswer(
            status.toInt(),
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
            reply->readAll(), reply->rawHeader("Retry-After"),
            reply->rawHeader("X-Sentry-Rate-Limits"), QDateTime::currentDateTimeUtc());
    } else {
        // The request's URL carries no credentials, so Qt's text cannot hold the key.
        answer.reason = reply->errorString();
    }
    return answer;
}

void Transport::waitUntilAtMost(int requests)
{
    while (m_inFlight > requests) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
}

TransportAnswer Transport::post(const Dsn &dsn, const QByteArray &envelope, int timeoutMs)
{
    TransportAnswer answer;
    start(dsn, envelope, timeoutMs, [&answer](const TransportAnswer &given) { answer = given; });
    waitUntilAtMost(0);
    return answer;
}

} // namespace Pelcor
