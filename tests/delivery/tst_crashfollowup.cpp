// pelcor's follow-up when bad luck strikes: standard error whose reader is
// gone, many crashes at once into one reports directory with a server that
// never answers, and a display that goes away between pelcor's check and Qt's
// connection. Real crashes through the library and the real pelcor.
#include "crashtest.h"
#include "fakesentry.h"
#include "fixturereport.h"
#include "xserver.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CrashTest;

namespace {

const char key[] = "f0llowupK3yNeverShown";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Whole or not at all, as the lookup of names replaces the report and its marker.
bool replaceFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.commit();
}

QString reportApp()
{
    return binDir() + QStringLiteral("/reportapp");
}

class FollowupSandbox : public Sandbox
{
public:
    FollowupSandbox(const QString &dsn, const QByteArray &config)
    {
        QFile::link(QStringLiteral(PELCOR_PROGRAM), libexecDir() + QStringLiteral("/pelcor"));
        QDir().mkpath(path() + QStringLiteral("/config/ostrel"));
        writeFile(path() + QStringLiteral("/config/ostrel/pelcor.conf"), config);
        environment().insert(QStringLiteral("XDG_DATA_HOME"), path() + QStringLiteral("/data"));
        environment().insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config"));
        environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), path() + QStringLiteral("/none"));
        environment().insert(QStringLiteral("SENTRY_DSN"), dsn);
        environment().insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
        if (canFakeCorePattern())
            setCorePattern("core\n");
    }
    QString reportsDir() const { return path() + QStringLiteral("/data/ostrel/reports"); }
    QStringList files(const QString &pattern) const
    {
        return QDir(reportsDir()).entryList(QStringList{pattern}, QDir::Files, QDir::Name);
    }
    // Files of the reports directory whose report (the JSON) is gone.
    QStringList orphans() const
    {
        QStringList found;
        const QStringList all = QDir(reportsDir()).entryList(QDir::Files);
        for (const QString &name : all) {
            const QString base = name.left(name.lastIndexOf(QLatin1Char('.')));
            if (!all.contains(base + QStringLiteral(".json")))
                found << name;
        }
        return found;
    }
};

// The X server's first client (pelcor's check) is passed through to a real
// server; every later one (Qt's connection) is accepted and closed at once: the
// display is gone by the time Qt connects, every time. A child process that
// listens on the abstract socket of a display number of its own.
class VanishingDisplay
{
public:
    bool start(const QString &realDisplay)
    {
        const int real = realDisplay.mid(1).toInt();
        for (int number = 900 + int(getpid() % 500); number < 1900 && m_child < 0; number += 7) {
            m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const QByteArray name = "/tmp/.X11-unix/X" + QByteArray::number(number);
            memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
            const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
                || ::listen(m_listener, 8) != 0) {
                ::close(m_listener);
                m_listener = -1;
                continue;
            }
            m_display = QStringLiteral(":%1").arg(number);
            m_child = ::fork();
            if (m_child == 0)
                serve(real);
        }
        return m_child > 0;
    }
    ~VanishingDisplay()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }
    QString display() const { return m_display; }

private:
    [[noreturn]] void serve(int realDisplay)
    {
        sockaddr_un real = {};
        real.sun_family = AF_UNIX;
        snprintf(real.sun_path, sizeof real.sun_path, "/tmp/.X11-unix/X%d", realDisplay);
        int client = ::accept(m_listener, nullptr, nullptr);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&real), sizeof real) != 0)
            ::_exit(1);
        struct pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_listener, POLLIN, 0}};
        char buffer[65536];
        for (;;) {
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[2].revents & POLLIN) {
                const int later = ::accept(m_listener, nullptr, nullptr);
                if (later >= 0)
                    ::close(later);
            }
            for (int from = 0; from < 2; ++from) {
                if (fds[from].fd < 0 || !(fds[from].revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t got = ::read(fds[from].fd, buffer, sizeof buffer);
                if (got <= 0 || ::write(fds[1 - from].fd, buffer, size_t(got)) != got) {
                    // The first client has gone: the passage closes with it.
                    ::close(fds[0].fd);
                    ::close(fds[1].fd);
                    fds[0].fd = fds[1].fd = -1;
                }
            }
        }
    }

    int m_listener = -1;
    pid_t m_child = -1;
    QString m_display;
};

} // namespace

