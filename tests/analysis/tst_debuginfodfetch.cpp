// Names fetched after the first report: a stripped copy of the report test
// program crashes into the real pelcor, which asks a real debuginfod server
// (started here over the program's debug file) or one that answers badly.
// The first report comes at once and says a fetch follows; the better one
// replaces it with the names, or says what could not be fetched and why.
#include "debugcache.h"
#include "debuginfodclient.h"
#include "pelcortest.h"
#include "fakesentry.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

class tst_DebuginfodFetch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void betterReport_data();
    void betterReport();
    void firstReportDoesNotWaitForTheServer();
    void credentialsAreNotShown();
    void sentEventHasTheNames();
    void reanalyseAsksTheServer();

private:
    QTemporaryDir m_fixtures;
    QString m_program; // stripped; its debug file is only on the server
    QString m_buildId;
    QProcess m_debuginfod;
    QProcess m_badServer;
    QString m_goodUrl;
    QString m_badUrl; // + "/hang", "/missing", "/wrong", "/huge"
    QString m_downUrl;
};

namespace {

struct Crash
{
    Result result;
    QJsonObject report;
    QByteArray text;
    QString json;
};

// A port nothing listens on now (the kernel's choice of a free one).
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (fd >= 0)
        close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

void configure(Sandbox &sandbox, const QByteArray &settings)
{
    const QString dir = sandbox.path() + QStringLiteral("/config/ostrel");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/pelcor.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\ndialog=false\n" + settings);
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_HOME"),
                                 sandbox.path() + QStringLiteral("/config"));
}

// Crashes the program into pelcor and waits until every stage, the fetch
// included, has ended.
Crash crash(Sandbox &sandbox, const QString &program)
{
    Crash crash;
    crash.result = sandbox.run({}, 60000, program);
    if (!endedAfterReporter(crash.result, SIGSEGV)
        || !waitForAnalysis(sandbox, crash.result, 90000))
        return crash;
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    if (reports.size() != 1)
        return crash;
    crash.json = reports.first();
    crash.report = readJson(crash.json);
    QFile text(crash.json.chopped(4) + QStringLiteral("txt"));
    if (text.open(QIODevice::ReadOnly))
        crash.text = text.readAll();
    return crash;
}

QJsonArray crashedFrames(const QJsonObject &report)
{
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (thread[QLatin1String("crashed")].toBool())
            return thread[QLatin1String("frames")].toArray();
    }
    return {};
}

bool namesTheFault(const QJsonObject &report)
{
    for (const QJsonValue &frame : crashedFrames(report)) {
        if (frame[QLatin1String("function")].toString().contains(QLatin1String("faultWithSegv")))
            return frame[QLatin1String("line")].toInt() > 0;
    }
    return false;
}

QStringList modulesIn(const QJsonObject &symbols, const char *list)
{
    QStringList modules;
    for (const QJsonValue &entry : symbols.value(QLatin1String(list)).toArray())
        modules << entry[QLatin1String("module")].toString();
    return modules;
}

QString markerOf(const QString &json)
{
    return json.chopped(4) + QStringLiteral("fetching");
}

} // namespace

