// What happens before the dialog's application object exists: whether there is
// a display to show a dialog on, and what --safer keeps out of the process.
#include "fakeapplication.h"
#include "xserver.h"

#include "crashdialog.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// Sets environment variables for one scope; an empty value unsets.
class EnvironmentScope
{
public:
    // Saves the variable's old state before changing it, so the destructor can put it back. The
    // name is kept as a bare pointer, so callers must pass a string that outlives this object,
    // such as a literal. As an empty value unsets, no test can set a variable to the empty string
    // this way.
    void set(const char *name, const QString &value)
    {
        m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    }
    ~EnvironmentScope()
    {
        // Newest first, so that a name set twice ends with its oldest value: with DISPLAY at :0,
        // then set to :1 and :2, the saved values are :0 and :1, and going backwards writes :1 and
        // then :0.
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name, it->value);
            else
                qunsetenv(it->name);
        }
    }

private:
    struct Saved
    {
        const char *name;
        // Tells a variable that was set but empty from one that was not set at all; the saved
        // value is empty in both cases.
        bool wasSet;
        QByteArray value;
    };
    QVector<Saved> m_saved;
};

// A display number that no server answers.
const QString goneDisplay = QStringLiteral(":4711");

// Takes the text by value because replace() changes it in place. "$X" becomes the server's
// display; a text without it, such as goneDisplay or an empty one, comes back unchanged.
QString withServer(QString text, const QString &display)
{
    return text.replace(QLatin1String("$X"), display);
}

} // namespace

// Both tests share one X server, started once in initTestCase(). dialogPossible() is called in
// this process under a changed environment, while safer() needs a new process for each row,
// because the plugins a process has loaded can only be judged from a fresh start.
class tst_DialogSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dialogPossible_data();
    void dialogPossible();
    void safer_data();
    void safer();

private:
    CrashTest::XServer m_server;
    // Stays false where Xvfb is not installed. Rows that need an X server are then skipped, and
    // the others still run.
    bool m_haveServer = false;
};

void tst_DialogSetup::initTestCase()
{
    // An X server for display :4711 would have its socket here. With one running, the rows that
    // use goneDisplay would find a display and their expected false would be wrong.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix/X4711")));
    // A missing Xvfb only leads to skipped rows, but an installed one that does not start fails
    // the whole test, so that a broken server is not mistaken for an absent one.
    if (!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        m_haveServer = m_server.start();
        QVERIFY2(m_haveServer, m_server.errors().constData());
    }
}

// An empty platform or display means that the option was not given; an empty value in the three
// variable columns means that the variable is unset.
void tst_DialogSetup::dialogPossible_data()
{
    QTest::addColumn<QString>("platform"); // --platform
    QTest::addColumn<QString>("display"); // --display; $X is the test's X server
    QTest::addColumn<QString>("displayVariable");
    QTest::addColumn<QString>("waylandDisplay");
    QTest::addColumn<QString>("qpaPlatform");
    QTest::addColumn<bool>("possible");

    QTest::newRow("xcb, display named") << "xcb"
                                        << "$X"
                                        << ""
                                        << ""
                                        << "" << true;
    QTest::newRow("xcb, DISPLAY") << "xcb"
                                  << ""
                                  << "$X"
                                  << ""
                                  << "" << true;
    // DISPLAY names the live server here, so the expected false shows that a named display is not
    // replaced by the one in the environment.
    QTest::newRow("xcb, the named display is gone") << "xcb" << goneDisplay << "$X"
                                                    << ""
                                                    << "" << false;
    QTest::newRow("xcb, X server gone") << "xcb"
                                        << "" << goneDisplay << ""
                                        << "" << false;
    QTest::newRow("xcb, no display at all") << "xcb"
                                            << ""
                                            << ""
                                            << ""
                                            << "" << false;
    // In this row and the next two DISPLAY names a live server, so only the platform's name can be
    // the reason for false.
    QTest::newRow("offscreen") << "offscreen"
                               << ""
                               << "$X"
                               << ""
                               << "" << false;
    QTest::newRow("minimal") << "minimal"
                             << ""
                             << "$X"
                             << ""
                             << "" << false;
    QTest::newRow("linuxfb") << "linuxfb"
                             << ""
                             << "$X"
                             << ""
                             << "" << false;
    QTest::newRow("no platform, DISPLAY") << ""
                                          << ""
                                          << "$X"
                                          << ""
                                          << "" << true;
    QTest::newRow("no platform, no display") << ""
                                             << ""
                                             << ""
                                             << ""
                                             << "" << false;
    QTest::newRow("no platform, QT_QPA_PLATFORM offscreen") << ""
                                                            << ""
                                                            << "$X"
                                                            << ""
                                                            << "offscreen" << false;
    // The variable may hold a list separated by semicolons. Here xcb comes first and its display
    // answers, so the offscreen entry after it does not matter.
    QTest::newRow("no platform, QT_QPA_PLATFORM list starting with xcb") << ""
                                                                         << ""
                                                                         << "$X"
                                                                         << ""
                                                                         << "xcb;offscreen" << true;
    // "wayland-test" is the file that dialogPossible() creates in its runtime directory;
    // "wayland-none" in the next row is never created.
    QTest::newRow("wayland, compositor's socket") << "wayland"
                                                  << ""
                                                  << ""
                                                  << "wayland-test"
                                                  << "" << true;
    QTest::newRow("wayland, no compositor") << "wayland"
                                            << ""
                                            << ""
                                            << "wayland-none"
                                            << "" << false;
    // DISPLAY is unset in this row, so true can come only from the Wayland socket.
    QTest::newRow("no platform, WAYLAND_DISPLAY") << ""
                                                  << ""
                                                  << ""
                                                  << "wayland-test"
                                                  << "" << true;
}

