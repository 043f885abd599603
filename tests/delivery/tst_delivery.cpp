// Sending reports to a local server of the test's own, and the delivery markers
// that the answers leave beside each report.
#include "delivery.h"
#include "fakesentry.h"
#include "fixturereport.h"
#include "sentryevent.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslSocket>
#include <QtTest/QTest>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Pelcor;

namespace {

// The key is the user part of the DSNs that the tests build, and cleanup() searches messages and
// files for it. It has to be a string that would not turn up there by chance.
const char key[] = "k3yThatMustNotLeak";

// Every message that delivery writes, for the check that none carries the key.
QByteArray s_messages;
// qInstallMessageHandler() hands this back in initTestCase(); recordMessage() calls it, so that
// messages still reach the test log.
QtMessageHandler s_previousHandler = nullptr;

// Runs for each Qt message of the process once initTestCase() has installed it. The line break
// keeps two messages from running together, so a search cannot match across their border.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_messages += message.toUtf8() + '\n';
    s_previousHandler(type, context, message);
}

// A file that is missing and one that is empty both give an empty array; a test that must tell
// them apart looks at markers() as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An empty dsn stands for "not configured". The dsnSource is the name that the messages about a
// bad DSN begin with, as the last rows of answers_data() expect. The two seconds bound a send that
// gets no answer; answers() sets its own limit.
DeliveryConfig configFor(const QString &dsn)
{
    DeliveryConfig config;
    config.dsn = dsn;
    config.dsnSource = QStringLiteral("SENTRY_DSN");
    config.timeoutMs = 2000;
    return config;
}

QString localDsn(quint16 port)
{
    return QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(port);
}

// Whole or not at all, as the lookup replaces the report and its marker.
bool replaceFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.commit();
}

// The lookup of a report's names as the analysis does it, on a thread of its
// own: after a while the better report replaces the first, then the marker goes.
class LookupOfNames
{
public:
    LookupOfNames(const QString &jsonPath, const QString &markerPath, const QJsonObject &better,
                  std::chrono::milliseconds after)
        : m_thread([=] {
            std::this_thread::sleep_for(after);
            replaceFile(jsonPath, QJsonDocument(better).toJson());
            QFile::remove(markerPath);
        })
    {
    }
    ~LookupOfNames() { m_thread.join(); }
    Q_DISABLE_COPY_MOVE(LookupOfNames)

private:
    std::thread m_thread;
};

