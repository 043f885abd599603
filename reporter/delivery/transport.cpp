#include "transport.h"

#include "sentryevent.h"
#include "textfilter.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>
#include <memory>
#include <optional>

namespace Pelcor {

namespace {

constexpr qint64 defaultPauseSeconds = 60;
// A server's text is short; more is noise, or an attempt to fill a terminal.
constexpr int maximumReasonLength = 200;

qint64 cappedPause(qint64 seconds)
{
    return std::clamp<qint64>(seconds, 0, maximumPause.count());
}

// Digits only, however many: a number too large for any integer is a pause
// longer than the cap.
std::optional<qint64> pauseSeconds(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty()
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (digits.size() > 12)
        return maximumPause.count();
    return cappedPause(digits.toLongLong());
}

// Retry-After holds seconds or an HTTP date (RFC 9110, 10.2.3). Null when the
// header is absent; the default pause when it cannot be read.
QDateTime parseRetryAfter(const QByteArray &value, const QDateTime &now)
{
    if (value.trimmed().isEmpty())
        return QDateTime();
    if (const std::optional<qint64> seconds = pauseSeconds(value))
        return now.addSecs(*seconds);
    // An HTTP date ends in "GMT", which Qt 6 no longer reads as a zone.
    QString text = QString::fromLatin1(value.trimmed());
    if (text.endsWith(QLatin1String(" GMT")))
        text = text.chopped(4) + QLatin1String(" +0000");
    const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!date.isValid())
        return now.addSecs(defaultPauseSeconds);
    return now.addSecs(cappedPause(now.secsTo(date.toUTC())));
}

// X-Sentry-Rate-Limits: "60:error;transaction:organization, 2700::..."; the first
// number of each group is the pause in seconds. Take the longest.
QDateTime parseRateLimits(const QByteArray &value, const QDateTime &now)
{
    if (value.trimmed().isEmpty())
        return QDateTime();
    qint64 longest = -1;
    for (const QByteArray &group : value.split(',')) {
        if (const std::optional<qint64> seconds = pauseSeconds(group.split(':').value(0)))
            longest = std::max(longest, *seconds);
    }
    return now.addSecs(longest >= 0 ? longest : defaultPauseSeconds);
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// Sentry's event ids are 32 hexadecimal digits; anything else is not stored as one.
QString serverEventId(const QByteArray &body)
{
    const QString id = QJsonDocument::fromJson(body).object().value(QLatin1String("id")).toString();
    const bool wellFormed = id.size() == 32 && std::all_of(id.begin(), id.end(), isHexDigit);
    return wellFormed ? id.toLower() : QString();
}

QString serverText(const QString &text)
{
    return QString::fromStdString(printableUtf8(text.left(maximumReasonLength).toStdString()));
}

} // namespace

TransportAnswer classifyHttpAnswer(int status, const QByteArray &reasonPhrase,
                                   const QByteArray &body, const QByteArray &retryAfter,
                                   const QByteArray &rateLimits, const QDateTime &now)
{
    TransportAnswer answer;
    answer.httpStatus = status;
    answer.reason = serverText(
        QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reasonPhrase)).trimmed());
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
    // Asked for as it is: Qt would otherwise ask for gzip and inflate the answer
    // without a bound. Qt leaves an answer encoded when the request names an
    // encoding itself, so the bound below counts the bytes as they came.
    request.setRawHeader("Accept-Encoding", "identity");

    QNetworkReply *reply = m_manager->post(request, envelope);
    ++m_inFlight;
    // Qt stops reading from the connection while this much is buffered.
    reply->setReadBufferSize(qint64(maximumAnswerSize) + 1);
    auto body = std::make_shared<QByteArray>();
    const auto take = [reply, body] {
        body->append(reply->read(qint64(maximumAnswerSize) + 1 - body->size()));
        return body->size() <= qsizetype(maximumAnswerSize);
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, take] {
        if (!take() && !reply->property("pelcorTooLarge").toBool()) {
            reply->setProperty("pelcorTooLarge", true);
            reply->abort();
        }
    });
    // The whole request, connecting included, not only a pause between bytes.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty("pelcorTimedOut", true);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [this, reply, timeoutMs, body, take, finished = std::move(finished)] {
                         if (!reply->property("pelcorTooLarge").toBool() && !take())
                             reply->setProperty("pelcorTooLarge", true);
                         finished(answerOf(reply, timeoutMs, *body));
                         reply->deleteLater();
                         --m_inFlight;
                         if (m_loop)
                             m_loop->quit();
                     });
    deadline->start(timeoutMs);
}

TransportAnswer Transport::answerOf(QNetworkReply *reply, int timeoutMs, const QByteArray &body)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    TransportAnswer answer;
    if (reply->property("pelcorTooLarge").toBool()) {
        answer.reason = QStringLiteral("the server's answer was larger than %1 bytes; abandoned")
                            .arg(maximumAnswerSize);
    } else if (reply->property("pelcorTimedOut").toBool()) {
        answer.reason = QStringLiteral("no answer within %1 ms").arg(timeoutMs);
    } else if (status.isValid()) {
        answer = classifyHttpAnswer(
            status.toInt(),
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), body,
            reply->rawHeader("Retry-After"), reply->rawHeader("X-Sentry-Rate-Limits"),
            QDateTime::currentDateTimeUtc());
    } else {
        // The request's URL carries no credentials, so Qt's text cannot hold the key.
        answer.reason = serverText(reply->errorString());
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