void tst_DialogSetup::dialogPossible()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, displayVariable);
    QFETCH(QString, waylandDisplay);
    QFETCH(QString, qpaPlatform);
    QFETCH(bool, possible);

    // Looks at both display columns at once, so rows that use only goneDisplay, Wayland or nothing
    // still run without Xvfb.
    if ((display + displayVariable).contains(QLatin1String("$X")) && !m_haveServer)
        QSKIP("Xvfb is not installed");
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // A plain empty file takes the place of the compositor's socket. That is enough because the
    // expected answer depends on the file being there, not on a connection to it.
    QFile socket(runtime.path() + QStringLiteral("/wayland-test"));
    QVERIFY(socket.open(QIODevice::WriteOnly));
    socket.close();

    // Declared after the temporary directory and so destroyed before it: XDG_RUNTIME_DIR has its
    // old value again by the time the directory is removed. All four variables are set or unset in
    // every row, so the tester's own desktop session cannot change a result.
    EnvironmentScope environment;
    environment.set("DISPLAY", withServer(displayVariable, m_server.display()));
    environment.set("WAYLAND_DISPLAY", waylandDisplay);
    environment.set("QT_QPA_PLATFORM", qpaPlatform);
    environment.set("XDG_RUNTIME_DIR", runtime.path());
    QCOMPARE(Pelcor::dialogPossible(platform, withServer(display, m_server.display())), possible);
}

void tst_DialogSetup::safer_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("safer");
    QTest::addColumn<bool>("accessibilityAsked");

    QTest::newRow("offscreen") << "offscreen" << false << false;
    QTest::newRow("offscreen, --safer") << "offscreen" << true << false;
    QTest::newRow("offscreen, --safer, accessibility asked") << "offscreen" << true << true;
    QTest::newRow("xcb") << "xcb" << false << false;
    QTest::newRow("xcb, --safer") << "xcb" << true << false;
}

