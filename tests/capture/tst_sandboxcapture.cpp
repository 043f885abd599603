// Real crashes of a multi-threaded Qt application inside a seccomp sandbox that
// refuses tracing (and reading another process's memory), with the real pelcor
// started by the crashed process inside the same sandbox: the report equals
// the one of the same crash traced outside it, and peers that misbehave on the
// reporter socket never keep the crashed process from ending.
#include "pelcortest.h"

#include <QtTest/QtTest>

#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

class tst_SandboxCapture : public QObject
{
    Q_OBJECT

private slots:
    void launcherRefuses_data();
    void launcherRefuses();
    void sameReportAsTraced_data();
    void sameReportAsTraced();
    void twoFaultsInTheStrictestSandbox();
    void forgedSocketNamesIgnored();
    void misbehavingPeers_data();
    void misbehavingPeers();
};

namespace {

// Threads asleep and in event loops, each settled where it waits, so that two
// crashes find them at the same point.
const QStringList busyApplication{QStringLiteral("--threads"), QStringLiteral("3"),
                                  QStringLiteral("--qt-threads"), QStringLiteral("2"),
                                  QStringLiteral("--settle")};

QString seccompRun()
{
    return binDir() + QStringLiteral("/seccomprun");
}

struct Crash
{
    std::unique_ptr<Sandbox> sandbox; // its files, kept until the checks are done
    Result result;
    QJsonObject report; // the one report, empty when there is not exactly one
    QString jsonPath;
};

// A user id that owns no process and no file.
constexpr uid_t unusedUid = 61936;

// The crash of reportapp with arguments, under the seccomp profile (none:
// outside any sandbox), with the real pelcor; as user uid when it is not 0
// (root's capabilities pass the kernel's checks for reading another process).
Crash crash(const QString &profile, const QStringList &arguments, uid_t uid = 0)
{
    Crash crash;
    crash.sandbox.reset(new Sandbox);
    Sandbox &sandbox = *crash.sandbox;
    usePelcor(sandbox);
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    QString app = reportApp();
    QString launcher = seccompRun();
    if (uid != 0) {
        app = copyProgramsFor(sandbox);
        launcher = QFileInfo(app).path() + QStringLiteral("/seccomprun");
        QFile::copy(seccompRun(), launcher);
        chownTree(sandbox.path(), uid);
    }
    QString program = app;
    QStringList programArguments = arguments;
    if (!profile.isEmpty()) {
        program = launcher;
        programArguments = QStringList{profile, app} + arguments;
    }
    crash.result = uid == 0
        ? sandbox.run(programArguments, 60000, program)
        : sandbox.run(asUser(uid, program, programArguments), 60000, QStringLiteral("setpriv"));
    waitForAnalysis(sandbox, crash.result);
    const QStringList paths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    if (paths.size() == 1) {
        crash.jsonPath = paths.first();
        crash.report = readJson(crash.jsonPath);
    }
    return crash;
}

QJsonArray threads(const QJsonObject &report)
{
    return report.value(QStringLiteral("threads")).toArray();
}

QStringList threadNames(const QJsonObject &report)
{
    QStringList names;
    for (const QJsonValue &thread : threads(report))
        names << thread.toObject().value(QStringLiteral("name")).toString();
    names.sort();
    return names;
}

QJsonObject crashedThread(const QJsonObject &report)
{
    return threadById(report,
                      report.value(QStringLiteral("crashedThread")).toVariant().toLongLong());
}

// A thread's frames from the interrupted one outwards, by function; where a
// frame has no function, by its module's file name and offset.
QStringList interruptedFrames(const QJsonObject &thread)
{
    QStringList names;
    for (const QJsonValue &value : thread.value(QStringLiteral("frames")).toArray()) {
        const QJsonObject frame = value.toObject();
        if (frame.value(QStringLiteral("handler")).toBool())
            continue;
        const QJsonValue function = frame.value(QStringLiteral("function"));
        names
            << (function.isString()
                    ? function.toString()
                    : frame.value(QStringLiteral("module")).toString().section(QLatin1Char('/'), -1)
                        + QLatin1Char('+') + frame.value(QStringLiteral("offset")).toString());
    }
    return names;
}

// The tids of the threads that logged their fault.
QList<qint64> faultingTids(const Result &result)
{
    QList<qint64> tids;
    for (int i = 0; logEntry(result, "fault", i).size() >= 4; ++i)
        tids << logEntry(result, "fault", i).at(3).toLongLong();
    return tids;
}

QByteArray textReport(const Crash &crash)
{
    QFile text(crash.jsonPath.chopped(5) + QStringLiteral(".txt"));
    return text.open(QIODevice::ReadOnly) ? text.readAll() : QByteArray();
}

QByteArray capturedLine(const QByteArray &text)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("Captured: "))
            return line;
    }
    return QByteArray();
}