void tst_DebuginfodFetch::initTestCase()
{
    const QString debuginfod = QStandardPaths::findExecutable(QStringLiteral("debuginfod"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (debuginfod.isEmpty() || python.isEmpty())
        QSKIP("debuginfod (Debian's debuginfod) and python3 are needed; build.sh installs them");
    QVERIFY(m_fixtures.isValid());

    // The program without its debug information, which only the server has.
    const QString served = m_fixtures.filePath(QStringLiteral("served"));
    QVERIFY(QDir().mkpath(served));
    m_program = m_fixtures.filePath(QStringLiteral("reportapp"));
    QVERIFY(run(QStringLiteral("objcopy"),
                {QStringLiteral("--only-keep-debug"), reportApp(),
                 served + QStringLiteral("/reportapp.debug")}));
    QVERIFY(run(QStringLiteral("strip"),
                {QStringLiteral("--strip-debug"), QStringLiteral("--strip-unneeded"),
                 QStringLiteral("-o"), m_program, reportApp()}));
    m_buildId
        = QString::fromStdString(Pelcor::buildIdOfFile(QFile::encodeName(m_program).toStdString()));
    QVERIFY(!m_buildId.isEmpty());
    // Another build's debug file, for the server that sends the wrong one.
    const QString other = m_fixtures.filePath(QStringLiteral("other.debug"));
    QVERIFY(
        run(QStringLiteral("objcopy"),
            {QStringLiteral("--only-keep-debug"), QCoreApplication::applicationFilePath(), other}));

    // The real server, its database in memory (never ~/.debuginfod.sqlite).
    const int port = freePort();
    QVERIFY(port > 0);
    // It logs every request; the test's output need not.
    m_debuginfod.setStandardOutputFile(QProcess::nullDevice());
    m_debuginfod.setStandardErrorFile(QProcess::nullDevice());
    m_debuginfod.start(debuginfod,
                       {QStringLiteral("-F"), QStringLiteral("-d"), QStringLiteral(":memory:"),
                        QStringLiteral("-p"), QString::number(port), QStringLiteral("-t"),
                        QStringLiteral("0"), QStringLiteral("-g"), QStringLiteral("0"), served});
    QVERIFY(m_debuginfod.waitForStarted());
    m_goodUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    // Served once its first scan has counted the file.
    QDeadlineTimer scanned(60000);
    bool ready = false;
    while (!ready && !scanned.hasExpired()) {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sf"), m_goodUrl + QStringLiteral("/metrics")});
        ready = curl.waitForFinished(10000)
            && curl.readAllStandardOutput().contains("scanned_files_total{source=\"file\"} 1");
        if (!ready)
            QThread::msleep(100);
    }
    QVERIFY2(ready, "debuginfod did not scan its directory in time");

    m_badServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_badServer.start(python, {QStringLiteral(BADSERVER_PATH), other});
    QVERIFY(m_badServer.waitForReadyRead(30000));
    m_badUrl = QStringLiteral("http://127.0.0.1:%1")
                   .arg(QString::fromLatin1(m_badServer.readLine().trimmed()));
    m_downUrl = QStringLiteral("http://127.0.0.1:%1").arg(freePort());
}

void tst_DebuginfodFetch::cleanupTestCase()
{
    for (QProcess *server : {&m_debuginfod, &m_badServer}) {
        if (server->state() != QProcess::NotRunning) {
            server->kill();
            server->waitForFinished(10000);
        }
    }
}

void tst_DebuginfodFetch::betterReport_data()
{
    QTest::addColumn<QString>("environmentUrl"); // DEBUGINFOD_URLS; "good": the real server
    QTest::addColumn<QByteArray>("settings"); // pelcor.conf, "good" as above
    QTest::addColumn<QString>("fetch"); // symbols.fetch in the end
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("incomplete"); // a line about the fetch that must be there

    QTest::newRow("named from the server") << "good" << QByteArray() << "done" << true << "";
    QTest::newRow("debuginfodUrls= wins over DEBUGINFOD_URLS")
        << "down" << QByteArray("debuginfodUrls=good\n") << "done" << true << "";
    QTest::newRow("server down") << "down" << QByteArray() << "done" << false
                                 << "debug files of %1 not fetched:";
    QTest::newRow("not found") << "/missing" << QByteArray() << "done" << false << "";
    QTest::newRow("another build under that build-id")
        << "/wrong" << QByteArray() << "done" << false
        << "debug files of %1 refused: not the build that crashed";
    QTest::newRow("1 GiB") << "/huge" << QByteArray() << "done" << false
                           << "debug files of %1 not fetched: larger than 512 MiB";
    QTest::newRow("slow beyond debuginfodTimeout")
        << "/hang" << QByteArray("debuginfodTimeout=2\n") << "done" << false
        << "debug files of %1 not fetched: the fetch may take 2 s";
    QTest::newRow("debuginfod=false")
        << "good" << QByteArray("debuginfod=false\n") << "off" << false << "";
}

void tst_DebuginfodFetch::betterReport()
{
    QFETCH(QString, environmentUrl);
    QFETCH(QByteArray, settings);
    QFETCH(QString, fetch);
    QFETCH(bool, named);
    QFETCH(QString, incomplete);
    const auto url = [this](const QString &name) {
        return name == QLatin1String("good") ? m_goodUrl
            : name == QLatin1String("down")  ? m_downUrl
                                             : m_badUrl + name;
    };

    // A fresh cache each time: the client remembers a server's 404.
    Sandbox sandbox;
    usePelcor(sandbox);
    sandbox.environment().insert(QStringLiteral("DEBUGINFOD_URLS"), url(environmentUrl));
    CHECK(configure(sandbox, QByteArray(settings).replace("good", m_goodUrl.toUtf8())));
    QElapsedTimer clock;
    clock.start();
    const Crash result = crash(sandbox, m_program);
    VERIFY_CRASH(!result.json.isEmpty(), result);
    // Within the fetch's bound and the second analysis's, on a loaded machine too.
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!QFile::exists(markerOf(result.json)));

    const QJsonObject symbols = result.report.value(QStringLiteral("symbols")).toObject();
    VERIFY_CRASH(symbols.value(QStringLiteral("fetch")).toString() == fetch, result);
    VERIFY_CRASH(namesTheFault(result.report) == named, result);
    const QByteArray &errors = result.result.standardError;
    if (fetch == QLatin1String("off")) {
        QVERIFY(!errors.contains("looking up names"));
        return;
    }
    QVERIFY2(errors.contains("pelcor: looking up names for "), errors.constData());
    const QString module = QFileInfo(m_program).canonicalFilePath();
    const QStringList fetched = modulesIn(symbols, "fetched");
    const QStringList notFound = modulesIn(symbols, "notFound");
    QCOMPARE(fetched.contains(module), named);
    QCOMPARE(notFound.contains(module), !named);
    const QString cached = sandbox.cacheDir() + QStringLiteral("/ostrel/debuginfod/") + m_buildId
        + QStringLiteral("/debuginfo");
    if (named) {
        for (const QJsonValue &entry : symbols.value(QStringLiteral("fetched")).toArray()) {
            if (entry[QLatin1String("module")].toString() == module) {
                QCOMPARE(entry[QLatin1String("buildId")].toString(), m_buildId);
                QCOMPARE(entry[QLatin1String("server")].toString(), m_goodUrl);
            }
        }
        // GCC names it without a parameter list, clang with one.
        static const QRegularExpression named(QStringLiteral("faultWithSegv(\\(\\))? at "));
        QVERIFY2(QString::fromUtf8(result.text).contains(named), result.text.constData());
        QVERIFY(result.text.contains("Debug file fetched: " + QFile::encodeName(module) + " from "
                                     + m_goodUrl.toUtf8()));
        // The summary's better frames.
        QVERIFY2(QRegularExpression(QStringLiteral("report rewritten: .*\n"))
                         .match(QString::fromLocal8Bit(errors))
                         .hasMatch()
                     && QString::fromLocal8Bit(errors).contains(named),
                 errors.constData());
        QCOMPARE(
            QString::fromStdString(Pelcor::buildIdOfFile(QFile::encodeName(cached).toStdString())),
            m_buildId);
    } else {
        QVERIFY(!result.text.contains("faultWithSegv"));
        // Nothing that was refused stays for a later analysis.
        QVERIFY(QFileInfo(cached).size() == 0);
    }
    const QStringList lines
        = result.report.value(QStringLiteral("incomplete")).toVariant().toStringList();
    if (!incomplete.isEmpty())
        QVERIFY2(!lines.filter(incomplete.arg(module)).isEmpty(), qPrintable(lines.join('\n')));
    else
        QVERIFY2(lines.filter(QStringLiteral("debug files of")).isEmpty(),
                 qPrintable(lines.join('\n')));
}

// The crashed process is let go and the first report written while the
// server has not answered yet; the better one replaces it once the fetch
// has given up.
void tst_DebuginfodFetch::firstReportDoesNotWaitForTheServer()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    sandbox.environment().insert(QStringLiteral("DEBUGINFOD_URLS"),
                                 m_badUrl + QStringLiteral("/hang"));
    CHECK(configure(sandbox, "debuginfodTimeout=5\n"));
    QElapsedTimer clock;
    clock.start();
    Result result = sandbox.run({}, 60000, m_program);
    QVERIFY2(endedAfterReporter(result, SIGSEGV), result.standardError.constData());
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    QString json;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(json = reportFiles(reportsDir(sandbox), QStringLiteral(".json")).value(0)).isEmpty(),
        30000);
    const QJsonObject first = readJson(json);
    QCOMPARE(first[QLatin1String("symbols")].toObject()[QLatin1String("fetch")].toString(),
             QStringLiteral("fetching"));
    QFile marker(markerOf(json));
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+ [1-9]\\d*\n$"))
                .match(QString::fromLatin1(marker.readAll()))
                .hasMatch());
    QVERIFY(analysisRunning(sandbox));

    QVERIFY(waitForAnalysis(sandbox, result, 90000));
    QVERIFY(!QFile::exists(markerOf(json)));
    const QJsonObject better = readJson(json);
    QCOMPARE(better[QLatin1String("symbols")].toObject()[QLatin1String("fetch")].toString(),
             QStringLiteral("done"));
}