// Runs the probe program with or without safer mode and reads its findings from standard output,
// one "key value" pair on each line. Then it reads the record that the fake application wrote when
// it was restarted, to compare the environment it received with the one given to the probe.
void tst_DialogSetup::safer()
{
    QFETCH(QString, platform);
    QFETCH(bool, safer);
    QFETCH(bool, accessibilityAsked);

    if (platform == QLatin1String("xcb") && !m_haveServer)
        QSKIP("Xvfb is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fakeApp = FakeApplication::write(dir.path());
    const QString record = dir.path() + QStringLiteral("/record");
    // An address in the temporary directory where no bus listens. It is different from any real
    // session bus, so the same text in the probe's output or in the record must have come from
    // here.
    const QString bus = QStringLiteral("unix:path=%1/no-bus").arg(dir.path());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Taken out so that the machine's own settings do not decide the result. It also gives the
    // check at the end its meaning: if the restarted application has this variable, it was added
    // on the way.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
    environment.remove(QStringLiteral("QT_ACCESSIBILITY"));
    environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    environment.insert(QStringLiteral("DISPLAY"), m_server.display());
    // This and the platform theme are values that safer mode must not follow but the restarted
    // application must still receive, so both are looked for again in the record.
    environment.insert(QStringLiteral("QT_STYLE_OVERRIDE"), QStringLiteral("Windows"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QStringLiteral("probe-theme"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
    // Set here on purpose: the restarted application must not inherit it, which the last loop
    // checks.
    environment.insert(QStringLiteral("OSTREL_AUTO_RESTARTED"), QStringLiteral("1"));
    environment.insert(QStringLiteral("FAKEAPP_RECORD"), record);
    if (accessibilityAsked)
        environment.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
    // No OpenGL: the GLX libraries that a normal start on xcb would load leave
    // allocations behind that LeakSanitizer reports in sanitizer builds.
    environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));

    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(SAFERPROBE),
                {safer ? QStringLiteral("safer") : QStringLiteral("normal"), fakeApp, dir.path()});
    QVERIFY(probe.waitForFinished(30000));
    const QByteArray errors = probe.readAllStandardError();
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QVERIFY2(probe.exitCode() == 0, errors.constData());
    const QByteArrayList lines = probe.readAllStandardOutput().split('\n');
    // Returns the rest of the first line that starts with the key and a space: for "result 0" the
    // key "result" gives "0". The space keeps a key from matching a longer one. The text
    // "(missing)" separates an absent line from an empty value and shows up in the failure
    // message.
    auto value = [&](const QByteArray &key) {
        for (const QByteArray &line : lines) {
            if (line.startsWith(key + ' '))
                return line.mid(key.size() + 1);
        }
        return QByteArray("(missing)");
    };
    QByteArrayList plugins;
    for (const QByteArray &line : lines) {
        // Cuts off the seven characters of "plugin " and keeps the path.
        if (line.startsWith("plugin "))
            plugins << line.mid(7);
    }
    const QByteArray pluginList = plugins.join(' ');

    QCOMPARE(value("result"), QByteArray("0"));
    QCOMPARE(value("style"), safer ? QByteArray("fusion") : QByteArray("windows"));
    if (safer) {
        // The whole list is compared, so a single format added by an image plugin, such as jpeg,
        // fails the test.
        QCOMPARE(value("imageformats"), QByteArray("bmp pbm pgm png ppm xbm xpm"));
        // Also guards the next line: first() must not be called on an empty list, and QCOMPARE
        // leaves the function when the size is wrong.
        QCOMPARE(plugins.size(), 1); // the platform plugin alone
        QVERIFY2(plugins.first().contains("/platforms/"), pluginList.constData());
    } else {
        QVERIFY2(value("imageformats").contains("jpeg"), value("imageformats").constData());
        QVERIFY2(pluginList.contains("/imageformats/"), pluginList.constData());
        if (platform == QLatin1String("xcb")) // the default input method
            QVERIFY2(pluginList.contains("/platforminputcontexts/"), pluginList.constData());
    }
    // Three cases: a normal start keeps the bus address, safer mode starts with it disabled, and
    // safer mode with QT_ACCESSIBILITY=1 keeps it. Once the dialog has been shown, the real
    // address must be back in all of them.
    QCOMPARE(value("bus-at-start"),
             safer && !accessibilityAsked ? QByteArray("disabled:") : bus.toUtf8());
    QCOMPARE(value("bus-after-show"), bus.toUtf8());

    // The application restarted from the dialog gets none of these changes.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    const QByteArrayList restartedWith = FakeApplication::recordedLines(record);
    // value(0) gives an empty array for an empty record, so the comparison fails cleanly where
    // at(0) would be out of range.
    QCOMPARE(restartedWith.value(0), QByteArray("ran 0"));
    QVERIFY(restartedWith.contains("QT_STYLE_OVERRIDE=Windows"));
    QVERIFY(restartedWith.contains("QT_QPA_PLATFORMTHEME=probe-theme"));
    QVERIFY(restartedWith.contains("DBUS_SESSION_BUS_ADDRESS=" + bus.toUtf8()));
    QVERIFY(restartedWith.contains("QT_QPA_PLATFORM=" + platform.toUtf8()));
    for (const QByteArray &line : restartedWith) {
        QVERIFY2(!line.startsWith("QT_QPA_PLATFORM_PLUGIN_PATH="), line.constData());
        QVERIFY2(!line.startsWith("OSTREL_AUTO_RESTARTED="), line.constData());
    }
}

// The test itself needs no GUI application object, so it runs without any display; windows are
// opened only in the probe's process.
QTEST_GUILESS_MAIN(tst_DialogSetup)
#include "tst_dialogsetup.moc"
