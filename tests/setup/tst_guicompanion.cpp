// The library itself needs only Qt Core: what needs Qt Gui, X11 Extras or Xlib
// lives in a companion that only a QGuiApplication loads. A core application
// therefore maps none of the GUI libraries, and its crash reaches the reporter
// without "--platform"; a GUI application's crash carries it.
#include "setuptest.h"

#include <QtTest/QtTest>

class tst_GuiCompanion : public QObject
{
    Q_OBJECT

private slots:
    void coreApplicationMapsNoGuiLibrary();
    void guiApplicationLoadsTheCompanion();
};

namespace {

QByteArrayList mapped(const CrashTest::Result &result)
{
    QByteArrayList paths;
    for (const QByteArray &line : result.log) {
        if (line.startsWith("mapped "))
            paths << line.mid(7);
    }
    return paths;
}

bool isGuiLibrary(const QByteArray &path)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    for (const char *prefix :
         {"libQt5Gui", "libQt5X11Extras", "libQt6Gui", "libX11", "libxcb", "libXau", "libGL",
          "libEGL", "libfreetype", "libharfbuzz", "libOstrelGui"}) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

void tst_GuiCompanion::coreApplicationMapsNoGuiLibrary()
{
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    CrashTest::Result result = sandbox.run({}, 30000, CrashTest::coreApp());
    QVERIFY(result.finished);
    QVERIFY2(result.log.contains("crashing"), result.standardError.constData());

    const QByteArrayList paths = mapped(result);
    QVERIFY2(std::any_of(paths.cbegin(), paths.cend(),
                         [](const QByteArray &path) {
                             return path.contains("libOstrel.so") || path.contains("libOstrel6.so");
                         }),
             paths.join('\n').constData());
    QByteArrayList gui;
    std::copy_if(paths.cbegin(), paths.cend(), std::back_inserter(gui), isGuiLibrary);
    QVERIFY2(gui.isEmpty(), gui.join('\n').constData());

    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY(!result.reporterArguments().contains("--platform"));
    QVERIFY(result.reporterArguments().contains("--appname"));
}

void tst_GuiCompanion::guiApplicationLoadsTheCompanion()
{
    // The platform name reaches the reporter: off xcb read from Qt Gui, on xcb
    // from the companion found next to the library (tst_x11crash).
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    CrashTest::Result result = sandbox.run({QStringLiteral("--gui")});
    QVERIFY(result.finished);
    QVERIFY(sandbox.waitForReport(result, "done"));
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(arguments.indexOf("--platform") + 1), QByteArray("offscreen"));
}

QTEST_GUILESS_MAIN(tst_GuiCompanion)
#include "tst_guicompanion.moc"