void tst_DebuginfodFetch::credentialsAreNotShown()
{
    QCOMPARE(Pelcor::urlWithoutCredentials("https://user:secret@example.org:8002/path"),
             std::string("https://example.org:8002/path"));
    QCOMPARE(Pelcor::urlWithoutCredentials("http://127.0.0.1:8002/a@b"),
             std::string("http://127.0.0.1:8002/a@b"));

    Sandbox sandbox;
    usePelcor(sandbox);
    const QString withCredentials
        = QString(m_goodUrl).replace(QStringLiteral("://"), QStringLiteral("://me:secret@"));
    sandbox.environment().insert(QStringLiteral("DEBUGINFOD_URLS"), withCredentials);
    CHECK(configure(sandbox, QByteArray()));
    const Crash result = crash(sandbox, m_program);
    VERIFY_CRASH(!result.json.isEmpty(), result);
    VERIFY_CRASH(namesTheFault(result.report), result);
    QFile json(result.json);
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QByteArray everything = json.readAll() + result.text + result.result.standardError;
    QVERIFY(!everything.contains("secret"));
    QVERIFY(everything.contains(m_goodUrl.toUtf8()));
}

// The delivery waits for the better report: the event sent names the fault
// and its source, which only the fetched debug file names.
void tst_DebuginfodFetch::sentEventHasTheNames()
{
    FakeSentry server;
    QVERIFY(server.listen());
    Sandbox sandbox;
    usePelcor(sandbox);
    sandbox.environment().insert(QStringLiteral("SENTRY_DSN"),
                                 QStringLiteral("http://publickey@127.0.0.1:%1/1").arg(server.port()));
    CHECK(configure(sandbox, "autoSubmit=true\ndebuginfodUrls=" + m_goodUrl.toUtf8() + '\n'));
    const Crash result = crash(sandbox, m_program);
    VERIFY_CRASH(namesTheFault(result.report), result);

    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 60000);
    const QByteArray body = server.requests().first().body;
    QVERIFY2(body.contains("faultWithSegv") && body.contains("\"reportapp.cpp\""), body.constData());
}

