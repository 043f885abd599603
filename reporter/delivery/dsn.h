// A Sentry DSN, SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT_ID, and
// what the transport derives from it. The key leaves this class only towards the
// authentication header; everything meant for people uses displayName().
#ifndef PELCOR_DELIVERY_DSN_H
#define PELCOR_DELIVERY_DSN_H

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace Pelcor {

class Dsn
{
public:
    // An invalid Dsn when text is not a DSN; error then says why, without
    // repeating the text (it may hold the key).
    static Dsn parse(const QString &text, QString *error = nullptr);

    bool isValid() const { return !m_publicKey.isEmpty(); }
    // SCHEME://HOST[:PORT][/PATH]/api/PROJECT_ID/envelope/
    QUrl envelopeUrl() const;
    // The server and project without any credentials, for messages.
    QString displayName() const;
    QString publicKey() const { return m_publicKey; }
    // The value of the X-Sentry-Auth header.
    QByteArray authHeader(const QByteArray &client) const;

private:
    QUrl m_server; // scheme, host, port and path prefix, no credentials
    QString m_projectId;
    QString m_publicKey;
};

} // namespace Pelcor

#endif