// What every report of these crashes shows: the process ended after pelcor,
// one complete report that validates, taken the way expected, the crashed
// thread one that faulted, sitting in the function that faulted.
void verifyReport(const Crash &crash, const QString &capture)
{
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    QVERIFY(!crash.result.sanitizerReport);
    VERIFY_CRASH(!crash.report.isEmpty(), crash);
    const QString errors = schemaErrors({crash.jsonPath});
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    VERIFY_CRASH(crash.report.value(QStringLiteral("capture")).toString() == capture, crash);
    const QJsonArray incomplete = crash.report.value(QStringLiteral("incomplete")).toArray();
    QVERIFY2(incomplete.isEmpty(),
             qPrintable(capture + QLatin1Char(' ')
                        + QString::fromUtf8(QJsonDocument(incomplete).toJson())));
    QCOMPARE(crash.report.value(QStringLiteral("application"))
                 .toObject()
                 .value(QStringLiteral("pid"))
                 .toVariant()
                 .toLongLong(),
             crash.result.pid);

    const QJsonObject crashed = crashedThread(crash.report);
    VERIFY_CRASH(faultingTids(crash.result)
                     .contains(crashed.value(QStringLiteral("id")).toVariant().toLongLong()),
                 crash);
    QVERIFY(crashed.value(QStringLiteral("crashed")).toBool());
    const QStringList frames = interruptedFrames(crashed);
    VERIFY_CRASH(!frames.isEmpty() && frames.first().contains(QLatin1String("faultWithSegv")),
                 crash);
    for (const QJsonValue &thread : threads(crash.report))
        VERIFY_CRASH(!interruptedFrames(thread.toObject()).isEmpty(), crash);
    VERIFY_CRASH(!capturedLine(textReport(crash)).isEmpty(), crash);
}

qint64 monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

qint64 readStamp(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// A line of the stand-in's report that matches pattern word by word, where
// "*" stands for a number above zero.
bool hasRecord(const Result &result, const QByteArray &pattern)
{
    const QByteArrayList expected = pattern.split(' ');
    for (const QByteArray &line : result.report) {
        const QByteArrayList words = line.split(' ');
        if (words.size() != expected.size())
            continue;
        bool matches = true;
        for (int i = 0; i < words.size() && matches; ++i)
            matches = expected.at(i) == "*" ? words.at(i).toLongLong() > 0
                                            : expected.at(i) == words.at(i);
        if (matches)
            return true;
    }
    return false;
}

// Sockets named like the crashed process's in directories of their own, as
// anybody may bind them, each answering the memory session with zeros: a
// capture that used one would find no saved contexts and write no report.
class ForgedSockets
{
public:
    ForgedSockets(const QString &directory, qint64 pid, int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString place = QStringLiteral("%1/%2").arg(directory).arg(i);
            QDir().mkpath(place);
            const QByteArray path
                = QFile::encodeName(QStringLiteral("%1/ostrel_%2").arg(place).arg(pid));
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
                || listen(fd, 8) != 0) {
                close(fd);
                continue;
            }
            m_listeners.push_back(fd);
        }
        if (pipe(m_stop) == 0)
            m_server = std::thread([this] { serve(); });
    }
    ~ForgedSockets()
    {
        if (m_server.joinable()) {
            close(m_stop[1]);
            m_server.join();
            close(m_stop[0]);
        }
        for (const int fd : m_listeners)
            close(fd);
    }
    int bound() const { return int(m_listeners.size()); }
    int connections() const { return m_connections.load(); }

