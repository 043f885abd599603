/*
 * Runs the Spotlight server as a child process and reads the events it received through a second,
 * short-lived tail process. start() takes the port from the server's own output, and dsn() and
 * tailErrors() build on that port, so they need a start() that returned true. start() and output()
 * append to the same buffer, so a failure message also shows the startup text.
 */
#include "spotlight.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>

Spotlight::~Spotlight()
{
    stop();
}

QString Spotlight::program()
{
    return QStringLiteral(OSTREL_SPOTLIGHT_DIR "/node_modules/.bin/spotlight");
}

bool Spotlight::installed()
{
    return QFileInfo(program()).isExecutable();
}

bool Spotlight::start(quint16 port, int timeoutMs)
{
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start(program(),
                   {QStringLiteral("server"), QStringLiteral("-p"), QString::number(port)});
    if (!m_server.waitForStarted(timeoutMs))
        return false;
    const QRegularExpression listening(QStringLiteral("listening on (\\d+)"));
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && m_server.state() == QProcess::Running) {
        // Waits in slices of at most 200 ms, so that a server that has exited ends the loop well
        // before the deadline.
        m_server.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        m_output += m_server.readAll();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch()) {
            // With port 0 this line is the only source of the real port: "listening on 40123"
            // gives 40123.
            m_port = quint16(match.captured(1).toUInt());
            return true;
        }
    }
    // After a timeout the server may still be running; stop() or the destructor ends it.
    return false;
}

void Spotlight::stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(5000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

QString Spotlight::dsn(const QString &key) const
{
    return QStringLiteral("http://%1@127.0.0.1:%2/1").arg(key).arg(m_port);
}

QByteArray Spotlight::output()
{
    m_output += m_server.readAll();
    return m_output;
}

QList<QJsonObject> Spotlight::tailErrors(const QString &untilEventId, int timeoutMs) const
{
    QProcess tail;
    tail.start(program(),
               {QStringLiteral("tail"), QStringLiteral("errors"), QStringLiteral("-p"),
                QString::number(m_port), QStringLiteral("-f"), QStringLiteral("json")});
    QList<QJsonObject> events;
    QByteArray pending;
    const QDeadlineTimer deadline(timeoutMs);
    bool found = false;
    while (!found && !deadline.hasExpired() && tail.state() != QProcess::NotRunning) {
        tail.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        pending += tail.readAllStandardOutput();
        int newline;
        // A chunk can end inside a line; the rest stays in pending until its newline arrives.
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QJsonObject event = QJsonDocument::fromJson(pending.left(newline)).object();
            pending.remove(0, newline + 1);
            // A line that is not a JSON object parses to an empty one and is skipped.
            if (event.isEmpty())
                continue;
            events.append(event);
            // Finding the id ends only the outer loop, so complete lines already read are still
            // returned.
            found = found || event.value(QLatin1String("event_id")).toString() == untilEventId;
        }
    }
    tail.kill();
    tail.waitForFinished(5000);
    return events;
}

QJsonObject Spotlight::errorEvent(const QString &eventId, int timeoutMs) const
{
    for (const QJsonObject &event : tailErrors(eventId, timeoutMs)) {
        if (event.value(QLatin1String("event_id")).toString() == eventId)
            return event;
    }
    return QJsonObject();
}
