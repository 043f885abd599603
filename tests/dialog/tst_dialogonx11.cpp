// From a crash to the crash dialog on a real X server (a private Xvfb), with
// the real pelcor: the dialog window appears, a screenshot of it is saved, a
// pointer click on Reopen starts the application again, Close (or Escape)
// ends pelcor; offscreen and without a display pelcor ends by itself. And
// the dialog in each of its states, with a screenshot of each: no text cut,
// the window whole on the screen, Reopen the default where it is offered.
//
// The dialog's process runs with QT_USE_NATIVE_WINDOWS=1, so that its buttons
// are X windows of their own and xwininfo reports where they are.
#include "crashtest.h"
#include "dialogstatenames.h"
#include "dialogwindows.h"
#include "xserver.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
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

QString emergencySaveOf(const QString &report)
{
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unreadable");
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QLatin1String("application"))
        .toObject()
        .value(QLatin1String("emergencySave"))
        .toString();
}

QString screenshotPath(const QString &prefix)
{
    const QString tag
        = QString::fromLatin1(QTest::currentDataTag())
              .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    return QStringLiteral(SCREENSHOT_DIR "/%1-%2.png").arg(prefix, tag.toLower());
}

// Saved where the build keeps it, once the window is painted: on a loaded
// machine each X tool takes seconds, and a screenshot may come before the
// painting.
bool screenshotOfWindow(const QString &display, const QString &file, const QRect &window)
{
    QFile::remove(file);
    return DialogWindows::screenshot(display, file) && distinctColours(QImage(file), window) >= 16;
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
    void states_data();
    void states();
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
    QTest::addColumn<bool>("save"); // the application has an emergency save function
    QTest::addColumn<QString>("action"); // "Reopen", "Close" (clicks) or a key

    QTest::newRow("Reopen") << false << false << "Reopen";
    QTest::newRow("Close") << false << false << "Close";
    QTest::newRow("Escape") << false << false << "Escape";
    QTest::newRow("Return reopens") << false << false << "Return";
    QTest::newRow("--safer, Reopen") << true << false << "Reopen";
    QTest::newRow("emergency save, Close") << false << true << "Close";
}

void tst_DialogOnX11::dialog()
{
    QFETCH(bool, safer);
    QFETCH(bool, save);
    QFETCH(QString, action);
    const bool restart = action == QLatin1String("Reopen") || action == QLatin1String("Return");

    CrashTest::Sandbox sandbox;
    prepare(sandbox);
    // A document to bring back, as a viewer would have it open.
    QStringList arguments{QStringLiteral("open me.txt")};
    if (safer)
        arguments << QStringLiteral("--safer");
    if (save)
        arguments << QStringLiteral("--save");
    const CrashTest::Result result = sandbox.run(arguments, 30000, QStringLiteral(DIALOGAPP));
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(!result.sanitizerReport);
    // pelcor writes the report after the crashed process has gone.
    QString report;
    QTRY_VERIFY2_WITH_TIMEOUT(!(report = reportIn(sandbox)).isEmpty(),
                              result.standardError.constData(), 60000);
    // What the crash path told pelcor of the emergency save, in the report.
    QCOMPARE(emergencySaveOf(report), save ? QStringLiteral("ran") : QStringLiteral("none"));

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

    // The screenshot, once the buttons are on the screen: Show Details, Close
    // and Reopen.
    QList<QRect> buttons;
    QTRY_VERIFY_WITH_TIMEOUT(
        (buttons = DialogWindows::buttonRow(m_server.display(), window.id, 3)).size() == 3, 30000);
    const QString screenshot = screenshotPath(QStringLiteral("dialog"));
    QTRY_VERIFY_WITH_TIMEOUT(screenshotOfWindow(m_server.display(), screenshot, window.geometry),
                             30000);
    qInfo("screenshot: %s", qPrintable(screenshot));

    // The buttons from the right: Reopen, then Close.
    std::sort(buttons.begin(), buttons.end(),
              [](const QRect &a, const QRect &b) { return a.x() > b.x(); });
    if (action == QLatin1String("Escape") || action == QLatin1String("Return")) {
        QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, action));
    } else {
        const QRect target = restart ? buttons.at(0) : buttons.at(1);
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

    // Open Report Folder is in the details, which make the window taller.
    QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, QStringLiteral("alt+d")));
    QTRY_VERIFY_WITH_TIMEOUT(DialogWindows::find(m_server.display(), dialogTitle).geometry.height()
                                 > window.geometry.height() + 100,
                             30000);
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