private:
    void serve()
    {
        std::vector<pollfd> descriptors{{m_stop[0], POLLIN, 0}};
        for (const int fd : m_listeners)
            descriptors.push_back({fd, POLLIN, 0});
        while (poll(descriptors.data(), descriptors.size(), -1) >= 0
               && descriptors.front().revents == 0) {
            for (std::size_t i = 1; i < descriptors.size(); ++i) {
                if (!(descriptors[i].revents & POLLIN))
                    continue;
                const int connection = accept4(descriptors[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                ++m_connections;
                answerWithZeros(connection);
                close(connection);
            }
        }
    }

    static bool receive(int fd, char *buffer, std::size_t size)
    {
        while (size > 0) {
            pollfd descriptor = {fd, POLLIN, 0};
            if (poll(&descriptor, 1, 5000) <= 0)
                return false;
            const ssize_t got = recv(fd, buffer, size, 0);
            if (got <= 0)
                return false;
            buffer += got;
            size -= std::size_t(got);
        }
        return true;
    }

    // The handshake echoed, then every request answered with as many zeros.
    static void answerWithZeros(int fd)
    {
        char request[21];
        if (!receive(fd, request, sizeof(request))
            || send(fd, request, sizeof(request), MSG_NOSIGNAL) != ssize_t(sizeof(request)))
            return;
        static const char zeros[4096] = {};
        quint64 ask[2];
        while (receive(fd, reinterpret_cast<char *>(ask), sizeof(ask)) && ask[1] > 0) {
            for (quint64 left = qMin<quint64>(ask[1], 64 << 20); left > 0;) {
                const ssize_t sent = send(
                    fd, zeros, std::size_t(qMin<quint64>(left, sizeof(zeros))), MSG_NOSIGNAL);
                if (sent <= 0)
                    return;
                left -= quint64(sent);
            }
        }
    }

    std::vector<int> m_listeners;
    int m_stop[2] = {-1, -1};
    std::thread m_server;
    std::atomic<int> m_connections{0};
};

} // namespace

// The application sandbox's profile refuses more than tracing, which the crashes
// below do not show: a program that needs it fails there and runs under a
// profile that allows it.
void tst_SandboxCapture::launcherRefuses_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("allowing");
    QTest::addColumn<QStringList>("command");

    QTest::newRow("user namespace")
        << QStringLiteral("flatpak-devel") << QStringLiteral("ptrace")
        << QStringList{QStringLiteral("unshare"), QStringLiteral("--user"), QStringLiteral("true")};
    QTest::newRow("other personality")
        << QStringLiteral("flatpak") << QStringLiteral("flatpak-devel")
        << QStringList{QStringLiteral("setarch"), QStringLiteral("linux32"),
                       QStringLiteral("true")};
}

void tst_SandboxCapture::launcherRefuses()
{
    QFETCH(QString, profile);
    QFETCH(QString, allowing);
    QFETCH(QStringList, command);

    auto exitCode = [&](const QString &under) {
        QProcess process;
        process.start(seccompRun(), QStringList{under} + command);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    };
    if (exitCode(allowing) != 0)
        QSKIP("the command does not run here even without the refusal");
    QCOMPARE(exitCode(profile), 1);
}

void tst_SandboxCapture::sameReportAsTraced_data()
{
    QTest::addColumn<QString>("profile");
    // Where the traced twin runs: outside any sandbox, or in the same sandbox
    // as it is for development, where tracing is allowed (the sandbox changes
    // the application too: without clone3 its threads start through clone).
    QTest::addColumn<QString>("tracedProfile");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<bool>("unprivileged");
    // What only the sandboxed crash does: the traced twin could not be traced.
    QTest::addColumn<QStringList>("restricting");

    QTest::newRow("ptrace refused") << QStringLiteral("ptrace") << QString() << busyApplication
                                    << QStringLiteral("process_vm_readv") << false << QStringList();
    QTest::newRow("ptrace and process_vm_readv refused")
        << QStringLiteral("ptrace-vmread") << QString() << busyApplication
        << QStringLiteral("socket") << false << QStringList();
    QTest::newRow("application sandbox, not for development")
        << QStringLiteral("flatpak") << QStringLiteral("flatpak-devel") << busyApplication
        << QStringLiteral("process_vm_readv") << false << QStringList();
    QTest::newRow("ptrace and process_vm_readv refused, worker thread faults")
        << QStringLiteral("ptrace-vmread") << QString()
        << busyApplication + QStringList{QStringLiteral("--on"), QStringLiteral("worker")}
        << QStringLiteral("socket") << false << QStringList();
    QTest::newRow("application sandbox, unprivileged user")
        << QStringLiteral("flatpak") << QStringLiteral("flatpak-devel") << busyApplication
        << QStringLiteral("process_vm_readv") << true << QStringList();
    QTest::newRow("ptrace and process_vm_readv refused, unprivileged user")
        << QStringLiteral("ptrace-vmread") << QString() << busyApplication
        << QStringLiteral("socket") << true << QStringList();
    // Its /proc files are root's: the process sends its map, threads and
    // auxiliary vector itself, and ptrace and process_vm_readv are refused by
    // the kernel, sandbox or not.
    const QStringList nonDumpable{QStringLiteral("--non-dumpable")};
    QTest::newRow("non-dumpable application, unprivileged user")
        << QString() << QString() << busyApplication << QStringLiteral("socket") << true
        << nonDumpable;
    QTest::newRow("non-dumpable application, ptrace refused, unprivileged user")
        << QStringLiteral("ptrace") << QString() << busyApplication << QStringLiteral("socket")
        << true << nonDumpable;
    QTest::newRow("non-dumpable application, worker thread faults, unprivileged user")
        << QString() << QString()
        << busyApplication + QStringList{QStringLiteral("--on"), QStringLiteral("worker")}
        << QStringLiteral("socket") << true << nonDumpable;
}

