// The restart of an application that keeps a single instance through a name on
// the session bus: the restarted instance must find the name free and own it,
// while the crashed process still waits for its reporter. Were the crashed
// process's bus connection still open, the new instance would hand its
// arguments to the dying owner, get no answer and (as such applications do)
// leave nothing running. The test runs a session bus of its own.
#include "crashtest.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

#include <unistd.h>

using namespace CrashTest;

namespace {

QString singleInstanceApp()
{
    return binDir() + QStringLiteral("/singleinstanceapp");
}

// A private session bus, ended with the test.
class SessionBus
{
public:
    explicit SessionBus(const QString &directory)
    {
        m_process.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"),
             QStringLiteral("--print-address=1"),
             QStringLiteral("--address=unix:path=") + directory + QStringLiteral("/bus")});
        if (!m_process.waitForStarted(10000))
            return;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        m_address = QString::fromLocal8Bit(m_process.readLine().trimmed());
    }
    ~SessionBus()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    Q_DISABLE_COPY_MOVE(SessionBus)

    QString address() const { return m_address; }

private:
    QProcess m_process;
    QString m_address;
};

struct Event
{
    qint64 pid = 0;
    QByteArray text;
};

// The application's log lines "<pid>: <event>".
QList<Event> events(const Result &result)
{
    QList<Event> parsed;
    for (const QByteArray &line : result.log) {
        const int colon = line.indexOf(": ");
        if (colon > 0)
            parsed.append({line.left(colon).toLongLong(), line.mid(colon + 2)});
    }
    return parsed;
}

QByteArray eventsOf(const Result &result, qint64 pid)
{
    QByteArrayList texts;
    for (const Event &event : events(result)) {
        if (event.pid == pid)
            texts << event.text;
    }
    return texts.join(" | ");
}

} // namespace

class tst_SingleInstanceRestart : public QObject
{
    Q_OBJECT

private slots:
    void restartedInstanceOwnsTheName();
};

void tst_SingleInstanceRestart::restartedInstanceOwnsTheName()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is not installed");

    Sandbox sandbox;
    const SessionBus bus(sandbox.path());
    QVERIFY2(!bus.address().isEmpty(), "the session bus did not start");
    QProcessEnvironment &environment = sandbox.environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("SINGLEAPP_NAME"),
                       QStringLiteral("org.ostrel.test.SingleInstance%1").arg(getpid()));
    environment.insert(QStringLiteral("SINGLEAPP_LOG"), sandbox.logPath());
    // The crashed process stays, as it does while a user reads the reporter's dialog.
    sandbox.installReporter();
    sandbox.setReporterActions("sleep=5000");

    Result result = sandbox.run(
        {QStringLiteral("--crash-after"), QStringLiteral("300"), QStringLiteral("first-file")},
        30000, singleInstanceApp());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 253);
    const qint64 crashed = result.pid;
    QCOMPARE(eventsOf(result, crashed), QByteArray("primary first-file | crashing"));

    // The restarted instance began while the crashed process still waited: it
    // must have owned the name at once, not have asked the crashed owner.
    qint64 restarted = 0;
    const auto restartedInstanceSpoke = [&] {
        sandbox.reread(result);
        for (const Event &event : events(result)) {
            if (event.pid != crashed)
                restarted = event.pid;
        }
        return restarted != 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(restartedInstanceSpoke(), 15000);
    const auto endRestarted = qScopeGuard([&] { ::kill(pid_t(restarted), SIGKILL); });
    QCOMPARE(eventsOf(result, restarted), QByteArray("primary first-file"));

    // It serves as the one instance: a later start hands its file to it.
    Result later = sandbox.run({QStringLiteral("second-file")}, 30000, singleInstanceApp());
    QVERIFY(later.finished);
    QVERIFY(!later.crashed);
    QCOMPARE(later.exitCode, 0);
    QCOMPARE(eventsOf(later, later.pid), QByteArray("handed over"));
    QCOMPARE(eventsOf(later, restarted), QByteArray("primary first-file | activated second-file"));
    QVERIFY(!result.sanitizerReport);
    QVERIFY(!later.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_SingleInstanceRestart)
#include "tst_singleinstancerestart.moc"
