// A real crash through the library and the real pelcor, with delivery
// configured: what reaches Spotlight, which markers the follow-up leaves, and
// `pelcor --send-pending`.
#include "crashtest.h"
#include "spotlight.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>

#include <cstring>

namespace {

// The key part of the DSNs that these tests build. It is distinctive, so finding it in a log or in
// a file that pelcor wrote means that the DSN's key was copied there.
const char key[] = "cr4shK3yNeverShown";

// A file that cannot be opened reads as empty, so a missing file shows up in the callers as a
// failed comparison or search. For example, without the crashapp source the split gives one empty
// line and faultLineOfCrashApp() returns -1.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The line of the fault in crashapp's crash(): what the event must point at.
int faultLineOfCrashApp()
{
    const QList<QByteArray> lines = readFile(QStringLiteral(OSTREL_CRASHAPP_SOURCE)).split('\n');
    bool inCrash = false;
    for (int i = 0; i < lines.size(); ++i) {
        // Once the signature has been seen the flag stays set, so the same statement earlier in
        // the source is passed over. The signature must match from the first column, so
        // reformatting it in crashapp means changing this text too.
        inCrash = inCrash || lines[i].startsWith("[[noreturn]] void crash(const QByteArray &name)");
        if (inCrash && lines[i].contains("*static_cast<volatile int *>(nullptr) = 1;"))
            return i + 1;
    }
    return -1;
}

// The crashed thread's first frame that is not the crash handler's.
QJsonObject faultingFrame(const QJsonObject &report)
{
    // Relies on frames being listed innermost first: the handler's own frames come before the one
    // that faulted. A missing "crashed" or "handler" value counts as false.
    for (const QJsonValue &thread : report[QLatin1String("threads")].toArray()) {
        if (!thread[QLatin1String("crashed")].toBool())
            continue;
        for (const QJsonValue &frame : thread[QLatin1String("frames")].toArray()) {
            if (!frame[QLatin1String("handler")].toBool())
                return frame.toObject();
        }
    }
    return QJsonObject();
}

// The crashed thread's outermost frame in the application's executable, named
// as the event names it, by the innermost level inlined at its address: the
// one Spotlight shows, as the oldest frame marked in_app.
QJsonObject outermostApplicationFrame(const QJsonObject &report)
{
    const QString executable
        = report[QLatin1String("application")][QLatin1String("executable")].toString();
    // Overwritten at each match below, so the last one, the outermost, wins. It stays empty if no
    // frame of the crashed thread lies in the executable.
    QJsonObject found;
    for (const QJsonValue &thread : report[QLatin1String("threads")].toArray()) {
        if (!thread[QLatin1String("crashed")].toBool())
            continue;
        QJsonObject innermostInlined;
        for (const QJsonValue &frame : thread[QLatin1String("frames")].toArray()) {
            if (frame[QLatin1String("handler")].toBool())
                continue;
            // Inlined levels are listed before the real frame at the same address, innermost
            // first, so the first one seen is kept and the others are skipped. With crash
            // (inlined), main, then a C library frame, crash is remembered, main matches the
            // executable and the result is crash; the library frame matches nothing and leaves it
            // in place.
            if (frame[QLatin1String("inlined")].toBool()) {
                if (innermostInlined.isEmpty())
                    innermostInlined = frame.toObject();
                continue;
            }
            if (frame[QLatin1String("module")].toString() == executable)
                found = innermostInlined.isEmpty() ? frame.toObject() : innermostInlined;
            // Each real frame ends its group of inlined levels, also when its module is another
            // one. Without the reset, a name inlined in a library would be given to the next
            // application frame.
            innermostInlined = QJsonObject();
        }
    }
    return found;
}

// Lets the system pick a free port and gives it up again: the probe stops listening when the
// function returns, so connections there are refused until a test starts Spotlight on the same
// number.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// A sandbox whose crashes are handled by the real pelcor, with its own configuration, data
// directory and DSN. An empty dsn means that no server is configured.
class DeliverySandbox : public CrashTest::Sandbox
{
public:
    DeliverySandbox(const QString &dsn, const QByteArray &config)
    {
        QFile::link(QStringLiteral(PELCOR_PROGRAM), libexecDir() + QStringLiteral("/pelcor"));
        // The directory has to exist first, because opening a file for writing does not create it.
        QDir().mkpath(path() + QStringLiteral("/config/ostrel"));
        QFile file(path() + QStringLiteral("/config/ostrel/pelcor.conf"));
        if (file.open(QIODevice::WriteOnly))
            file.write(config);
        // reportsDir() and fileWithKey() look below this same directory, so the paths have to
        // change together.
        environment().insert(QStringLiteral("XDG_DATA_HOME"), path() + QStringLiteral("/data"));
        environment().insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config"));
        // pelcor's analysis writes on after the crashed process has gone.
        setStandardErrorInFile(true);
        // Points to a directory that is not created here, so that settings installed system-wide,
        // such as an autoSubmit in /etc/xdg, cannot change the outcome.
        environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), path() + QStringLiteral("/none"));
        // Removed and not just left unset: a SENTRY_DSN already in the environment would give the
        // "no DSN" case a server.
        if (dsn.isEmpty())
            environment().remove(QStringLiteral("SENTRY_DSN"));
        else
            environment().insert(QStringLiteral("SENTRY_DSN"), dsn);
    }

    QString reportsDir() const { return path() + QStringLiteral("/data/ostrel/reports"); }
    // Gives bare file names, sorted. A reports directory that does not exist yet gives an empty
    // list, so tests can poll this from before the first report is written.
    QStringList files(const QString &pattern) const
    {
        return QDir(reportsDir()).entryList(QStringList{pattern}, QDir::Files, QDir::Name);
    }
    // No file that pelcor wrote holds the key; the configuration is the user's.
    QString fileWithKey() const
    {
        // Searches the whole data directory, not just the reports, and returns the first path
        // found so that a failing test can print it. A null string means that no file held the
        // key.
        QDirIterator it(path() + QStringLiteral("/data"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (readFile(file).contains(key))
                return file;
        }
        return QString();
    }
    CrashTest::Result crash()
    {
        CrashTest::Result result = run({QStringLiteral("--about"), QStringLiteral("2.4.1,,,")});
        if (result.finished)
            CrashTest::waitForPelcorStages(*this, result);
        return result;
    }
};

} // namespace