void tst_SandboxCapture::sameReportAsTraced()
{
    QFETCH(QString, profile);
    QFETCH(QString, tracedProfile);
    QFETCH(QStringList, arguments);
    QFETCH(QString, capture);
    QFETCH(bool, unprivileged);
    QFETCH(QStringList, restricting);
    if (unprivileged && geteuid() != 0)
        QSKIP("Needs root to run the application and pelcor as another user");
    const uid_t uid = unprivileged ? unusedUid : 0;

    const Crash traced = crash(tracedProfile, arguments, uid);
    CHECK(verifyReport(traced, QStringLiteral("ptrace")));
    const Crash sandboxed = crash(profile, arguments + restricting, uid);
    CHECK(verifyReport(sandboxed, capture));

    // The crashed process ends the same way.
    QCOMPARE(sandboxed.result.crashed, traced.result.crashed);
    QCOMPARE(sandboxed.result.exitCode, traced.result.exitCode);

    // The same threads, the same one crashed, each with the same frames from
    // the interrupted one outwards.
    VERIFY_CRASH(threadNames(sandboxed.report) == threadNames(traced.report), sandboxed);
    QCOMPARE(crashedThread(sandboxed.report).value(QStringLiteral("name")).toString(),
             crashedThread(traced.report).value(QStringLiteral("name")).toString());
    for (const QString &name : threadNames(traced.report)) {
        const QStringList expected = interruptedFrames(threadByName(traced.report, name));
        const QStringList got = interruptedFrames(threadByName(sandboxed.report, name));
        QVERIFY2(got == expected,
                 qPrintable(QStringLiteral("thread %1:\ntraced: %2\nsandboxed: %3")
                                .arg(name, expected.join(QStringLiteral(" < ")),
                                     got.join(QStringLiteral(" < ")))));
    }

    // The signal's details, from the saved context where no handler frame is
    // there to read them from.
    const QJsonObject signal = sandboxed.report.value(QStringLiteral("signal")).toObject();
    QCOMPARE(signal, traced.report.value(QStringLiteral("signal")).toObject());
    QCOMPARE(signal.value(QStringLiteral("codeName")).toString(), QStringLiteral("SEGV_MAPERR"));

    // The text says how each was taken.
    QVERIFY(capturedLine(textReport(sandboxed)) != capturedLine(textReport(traced)));
}

void tst_SandboxCapture::twoFaultsInTheStrictestSandbox()
{
    const Crash crash = ::crash(QStringLiteral("ptrace-vmread"), {QStringLiteral("--two-faults")});
    CHECK(verifyReport(crash, QStringLiteral("socket")));
    QCOMPARE(faultingTids(crash.result).size(), 2);
    QCOMPARE(threadNames(crash.report),
             QStringList({QStringLiteral("faulter-a"), QStringLiteral("faulter-b"),
                          QStringLiteral("reportapp")}));
    const QString crashedName
        = crashedThread(crash.report).value(QStringLiteral("name")).toString();
    VERIFY_CRASH(crashedName == QLatin1String("faulter-a")
                     || crashedName == QLatin1String("faulter-b"),
                 crash);
    // The other one is seen where it faulted too, not inside the handler.
    const QJsonObject other
        = threadByName(crash.report,
                       crashedName == QLatin1String("faulter-a") ? QStringLiteral("faulter-b")
                                                                 : QStringLiteral("faulter-a"));
    QVERIFY(!other.value(QStringLiteral("crashed")).toBool());
    const QStringList otherFrames = interruptedFrames(other);
    VERIFY_CRASH(!otherFrames.isEmpty()
                     && otherFrames.first().contains(QLatin1String("faultWithSegv")),
                 crash);
}

