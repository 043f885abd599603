// Posts an envelope to the server a DSN names, over HTTPS with the system's
// certificate verification (or plain HTTP, for a local server), and says what the
// server answered. It sees only the envelope's bytes; the DSN and its key end here.
#ifndef PELCOR_DELIVERY_TRANSPORT_H
#define PELCOR_DELIVERY_TRANSPORT_H

#include "dsn.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>

#include <chrono>
#include <cstddef>
#include <functional>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;

namespace Pelcor {

// A server's answer body is a few hundred bytes; a longer one is abandoned
// (counted as it arrives, before anything would inflate it).
constexpr std::size_t maximumAnswerSize = 64 * 1024;
// The longest pause a server may ask for (Retry-After, rate limits); an answer
// that cannot be read as a pause means a minute.
constexpr std::chrono::seconds maximumPause{3600};

struct TransportAnswer
{
    enum Kind {
        Accepted, // 2xx
        RetryLater, // no answer, a timeout, 429, 5xx, anything unexpected
        Refused, // 4xx other than 429: the envelope itself is at fault
    };
    Kind kind = RetryLater;
    int httpStatus = 0; // 0 without an HTTP answer
    QString eventId; // from the server's {"id": ...}, when it gave 32 hex digits
    QDateTime retryAfter; // when the server asked for a pause (429, 503); at most maximumPause away
    QString reason; // for people, filtered as report text; never holds the key
};

// Decides what an HTTP answer means for the report. Exposed for the tests.
TransportAnswer classifyHttpAnswer(int status, const QByteArray &reasonPhrase,
                                   const QByteArray &body, const QByteArray &retryAfter,
                                   const QByteArray &rateLimits, const QDateTime &now);

class Transport
{
public:
    using Finished = std::function<void(const TransportAnswer &)>;

    Transport();
    // Waits for the requests still in flight.
    ~Transport();
    Q_DISABLE_COPY_MOVE(Transport)

    // Starts a request; finished runs from the event loop when the server has
    // answered, the connection failed or timeoutMs passed. Needs a
    // QCoreApplication.
    void start(const Dsn &dsn, const QByteArray &envelope, int timeoutMs, Finished finished);
    // Runs a local event loop until no more than that many requests are in flight.
    void waitUntilAtMost(int requests);
    int inFlight() const { return m_inFlight; }

    // start() and wait for its answer.
    TransportAnswer post(const Dsn &dsn, const QByteArray &envelope, int timeoutMs);

private:
    static TransportAnswer answerOf(QNetworkReply *reply, int timeoutMs, const QByteArray &body);

    // One manager for a whole queue, so that its connections are kept alive.
    QScopedPointer<QNetworkAccessManager> m_manager;
    int m_inFlight = 0;
    QEventLoop *m_loop = nullptr;
};

} // namespace Pelcor

#endif