class tst_CrashFollowup : public QObject
{
    Q_OBJECT

private slots:
    void deadStandardError_data();
    void deadStandardError();
    void simultaneousCrashes_data();
    void simultaneousCrashes();
    void displayGoneWhenQtConnects();
    void sendsTheBetterReport();
};

void tst_CrashFollowup::deadStandardError_data()
{
    QTest::addColumn<bool>("readerGone"); // else: a full pipe that nobody reads
    QTest::newRow("reader gone") << true;
    QTest::newRow("reader stuck") << false;
}

// Standard error is a pipe whose reader has gone before the crash, or one that
// is full and never read: the report, the release and the follow-up's sending
// all still happen.
void tst_CrashFollowup::deadStandardError()
{
    QFETCH(bool, readerGone);
    FakeSentry server;
    QVERIFY(server.listen());
    const quint16 port = server.port();
    server.close();
    FollowupSandbox sandbox(
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(port),
        "[General]\nautoSubmit=true\n");
    QByteArray status;
    if (readerGone) {
        const QString gone = sandbox.path() + QStringLiteral("/reader-gone");
        // The reader closes its end and says so; only then does the application start.
        const Result result
            = sandbox.run({QStringLiteral("-c"),
                           QStringLiteral("gone=$1; shift; "
                                          "{ while [ ! -e \"$gone\" ]; do sleep 0.05; done; "
                                          "\"$@\" 2>&1 >/dev/null; echo $? > \"$gone.status\"; } "
                                          "| { exec 0<&-; : > \"$gone\"; }"),
                           QStringLiteral("sh"), gone, crashApp()},
                          60000, QStringLiteral("sh"));
        QVERIFY2(result.finished, result.standardError.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(gone + QStringLiteral(".status")), 30000);
        status = readFile(gone + QStringLiteral(".status")).trimmed();
    } else {
        const Result result = sandbox.run({QStringLiteral("--stderr-undrained")}, 60000);
        QVERIFY2(result.finished, "the crashed application waited for ever");
        status = QByteArray::number(result.crashed ? 128 + result.exitCode : result.exitCode);
    }
    // 253 after the reporter; 139 where the core pattern made the library re-raise.
    QVERIFY2(status == "253" || status == "139", status.constData());
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.json")).size(), 1, 30000);
    // The follow-up ran and kept the report to be sent later.
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.files(QStringLiteral("*.pending")).size(), 1, 60000);
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 60000),
             CrashTest::describePelcorWork(sandbox.path()).constData());
}

void tst_CrashFollowup::simultaneousCrashes_data()
{
    QTest::addColumn<bool>("autoSubmit");
    QTest::newRow("sent without asking, server never answers") << true;
    QTest::newRow("nobody to ask: nothing sent, all kept") << false;
}

