// From a crash to the crash dialog on a real X server (a private Xvfb), with
// the real pelcor: the dialog window appears, a screenshot of it is saved, a
// pointer click on Restart starts the application again, Close (or Escape)
// ends pelcor;
// offscreen and without a display pelcor ends by itself.
//
// The dialog's process runs with QT_USE_NATIVE_WINDOWS=1, so that its buttons
// are X windows of their own and xwininfo reports where they are.
#include "crashtest.h"
#include "dialogwindows.h"
#include "xserver.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtGui/QImage>
#include <QtTest/QtTest>

#include <algorithm>

namespace {

const QString dialogTitle = QStringLiteral("Dialog Test App closed unexpectedly");

QString reportIn(const CrashTest::Sandbox &sandbox)
{
    const QDir reports(sandbox.path() + QStringLiteral("/data/ostrel/reports"));
    const QStringList json = reports.entryList({QStringLiteral("*.json")}, QDir::Files);
    return json.size() == 1 ? reports.filePath(json.first()) : QString();
}

QByteArrayList appStarts(const CrashTest::Sandbox &sandbox)
{
    QFile log(sandbox.path() + QStringLiteral("/dialogapp.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = log.readAll().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// Not blank: a screen with the dialog on it has many colours (text is drawn
// with anti-aliasing); an empty Xvfb screen has one.
int distinctColours(const QImage &image, const QRect &area)
{
    QSet<QRgb> colours;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            colours.insert(image.pixel(x, y));
    }
    return colours.size();
}

} // namespace

class tst_DialogOnX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void dialog_data();
    void dialog();
    void noDialog_data();
    void noDialog();
    void openedProgramIsThePersons();

private:
    void prepare(CrashTest::Sandbox &sandbox);
    CrashTest::XServer m_server;
    QList<qint64> m_leftOver;
};

void tst_DialogOnX11::initTestCase()
{
    for (const char *tool : {"Xvfb", "xwininfo", "xdotool", "import"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    QVERIFY2(m_server.start(QStringLiteral("1024x768x24")), m_server.errors().constData());
}

// A test that failed half-way leaves no dialog behind for the next one.
void tst_DialogOnX11::cleanup()
{
    for (qint64 pid : qAsConst(m_leftOver))
        DialogWindows::endProcess(pid);
    m_leftOver.clear();
}

void tst_DialogOnX11::prepare(CrashTest::Sandbox &sandbox)
{
    QVERIFY(QFile::link(QStringLiteral(PELCOR), sandbox.libexecDir() + QStringLiteral("/pelcor")));
    QProcessEnvironment &environment = sandbox.environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), m_server.display());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), sandbox.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("DIALOGAPP_LOG"),
                       sandbox.path() + QStringLiteral("/dialogapp.log"));
    environment.insert(QStringLiteral("QT_USE_NATIVE_WINDOWS"), QStringLiteral("1"));
    // The dialog in English, whatever this machine's language.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("LANGUAGE"));
    // pelcor.conf only where a test writes one.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       sandbox.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), sandbox.path() + QStringLiteral("/none"));
}

void tst_DialogOnX11::dialog_data()
{
    QTest::addColumn<bool>("safer");
    QTest::addColumn<QString>("action"); // "Restart", "Close" (clicks) or a key

    QTest::newRow("Restart") << false << "Restart";
    QTest::newRow("Close") << false << "Close";
    QTest::newRow("Escape") << false << "Escape";
    QTest::newRow("--safer, Restart") << true << "Restart";
}