// Each test works in a sandbox of its own, so no markers or reports carry over from one test to
// another and they can run singly or in any order.
class tst_CrashDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crashReachesSpotlight();
    void followupWithoutSending_data();
    void followupWithoutSending();
    void pendingSentByPelcorSendPending();
    void pendingSentByTheNextCrash();
};

void tst_CrashDelivery::initTestCase()
{
    // Skipping in initTestCase() skips all the tests of the class.
    if (!Spotlight::installed())
        QSKIP("Spotlight is not installed: ./build.sh installs it with npm ci in tools/spotlight");
    // Checked up front, so that a changed crashapp source fails here and not later as a puzzling
    // line number of -1.
    QVERIFY(faultLineOfCrashApp() > 0);
}

void tst_CrashDelivery::crashReachesSpotlight()
{
    Spotlight spotlight;
    QVERIFY2(spotlight.start(), spotlight.output().constData());
    // Spotlight has to be running by now, since the sandbox fixes the DSN in its environment when
    // it is constructed.
    DeliverySandbox sandbox(spotlight.dsn(QLatin1String(key)), "[General]\nautoSubmit=true\n");
    const CrashTest::Result result = sandbox.crash();
    QVERIFY(result.finished);
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.standardError.contains("pelcor: report written to"),
             result.standardError.constData());

    // The follow-up is detached from the crashed process, so its marker can appear well after
    // crash() has returned.
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.sent")).size(), 1, 30000);
    QCOMPARE(sandbox.files(QStringLiteral("*.pending")), QStringList());
    const QString sent
        = sandbox.reportsDir() + QLatin1Char('/') + sandbox.files(QStringLiteral("*.sent")).first();
    // The marker's content is the event id: 32 hexadecimal digits without dashes, as the Sentry
    // protocol writes it.
    const QString eventId = QString::fromLatin1(readFile(sent).trimmed());
    QCOMPARE(eventId.size(), 32);

    const QJsonObject seen = spotlight.errorEvent(eventId);
    QVERIFY2(!seen.isEmpty(), spotlight.output().constData());
    QCOMPARE(seen[QLatin1String("exception_type")].toString(), QStringLiteral("SIGSEGV"));
    // Marker and report share a base name: for x.sent, five characters are cut off and x.json is
    // read.
    const QJsonObject report = QJsonDocument::fromJson(
                                   readFile(sent.chopped(int(strlen(".sent")))
                                            + QStringLiteral(".json")))
                                   .object();
    // "crash" where it is inlined into main, its full name where it is not.
    const QString faulting = faultingFrame(report)[QLatin1String("function")].toString();
    // Accepts crash, crash(QByteArray const&) and (anonymous namespace)::crash(...). The anchors
    // keep out longer names that merely contain the word.
    QVERIFY2(QRegularExpression(QStringLiteral("^(\\(anonymous namespace\\)::)?crash(\\(.*\\))?$"))
                 .match(faulting)
                 .hasMatch(),
             qPrintable(faulting));
    const QJsonValue faultLine = faultingFrame(report)[QLatin1String("line")];
    if (faultLine.isDouble())
        QCOMPARE(faultLine.toInt(), faultLineOfCrashApp());
    else // some compilers' debug information (clang's here) pelcor cannot read lines from
        qWarning("the report has no source line for the faulting frame");
    // Spotlight shows the oldest frame marked in_app: the application's
    // outermost, none of the C library's older ones.
    const QJsonObject shown = outermostApplicationFrame(report);
    // Without this check, a frame that was not found and an event without a function would compare
    // as two empty strings and pass.
    QVERIFY(!shown.isEmpty());
    QCOMPARE(seen[QLatin1String("function")].toString(),
             shown[QLatin1String("function")].toString());
    // The event's filename is the source's base name, its full path abs_path.
    QCOMPARE(
        seen[QLatin1String("filename")],
        shown[QLatin1String("file")].isNull()
            ? QJsonValue(QJsonValue::Undefined)
            : QJsonValue(shown[QLatin1String("file")].toString().section(QLatin1Char('/'), -1)));
    QCOMPARE(seen[QLatin1String("release")].toString(), QStringLiteral("crashapp@2.4.1"));

    QVERIFY(!result.standardError.contains(key));
    // The search for the key has to wait until pelcor has stopped writing, or it could miss a file
    // written later.
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
    QVERIFY2(sandbox.fileWithKey().isEmpty(), qPrintable(sandbox.fileWithKey()));
}