void tst_DialogOnX11::states_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("key"); // what ends it

    for (const QString &state : DialogStates::names()) {
        // Return takes the default: Reopen in the first, Close where there is
        // no restart to offer.
        const bool byReturn
            = state == QLatin1String("first crash") || state == QLatin1String("without restart");
        QTest::newRow(qPrintable(state))
            << state << (byReturn ? QStringLiteral("Return") : QStringLiteral("Escape"));
    }
}

// The dialog of each state on the X server, in its own process: every label
// has the room its text needs with the fonts there, the window is whole on
// the screen, Close and Reopen are at the bottom, and a screenshot of each is
// saved beside the test.
void tst_DialogOnX11::states()
{
    QFETCH(QString, state);
    QFETCH(QString, key);
    const bool restart = DialogStates::offersRestart(state);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString record = directory.filePath(QStringLiteral("reopened"));
    QProcess dialog;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), m_server.display());
    environment.insert(QStringLiteral("QT_USE_NATIVE_WINDOWS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("FAKEAPP_RECORD"), record);
    // Qt's xcb platform and the D-Bus library it loads keep blocks to the end
    // of the process, some reached only through libraries' own frames: this
    // test is about the window, not leaks.
    if (CrashTest::builtWithAddressSanitizer())
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(":detect_leaks=0"));
    dialog.setProcessEnvironment(environment);
    dialog.start(QStringLiteral(DIALOGSTATE), {state, directory.path()});
    QVERIFY(dialog.waitForStarted(10000));
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT((output += dialog.readAllStandardOutput()).contains("shown\n")
                                  || dialog.state() == QProcess::NotRunning,
                              output.constData(), 60000);
    const auto end = qScopeGuard([&] {
        dialog.kill();
        dialog.waitForFinished(10000);
    });
    QVERIFY2(output.endsWith("shown\n") && !output.contains("clipped"), output.constData());

    const QByteArray titleLine = output.mid(output.indexOf("title ")).split('\n').first();
    const QString title = QString::fromUtf8(titleLine.mid(6));
    DialogWindows::Window window;
    QTRY_VERIFY_WITH_TIMEOUT((window = DialogWindows::find(m_server.display(), title)).isValid(),
                             20000);
    QVERIFY2(QRect(0, 0, 1024, 768).contains(window.geometry),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(window.geometry.x())
                            .arg(window.geometry.y())
                            .arg(window.geometry.width())
                            .arg(window.geometry.height())));
    // Show Details, Close, and Reopen where it is offered: nothing more there.
    const int bottomButtons = restart ? 3 : 2;
    QList<QRect> buttons;
    QTRY_VERIFY_WITH_TIMEOUT(
        (buttons = DialogWindows::buttonRow(m_server.display(), window.id, bottomButtons)).size()
            == bottomButtons,
        30000);
    for (const QRect &button : qAsConst(buttons))
        QVERIFY(window.geometry.contains(button));

    const QString screenshot = screenshotPath(QStringLiteral("dialog-state"));
    QTRY_VERIFY_WITH_TIMEOUT(screenshotOfWindow(m_server.display(), screenshot, window.geometry),
                             30000);
    qInfo("screenshot: %s", qPrintable(screenshot));

    QVERIFY(DialogWindows::pressKey(m_server.display(), window.id, key));
    QVERIFY(dialog.waitForFinished(30000));
    QCOMPARE(dialog.exitCode(), 0);
    if (key == QLatin1String("Return") && restart)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
    else
        QVERIFY(!QFile::exists(record));
}

QTEST_GUILESS_MAIN(tst_DialogOnX11)
#include "tst_dialogonx11.moc"
