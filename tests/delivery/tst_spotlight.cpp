// End to end against Sentry's own local receiver: what it makes of our events is
// what Sentry makes of them.
#include "delivery.h"
#include "fixturereport.h"
#include "sentryevent.h"
#include "spotlight.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>

using namespace Pelcor;

namespace {

// The base name matters beyond the JSON: the tests look for the .sent and .pending markers beside
// it under the same base. Failure ends the whole run through qFatal, since QVERIFY returns without
// a value and cannot stand in a function that returns a QString.
QString writeReport(const QString &dir, const QString &base, const QJsonObject &report)
{
    const QString path = dir + QLatin1Char('/') + base + QStringLiteral(".json");
    QFile file(path);
    // The file is opened before anything is written, and write() gives -1 on error. The destructor
    // closes the file on return, so the data is flushed before sendReport reads it.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(report).toJson()) <= 0)
        qFatal("cannot write a report");
    return path;
}

DeliveryConfig configFor(const QString &dsn)
{
    DeliveryConfig config;
    config.dsn = dsn;
    config.dsnSource = QStringLiteral("SENTRY_DSN");
    return config;
}

} // namespace

// Each test, and each data row, starts its own Spotlight and temporary directory, so no events or
// markers carry over.
class tst_Spotlight : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fixtureReportParsedAsSentryDoes_data();
    void fixtureReportParsedAsSentryDoes();
    void pendingUntilTheServerRuns();
};

void tst_Spotlight::initTestCase()
{
    // A skip in initTestCase skips every test of the class, so a machine without Spotlight reports
    // no failures.
    if (!Spotlight::installed())
        QSKIP("Spotlight is not installed: ./build.sh installs it with npm ci in tools/spotlight");
}

void tst_Spotlight::fixtureReportParsedAsSentryDoes_data()
{
    QTest::addColumn<QByteArray>("reasonAndMessages"); // merged into the fixture report
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");

    // The empty object merges nothing: the expected type and value come from the fixture's own
    // reason.
    QTest::newRow("the signal") << QByteArray("{}") << "SIGSEGV"
                                << "Segmentation fault: SIGSEGV at 0xdead (SEGV_MAPERR).";
    // Breadcrumbs and extra beside it: the event as a whole must still be one
    // that Sentry takes.
    QTest::newRow("an uncaught exception, the application's message and its messages")
        << QByteArray(R"({"reason":{"kind":"uncaught-exception","message":"no such document",
                                    "exceptionType":"std::runtime_error",
                                    "applicationMessage":"Saving \u001b[31m3 documents"},
                          "messages":[{"time":"2026-12-21T11:59:59.500Z","type":"warning",
                                       "category":"crashapp.io","message":"slow disk"},
                                      {"time":"2026-12-21T11:59:59.900Z","type":"critical",
                                       "category":"default","message":{"hex":"c3a9ff"}}]})")
        << "std::runtime_error"
        << "no such document";
}

void tst_Spotlight::fixtureReportParsedAsSentryDoes()
{
    QFETCH(QByteArray, reasonAndMessages);
    QJsonObject report = fixtureReport();
    // JSON that does not parse gives an empty object, so a typo in a row would leave the plain
    // fixture to be compared.
    const QJsonObject added = QJsonDocument::fromJson(reasonAndMessages).object();
    // insert() replaces the whole value of a key: a row's "reason" must be complete, as no field
    // of the fixture's reason survives.
    for (auto it = added.begin(); it != added.end(); ++it)
        report.insert(it.key(), it.value());

    Spotlight spotlight;
    QVERIFY2(spotlight.start(), spotlight.output().constData());
    QTemporaryDir reports;
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const QString jsonPath = writeReport(reports.path(), base, report);

    const SendResult result = sendReport(jsonPath, configFor(spotlight.dsn()));
    QCOMPARE(int(result.outcome), int(SendResult::Sent));
    QVERIFY(QFile::exists(reports.path() + QLatin1Char('/') + base + QStringLiteral(".sent")));

    // The id is computed from the merged report, the same content that was written to disk.
    const QString eventId = eventIdForReport(report);
    const QJsonObject seen = spotlight.errorEvent(eventId);
    // Checked first, with the server's output, because a missing event would otherwise show up
    // only as an empty exception type.
    QVERIFY2(!seen.isEmpty(), spotlight.output().constData());
    QTEST(seen[QLatin1String("exception_type")].toString(), "type");
    QTEST(seen[QLatin1String("exception_value")].toString(), "value");
    // Spotlight shows the oldest frame marked in_app (the end of the trace
    // where none is): the application's outermost, not the older one outside
    // every module.
    QCOMPARE(seen[QLatin1String("function")].toString(), QStringLiteral("Worker::run()"));
    QCOMPARE(seen[QLatin1String("filename")].toString(), QStringLiteral("worker.cpp"));
    QCOMPARE(seen[QLatin1String("lineno")].toInt(), 12);
    QCOMPARE(seen[QLatin1String("level")].toString(), QStringLiteral("fatal"));
    QCOMPARE(seen[QLatin1String("platform")].toString(), QStringLiteral("native"));
    QCOMPARE(seen[QLatin1String("release")].toString(), QStringLiteral("crashapp@2.4.1"));
}

void tst_Spotlight::pendingUntilTheServerRuns()
{
    // The DSN needs a port before any server runs. The probe gets a free one from the system, and
    // the end of its block closes it, so the first send finds nobody listening and Spotlight can
    // take the port later.
    quint16 port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    const DeliveryConfig config
        = configFor(QStringLiteral("http://publickey@127.0.0.1:%1/1").arg(port));
    QTemporaryDir reports;
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const QString jsonPath = writeReport(reports.path(), base, fixtureReport());
    const QString marker = reports.path() + QLatin1Char('/') + base;
    QCOMPARE(int(sendReport(jsonPath, config).outcome), int(SendResult::Pending));
    QVERIFY(QFile::exists(marker + QStringLiteral(".pending")));

    Spotlight spotlight;
    QVERIFY2(spotlight.start(port), spotlight.output().constData());
    // The result is 0 although a report goes out, so it is no count of sent reports.
    QCOMPARE(sendPending(reports.path(), [&config](const QString &) { return config; }), 0);
    QVERIFY(QFile::exists(marker + QStringLiteral(".sent")));
    QVERIFY(!QFile::exists(marker + QStringLiteral(".pending")));
    // The fixture is built anew here, so this relies on it giving the same id each time.
    const QString eventId = eventIdForReport(fixtureReport());
    // The marker shows only what the sender believes; this asks the receiver.
    QVERIFY(!spotlight.errorEvent(eventId).isEmpty());
}

QTEST_GUILESS_MAIN(tst_Spotlight)
#include "tst_spotlight.moc"