void tst_CrashDelivery::followupWithoutSending_data()
{
    QTest::addColumn<bool>("withDsn");
    QTest::addColumn<QByteArray>("config");
    // The rows take away one condition at a time: the server, the consent, and the consent for
    // this application alone, where the [crashapp] group overrides [General].
    QTest::newRow("no DSN, autoSubmit") << false << QByteArray("[General]\nautoSubmit=true\n");
    QTest::newRow("a DSN, autoSubmit not set") << true << QByteArray();
    QTest::newRow("a DSN, autoSubmit false for this application")
        << true << QByteArray("[General]\nautoSubmit=true\n[crashapp]\nautoSubmit=false\n");
}

// Without consent (no dialog, no autoSubmit) or without a server, nothing is
// sent. With a server, the report waits for someone to ask for it, the crash's
// standard error says how, the next crash's follow-up leaves it alone, and
// pelcor --send-pending sends it.
void tst_CrashDelivery::followupWithoutSending()
{
    QFETCH(bool, withDsn);
    QFETCH(QByteArray, config);
    Spotlight spotlight;
    if (withDsn)
        QVERIFY2(spotlight.start(), spotlight.output().constData());
    DeliverySandbox sandbox(withDsn ? spotlight.dsn(QLatin1String(key)) : QString(), config);
    // Standard error as a CI log keeps it: also what the follow-up writes after
    // the crashed process has ended.
    const QString log = sandbox.path() + QStringLiteral("/stderr.log");
    // The shell gets the crash app as $0 and the log as $1. Thanks to exec the crash app takes
    // over the shell's process, so the sandbox watches the crash itself, and >> keeps the first
    // crash's output when the second one is added.
    const auto crashIntoLog = [&] {
        return sandbox.run({QStringLiteral("-c"),
                            QStringLiteral("exec \"$0\" --about 2.4.1,,, 2>>\"$1\""),
                            CrashTest::crashApp(), log},
                           30000, QStringLiteral("sh"));
    };
    QVERIFY(crashIntoLog().finished);
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.json")).size(), 1, 15000);
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
    // Means something only after the wait above: earlier, a missing marker could just be one not
    // written yet.
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")) + sandbox.files(QStringLiteral("*.refused")),
             QStringList());
    // Read before the second crash, so the count of one hint below is about the first crash alone.
    const QByteArray errors = readFile(log);
    // This pelcor is not on PATH: the hint names it by its full path.
    const QByteArray howToSend = "was not sent: nobody could be asked and autoSubmit is off; send "
                                 "it with \""
        + QFileInfo(QStringLiteral(PELCOR_PROGRAM)).canonicalFilePath().toUtf8()
        + " --send-pending\", or set autoSubmit=true";
    // With no server there is nothing to wait for: no marker is left, and the hint would be
    // useless advice.
    if (!withDsn) {
        QCOMPARE(sandbox.files(QStringLiteral("*.pending")), QStringList());
        QVERIFY2(!errors.contains(howToSend), errors.constData());
        return;
    }
    QCOMPARE(sandbox.files(QStringLiteral("*.pending")).size(), 1);
    QCOMPARE(errors.count(howToSend), 1);
    QVERIFY2(!errors.contains(key), errors.constData());

    // Two pending markers show both that the second crash left its own and that its follow-up did
    // not send the first.
    QVERIFY(crashIntoLog().finished);
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.pending")).size(), 2, 15000);
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")), QStringList());
    // The markers are pelcor's account; this asks the server whether anything arrived.
    QCOMPARE(spotlight.tailErrors(QStringLiteral("none"), 3000).size(), 0);

    QProcess sendPending;
    // Gives pelcor the sandbox's data directory, configuration and DSN, so it finds these reports
    // and not the user's own.
    sendPending.setProcessEnvironment(sandbox.environment());
    sendPending.start(QStringLiteral(PELCOR_PROGRAM), {QStringLiteral("--send-pending")});
    QVERIFY(sendPending.waitForFinished(30000));
    QVERIFY2(sendPending.exitCode() == 0, sendPending.readAllStandardError().constData());
    QCOMPARE(sandbox.files(QStringLiteral("*.pending")), QStringList());
    // Asking for it explicitly is consent enough: both reports go out although autoSubmit is still
    // off.
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")).size(), 2);
}