// Without a runtime directory (cron, su, containers) the library listens in
// one of Qt's making, which pelcor learns from the channel alone: sockets of
// the same name elsewhere are never asked, however many there are.
void tst_SandboxCapture::forgedSocketNamesIgnored()
{
    Crash crash;
    crash.sandbox.reset(new Sandbox);
    Sandbox &sandbox = *crash.sandbox;
    usePelcor(sandbox);
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    sandbox.environment().remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString go = sandbox.path() + QStringLiteral("/go");
    QTemporaryDir forgedPlaces;
    QVERIFY(forgedPlaces.isValid());
    std::unique_ptr<ForgedSockets> forged;
    sandbox.setOnStarted([&](qint64 pid) {
        forged.reset(new ForgedSockets(forgedPlaces.path(), pid, 500));
        QFile(go).open(QIODevice::WriteOnly);
    });
    crash.result = sandbox.run(
        QStringList{QStringLiteral("ptrace-vmread"), reportApp(), QStringLiteral("--wait-for"), go}
            + busyApplication,
        60000, seccompRun());
    waitForAnalysis(sandbox, crash.result);
    const QStringList paths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    if (paths.size() == 1) {
        crash.jsonPath = paths.first();
        crash.report = readJson(crash.jsonPath);
    }
    QVERIFY(forged);
    QCOMPARE(forged->bound(), 500);
    CHECK(verifyReport(crash, QStringLiteral("socket")));
    for (const char *name : {"reportapp", "sleeper-1", "sleeper-3", "qt-1", "qt-2"})
        VERIFY_CRASH(threadNames(crash.report).contains(QLatin1String(name)), crash);
    QCOMPARE(forged->connections(), 0);
}

void tst_SandboxCapture::misbehavingPeers_data()
{
    QTest::addColumn<QByteArray>("actions");
    QTest::addColumn<QByteArrayList>("records");
    QTest::addColumn<QByteArray>("message");

    // Refused before anything is read: no echo, no memory.
    QTest::newRow("child of the reporter asks for memory")
        << QByteArray("impostor-memory") << QByteArrayList{"impostor-memory 0"}
        << QByteArray("Warning: peer pid does not match Pelcor pid\n");
    // A wrong request ends only its session: the socket serves the next one.
    QTest::newRow("reporter asks for more than 64 MiB")
        << QByteArray("memory-toolong,grant=self")
        << QByteArrayList{"memory toolong 0 closed", "reply *"}
        << QByteArray("Ostrel: ptrace access transferred to ");
    // The session's time is bounded: after it the crashed process stops sending.
    QTest::newRow("reporter stops reading") << QByteArray("memory-stall=4000,grant=self")
                                            << QByteArrayList{"memory stalled * closed", "reply *"}
                                            << QByteArray("Ostrel: ptrace access transferred to ");
    QTest::newRow("reporter vanishes while memory is sent")
        << QByteArray("memory-vanish") << QByteArrayList{"memory vanished *"}
        << QByteArray("Ostrel: ptrace access transferred to ");
}

void tst_SandboxCapture::misbehavingPeers()
{
    QFETCH(QByteArray, actions);
    QFETCH(QByteArrayList, records);
    QFETCH(QByteArray, message);

    Sandbox sandbox;
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    sandbox.installReporter();
    sandbox.setReporterActions(actions);
    const QString stamp = sandbox.path() + QStringLiteral("/fault");
    const Result result = sandbox.run(
        QStringList{QStringLiteral("ptrace-vmread"), reportApp(), QStringLiteral("--stamp"), stamp}
            + busyApplication,
        60000, seccompRun());
    const qint64 endedNs = monotonicNs();

    QVERIFY2(endedAfterReporter(result, SIGSEGV), result.standardError.constData());
    QVERIFY(!result.sanitizerReport);
    // Well within the wait for the reporter, however the session went.
    const qint64 faultNs = readStamp(stamp);
    QVERIFY(faultNs > 0);
    QVERIFY2(endedNs - faultNs < 10000000000LL,
             qPrintable(QStringLiteral("%1 ms").arg((endedNs - faultNs) / 1000000)));

    for (const QByteArray &record : records)
        QVERIFY2(hasRecord(result, record),
                 (record + " not in:\n" + result.report.join('\n')).constData());
    QVERIFY2(result.standardError.contains(message), result.standardError.constData());
}

QTEST_GUILESS_MAIN(tst_SandboxCapture)
#include "tst_sandboxcapture.moc"
