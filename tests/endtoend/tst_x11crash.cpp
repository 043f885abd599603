// A GUI application crashing on a real X display (a private Xvfb): the reporter
// learns the platform and the display, and the X connection is closed even when
// the application keeps its other descriptors.
#include "crashtest.h"
#include "xserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <csignal>

namespace {

// Gives the argument right after the first occurrence of option. A missing option and one that
// ends the list both yield an empty array, since value() tolerates an index past the end, so
// comparing with a non-empty text fails cleanly in both cases.
QByteArray valueAfter(const QByteArrayList &arguments, const QByteArray &option)
{
    const int at = arguments.indexOf(option);
    return at >= 0 ? arguments.value(at + 1) : QByteArray();
}

// Keeps the log's order and cuts the prefix off, so "xfd socket:[12]" asked for with "xfd " gives
// "socket:[12]".
QByteArrayList logValues(const CrashTest::Result &result, const QByteArray &prefix)
{
    QByteArrayList found;
    for (const QByteArray &line : result.log) {
        if (line.startsWith(prefix))
            found << line.mid(prefix.size());
    }
    return found;
}

// Reduces entries such as "5 /dev/null" to what follows the first space, "/dev/null". An entry
// without a space is kept whole, because indexOf() then gives -1 and the cut starts at 0.
QByteArrayList descriptorTargets(const CrashTest::Result &result)
{
    QByteArrayList targets;
    for (const QByteArray &entry : result.values("peerfd "))
        targets << entry.mid(entry.indexOf(' ') + 1);
    return targets;
}

} // namespace

class tst_X11Crash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void crashOnX11_data();
    void crashOnX11();
    void doubleFreeOnX11();

private:
    CrashTest::XServer m_server;
};

void tst_X11Crash::initTestCase()
{
    // A skip here keeps the test functions from running, so none of them meets a server that was
    // not started.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed");
    QVERIFY2(m_server.start(), m_server.errors().constData());
}

void tst_X11Crash::cleanupTestCase()
{
    m_server.stop();
}

void tst_X11Crash::crashOnX11_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("othersKept"); // the application's own descriptors above 2

    QTest::newRow("descriptors closed") << 0 << false;
    QTest::newRow("KeepFDs keeps all but the X connection") << 1 << true;
}

void tst_X11Crash::crashOnX11()
{
    QFETCH(int, flags);
    QFETCH(bool, othersKept);

    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    sandbox.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    sandbox.environment().insert(QStringLiteral("DISPLAY"), m_server.display());
    // Has to be set before the run; the "peerfd " lines read by descriptorTargets() depend on it.
    sandbox.setReporterActions("peerfds");

    CrashTest::Result result = sandbox.run({QStringLiteral("--gui"), QStringLiteral("--flags"),
                                            QString::number(flags), QStringLiteral("--open-fds"),
                                            QStringLiteral("2"), QStringLiteral("--log-x-fd")});
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY2(sandbox.waitForReport(result, "done"), result.standardError.constData());

    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(valueAfter(arguments, "--platform"), QByteArray("xcb"));
    QCOMPARE(valueAfter(arguments, "--display"), m_server.display().toLatin1());
    // Holds for both rows: even when the application keeps its descriptors, the reporter gets the
    // standard three and nothing more.
    QCOMPARE(result.reporterDescriptors(), (QList<int>{0, 1, 2}));

    // What the crashed process still had open while the reporter ran.
    const QByteArrayList xfd = logValues(result, "xfd ");
    // Also guards first() below, which must not be called on an empty list.
    QCOMPARE(xfd.size(), 1);
    QVERIFY2(xfd.first().startsWith("socket:["), xfd.first().constData());
    const QByteArrayList targets = descriptorTargets(result);
    // An empty list would satisfy the checks below in the first row without proving anything.
    QVERIFY2(!targets.isEmpty(), "the reporter could not list the crashed process's descriptors");
    // Compares link texts, not descriptor numbers: the number in "socket:[...]" identifies the
    // socket itself, so a copy under another descriptor would be found too.
    QVERIFY2(!targets.contains(xfd.first()), targets.join(' ').constData());
    // crashapp opened two of these; the library opens none.
    const int devNullLeft = int(targets.count("/dev/null"));
    // A lower bound suffices here, as the process may have /dev/null open for other reasons; when
    // everything is closed, a single one left is a failure.
    if (othersKept)
        QVERIFY2(devNullLeft >= 2, targets.join(' ').constData());
    else
        QCOMPARE(devNullLeft, 0);
}

void tst_X11Crash::doubleFreeOnX11()
{
    // The abort leaves glibc's arena lock taken; the display's name must not
    // be asked of Xlib (which allocates) at the crash.
    if (CrashTest::builtWithAddressSanitizer())
        QSKIP("The sanitizer's allocator reports the double free itself");
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    sandbox.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    sandbox.environment().insert(QStringLiteral("DISPLAY"), m_server.display());

    // A handler waiting for the allocator's lock would never end, so the 20 s limit turns such a
    // hang into a failed check of finished.
    CrashTest::Result result
        = sandbox.run({QStringLiteral("--gui"), QStringLiteral("--double-free")}, 20000);
    QVERIFY(result.finished);
    QVERIFY2(!result.crashed, result.standardError.constData());
    QVERIFY2(sandbox.waitForReport(result, "done"), result.standardError.constData());
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(valueAfter(arguments, "--signal"), QByteArray::number(SIGABRT));
    QCOMPARE(valueAfter(arguments, "--display"), m_server.display().toLatin1());
}

// The test itself needs no display; the GUI application is the separate crashing process.
QTEST_GUILESS_MAIN(tst_X11Crash)
#include "tst_x11crash.moc"