// A marker left by a pelcor that died, long before the lookup's bound.
bool age(const QString &path, std::chrono::seconds by)
{
    struct timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A port on which nothing listens (taken free, then given back).
quint16 closedPort()
{
    // The number is read while the server still listens; its destructor then closes the socket, so
    // a connection to the returned port is refused rather than left waiting.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class tst_Delivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void sendsExactlyThePreparedBytes();
    void pendingSentOnceTheServerRuns();
    void retryAfterHonoured();
    void queueStopsAtAnUnavailableServer();
    void pauseOfAServerHoldsItsNewReports();
    void queueUsesEachApplicationsConfig();
    void unreadableReportKeepsNoMarker();
    void sendsTheBetterReport_data();
    void sendsTheBetterReport();
    void markerThatStays_data();
    void markerThatStays();
    void untrustedCertificateRefusedByUs();

private:
    // A copy of the fixture report, made distinct by its time.
    QString addReport(const QString &base, int second = 0, const QString &appName = QString());
    // The report before its names were looked up, and the lookup's marker.
    QString addReportBeingLookedUp(const QString &base);
    QString marker(const QString &base, const char *suffix) const
    {
        return m_reports->path() + QLatin1Char('/') + base + QLatin1String(suffix);
    }
    QStringList markers(const QString &base) const;

    // Replaced in init(); resetting the pointer destroys the previous QTemporaryDir, which removes
    // its directory with the reports and markers in it.
    QScopedPointer<QTemporaryDir> m_reports;
};

void tst_Delivery::initTestCase()
{
    // Installed once for the whole run, ahead of the first init(), so the sending code is not run
    // without being recorded.
    s_previousHandler = qInstallMessageHandler(recordMessage);
    // The configuration comes from each test; none from the machine.
    qunsetenv("SENTRY_DSN");
    // With both paths leading nowhere, a configuration file of the user or the machine cannot
    // supply a DSN and send a test report to a real server.
    qputenv("XDG_CONFIG_HOME", "/nonexistent");
    qputenv("XDG_CONFIG_DIRS", "/nonexistent");
}

void tst_Delivery::init()
{
    m_reports.reset(new QTemporaryDir);
    QVERIFY(m_reports->isValid());
    // Cleared only here, after the cleanup() of the previous case has searched the messages;
    // otherwise a key found once would fail the cases that follow too.
    s_messages.clear();
}

// The key stays in the configuration: in no message and in no file beside the
// reports, whatever the test did.
void tst_Delivery::cleanup()
{
    // The messages are printed on failure, which shows where the key came from.
    QVERIFY2(!s_messages.contains(key), s_messages.constData());
    // Hidden files and subdirectories are included, so a temporary file left behind under a dotted
    // name is searched too.
    QDirIterator files(m_reports->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QVERIFY2(!readFile(path).contains(key), qPrintable(path));
    }
}

// Writes base.json and returns its path. The second is padded to two digits, 7 giving
// 2026-12-21T12:00:07Z, so it must stay within 0 to 59 to make a valid time. An empty appName
// leaves the fixture's own name in place.
QString tst_Delivery::addReport(const QString &base, int second, const QString &appName)
{
    QJsonObject report = fixtureReport();
    report[QLatin1String("time")]
        = QStringLiteral("2026-12-21T12:00:%1Z").arg(second, 2, 10, QLatin1Char('0'));
    if (!appName.isEmpty()) {
        // toObject() returns a copy, so the changed object has to be stored back into the report,
        // or the new name would be lost.
        QJsonObject application = report[QLatin1String("application")].toObject();
        application[QLatin1String("name")] = appName;
        report[QLatin1String("application")] = application;
    }
    const QString path = m_reports->path() + QLatin1Char('/') + base + QStringLiteral(".json");
    QFile file(path);
    // QVERIFY cannot be used here: it leaves the function with a plain return, and this one has a
    // value to return. The file is flushed and closed when the function ends, before the caller
    // reads it.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(report).toJson()) <= 0)
        qFatal("cannot write a report");
    return path;
}

QString tst_Delivery::addReportBeingLookedUp(const QString &base)
{
    const QString path = marker(base, ".json");
    if (!replaceFile(path, QJsonDocument(reportWithoutTheName(fixtureReport())).toJson())
        || !replaceFile(marker(base, ".fetching"), "1 3\n"))
        qFatal("cannot write a report");
    return path;
}

// Returns the suffixes that exist, in the fixed order of the loop. Callers compare the whole list,
// so a leftover .pending beside a new .sent fails the test just as a missing marker does.
QStringList tst_Delivery::markers(const QString &base) const
{
    QStringList found;
    for (const char *suffix : {".pending", ".sent", ".refused"}) {
        if (QFile::exists(marker(base, suffix)))
            found.append(QLatin1String(suffix));
    }
    return found;
}

// Each row gives the server's answer and what must follow from it: the outcome, the one marker
// left, how its content starts, the pause it holds and the words logged. answers() also derives
// from these columns whether a second attempt may happen.
void tst_Delivery::answers_data()
{
    QTest::addColumn<QString>("dsn"); // "local": the fake server's; "closed": a closed port
    QTest::addColumn<int>("status"); // 0: the server stays silent
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QByteArray>("markerContent"); // what the marker starts with
    QTest::addColumn<int>("retryAfterSeconds"); // -1: none in the marker
    QTest::addColumn<QString>("message"); // a part of what is said on stderr

    const QByteArray noHeaders;
    // The server would accept the report, so it is the missing DSN alone that stops the sending.
    // The empty message column demands complete silence, not merely the absence of some text.
    QTest::newRow("no DSN: nothing sent, nothing said")
        << "" << 200 << noHeaders << QByteArray() << int(SendResult::NotConfigured) << ""
        << QByteArray() << -1 << "";
    QTest::newRow("accepted, the server's event id")
        << "local" << 200 << noHeaders << QByteArray(R"({"id":"fedcba9876543210fedcba9876543210"})")
        << int(SendResult::Sent) << ".sent" << QByteArray("fedcba9876543210fedcba9876543210\n")
        << -1 << "sent to http://127.0.0.1:";
    // "ours" is a placeholder: answers() replaces it with the event id computed from the report,
    // followed by a line break.
    QTest::newRow("accepted without an id: our event id")
        << "local" << 200 << noHeaders << QByteArray() << int(SendResult::Sent) << ".sent"
        << QByteArray("ours") << -1 << "as event";
    // Without a pause in the answer the marker has no retryAfter, so the sendPending() at the end
    // of answers() tries this report again at once.
    QTest::newRow("500: pending") << "local" << 500 << noHeaders << QByteArray()
                                  << int(SendResult::Pending) << ".pending"
                                  << QByteArray("{\"reason\":") << -1 << "HTTP 500";
    QTest::newRow("503 with Retry-After: pending until then")
        << "local" << 503 << QByteArray("Retry-After: 30\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 30 << "HTTP 503";
    // The headers disagree, 120 against 60 seconds, and 120 is expected. The row does not tell
    // whether Retry-After takes precedence or the longer pause wins.
    QTest::newRow("429 with Retry-After: pending until then")
        << "local" << 429
        << QByteArray("Retry-After: 120\r\nX-Sentry-Rate-Limits: 60::organization\r\n")
        << QByteArray() << int(SendResult::Pending) << ".pending" << QByteArray("{") << 120
        << "HTTP 429";
    // Two limits in one header: 60 seconds and 2700 seconds. The longer one counts, although it is
    // the second in the list and names another category than the first.
    QTest::newRow("429 with only X-Sentry-Rate-Limits")
        << "local" << 429
        << QByteArray("X-Sentry-Rate-Limits: 60:error:key, 2700:transaction:organization\r\n")
        << QByteArray() << int(SendResult::Pending) << ".pending" << QByteArray("{") << 2700
        << "HTTP 429";
    // A pause the server asks for is capped at an hour, and one that cannot be
    // read is a minute: the marker always holds a time.
    QTest::newRow("429, Retry-After beyond the cap: an hour")
        << "local" << 429 << QByteArray("Retry-After: 1000000000\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 3600 << "HTTP 429";
    // This number does not fit in 64 bits. It must still count as a very long pause, 3600 seconds,
    // and not as an unreadable one, which would give 60.
    QTest::newRow("429, Retry-After beyond any number: an hour")
        << "local" << 429 << QByteArray("Retry-After: 99999999999999999999999\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 3600 << "HTTP 429";
    // Retry-After may also be an HTTP date. The pause is then the time from now until that date,
    // here many years, cut to 3600 seconds.
    QTest::newRow("503, Retry-After a date far ahead: an hour")
        << "local" << 503 << QByteArray("Retry-After: Fri, 01 Jan 2100 00:00:00 GMT\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 3600 << "HTTP 503";
    QTest::newRow("429, Retry-After unreadable: a minute")
        << "local" << 429 << QByteArray("Retry-After: soon\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 60 << "HTTP 429";
    QTest::newRow("429, Retry-After negative: a minute")
        << "local" << 429 << QByteArray("Retry-After: -5\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 60 << "HTTP 429";
    // The cap holds for this header as well. The value is beyond 32 bits, so a parser that wrapped
    // around or gave up would not arrive at 3600.
    QTest::newRow("429, rate limit beyond the cap: an hour")
        << "local" << 429 << QByteArray("X-Sentry-Rate-Limits: 99999999999:error:key\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 3600 << "HTTP 429";
    QTest::newRow("429, rate limit unreadable: a minute")
        << "local" << 429 << QByteArray("X-Sentry-Rate-Limits: lots:error:key\r\n") << QByteArray()
        << int(SendResult::Pending) << ".pending" << QByteArray("{") << 60 << "HTTP 429";
    QTest::newRow("400: refused, never retried")
        << "local" << 400 << noHeaders << QByteArray(R"({"detail":"invalid event envelope"})")
        << int(SendResult::Refused) << ".refused" << QByteArray("HTTP 400 ") << -1 << "refused by";
    QTest::newRow("413: refused") << "local" << 413 << noHeaders << QByteArray()
                                  << int(SendResult::Refused) << ".refused"
                                  << QByteArray("HTTP 413 ") << -1 << "refused by";
    // The status 0 has no effect on this row's request, which goes to another port than the fake
    // server's. A refused connection is a passing condition, so the report stays pending without a
    // pause.
    QTest::newRow("closed port: pending")
        << "closed" << 0 << noHeaders << QByteArray() << int(SendResult::Pending) << ".pending"
        << QByteArray("{\"reason\":\"http://127.0.0.1:") << -1 << "Connection refused";
    // The fake server receives the request but stays silent, so it counts as one request.
    // answers() shortens the limit to 500 ms for it.
    QTest::newRow("no answer in time: pending")
        << "local" << 0 << noHeaders << QByteArray() << int(SendResult::Pending) << ".pending"
        << QByteArray("{") << -1 << "no answer within";
    // answers() builds this DSN with the fake server's real port. If the key were decoded and
    // used, the request would arrive there and carry an extra header line; the expected count of
    // zero requests shows that it does not.
    QTest::newRow("DSN whose key holds CR LF: nothing sent, said why")
        << "crlf" << 200 << noHeaders << QByteArray() << int(SendResult::Pending) << ".pending"
        << QByteArray("{\"reason\":\"SENTRY_DSN is not a valid DSN") << -1
        << "SENTRY_DSN is not a valid DSN (the key holds characters";
    // The key is part of the malformed text, so cleanup() also checks that the complaint about the
    // DSN, in the log and in the marker, does not quote it.
    QTest::newRow("DSN that is not a URL: pending, said why")
        << QString::fromLatin1(key) + QStringLiteral(" at sentry") << 0 << noHeaders << QByteArray()
        << int(SendResult::Pending) << ".pending"
        << QByteArray("{\"reason\":\"SENTRY_DSN is not a valid DSN") << -1
        << "SENTRY_DSN is not a valid DSN (not a URL;";
}

// Sends one report and checks the outcome, the marker, the log and the number of requests, then
// runs the queue once over the same directory to see which markers lead to another attempt. The
// outcome column is not fetched here because QTEST reads it by name.
void tst_Delivery::answers()
{
    QFETCH(QString, dsn);
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    // This local variable hides the member function of the same name, which is why the path is
    // built with this->marker() further down.
    QFETCH(QString, marker);
    QFETCH(QByteArray, markerContent);
    QFETCH(int, retryAfterSeconds);
    QFETCH(QString, message);

    FakeSentry server;
    QVERIFY(server.listen());
    FakeSentry::Answer answer;
    answer.status = status;
    answer.reason = status == 200 ? "OK" : "Some Reason";
    answer.headers = headers;
    answer.body = body;
    answer.silent = status == 0;
    server.setAnswer(answer);
    // Joined with + and not with arg(), which would take the %20 in the text for a place marker.
    const QString crlfDsn = QStringLiteral("http://") + QLatin1String(key)
        + QStringLiteral("%0d%0aX-Injected:%20yes@127.0.0.1:") + QString::number(server.port())
        + QStringLiteral("/1");
    // The three words stand for DSNs that need a port known only at run time; other text, the
    // empty string included, is used as it is.
    DeliveryConfig config = configFor(dsn == QLatin1String("local")        ? localDsn(server.port())
                                          : dsn == QLatin1String("closed") ? localDsn(closedPort())
                                          : dsn == QLatin1String("crlf")   ? crlfDsn
                                                                           : dsn);
    // The silent row has to wait out its whole limit, so it gets a short one. The others get five
    // seconds, so that a slow machine does not turn an answer into a timeout.
    config.timeoutMs = answer.silent ? 500 : 5000;
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const QString jsonPath = addReport(base);
    const QByteArray reportBefore = readFile(jsonPath);

    // A second is taken off because ISO dates in the marker have no fractions. A send at
    // 12:00:00.9 with a pause of 30 can store 12:00:30, which is less than 30 seconds after the
    // true start but not less than 30 after this one.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const SendResult result = sendReport(jsonPath, config);
    QTEST(int(result.outcome), "outcome");
    QCOMPARE(markers(base), marker.isEmpty() ? QStringList() : QStringList{marker});
    // Whatever happened, the report itself is untouched.
    QCOMPARE(readFile(jsonPath), reportBefore);

    const QByteArray content
        = marker.isEmpty() ? QByteArray() : readFile(this->marker(base, marker.toLatin1()));
    // Computed from the bytes read before sending, so the marker must hold the id that belongs to
    // this report.
    if (markerContent == "ours")
        markerContent
            = eventIdForReport(QJsonDocument::fromJson(reportBefore).object()).toLatin1() + '\n';
    // Only the beginning is compared, since reasons contain a port or a wording that varies. An
    // empty expectation matches anything; in that row markers() has already shown that there is no
    // file.
    QVERIFY2(content.startsWith(markerContent), content.constData());
    if (result.outcome == SendResult::Sent)
        QCOMPARE(result.eventId.toLatin1() + '\n', content);
    // Content that is not JSON, such as the event id in a .sent marker, parses to an empty object
    // and so to an invalid date. Rows without a pause therefore need no branch of their own.
    const QDateTime retryAfter = QDateTime::fromString(
        QJsonDocument::fromJson(content).object().value(QLatin1String("retryAfter")).toString(),
        Qt::ISODate);
    QCOMPARE(retryAfter.isValid(), retryAfterSeconds >= 0);
    if (retryAfter.isValid()) {
        QVERIFY2(retryAfter >= before.addSecs(retryAfterSeconds),
                 qPrintable(retryAfter.toString(Qt::ISODate)));
        // The upper limit is taken from the clock after the send, so the time the send took is
        // allowed for. For a capped row this is what shows the hour is not exceeded.
        QVERIFY(retryAfter <= QDateTime::currentDateTimeUtc().addSecs(retryAfterSeconds + 1));
    }
    // Only the fake server's rows reach a server.
    const int requests = dsn == QLatin1String("local") ? 1 : 0;
    // Read together with the marker: the rows with a bad or missing DSN must be stopped before the
    // network, and the closed port belongs to no server.
    QCOMPARE(server.requests().size(), requests);
    QVERIFY2(message.isEmpty() ? s_messages.isEmpty() : s_messages.contains(message.toUtf8()),
             s_messages.constData());

    // A refused or sent report is never sent again; a pending one is retried.
    const int requestsBefore = server.requests().size();
    const int stillPending
        = sendPending(m_reports->path(), [&config](const QString &) { return config; });
    // A report still counts as pending whether the queue held it back or tried it and failed
    // again, because the server's answer has not changed since the first attempt.
    QCOMPARE(stillPending, marker == QLatin1String(".pending") ? 1 : 0);
    // Three conditions must meet. The 500 row goes from one request to two; the 503 row with a
    // pause of 30 stays at one; the closed port is tried again, but that attempt does not reach
    // this server.
    const bool retried
        = marker == QLatin1String(".pending") && retryAfterSeconds < 0 && requests > 0;
    QCOMPARE(server.requests().size(), requestsBefore + (retried ? 1 : 0));
}

void tst_Delivery::sendsExactlyThePreparedBytes()
{
    FakeSentry server;
    QVERIFY(server.listen());
    const DeliveryConfig config = configFor(localDsn(server.port()));
    const QString jsonPath = addReport(QStringLiteral("20261221-120000-crashapp-4242"));
    const Submission submission = prepareSubmission(jsonPath, config);
    QVERIFY(submission.error.isEmpty());
    QVERIFY(submission.envelope.startsWith("{\"event_id\":\"" + submission.eventId.toLatin1()));

    QCOMPARE(int(submit(submission, config).outcome), int(SendResult::Sent));
    QCOMPARE(server.requests().size(), 1);
    const FakeSentry::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/api/1/envelope/"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-sentry-envelope"));
    QCOMPARE(request.headers.value("x-sentry-auth"),
             "Sentry sentry_version=7, sentry_key=" + QByteArray(key)
                 + ", sentry_client=" + sentryClientName());
    QCOMPARE(request.body, submission.envelope);

    // What the dialog shows is what its send posts.
    const SendChoice choice = prepareSendChoice(jsonPath, config);
    QVERIFY(choice.available);
    const QByteArray shown = choice.envelope();
    QVERIFY(shown.startsWith("{\"event_id\":\"" + submission.eventId.toLatin1()));
    QCOMPARE(choice.envelope(), shown);
    QCOMPARE(int(choice.send().outcome), int(SendResult::Sent));
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().last().body, shown);
    const SendChoice none = prepareSendChoice(jsonPath, configFor(QString()));
    QVERIFY(!none.available);
    QVERIFY(!none.envelope);
    QVERIFY(!none.send);
}

void tst_Delivery::pendingSentOnceTheServerRuns()
{
    // The port is chosen first and the server started on it later, so the same DSN fails at first
    // and works afterwards, as when a server comes back.
    const quint16 port = closedPort();
    const DeliveryConfig config = configFor(localDsn(port));
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    QCOMPARE(int(sendReport(addReport(base), config).outcome), int(SendResult::Pending));
    QCOMPARE(markers(base), QStringList{QStringLiteral(".pending")});

    FakeSentry server;
    QVERIFY(server.listen(port));
    // In order: status, reason, extra headers, body, and silent.
    server.setAnswer(
        {200, "OK", QByteArray(), R"({"id":"0123456789abcdef0123456789abcdef"})", false});
    // The return value is the number of reports still pending, so zero means that the queue was
    // emptied.
    QCOMPARE(sendPending(m_reports->path(), [&config](const QString &) { return config; }), 0);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(markers(base), QStringList{QStringLiteral(".sent")});
    QCOMPARE(readFile(marker(base, ".sent")), QByteArray("0123456789abcdef0123456789abcdef\n"));
    // Qt reports the rights of the current user beside those of the owner, so a file of mode 0600
    // shows both pairs. Comparing for equality also rules out rights for the group and for others.
    QCOMPARE(QFile::permissions(marker(base, ".sent")),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser);
    // Nothing left to do.
    QCOMPARE(sendPending(m_reports->path(), [&config](const QString &) { return config; }), 0);
    QCOMPARE(server.requests().size(), 1);
}

void tst_Delivery::retryAfterHonoured()
{
    FakeSentry server;
    QVERIFY(server.listen());
    const DeliveryConfig config = configFor(localDsn(server.port()));
    // The last digit of the base becomes the second of the report's time, so the two reports
    // differ. The marker is written by hand with nothing but retryAfter, and it is closed when the
    // lambda returns, before the queue reads it.
    const auto write = [this](const QString &base, const QDateTime &retryAfter) {
        addReport(base, base.right(1).toInt());
        QFile file(marker(base, ".pending"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"retryAfter":")" + retryAfter.toString(Qt::ISODate).toLatin1() + "\"}");
    };
    write(QStringLiteral("20261221-120000-crashapp-1"),
          QDateTime::currentDateTimeUtc().addSecs(3600));
    write(QStringLiteral("20261221-120000-crashapp-2"),
          QDateTime::currentDateTimeUtc().addSecs(-5));
    // One report remains: the first, whose pause has an hour to run. The second's ended five
    // seconds ago, so it accounts for the single request.
    QCOMPARE(sendPending(m_reports->path(), [&config](const QString &) { return config; }), 1);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(markers(QStringLiteral("20261221-120000-crashapp-1")),
             QStringList{QStringLiteral(".pending")});
    QCOMPARE(markers(QStringLiteral("20261221-120000-crashapp-2")),
             QStringList{QStringLiteral(".sent")});
}

void tst_Delivery::queueStopsAtAnUnavailableServer()
{
    FakeSentry server;
    QVERIFY(server.listen());
    server.setAnswer({500, "Internal Server Error", QByteArray(), QByteArray(), false});
    const DeliveryConfig config = configFor(localDsn(server.port()));
    // Three times the number in flight, so that stopping early can be told from sending
    // everything: with 4 in flight there would be 12 reports and at most 4 requests.
    constexpr int queued = 3 * queueRequestsInFlight;
    for (int i = 1; i <= queued; ++i) {
        // Both place markers are filled by the one arg(): i = 3 gives 20261221-120003-crashapp-03.
        const QString base
            = QStringLiteral("20261221-1200%1-crashapp-%1").arg(i, 2, 10, QLatin1Char('0'));
        addReport(base, i);
        QFile file(marker(base, ".pending"));
        // Opening for writing creates an empty file. An empty marker still means pending, with no
        // reason and no pause.
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A stale marker whose report is gone is dropped, not counted.
    QFile stale(marker(QStringLiteral("20261221-110000-gone-1"), ".pending"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();

    QCOMPARE(sendPending(m_reports->path(), [&config](const QString &) { return config; }), queued);
    // Only those already in flight when the first answer came.
    QVERIFY2(server.requests().size() >= 1 && server.requests().size() <= queueRequestsInFlight,
             qPrintable(QString::number(server.requests().size())));
    // exists() asks the file system again by name, so this shows that the queue removed the marker
    // itself.
    QVERIFY(!stale.exists());
}

// A server that asked for a pause gets no new report before it ends, whichever
// report asked; another server is not held up.
void tst_Delivery::pauseOfAServerHoldsItsNewReports()
{
    FakeSentry paused, other;
    QVERIFY(paused.listen());
    QVERIFY(other.listen());
    paused.setAnswer({429, "Too Many Requests", "Retry-After: 3600\r\n", QByteArray(), false});
    const DeliveryConfig config = configFor(localDsn(paused.port()));
    // The first report meets the 429 and so brings in the pause of an hour that the rest of the
    // test relies on.
    QCOMPARE(
        int(sendReport(addReport(QStringLiteral("20261221-120001-crashapp-1"), 1), config).outcome),
        int(SendResult::Pending));
    QCOMPARE(paused.requests().size(), 1);

    const QString base = QStringLiteral("20261221-120002-crashapp-2");
    const SendResult held = sendReport(addReport(base, 2), config);
    QCOMPARE(int(held.outcome), int(SendResult::Pending));
    // The count has not moved: the second report was held without a request, although it had never
    // been sent and had no marker.
    QCOMPARE(paused.requests().size(), 1);
    const QDateTime retryAfter
        = QDateTime::fromString(QJsonDocument::fromJson(readFile(marker(base, ".pending")))
                                    .object()
                                    .value(QLatin1String("retryAfter"))
                                    .toString(),
                                Qt::ISODate);
    // The held report's marker takes over the server's pause. The 100 seconds below the full 3600
    // leave room for a slow run.
    QVERIFY(retryAfter > QDateTime::currentDateTimeUtc().addSecs(3500));

    // The queue holds back the report that has no pause of its own as well.
    QFile::remove(marker(QStringLiteral("20261221-120002-crashapp-2"), ".pending"));
    QFile plain(marker(QStringLiteral("20261221-120002-crashapp-2"), ".pending"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Both reports are still pending: the first with its own pause, the second with an empty
    // marker that gives no reason to wait.
    QCOMPARE(sendPending(m_reports->path(), [&config](const QString &) { return config; }), 2);
    QCOMPARE(paused.requests().size(), 1);

    // The key and the project are the same as before and only the port differs, so the pause must
    // not be tied to the key or the project alone.
    QCOMPARE(int(sendReport(addReport(QStringLiteral("20261221-120003-crashapp-3"), 3),
                            configFor(localDsn(other.port())))
                     .outcome),
             int(SendResult::Sent));
    QCOMPARE(other.requests().size(), 1);
}

void tst_Delivery::queueUsesEachApplicationsConfig()
{
    FakeSentry first, second;
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    // The first element spells out the pair type, because the braced elements after it have no
    // type from which the list could be deduced.
    for (const auto &[base, app] :
         {std::pair<const char *, const char *>{"20261221-120001-alpha-1", "alpha"},
          {"20261221-120002-beta-2", "beta"},
          {"20261221-120003-gamma-3", "gamma"}}) {
        addReport(QLatin1String(base), QByteArray(base).right(1).toInt(), QLatin1String(app));
        QFile file(marker(QLatin1String(base), ".pending"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // sendPending() calls this with an application's name and sends that report with the
    // configuration it gets back, so one queue can serve several servers.
    const auto load = [&](const QString &appName) {
        if (appName == QLatin1String("alpha"))
            return configFor(localDsn(first.port()));
        if (appName == QLatin1String("beta"))
            return configFor(localDsn(second.port()));
        return configFor(QString()); // gamma has no DSN any more: kept, not sent
    };
    // Only gamma remains. Its lack of a DSN must not keep alpha and beta from being sent, and its
    // marker stays for a time when it has one again.
    QCOMPARE(sendPending(m_reports->path(), load), 1);
    QCOMPARE(first.requests().size(), 1);
    QCOMPARE(second.requests().size(), 1);
    QCOMPARE(markers(QStringLiteral("20261221-120003-gamma-3")),
             QStringList{QStringLiteral(".pending")});
}

void tst_Delivery::unreadableReportKeepsNoMarker()
{
    FakeSentry server;
    QVERIFY(server.listen());
    const QString path = m_reports->path() + QStringLiteral("/20261221-120000-broken-1.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{ not json");
    // Closed before sendReport() opens the same path; otherwise the text could still be in this
    // object's buffer and the file empty.
    file.close();
    const SendResult result = sendReport(path, configFor(localDsn(server.port())));
    QCOMPARE(int(result.outcome), int(SendResult::Unreadable));
    QVERIFY(result.message.contains(QLatin1String("is not a report")));
    // A .pending marker would bring the queue back to a file that cannot be read as a report, so
    // none is left.
    QCOMPARE(markers(QStringLiteral("20261221-120000-broken-1")), QStringList());
    QCOMPARE(server.requests().size(), 0);
}

// Certificate verification is on: a server whose certificate no trusted
// authority signed gets nothing, and the report waits.
void tst_Delivery::untrustedCertificateRefusedByUs()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt Network has no TLS backend here");
    QTemporaryDir dir;
    const QString certificate = dir.path() + QStringLiteral("/certificate.pem");
    const QString privateKey = dir.path() + QStringLiteral("/key.pem");
    QProcess openssl;
    // A self-signed certificate whose alternative name matches the address in the DSN, so the host
    // name is right and only the missing trust is wrong. With -nodes the private key is not
    // encrypted, so it can be loaded without a passphrase.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), privateKey, QStringLiteral("-out"), certificate});
    // This fails when the program cannot be run, which skips the test; an openssl that runs and
    // fails is a test failure below.
    if (!openssl.waitForStarted())
        QSKIP("openssl is not installed");
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);

    FakeSentry server;
    QVERIFY(server.listenTls(certificate, privateKey));
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const SendResult result = sendReport(addReport(base),
                                         configFor(QStringLiteral("https://%1@127.0.0.1:%2/1")
                                                       .arg(QLatin1String(key))
                                                       .arg(server.port())));
    // Pending and not refused: no server has judged the report, so it may be sent once the
    // certificate is in order.
    QCOMPARE(int(result.outcome), int(SendResult::Pending));
    // The handshake breaks off before any HTTP is written, so neither the report nor the key in
    // its header has left.
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(markers(base), QStringList{QStringLiteral(".pending")});
    // The text tells this failure from a timeout or a refused connection, which would leave the
    // same outcome and marker.
    QVERIFY2(result.message.contains(QLatin1String("SSL"), Qt::CaseInsensitive),
             qPrintable(result.message));
}

// Every way a report is sent waits for the better report while its names are
// being looked up, and sends that one.
void tst_Delivery::sendsTheBetterReport_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("sent at once (autoSubmit)") << "report";
    QTest::newRow("the person's yes in the dialog") << "choice";
    QTest::newRow("pelcor --send-pending") << "queue";
}

void tst_Delivery::sendsTheBetterReport()
{
    QFETCH(QString, road);

    FakeSentry server;
    QVERIFY(server.listen());
    DeliveryConfig config = configFor(localDsn(server.port()));
    config.namesWait = std::chrono::seconds(120);
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const QString jsonPath = addReportBeingLookedUp(base);
    // Prepared before the lookup ends, as the dialog does when it opens.
    const SendChoice choice = prepareSendChoice(jsonPath, config);
    QVERIFY(!choice.envelope().contains(betterName));
    {
        const LookupOfNames lookup(jsonPath, marker(base, ".fetching"), fixtureReport(),
                                   std::chrono::milliseconds(1500));
        if (road == QLatin1String("report")) {
            QCOMPARE(int(sendReport(jsonPath, config).outcome), int(SendResult::Sent));
        } else if (road == QLatin1String("choice")) {
            QCOMPARE(int(choice.send().outcome), int(SendResult::Sent));
        } else {
            QVERIFY(replaceFile(marker(base, ".pending"), "{\"waitsForConsent\":true}\n"));
            QCOMPARE(
                sendPendingReports(m_reports->path(), [&config](const QString &) { return config; })
                    .stillPending,
                0);
        }
    }
    QVERIFY(!QFile::exists(marker(base, ".fetching")));
    QCOMPARE(server.requests().size(), 1);
    const QByteArray body = server.requests().first().body;
    QVERIFY2(body.contains(betterName), body.constData());
    QCOMPARE(markers(base), QStringList{QStringLiteral(".sent")});
    // What the dialog shows from now on is what was sent.
    if (road == QLatin1String("choice"))
        QCOMPARE(choice.envelope(), body);
}

// A lookup that does not end is waited for up to the bound, one whose pelcor
// died (its marker stale) not at all: then the report is sent as it stands.
void tst_Delivery::markerThatStays_data()
{
    QTest::addColumn<int>("markerAgeSeconds");
    QTest::addColumn<int>("namesWaitMs");
    QTest::addColumn<int>("shortestWaitMs");
    QTest::addColumn<int>("longestWaitMs");
    QTest::addColumn<QString>("message");

    QTest::newRow("lookup beyond its bound: given up on")
        << 0 << 1500 << 1400 << 60000 << "did not end within 1 s";
    QTest::newRow("stale marker: not waited for") << 3600 << 120000 << 0 << 60000 << "";
}

void tst_Delivery::markerThatStays()
{
    QFETCH(int, markerAgeSeconds);
    QFETCH(int, namesWaitMs);
    QFETCH(int, shortestWaitMs);
    QFETCH(int, longestWaitMs);
    QFETCH(QString, message);

    FakeSentry server;
    QVERIFY(server.listen());
    DeliveryConfig config = configFor(localDsn(server.port()));
    config.namesWait = std::chrono::milliseconds(namesWaitMs);
    const QString base = QStringLiteral("20261221-120000-crashapp-4242");
    const QString jsonPath = addReportBeingLookedUp(base);
    QVERIFY(age(marker(base, ".fetching"), std::chrono::seconds(markerAgeSeconds)));

    QElapsedTimer waited;
    waited.start();
    QCOMPARE(int(sendReport(jsonPath, config).outcome), int(SendResult::Sent));
    QVERIFY2(waited.elapsed() >= shortestWaitMs && waited.elapsed() < longestWaitMs,
             qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().first().body.contains(betterName));
    QVERIFY2(s_messages.contains(message.toUtf8()), s_messages.constData());
    QCOMPARE(s_messages.contains("waiting for the names"), markerAgeSeconds == 0);
}

// Creates a QCoreApplication, which Qt's networking needs, without requiring a display.
QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"