// More crashes at once than retention keeps, into one directory, with a server
// that accepts and never answers: no report is lost while it is being sent, no
// marker is left without its report, none is sent twice or without consent, and
// once the follow-ups are done the limit holds for what is not pending.
void tst_CrashFollowup::simultaneousCrashes()
{
    QFETCH(bool, autoSubmit);
    // Sized for two cores under the sanitizers; the follow-ups wait in
    // parallel for the server's silence to end their requests.
    const int crashes = builtWithAddressSanitizer() ? 8 : 14;
    const int kept = builtWithAddressSanitizer() ? 3 : 5;
    FakeSentry server;
    QVERIFY(server.listen());
    FakeSentry::Answer silence;
    silence.silent = true;
    server.setAnswer(silence);
    FollowupSandbox sandbox(
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(server.port()),
        autoSubmit ? "[General]\nautoSubmit=true\n" : "[General]\n");
    sandbox.environment().insert(QStringLiteral("OSTREL_KEEP_REPORTS"), QString::number(kept));

    // Every instance waits for the same file, so that all crash together.
    const QString go = sandbox.path() + QStringLiteral("/go");
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < crashes; ++i) {
        processes.emplace_back(new QProcess);
        processes.back()->setProcessEnvironment(sandbox.environment());
        processes.back()->setWorkingDirectory(sandbox.path());
        processes.back()->start(reportApp(), {QStringLiteral("--wait-for"), go});
        QVERIFY(processes.back()->waitForStarted());
    }
    QTest::qWait(300);
    QVERIFY(writeFile(go, "go\n"));
    for (auto &process : processes)
        QTRY_VERIFY_WITH_TIMEOUT(process->state() == QProcess::NotRunning, 120000);
    // pelcor's analyses, which outlive the crashed processes, then the follow-ups.
    QVERIFY2(CrashTest::waitForPelcorWorkDone(sandbox.path(), 120000),
             CrashTest::describePelcorWork(sandbox.path()).constData());

    QCOMPARE(sandbox.orphans(), QStringList());
    QCOMPARE(sandbox.files(QStringLiteral("*.sending")), QStringList());
    QCOMPARE(sandbox.files(QStringLiteral("*.sent")) + sandbox.files(QStringLiteral("*.refused")),
             QStringList());
    if (autoSubmit) {
        // Every report kept, each sent exactly once and waiting to be sent again.
        QCOMPARE(sandbox.files(QStringLiteral("*.json")).size(), crashes);
        QCOMPARE(sandbox.files(QStringLiteral("*.pending")).size(), crashes);
        QSet<QByteArray> envelopes;
        for (const FakeSentry::Request &request : server.requests())
            envelopes.insert(request.body.left(request.body.indexOf('\n')));
        QCOMPARE(server.requests().size(), crashes);
        QCOMPARE(envelopes.size(), crashes);
    } else {
        // Not one sent, not even by another crash's follow-up: each waits for
        // someone to ask for it (pelcor --send-pending), and none is lost.
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(sandbox.files(QStringLiteral("*.json")).size(), crashes);
        const QStringList pending = sandbox.files(QStringLiteral("*.pending"));
        QCOMPARE(pending.size(), crashes);
        for (const QString &marker : pending)
            QVERIFY(readFile(sandbox.reportsDir() + QLatin1Char('/') + marker)
                        .contains("\"waitsForConsent\":true"));
    }
}

