// An X server of a test's own, for tests that need a real display.
#ifndef OSTREL_TESTS_XSERVER_H
#define OSTREL_TESTS_XSERVER_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QThread>

namespace CrashTest {

// An Xvfb of the test's own. -displayfd lets the server pick a free display
// number and report it once it is ready for clients. -noreset: by default the
// server resets when its last client leaves, and a client that connects while
// it does (a probe, then the dialog; one tool after the other) can be turned
// away.
class XServer
{
public:
    ~XServer() { stop(); }

    bool start(const QString &screen = QStringLiteral("640x480x24"))
    {
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                         QStringLiteral("-noreset"),
                         QStringLiteral("-screen"), QStringLiteral("0"), screen});
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.endsWith('\n') && timer.elapsed() < 20000
               && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(200);
            number += m_process.readAllStandardOutput();
        }
        bool ok = false;
        const int display = number.trimmed().toInt(&ok);
        if (!ok)
            return false;
        m_display = QStringLiteral(":%1").arg(display);
        return waitForSocket(display);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString display() const { return m_display; }
    QByteArray errors() { return m_process.readAllStandardError(); }

private:
    static bool waitForSocket(int display)
    {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(socket) && timer.elapsed() < 10000)
            QThread::msleep(50);
        return QFile::exists(socket);
    }

    QProcess m_process;
    QString m_display;
};

} // namespace CrashTest

#endif
