// A Flatpak application's own debug files are in /app/lib/debug, inside its
// sandbox: a real crash of a program whose debug information was split off,
// run with the real pelcor under bubblewrap with a stand-in for that directory
// bound at /app/lib/debug, gets functions, inlined frames and lines from it,
// whether it holds the debug file by build-id or, for the program put in
// /app/bin, by its path inside /app (and the follow-up keeps an inflated copy
// of a compressed one); the same crash without it gets only the program's
// symbols.
#include "pelcortest.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>

using namespace CrashTest;
using namespace PelcorTest;

class tst_FlatpakDebug : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void framesOfTheApplication_data();
    void framesOfTheApplication();

private:
    QString m_bwrap;
    // The fixture again with its debug sections compressed.
    QTemporaryDir m_compressed;
    // bin/framesapp_nodebug.debug of another build of the program.
    QTemporaryDir m_otherBuild;
    QString m_buildId;
};

namespace {

QString strippedApp()
{
    return binDir() + QStringLiteral("/framesapp_nodebug");
}
// Holds .build-id/xx/yyyy.debug for the stripped program.
QString debugDirectoryFixture()
{
    return binDir() + QStringLiteral("/framesapp_debugdir");
}
// Holds bin/framesapp_nodebug.debug, for the program as /app/bin/framesapp_nodebug.
QString debugLinkDirectoryFixture()
{
    return binDir() + QStringLiteral("/framesapp_debuglinkdir");
}
const QString programInApp = QStringLiteral("/app/bin/framesapp_nodebug");

// The machine's file system as it is, with an /app of the sandbox's own that
// holds, where given, debugDirectory as /app/lib/debug and the stripped program
// as programInApp. Every entry of / is bound on its own rather than / as a
// whole, so that bubblewrap makes /app in its own root, never on the machine's.
QStringList sandboxArguments(const QString &debugDirectory, bool withProgramInApp)
{
    QStringList arguments;
    const QFileInfoList entries
        = QDir(QStringLiteral("/"))
              .entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == QLatin1String("app"))
            continue;
        if (entry.isSymLink())
            arguments << QStringLiteral("--symlink") << entry.symLinkTarget()
                      << entry.absoluteFilePath();
        else if (entry.isDir())
            arguments << QStringLiteral("--dev-bind") << entry.absoluteFilePath()
                      << entry.absoluteFilePath();
    }
    arguments << QStringLiteral("--tmpfs") << QStringLiteral("/app");
    if (!debugDirectory.isEmpty())
        arguments << QStringLiteral("--ro-bind") << debugDirectory
                  << QStringLiteral("/app/lib/debug");
    if (withProgramInApp)
        arguments << QStringLiteral("--ro-bind") << strippedApp() << programInApp;
    return arguments << QStringLiteral("--");
}

QJsonArray crashedThreadFrames(const QJsonObject &report)
{
    const QJsonValue crashed = report.value(QStringLiteral("crashedThread"));
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (thread[QLatin1String("id")] == crashed)
            return thread[QLatin1String("frames")].toArray();
    }
    return {};
}

// "function file:line" of each frame of the crash in the stripped program, in
// order; the crash handler's own frames left out (a sanitizer's runtime, which
// the program links statically, is among them).
QStringList framesInTheProgram(const QJsonArray &frames)
{
    QStringList described;
    for (const QJsonValue &frame : frames) {
        if (frame[QLatin1String("handler")].toBool()
            || !frame[QLatin1String("module")].toString().endsWith(
                QLatin1String("/framesapp_nodebug")))
            continue;
        QString text = frame[QLatin1String("function")].toString();
        if (!frame[QLatin1String("file")].isNull() || !frame[QLatin1String("line")].isNull())
            text += QLatin1Char(' ')
                + frame[QLatin1String("file")].toString().section(QLatin1Char('/'), -1)
                + QLatin1Char(':') + QString::number(frame[QLatin1String("line")].toInt());
        described << text;
    }
    return described;
}

} // namespace