void tst_DialogOnX11::dialog()
{
    QFETCH(bool, safer);
    QFETCH(QString, action);
    const bool restart = action == QLatin1String("Restart");

    CrashTest::Sandbox sandbox;
    prepare(sandbox);
    // A document to bring back, as a viewer would have it open.
    QStringList arguments{QStringLiteral("open me.txt")};
    if (safer)
        arguments << QStringLiteral("--safer");
    const CrashTest::Result result = sandbox.run(arguments, 30000, QStringLiteral(DIALOGAPP));
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(!result.sanitizerReport);
    // pelcor writes the report after the crashed process has gone.
    QString report;
    QTRY_VERIFY2_WITH_TIMEOUT(!(report = reportIn(sandbox)).isEmpty(),
                              result.standardError.constData(), 60000);

    DialogWindows::Window window;
    QTRY_VERIFY_WITH_TIMEOUT(
        (window = DialogWindows::find(m_server.display(), dialogTitle)).isValid(), 20000);
    const QList<qint64> followups = DialogWindows::followupProcesses(report);
    QCOMPARE(followups.size(), 1);
    m_leftOver = followups;
    // With the dialog open, the follow-up holds none of the crashed
    // application's output: a CI job reading it is not kept waiting.
    for (const int fd : {1, 2})
        QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(followups.first()).arg(fd)),
                 QStringLiteral("/dev/null"));
    // --safer reached the dialog: only the platform plugin is loaded, where a
    // normal start also loads the default input method.
    const QByteArrayList plugins = DialogWindows::loadedPlugins(followups.first());
    const QByteArray pluginList = plugins.join(' ');
    if (safer) {
        QCOMPARE(plugins.size(), 1);
        QVERIFY2(pluginList.contains("/platforms/libqxcb"), pluginList.constData());
    } else {
        QVERIFY2(pluginList.contains("/platforminputcontexts/"), pluginList.constData());
    }

    // The screenshot, once the buttons are on the screen. On a loaded machine
    // each X tool takes seconds, and a screenshot may come before the painting.
    QList<QRect> buttons;
    QTRY_VERIFY_WITH_TIMEOUT(
        (buttons = DialogWindows::buttonRow(m_server.display(), window.id)).size() >= 4, 30000);
    const QString tag
        = QString::fromLatin1(QTest::currentDataTag())
              .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    const QString screenshot = QStringLiteral(SCREENSHOT_DIR "/dialog-%1.png").arg(tag.toLower());
    QFile::remove(screenshot);
    QTRY_VERIFY_WITH_TIMEOUT(DialogWindows::screenshot(m_server.display(), screenshot)
                                 && distinctColours(QImage(screenshot), window.geometry) >= 16,
                             30000);
    qInfo("screenshot: %s", qPrintable(screenshot));

    // The buttons from the right: Close, then Restart.
    std::sort(buttons.begin(), buttons.end(),
              [](const QRect &a, const QRect &b) { return a.x() > b.x(); });
    if (action == QLatin1String("Escape")) {
        QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, action));
    } else {
        const QRect target = restart ? buttons.at(1) : buttons.at(0);
        QVERIFY(DialogWindows::click(m_server.display(), target.center()));
    }

    QTRY_VERIFY_WITH_TIMEOUT(!DialogWindows::find(m_server.display(), dialogTitle).isValid(),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(DialogWindows::followupProcesses(report).isEmpty(), 30000);
    m_leftOver.clear();
    if (restart) {
        QTRY_COMPARE_WITH_TIMEOUT(appStarts(sandbox).size(), 2, 30000);
        // A normal start: the crash library's restart marker is not passed on;
        // the same arguments, from the same directory.
        const QByteArray first = appStarts(sandbox).at(0);
        QVERIFY2(first.contains(" args=open me.txt|"), first.constData());
        QCOMPARE(appStarts(sandbox).at(1), QByteArray(first).replace("marker=1 ", "marker= "));
    } else {
        QTest::qWait(500); // a restart, were there one, would have logged by now
        QCOMPARE(appStarts(sandbox).size(), 1);
    }
}

void tst_DialogOnX11::noDialog_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("config"); // pelcor.conf

    QTest::newRow("offscreen") << "offscreen" << QStringList() << QByteArray();
    QTest::newRow("no platform, no display")
        << "" << QStringList{QStringLiteral("--core")} << QByteArray();
    // Where the dialog rows above show it.
    QTest::newRow("dialog=false on an X display")
        << "xcb" << QStringList() << QByteArray("[dialogapp]\ndialog=false\n");
}