// A report made without the servers gets their names from pelcor --reanalyse.
void tst_DebuginfodFetch::reanalyseAsksTheServer()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    CHECK(configure(sandbox, "debuginfod=false\n"));
    const Crash first = crash(sandbox, m_program);
    VERIFY_CRASH(!first.json.isEmpty() && !namesTheFault(first.report), first);

    CHECK(configure(sandbox, "debuginfodUrls=" + m_goodUrl.toUtf8() + '\n'));
    QProcess pelcor;
    pelcor.setProcessEnvironment(sandbox.environment());
    pelcor.start(pelcorPath(), {QStringLiteral("--reanalyse"), first.json});
    QVERIFY(pelcor.waitForFinished(90000));
    const QByteArray said = pelcor.readAllStandardError();
    QCOMPARE(pelcor.exitCode(), 0);
    QVERIFY2(said.contains("pelcor: looking up names for ") && said.contains("report replaced"),
             said.constData());
    const QJsonObject better = readJson(first.json);
    QVERIFY(namesTheFault(better));
    QVERIFY(modulesIn(better.value(QStringLiteral("symbols")).toObject(), "fetched")
                .contains(QFileInfo(m_program).canonicalFilePath()));
}

QTEST_GUILESS_MAIN(tst_DebuginfodFetch)
#include "tst_debuginfodfetch.moc"