void tst_CrashDelivery::pendingSentByPelcorSendPending()
{
    // Spotlight is started on this port later, so the DSN can be written out now and stay valid
    // for the whole test.
    const quint16 port = closedPort();
    const QString dsn
        = QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(port);
    DeliverySandbox sandbox(dsn, "[General]\nautoSubmit=true\n");
    const CrashTest::Result result = sandbox.crash();
    QVERIFY(result.finished);
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.pending")).size(), 1, 30000);
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")), QStringList());

    // Still no server: the report stays pending, and pelcor says so.
    QProcess sendPending;
    sendPending.setProcessEnvironment(sandbox.environment());
    sendPending.start(QStringLiteral(PELCOR_PROGRAM), {QStringLiteral("--send-pending")});
    QVERIFY(sendPending.waitForFinished(30000));
    // Collects the output of both pelcor runs, for the search for the key at the end.
    QByteArray errors = sendPending.readAllStandardError();
    QCOMPARE(sendPending.exitCode(), 1);
    QVERIFY2(errors.contains("1 report(s) still waiting to be sent"), errors.constData());

    Spotlight spotlight;
    // It has to be the same port, because the sandbox's DSN already names it.
    QVERIFY2(spotlight.start(port), spotlight.output().constData());
    sendPending.start(QStringLiteral(PELCOR_PROGRAM), {QStringLiteral("--send-pending")});
    QVERIFY(sendPending.waitForFinished(30000));
    errors += sendPending.readAllStandardError();
    // Checked first, because the exit code means nothing after a crash.
    QCOMPARE(sendPending.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sendPending.exitCode(), 0);
    QVERIFY2(errors.contains(
                 QStringLiteral("sent to http://127.0.0.1:%1/1 as event").arg(port).toLatin1()),
             errors.constData());
    QCOMPARE(sandbox.files(QStringLiteral("*.pending")), QStringList());
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")).size(), 1);
    const QString eventId
        = QString::fromLatin1(readFile(sandbox.reportsDir() + QLatin1Char('/')
                                       + sandbox.files(QStringLiteral("*.sent")).first())
                                  .trimmed());
    QVERIFY(!spotlight.errorEvent(eventId).isEmpty());

    QVERIFY2(!errors.contains(key), errors.constData());
    QVERIFY(!result.standardError.contains(key));
    QVERIFY2(sandbox.fileWithKey().isEmpty(), qPrintable(sandbox.fileWithKey()));
}

// The follow-up of a later crash sends what an earlier one could not.
void tst_CrashDelivery::pendingSentByTheNextCrash()
{
    const quint16 port = closedPort();
    DeliverySandbox sandbox(
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(port),
        "[General]\nautoSubmit=true\n");
    QVERIFY(sandbox.crash().finished);
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.pending")).size(), 1, 30000);
    // The first follow-up has to be over before a server appears, so that the earlier report can
    // only be sent by the second crash's.
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());

    Spotlight spotlight;
    QVERIFY2(spotlight.start(port), spotlight.output().constData());
    QVERIFY(sandbox.crash().finished);
    // Two: the new crash's report and the one left pending.
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.sent")).size(), 2, 30000);
    QCOMPARE(sandbox.files(QStringLiteral("*.pending")), QStringList());
    // Sending keeps the reports themselves; just the markers change.
    QCOMPARE(sandbox.files(QStringLiteral("*.json")).size(), 2);
}

QTEST_GUILESS_MAIN(tst_CrashDelivery)
#include "tst_crashdelivery.moc"