void tst_DialogOnX11::noDialog()
{
    QFETCH(QString, platform);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, config);

    CrashTest::Sandbox sandbox;
    prepare(sandbox);
    QVERIFY(QDir().mkpath(sandbox.path() + QStringLiteral("/config/ostrel")));
    QFile configFile(sandbox.path() + QStringLiteral("/config/ostrel/pelcor.conf"));
    QVERIFY(configFile.open(QIODevice::WriteOnly));
    configFile.write(config);
    configFile.close();
    if (platform.isEmpty()) {
        sandbox.environment().remove(QStringLiteral("QT_QPA_PLATFORM"));
        sandbox.environment().remove(QStringLiteral("DISPLAY"));
        sandbox.environment().remove(QStringLiteral("WAYLAND_DISPLAY"));
    } else {
        sandbox.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    }
    const CrashTest::Result result = sandbox.run(arguments, 30000, QStringLiteral(DIALOGAPP));
    QVERIFY2(result.finished, result.standardError.constData());
    // pelcor writes the report after the crashed process has gone.
    QString report;
    QTRY_VERIFY2_WITH_TIMEOUT(!(report = reportIn(sandbox)).isEmpty(),
                              result.standardError.constData(), 60000);

    m_leftOver = DialogWindows::followupProcesses(report);
    // pelcor's follow-up ends without anyone touching anything. The report is
    // written before the follow-up starts, so what is waited for is all of
    // pelcor's work on this crash.
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
    QVERIFY(!DialogWindows::find(m_server.display(), dialogTitle).isValid());
    QCOMPARE(appStarts(sandbox).size(), 1);
}

// What the dialog opens for the person (the report folder, through xdg-open)
// is their program, started without the mark of pelcor's own: a program that
// links the crash library would otherwise run without its handler.
void tst_DialogOnX11::openedProgramIsThePersons()
{
    CrashTest::Sandbox sandbox;
    prepare(sandbox);
    const QString tools = sandbox.path() + QStringLiteral("/tools");
    const QString opened = sandbox.path() + QStringLiteral("/opened");
    QVERIFY(QDir().mkpath(tools));
    QFile launcher(tools + QStringLiteral("/xdg-open"));
    QVERIFY(launcher.open(QIODevice::WriteOnly));
    launcher.write(
        "#!/bin/sh\nenv > \"$OPENED_LOG.part\" && mv \"$OPENED_LOG.part\" \"$OPENED_LOG\"\n");
    launcher.close();
    QVERIFY(launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment &environment = sandbox.environment();
    environment.insert(QStringLiteral("PATH"),
                       tools + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("OPENED_LOG"), opened);

    const CrashTest::Result result = sandbox.run({}, 30000, QStringLiteral(DIALOGAPP));
    QVERIFY2(result.finished, result.standardError.constData());
    QString report;
    QTRY_VERIFY2_WITH_TIMEOUT(!(report = reportIn(sandbox)).isEmpty(),
                              result.standardError.constData(), 60000);
    DialogWindows::Window window;
    QTRY_VERIFY_WITH_TIMEOUT(
        (window = DialogWindows::find(m_server.display(), dialogTitle)).isValid(), 20000);
    m_leftOver = DialogWindows::followupProcesses(report);
    QCOMPARE(m_leftOver.size(), 1);

    QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, QStringLiteral("alt+o")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), 30000);
    QFile log(opened);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray openedEnvironment = log.readAll();
    QVERIFY2(openedEnvironment.contains("OPENED_LOG="), openedEnvironment.constData());
    QVERIFY2(!openedEnvironment.contains("OSTREL_REPORTER_PROCESS"), openedEnvironment.constData());

    QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(DialogWindows::followupProcesses(report).isEmpty(), 30000);
    m_leftOver.clear();
}

QTEST_GUILESS_MAIN(tst_DialogOnX11)
#include "tst_dialogonx11.moc"
