// Sentry's local receiver, Spotlight (npm, pinned in tools/spotlight), run on a
// free port for the delivery tests and the benchmark.
#ifndef OSTREL_TESTS_SPOTLIGHT_H
#define OSTREL_TESTS_SPOTLIGHT_H

#include <QtCore/QByteArrayList>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>

class Spotlight
{
public:
    Spotlight() = default;
    ~Spotlight();
    Q_DISABLE_COPY_MOVE(Spotlight)

    // False when `npm ci` has not installed it (./build.sh does).
    static bool installed();
    static QString program();

    // Starts the server (port 0: on a port of its choosing) and waits until it
    // listens.
    bool start(quint16 port = 0, int timeoutMs = 20000);
    void stop();
    quint16 port() const { return m_port; }
    // A DSN that reaches it as a real server would.
    QString dsn(const QString &key = QStringLiteral("publickey")) const;
    // What it has said so far, for a failure message.
    QByteArray output();

    // The error events it received, as `spotlight tail errors -f json` prints
    // them, read until one has the given event id or timeoutMs passed.
    QList<QJsonObject> tailErrors(const QString &untilEventId, int timeoutMs = 15000) const;
    // The one with that event id, empty when it did not arrive within timeoutMs.
    QJsonObject errorEvent(const QString &eventId, int timeoutMs = 15000) const;

private:
    QProcess m_server;
    QByteArray m_output;
    quint16 m_port = 0;
};

#endif