void tst_FlatpakDebug::initTestCase()
{
    QVERIFY2(QFile::exists(strippedApp()), qPrintable(strippedApp()));
    const QString buildIdDir = debugDirectoryFixture() + QStringLiteral("/.build-id");
    const QStringList heads = QDir(buildIdDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(heads.size(), 1);
    const QStringList rests
        = QDir(buildIdDir + QLatin1Char('/') + heads.first()).entryList(QDir::Files);
    QCOMPARE(rests.size(), 1);
    m_buildId = heads.first() + rests.first().chopped(int(sizeof(".debug") - 1));
    const QString relative
        = QStringLiteral("/.build-id/") + heads.first() + QLatin1Char('/') + rests.first();
    QVERIFY(QDir().mkpath(m_compressed.path() + QStringLiteral("/.build-id/") + heads.first()));
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    QVERIFY2(!objcopy.isEmpty(), "objcopy (binutils) makes the compressed fixture");
    QCOMPARE(
        QProcess::execute(objcopy,
                          {QStringLiteral("--compress-debug-sections=zlib"),
                           debugDirectoryFixture() + relative, m_compressed.path() + relative}),
        0);
    QVERIFY(QDir().mkpath(m_otherBuild.path() + QStringLiteral("/bin")));
    QCOMPARE(QProcess::execute(
                 objcopy,
                 {QStringLiteral("--only-keep-debug"), binDir() + QStringLiteral("/framesapp_O0"),
                  m_otherBuild.path() + QStringLiteral("/bin/framesapp_nodebug.debug")}),
             0);
    m_bwrap = QStandardPaths::findExecutable(QStringLiteral("bwrap"));
    if (m_bwrap.isEmpty())
        QSKIP("bubblewrap (bwrap) is not installed");
    QProcess probe;
    probe.start(m_bwrap, sandboxArguments(debugDirectoryFixture(), true) << QStringLiteral("true"));
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("bubblewrap cannot make its sandbox here: ")
                         + QString::fromLocal8Bit(probe.readAllStandardError()).trimmed()));
}

void tst_FlatpakDebug::framesOfTheApplication_data()
{
    QTest::addColumn<QString>("debugFiles"); // build-id, compressed, path, other build or none
    QTest::addColumn<bool>("inApp"); // the program as programInApp
    QTest::newRow("by build-id") << QStringLiteral("build-id") << false;
    QTest::newRow("by build-id, compressed") << QStringLiteral("compressed") << false;
    QTest::newRow("by the path inside /app") << QStringLiteral("path") << true;
    QTest::newRow("another build's at the path") << QStringLiteral("other build") << true;
    QTest::newRow("no debug files") << QStringLiteral("none") << true;
}

void tst_FlatpakDebug::framesOfTheApplication()
{
    QFETCH(QString, debugFiles);
    QFETCH(bool, inApp);
    const bool compressed = debugFiles == QLatin1String("compressed");
    const bool otherBuild = debugFiles == QLatin1String("other build");
    const bool matchingDebugFiles = debugFiles != QLatin1String("none") && !otherBuild;
    Sandbox sandbox;
    usePelcor(sandbox);
    const QString fixture = compressed            ? m_compressed.path()
        : otherBuild                              ? m_otherBuild.path()
        : debugFiles == QLatin1String("path")     ? debugLinkDirectoryFixture()
        : debugFiles == QLatin1String("build-id") ? debugDirectoryFixture()
                                                  : QString();
    const QStringList arguments = sandboxArguments(fixture, inApp)
        << (inApp ? programInApp : strippedApp()) << QStringLiteral("inline");
    Result result = sandbox.run(arguments, 60000, m_bwrap);
    QVERIFY(!result.sanitizerReport);
    // bubblewrap passes on its program's exit status.
    QVERIFY2(result.finished && !result.crashed && result.exitCode == 253,
             result.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, result));
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    const QStringList frames = framesInTheProgram(crashedThreadFrames(readJson(reports.first())));
    const QString shown = frames.join(QLatin1Char('\n'));
    QVERIFY2(!frames.isEmpty(), result.standardError.constData());

    if (matchingDebugFiles) {
        // The three inlined levels and the function they are inlined into,
        // each at its line in the source.
        static const QRegularExpression expected(
            QStringLiteral("^[^\n]*innermost[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                           "[^\n]*middle[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                           "[^\n]*outer[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                           "[^\n]*physicalFault[^\n]* framesapp\\.cpp:[1-9]\\d*(\n|$)"));
        QVERIFY2(expected.match(shown).hasMatch(), qPrintable(shown));
        const QString entry = sandbox.cacheDir() + QStringLiteral("/ostrel/debug/") + m_buildId
            + QStringLiteral(".debug");
        if (compressed) {
            // The follow-up keeps it inflated, after the report.
            QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(entry), result.standardError.constData(),
                                      30000);
            QVERIFY(QFileInfo(entry).size()
                    > QFileInfo(fixture + QStringLiteral("/.build-id/") + m_buildId.left(2)
                                + QLatin1Char('/') + m_buildId.mid(2) + QStringLiteral(".debug"))
                          .size());
        }
    } else {
        // Named from the program's symbols: the function the fault is in, no
        // inlined levels, no source lines (none from a debug file that does
        // not belong to the program).
        QVERIFY2(frames.first().contains(QLatin1String("physicalFault")), qPrintable(shown));
        QVERIFY2(!shown.contains(QLatin1String("framesapp.cpp"))
                     && !shown.contains(QLatin1String("innermost")),
                 qPrintable(shown));
    }
}

QTEST_GUILESS_MAIN(tst_FlatpakDebug)
#include "tst_flatpakdebug.moc"