// Qt cannot reach the display that pelcor's check reached: no dialog and no
// abort; the rules for no dialog apply (here autoSubmit sends the report). The
// follow-up works from / with no core limit left, whatever the application
// had set, so nothing it does can replace the application's core file.
void tst_CrashFollowup::displayGoneWhenQtConnects()
{
    XServer xserver;
    if (!xserver.start())
        QSKIP("Xvfb could not be started (build.sh installs xvfb)");
    VanishingDisplay display;
    QVERIFY(display.start(xserver.display()));
    // Silent, so that the follow-up is still there to be looked at.
    FakeSentry server;
    QVERIFY(server.listen());
    FakeSentry::Answer silence;
    silence.silent = true;
    server.setAnswer(silence);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reports = dir.path() + QStringLiteral("/reports");
    QVERIFY(QDir().mkpath(reports));
    QFile::setPermissions(reports,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString json = reports + QStringLiteral("/20261221-120000-crashapp-4242.json");
    QVERIFY(writeFile(json, QJsonDocument(fixtureReport()).toJson()));
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/config/ostrel")));
    QVERIFY(writeFile(dir.path() + QStringLiteral("/config/ostrel/pelcor.conf"),
                      "[General]\nautoSubmit=true\n"));
    const QString application = dir.path() + QStringLiteral("/application");
    QVERIFY(QDir().mkpath(application));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.path() + QStringLiteral("/none"));
    environment.insert(
        QStringLiteral("SENTRY_DSN"),
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(server.port()));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess followup;
    followup.setProcessEnvironment(environment);
    followup.setWorkingDirectory(application);
    // A core as large as it likes, as an application may have set it; prlimit
    // execs the follow-up, so the process id is the follow-up's.
    followup.start(QStringLiteral("prlimit"),
                   {QStringLiteral("--core=unlimited"), QStringLiteral(PELCOR_FOLLOWUP),
                    QStringLiteral("--followup"), json, QStringLiteral("--platform"),
                    QStringLiteral("xcb"), QStringLiteral("--display"), display.display(),
                    QStringLiteral("--appname"), QStringLiteral("crashapp")});
    QVERIFY(followup.waitForStarted());
    // The report is being sent: the follow-up got past Qt's connection alive.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 60000);
    QCOMPARE(followup.state(), QProcess::Running);
    const qint64 pid = followup.processId();
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)), QStringLiteral("/"));
    const QByteArray limits = readFile(QStringLiteral("/proc/%1/limits").arg(pid));
    QVERIFY2(QRegularExpression(QStringLiteral("Max core file size +0 +0 "))
                 .match(QString::fromLatin1(limits))
                 .hasMatch(),
             limits.constData());
    followup.terminate();
    QVERIFY(followup.waitForFinished(10000));
    const QByteArray errors = followup.readAllStandardError();
    QVERIFY2(errors.contains("pelcor: warning: the display could not be reached; no dialog"),
             errors.constData());
    QCOMPARE(QDir(application).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// The follow-up starts while the names of its report are still being looked
// up: with nobody to ask and autoSubmit, it sends the better report once that
// has replaced the first.
void tst_CrashFollowup::sendsTheBetterReport()
{
    FakeSentry server;
    QVERIFY(server.listen());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reports = dir.path() + QStringLiteral("/reports");
    QVERIFY(QDir().mkpath(reports));
    QFile::setPermissions(reports,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString base = reports + QStringLiteral("/20261221-120000-crashapp-4242");
    const QString json = base + QStringLiteral(".json");
    const QString marker = base + QStringLiteral(".fetching");
    QVERIFY(replaceFile(json, QJsonDocument(reportWithoutTheName()).toJson()));
    QVERIFY(replaceFile(marker, "0 2\n"));
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/config/ostrel")));
    QVERIFY(writeFile(dir.path() + QStringLiteral("/config/ostrel/pelcor.conf"),
                      "[General]\nautoSubmit=true\ndebuginfodTimeout=60\n"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.path() + QStringLiteral("/none"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.path() + QStringLiteral("/cache"));
    environment.insert(
        QStringLiteral("SENTRY_DSN"),
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1String(key)).arg(server.port()));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess followup;
    followup.setProcessEnvironment(environment);
    followup.start(QStringLiteral(PELCOR_FOLLOWUP),
                   {QStringLiteral("--followup"), json, QStringLiteral("--platform"),
                    QStringLiteral("offscreen"), QStringLiteral("--appname"),
                    QStringLiteral("crashapp")});
    QVERIFY(followup.waitForStarted());
    QTest::qWait(1500);
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(followup.state(), QProcess::Running);

    QVERIFY(replaceFile(json, QJsonDocument(fixtureReport()).toJson()));
    QVERIFY(QFile::remove(marker));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 60000);
    const QByteArray body = server.requests().first().body;
    QVERIFY2(body.contains(betterName), body.constData());
    QTRY_COMPARE_WITH_TIMEOUT(followup.state(), QProcess::NotRunning, 60000);
    QCOMPARE(followup.exitCode(), 0);
    QVERIFY(QFileInfo::exists(base + QStringLiteral(".sent")));
}

QTEST_GUILESS_MAIN(tst_CrashFollowup)
#include "tst_crashfollowup.moc"
