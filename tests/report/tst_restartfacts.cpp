// What the crashed process told pelcor of itself, through a real crash with the
// real pelcor: the JSON report holds the application's own command line and
// working directory, for the dialog's Restart, and nothing else that pelcor
// shows, copies, mails or sends does.
#include "pelcortest.h"

#include "deliveryconfig.h"
#include "dialogtext_p.h"
#include "restartfacts.h"
#include "sentryevent.h"

#include <QtCore/QJsonArray>
#include <QtTest/QtTest>

using namespace PelcorTest;
using CrashTest::Result;
using CrashTest::Sandbox;

class tst_RestartFacts : public QObject
{
    Q_OBJECT

private slots:
    void keptInTheJsonReportOnly();
    void noRestartFromACutCommandLine();
    void preloadedLibraryReportedOnce();
};

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void tst_RestartFacts::keptInTheJsonReportOnly()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    if (CrashTest::canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    // Unique words, to be looked for wherever the report goes; one of them is
    // no UTF-8. None is made of hex digits alone, which an address in the text
    // could hold by chance.
    const QByteArray marker = "doc-7f3e91.txt";
    const QByteArray latin1 = "caf\xe9-kqzw.txt";
    Result result
        = sandbox.run({QStringLiteral("-c"),
                       QStringLiteral("exec \"$0\" \"$@\" \"$(printf 'caf\\351-kqzw.txt')\""),
                       CrashTest::crashApp(), QString::fromLatin1(marker)},
                      60000, QStringLiteral("/bin/sh"));
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, result));
    const QStringList jsonPaths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(jsonPaths.size(), 1);
    const QJsonObject report = readJson(jsonPaths.first());
    const QJsonObject application = report.value(QLatin1String("application")).toObject();
    QCOMPARE(schemaErrors(jsonPaths), QString());

    const QJsonArray commandLine = application.value(QLatin1String("commandLine")).toArray();
    QCOMPARE(commandLine.size(), 3);
    QCOMPARE(Pelcor::byteStringFromJson(commandLine.at(1)), std::optional<QByteArray>(marker));
    QCOMPARE(Pelcor::byteStringFromJson(commandLine.at(2)), std::optional<QByteArray>(latin1));
    QCOMPARE(Pelcor::byteStringFromJson(application.value(QLatin1String("workingDirectory"))),
             std::optional<QByteArray>(
                 QFile::encodeName(QFileInfo(sandbox.path()).canonicalFilePath())));
    QCOMPARE(application.value(QLatin1String("restartedInstance")), QJsonValue(false));
    QCOMPARE(application.value(QLatin1String("restartAllowed")), QJsonValue(true));
    QCOMPARE(application.value(QLatin1String("libraryVersion")),
             QJsonValue(QStringLiteral(OSTREL_PROJECT_VERSION)));
    // The dialog would restart exactly that.
    const std::optional<Pelcor::RestartCommand> restart = Pelcor::restartCommand(application);
    QVERIFY(restart);
    QCOMPARE(restart->arguments, (QByteArrayList{marker, latin1}));

    // Nowhere else: the text report, the summary on standard error, the details
    // the dialog shows and copies, the bug mail, the event sent to a server.
    const QString textPath = jsonPaths.first().chopped(5) + QStringLiteral(".txt");
    const QByteArray textReport = readAll(textPath);
    QVERIFY(!textReport.isEmpty());
    const QString details = Pelcor::DialogText::details(report);
    const QByteArray mail = Pelcor::DialogText::mailUrl(QStringLiteral("bugs@example.org"),
                                                        QStringLiteral("crashapp"), report,
                                                        QString::fromUtf8(textReport), textPath)
                                .toEncoded();
    const QByteArray envelope
        = Pelcor::buildEnvelope(report, Pelcor::DeliveryConfig(), QDateTime::currentDateTimeUtc());
    const QList<QPair<const char *, QByteArray>> places{{"text report", textReport},
                                                        {"summary", result.standardError},
                                                        {"details", details.toUtf8()},
                                                        {"bug mail", mail},
                                                        {"event", envelope}};
    for (const auto &place : places) {
        for (const QByteArray &word : {marker, QByteArray("kqzw"), QByteArray("doc-7f3e91")})
            QVERIFY2(!place.second.contains(word), place.first);
    }
}

void tst_RestartFacts::noRestartFromACutCommandLine()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    if (CrashTest::canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    // 2,000 paths of CJK names, nine bytes a character once encoded.
    const QString script = QStringLiteral(
        "i=0; while [ $i -lt 2000 ]; do set -- \"$@\" \"/tmp/\346\226\207\344\273\266-$i.txt\"; "
        "i=$((i+1)); done; exec \"$0\" \"$@\"");
    Result result = sandbox.run({QStringLiteral("-c"), script, CrashTest::crashApp()}, 60000,
                                QStringLiteral("/bin/sh"));
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(!result.standardError.contains("failed to exec"));
    QVERIFY(waitForAnalysis(sandbox, result));
    const QStringList jsonPaths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(jsonPaths.size(), 1);
    QCOMPARE(schemaErrors(jsonPaths), QString());
    const QJsonObject application
        = readJson(jsonPaths.first()).value(QLatin1String("application")).toObject();
    QCOMPARE(application.value(QLatin1String("restartFactsCut")), QJsonValue(true));
    const int arguments = application.value(QLatin1String("commandLine")).toArray().size();
    QVERIFY2(arguments > 1 && arguments < 2001, QByteArray::number(arguments).constData());
    QVERIFY(!Pelcor::restartCommand(application));
}

void tst_RestartFacts::preloadedLibraryReportedOnce()
{
    // The sanitized libraries preloaded into the uninstrumented programs that
    // start the crash (unshare) cannot resolve the sanitizer's symbols.
    if (CrashTest::builtWithAddressSanitizer())
        QSKIP("the preloaded libraries need the sanitizer's runtime in every program");
    Sandbox sandbox;
    usePelcor(sandbox);
    if (CrashTest::canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    // Breaks every Qt program it is loaded into, pelcor's among them were they
    // to inherit it.
    sandbox.environment().insert(QStringLiteral("LD_PRELOAD"),
                                 QStringLiteral(OSTREL_LIBRARY_FILE ":" CRASHPRELOAD_LIBRARY));
    sandbox.setStandardErrorInFile(true);
    Result result = sandbox.run({}, 60000);
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, result));
    QVERIFY(CrashTest::waitForPelcorStages(sandbox, result));
    QCOMPARE(reportFiles(reportsDir(sandbox), QStringLiteral(".json")).size(), 1);
    QCOMPARE(result.standardError.count("crashing..."), 1);
}

QTEST_GUILESS_MAIN(tst_RestartFacts)
#include "tst_restartfacts.moc"
