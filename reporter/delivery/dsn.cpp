#include "dsn.h"

#include <cstring>

namespace Pelcor {

namespace {

QString explain(const char *reason)
{
    return QStringLiteral("not a valid DSN (%1; expected scheme://key@host[:port]/project)")
        .arg(QLatin1String(reason));
}

// What the DSN form allows in each part. Anything else, a line break above
// all, would reach the server's request line or a header as it is.
bool onlyAllowed(const QString &text, const char *extra)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool alphanumeric
            = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alphanumeric && (u > 0x7f || !std::strchr(extra, char(u))))
            return false;
    }
    return true;
}

bool allowedHost(const QString &host)
{
    // An IPv6 literal comes back from QUrl without its brackets.
    return host.contains(QLatin1Char(':')) ? onlyAllowed(host, ":.") : onlyAllowed(host, ".-");
}

} // namespace

Dsn Dsn::parse(const QString &text, QString *error)
{
    auto fail = [error](const char *reason) {
        if (error)
            *error = explain(reason);
        return Dsn();
    };
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (text.trimmed().isEmpty() || !url.isValid())
        return fail("not a URL");
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return fail("the scheme must be https or http");
    if (url.host().isEmpty())
        return fail("no host");
    if (url.userName().isEmpty())
        return fail("no public key");
    if (!onlyAllowed(url.userName(QUrl::FullyDecoded), "_-")
        || !onlyAllowed(url.password(QUrl::FullyDecoded), "_-"))
        return fail("the key holds characters that a key cannot have");
    if (!allowedHost(url.host(QUrl::FullyDecoded)))
        return fail("the host holds characters that a host name cannot have");
    if (url.hasQuery() || url.hasFragment())
        return fail("a query or fragment is not allowed");
    QString path = url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString projectId = path.mid(slash + 1);
    if (slash < 0 || projectId.isEmpty())
        return fail("no project id");
    if (!onlyAllowed(projectId, "_-") || !onlyAllowed(path.left(slash), "/._~-"))
        return fail("the path or project id holds characters that a DSN cannot have");

    Dsn dsn;
    dsn.m_publicKey = url.userName();
    dsn.m_projectId = projectId;
    dsn.m_server.setScheme(scheme);
    dsn.m_server.setHost(url.host());
    dsn.m_server.setPort(url.port());
    dsn.m_server.setPath(path.left(slash));
    return dsn;
}

QUrl Dsn::envelopeUrl() const
{
    QUrl url = m_server;
    url.setPath(m_server.path() + QStringLiteral("/api/") + m_projectId
                + QStringLiteral("/envelope/"));
    return url;
}

QString Dsn::displayName() const
{
    QUrl url = m_server;
    url.setPath(m_server.path() + QLatin1Char('/') + m_projectId);
    return url.toString();
}

QByteArray Dsn::authHeader(const QByteArray &client) const
{
    return "Sentry sentry_version=7, sentry_key=" + m_publicKey.toUtf8()
        + ", sentry_client=" + client;
}

} // namespace Pelcor
