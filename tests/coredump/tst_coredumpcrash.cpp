// Real crashes whose cores the real systemd-coredump stores, turned into
// reports by pelcor-coredump-processor started as its user unit starts it, and
// judged against gdb's view of the same core.
#include "coredecompress.h"
#include "crashtest.h"
#include "pelcortest.h"
#include "storagefixture.h"
#include "storedcore.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Ordinary users without a password entry, outside the ranges systemd keeps
// for system and dynamic users (it grants those no access to their cores).
constexpr uint crashingUser = 40231;
// Used as the outsider in coreOfAnotherUserIsSkipped. cleanup() names both uids when it sweeps the
// storage directory, so a further test user has to be added there too.
constexpr uint otherUser = 40232;

QString processorPath()
{
    return QStringLiteral(PROCESSOR_PATH);
}

// Gives the arguments for setpriv, not a whole command line: callers start "setpriv" themselves.
// The group id is the same number as the user id, and the supplementary groups inherited from root
// are dropped, so that the command has no more access than an ordinary user.
QStringList asUser(uint uid, const QStringList &command)
{
    const QString id = QString::number(uid);
    return QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                       QStringLiteral("--clear-groups")}
        + command;
}

struct Run
{
    // Stays -1 when the processor timed out or was ended by a signal, so a comparison with 0 or 1
    // fails in those cases as well.
    int exitCode = -1;
    QByteArray standardError;
};

// core is empty when the pattern window failed or no core turned up in time. Tests check it before
// they dereference it, and compareWithGdb() relies on that.
struct Crash
{
    CrashTest::Result result;
    std::optional<Pelcor::StoredCore> core;
};

// The gdb's view of a core: the thread it reports as crashed and its top function.
struct GdbView
{
    // 0 means that gdb's output held no current thread line; compareWithGdb() takes this as an
    // unreadable core.
    qint64 crashedThread = 0;
    QString topFunction;
    int threads = 0;
};

// A sandbox whose processes run as uid, with data and configuration kept inside its own tree. By
// default OSTREL_DUMP_ONLY is set and no pelcor is linked, so the one report a test expects comes
// from the processor; with livePelcor, pelcor is linked and writes its own report first.
class CrashSandbox : public CrashTest::Sandbox
{
public:
    explicit CrashSandbox(uint uid, bool livePelcor = false)
        : m_uid(uid)
    {
        QFile::link(processorPath(), libexecDir() + QStringLiteral("/pelcor-coredump-processor"));
        if (livePelcor)
            QFile::link(QStringLiteral(PELCOR_PATH), libexecDir() + QStringLiteral("/pelcor"));
        else
            environment().insert(QStringLiteral("OSTREL_DUMP_ONLY"), QStringLiteral("1"));
        // reportsDir() is derived from the same dataHome(), so the two have to change together.
        environment().insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        environment().remove(QStringLiteral("OSTREL_KEEP_REPORTS"));
        // A server that is never asked: with nobody to ask and autoSubmit off,
        // the follow-up keeps the report waiting, which shows that it ran.
        QDir().mkpath(path() + QStringLiteral("/config/ostrel"));
        QFile config(path() + QStringLiteral("/config/ostrel/pelcor.conf"));
        config.open(QIODevice::WriteOnly);
        config.write("[General]\ndsn=http://PUBLIC_KEY@127.0.0.1:9/1\nautoSubmit=false\n");
        config.close();
        environment().insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config"));
        environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), path() + QStringLiteral("/none"));
        environment().remove(QStringLiteral("SENTRY_DSN"));
        // Has to follow the links, directories and configuration made above: the test runs as root
        // (StorageFixture::setUp() insists on it), while the processes that use this tree run as
        // uid.
        CrashTest::chownTree(path(), uid);
    }
    QString dataHome() const { return path() + QStringLiteral("/data"); }
    QString reportsDir() const { return dataHome() + QStringLiteral("/ostrel/reports"); }
    // Named by the pid of the crashed process. The tests read its presence as "crash not handled
    // yet" and its absence after a run as "handled".
    QString metadataPath(qint64 pid) const
    {
        return cacheDir() + QStringLiteral("/ostrel-metadata/%1.ini").arg(pid);
    }
    // Lists the JSON files alone; tests reach the .txt and .pending files of the same report by
    // swapping the suffix. A reports directory that does not exist yet gives an empty list.
    QStringList reports() const
    {
        QStringList paths;
        const QDir dir(reportsDir());
        for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files))
            paths << dir.filePath(name);
        return paths;
    }
    uint uid() const { return m_uid; }

private:
    uint m_uid;
};

// An unreadable or absent file looks the same as an empty one, so callers test for expected
// content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "Ns::f(int)" -> "Ns::f"
QString withoutParameters(const QString &function)
{
    // Cuts at the first parenthesis, wherever it is: a name beginning with "(anonymous namespace)"
    // would become empty. crashHere() is in a named namespace, so "CoredumpApp::crashHere()"
    // becomes "CoredumpApp::crashHere", the form gdbView() captures.
    const int open = function.indexOf(QLatin1Char('('));
    return open < 0 ? function : function.left(open);
}

using PelcorTest::readJson;
using PelcorTest::schemaErrors;

} // namespace

// Tests crash coredumpapp through crashAndStore(), hand the stored core to the processor, mostly
// through runProcessor(), and then inspect the sandbox's reports. The storage fixture is shared by
// all of them and set up once, whereas a sandbox belongs to a single test; cleanup() removes
// stored cores and resets compression between tests.
class CoredumpCrashTest : public QObject
{
    Q_OBJECT

private:
    // Keeps the socket server running across the tests; its destructor stops the server and
    // removes leftover cores. The kernel's pattern is not changed by setUp(), only inside
    // crashInWindow().
    CoredumpTest::StorageFixture m_storage;
    QTemporaryDir m_scratch;

    // Runs one crash and waits for its core. The application stops at its --go-file loop, the
    // callback opens the pattern window and creates the file, and the application then goes on to
    // its fault. Afterwards the storage is polled for a core with this pid and uid. A failure on
    // the way leaves core empty instead of failing the test here.
    Crash crashAndStore(CrashSandbox &sandbox, const QStringList &arguments = {})
    {
        Crash crash;
        // The pattern only while the crash runs (every other crash on the
        // machine meets it meanwhile): from the application object, which reads
        // it, to the beginning of the core dump.
        const QString goFile = sandbox.path() + QStringLiteral("/go");
        // Written by the callback through a reference, so it is meaningful only once run() has
        // returned.
        bool windowed = false;
        sandbox.setOnStarted([&](qint64 pid) {
            windowed = CoredumpTest::crashInWindow(m_storage.pattern(), pid, sandbox.logPath(), goFile);
        });
        // setpriv replaces itself with the command it is given, so the pid handed to the callback
        // is also coredumpapp's pid, under which the core is looked up. The go-file arguments come
        // before the caller's, an order that the commandLine check in reportFromStoredCore depends
        // on.
        crash.result = sandbox.run(
            asUser(sandbox.uid(),
                   QStringList{QStringLiteral(COREDUMPAPP_PATH), QStringLiteral("--go-file"), goFile}
                       + arguments),
            60000, QStringLiteral("setpriv"));
        // Without the window no core went to the fixture's systemd-coredump, and polling would
        // just use up the full minute.
        if (!windowed)
            return crash;
        const QDeadlineTimer deadline(60000);
        // systemd-coredump compresses and stores the core in a process of its own, so the file can
        // appear after the crashed process has been reaped.
        while (!deadline.hasExpired()) {
            const QVector<Pelcor::StoredCore> cores
                = Pelcor::storedCoresOf(crash.result.pid, sandbox.uid());
            if (!cores.isEmpty()) {
                crash.core = cores.first();
                break;
            }
            QThread::msleep(100);
        }
        return crash;
    }

    // Runs the processor to its end as uid, inside the sandbox's environment. The uid is a
    // separate parameter from the sandbox's own, and callers pass matching ones. After 180 seconds
    // the process is killed and the default Run is returned, with exitCode -1 and no error text.
    Run runProcessor(const CrashSandbox &sandbox, uint uid, const QStringList &arguments)
    {
        QProcess process;
        // environment() is not const, hence the cast; the result is copied and the sandbox stays
        // unchanged.
        QProcessEnvironment environment = const_cast<CrashSandbox &>(sandbox).environment();
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("setpriv"), asUser(uid, QStringList{processorPath()} + arguments));
        Run run;
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished(5000);
            return run;
        }
        // QProcess's exit code means nothing as a status after a crash, so a processor that died
        // from a signal is reported as -1.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.standardError = process.readAllStandardError();
        return run;
    }

    // The core as a plain file that gdb can read.
    QString plainCopy(const Pelcor::StoredCore &core)
    {
        // gdb can open the stored file directly, so no copy is made and the returned path lies in
        // the storage directory: callers must not modify or delete it. A compressed core is
        // unpacked into m_scratch, under a name made from its pid, and goes away with that
        // directory. An empty string stands for a failed decompression.
        if (core.compression == Pelcor::CoreCompression::None)
            return core.path;
        const QString path = m_scratch.filePath(QStringLiteral("core.%1").arg(core.pid));
        const int in = open(QFile::encodeName(core.path).constData(), O_RDONLY | O_CLOEXEC);
        const int out = open(QFile::encodeName(path).constData(),
                             O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const Pelcor::CoreCopy copy = Pelcor::decompressCore(in, core.compression, out, 0);
        close(in);
        close(out);
        return copy.error.isEmpty() ? path : QString();
    }

    // Asks gdb in batch mode and picks the answers out of its text. A timeout or text that does
    // not match leaves the default values, which compareWithGdb() rejects.
    GdbView gdbView(const Pelcor::StoredCore &core)
    {
        GdbView view;
        QProcess gdb;
        // -nx keeps the user's gdb init files out, and switching debuginfod off keeps gdb from
        // fetching symbols over the network, so the output depends less on the machine.
        gdb.start(QStringLiteral("gdb"),
                  {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
                   QStringLiteral("set debuginfod enabled off"), QStringLiteral("-ex"),
                   QStringLiteral("info threads"), QStringLiteral("-ex"), QStringLiteral("bt 1"),
                   QStringLiteral(COREDUMPAPP_PATH), plainCopy(core)});
        if (!gdb.waitForFinished(120000))
            return view;
        const QString output = QString::fromLocal8Bit(gdb.readAllStandardOutput());
        // gdb marks the selected thread with an asterisk, and on opening a core that is the thread
        // that took the signal. From "* 1 Thread 0x7f12 (LWP 4711)" this captures 4711, the kernel
        // thread id that coredumpapp logs too.
        static const QRegularExpression current(QStringLiteral("^\\* +\\d+ +Thread \\S+ \\(LWP (\\d+)\\)"),
                                                QRegularExpression::MultilineOption);
        // Matches the marked line as well as the others, so a crash with "--threads 3" gives 4:
        // three workers and the main thread.
        static const QRegularExpression thread(QStringLiteral("^[* ] +\\d+ +Thread "),
                                               QRegularExpression::MultilineOption);
        // gdb leaves out the address when the frame stands at the start of a source line, so that
        // part is optional. Both "#0  0x55d0 in CoredumpApp::crashHere () at" and the form without
        // the address give "CoredumpApp::crashHere".
        static const QRegularExpression top(
            QStringLiteral("^#0 +(?:0x[0-9a-f]+ in )?([A-Za-z_][A-Za-z0-9_:]*) \\("),
            QRegularExpression::MultilineOption);
        view.crashedThread = current.match(output).captured(1).toLongLong();
        view.topFunction = top.match(output).captured(1);
        // The iterator moves on in the loop's last clause, so the body counts one per match.
        for (auto it = thread.globalMatch(output); it.hasNext(); it.next())
            ++view.threads;
        return view;
    }

    // The report against gdb's view of the same core and the application's log.
    void compareWithGdb(const QJsonObject &report, const Crash &crash)
    {
        // Needs crash.core to be set. A failing QVERIFY or QCOMPARE returns from this helper, not
        // from the test slot that called it, which is why the call stands last in its test.
        const GdbView gdb = gdbView(*crash.core);
        QVERIFY2(gdb.crashedThread > 0 && !gdb.topFunction.isEmpty(), "gdb could not read the core");
        QCOMPARE(report.value(QStringLiteral("crashedThread")).toInt(), int(gdb.crashedThread));
        QByteArrayList fault;
        for (const QByteArray &line : crash.result.log) {
            if (line.startsWith("fault "))
                fault = line.split(' ');
        }
        // Splitting "fault crashHere 4711" at spaces puts the thread id at index 2. With no fault
        // line in the log, value(2) is empty and converts to 0, which cannot equal the id checked
        // above.
        QCOMPARE(fault.value(2).toLongLong(), gdb.crashedThread);
        const QJsonArray threads = report.value(QStringLiteral("threads")).toArray();
        QCOMPARE(threads.size(), gdb.threads);
        // The report is expected to list the crashed thread first, whatever its place in gdb's
        // list.
        const QJsonObject first = threads.first().toObject();
        QCOMPARE(first.value(QStringLiteral("id")).toInt(), int(gdb.crashedThread));
        QString topFunction;
        // Frames flagged as handler are passed over, so the name compared is that of the first
        // frame not belonging to signal handling.
        for (const QJsonValue &frame : first.value(QStringLiteral("frames")).toArray()) {
            if (!frame.toObject().value(QStringLiteral("handler")).toBool()) {
                topFunction = frame.toObject().value(QStringLiteral("function")).toString();
                break;
            }
        }
        QCOMPARE(withoutParameters(topFunction), gdb.topFunction);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        // A returned text is a reason why cores cannot be stored here, such as missing root
        // rights. Skipping in initTestCase() skips the test functions as well, so none of them
        // runs against a fixture that is half set up.
        const QString problem = m_storage.setUp(QStringLiteral(SYSTEMD_COREDUMP_DIR),
                                                QStringLiteral(FETCH_SCRIPT));
        if (!problem.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no systemd-coredump to store cores: ") + problem));
        // The crashes run as unprivileged users, from the build tree: a tree
        // below a directory closed to others (as mktemp -d makes) is out of
        // their reach.
        QProcess probe;
        // "test -x" runs under the crashing user's id because root's own check would pass even
        // where a parent directory is closed to that user.
        probe.start(QStringLiteral("setpriv"),
                    asUser(crashingUser, {QStringLiteral("test"), QStringLiteral("-x"),
                                          QStringLiteral(COREDUMPAPP_PATH)}));
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("the test users cannot reach the build tree (a parent directory is closed to others)");
        // What a run that was killed may have left.
        cleanup();
    }

    // QtTest calls this after each test function and each data row, also after a failure, so an
    // uncompressed row cannot leave its setting to the next crash. initTestCase() calls it once by
    // hand.
    void cleanup()
    {
        m_storage.setCompression(true);
        // The cores this test's users left.
        QDir storage(Pelcor::coredumpStorageDirectory());
        for (uint uid : {crashingUser, otherUser}) {
            // The name filter holds program and uid, as in "core.coredumpapp.40231.*", so cores of
            // other programs in the machine's real storage directory stay.
            for (const QString &name :
                 storage.entryList({QStringLiteral("core.coredumpapp.%1.*").arg(uid)}, QDir::Files))
                storage.remove(name);
        }
    }

    // The two rows also take plainCopy() through both of its branches.
    void reportFromStoredCore_data()
    {
        QTest::addColumn<bool>("compressed");
        QTest::newRow("zstd") << true;
        QTest::newRow("uncompressed") << false;
    }

    void reportFromStoredCore()
    {
        QFETCH(bool, compressed);
        // Must precede the crash, since systemd-coredump reads its configuration when it handles a
        // core.
        QVERIFY(m_storage.setCompression(compressed));
        CrashSandbox sandbox(crashingUser);
        const Crash crash = crashAndStore(sandbox, {QStringLiteral("--threads"), QStringLiteral("3")});
        QVERIFY(!crash.result.sanitizerReport);
        // For a crashed process exitCode is compared with the signal number. Had the fault not
        // ended the application, main() would have returned 99.
        QVERIFY2(crash.result.crashed && crash.result.exitCode == SIGSEGV,
                 crash.result.standardError.constData());
        QVERIFY2(crash.core, "systemd-coredump stored no core");
        QCOMPARE(crash.core->compression,
                 compressed ? Pelcor::CoreCompression::Zstd : Pelcor::CoreCompression::None);
        QCOMPARE(crash.core->signal, SIGSEGV);
        // Read before the processor runs, because a handled crash loses its metadata file, as
        // checked further down.
        const QByteArray metadata = readAll(sandbox.metadataPath(crash.result.pid));
        QVERIFY2(metadata.startsWith("[Ostrel]\n"), metadata.constData());

        const Run run = runProcessor(sandbox, crashingUser, {QStringLiteral("--scan")});
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        const QStringList reports = sandbox.reports();
        QCOMPARE(reports.size(), 1);
        QCOMPARE(schemaErrors(reports), QString());
        const QJsonObject report = readJson(reports.first());
        const QJsonObject application = report.value(QStringLiteral("application")).toObject();
        QCOMPARE(application.value(QStringLiteral("name")).toString(), QStringLiteral("coredumpapp"));
        QCOMPARE(application.value(QStringLiteral("pid")).toInt(), int(crash.result.pid));
        // This and the next three values are those coredumpapp sets through NolvaAboutData in its
        // main(); change them in both places.
        QCOMPARE(application.value(QStringLiteral("version")).toString(), QStringLiteral("4.2.1"));
        QCOMPARE(application.value(QStringLiteral("programName")).toString(), QStringLiteral("Core Keeper"));
        QCOMPARE(application.value(QStringLiteral("bugAddress")).toString(),
                 QStringLiteral("bugs@coredumpapp.invalid"));
        QCOMPARE(application.value(QStringLiteral("productName")).toString(),
                 QStringLiteral("coredumpapp-product"));
        QCOMPARE(application.value(QStringLiteral("executable")).toString(),
                 QStringLiteral(COREDUMPAPP_PATH));
        QCOMPARE(report.value(QStringLiteral("signal")).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("SIGSEGV"));
        QCOMPARE(report.value(QStringLiteral("storedCore")).toString(), crash.core->path);
        // The crashed application's Qt, from its modules in the core.
        QCOMPARE(report.value(QStringLiteral("system")).toObject().value(QStringLiteral("qt")).toString(),
                 QString::fromLatin1(qVersion()));
        // The channel's facts, which the metadata file carries too.
        QVERIFY(!application.value(QStringLiteral("libraryVersion")).toString().isEmpty());
        QCOMPARE(application.value(QStringLiteral("commandLine")).toVariant().toStringList(),
                 (QStringList{QStringLiteral(COREDUMPAPP_PATH), QStringLiteral("--go-file"),
                              sandbox.path() + QStringLiteral("/go"), QStringLiteral("--threads"),
                              QStringLiteral("3")}));
        QCOMPARE(application.value(QStringLiteral("workingDirectory")).toString(), sandbox.path());
        QString textPath = reports.first();
        textPath.replace(QStringLiteral(".json"), QStringLiteral(".txt"));
        QVERIFY(readAll(textPath).contains("Full core: " + QFile::encodeName(crash.core->path) + '\n'));

        // Handled: the metadata file is gone, and so is the decompressed copy.
        QVERIFY(!QFile::exists(sandbox.metadataPath(crash.result.pid)));
        QCOMPARE(QDir(sandbox.cacheDir() + QStringLiteral("/ostrel/coredumps"))
                     .entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList());
        // The follow-up ran as after pelcor's own report.
        QString pendingPath = reports.first();
        pendingPath.replace(QStringLiteral(".json"), QStringLiteral(".pending"));
        // The follow-up may still be at work when the processor has exited, so its file is waited
        // for, up to 30 seconds.
        const QDeadlineTimer followupDeadline(30000);
        while (!QFile::exists(pendingPath) && !followupDeadline.hasExpired())
            QThread::msleep(50);
        QVERIFY2(readAll(pendingPath).contains("\"waitsForConsent\":true"), qPrintable(pendingPath));

        // A second scan finds nothing left to do.
        QCOMPARE(runProcessor(sandbox, crashingUser, {QStringLiteral("--scan")}).exitCode, 0);
        QCOMPARE(sandbox.reports().size(), 1);

        compareWithGdb(report, crash);
    }

    // Started by its path unit when the metadata file appears, the processor
    // is usually there before systemd-coredump has stored the core.
    void scanWaitsForTheCore()
    {
        CrashSandbox sandbox(crashingUser);
        const Crash crash = crashAndStore(sandbox);
        QVERIFY2(crash.core, "systemd-coredump stored no core");
        // Moving the stored core away recreates the moment at which the metadata file exists and
        // the core does not, without depending on a race.
        const QString hidden = m_scratch.filePath(QStringLiteral("hidden-core"));
        QVERIFY(QFile::rename(crash.core->path, hidden));

        QProcess processor;
        processor.setProcessEnvironment(sandbox.environment());
        processor.start(QStringLiteral("setpriv"),
                        asUser(crashingUser, {processorPath(), QStringLiteral("--scan")}));
        QVERIFY(processor.waitForStarted(10000));
        // Still running after 1.5 seconds is the expected result here: waitForFinished() returning
        // true would mean that the scan gave up or ended without the core.
        QVERIFY2(!processor.waitForFinished(1500), "the scan did not wait for the core");
        QVERIFY(QFile::rename(hidden, crash.core->path));
        QVERIFY(processor.waitForFinished(60000));
        QVERIFY2(processor.exitCode() == 0, processor.readAllStandardError().constData());
        QCOMPARE(sandbox.reports().size(), 1);
        QCOMPARE(readJson(sandbox.reports().first()).value(QStringLiteral("storedCore")).toString(),
                 crash.core->path);
        QVERIFY(!QFile::exists(sandbox.metadataPath(crash.result.pid)));
    }

    // When pelcor has already reported the crash, the scan has to add the core's path to that
    // report and not write a second one. The report is therefore checked before the scan, without
    // storedCore, and after it, at the same path.
    void livePelcorReportNamesTheCore()
    {
        CrashSandbox sandbox(crashingUser, /*livePelcor=*/true);
        Crash crash = crashAndStore(sandbox);
        QVERIFY(!crash.result.sanitizerReport);
        QVERIFY2(crash.core, "systemd-coredump stored no core");
        // pelcor writes its report after the crashed process has gone.
        QVERIFY(CrashTest::waitForPelcorStages(sandbox, crash.result));
        QCOMPARE(sandbox.reports().size(), 1); // pelcor's own
        const QString livePath = sandbox.reports().first();
        QVERIFY(readJson(livePath).value(QStringLiteral("storedCore")).isUndefined());

        const Run run = runProcessor(sandbox, crashingUser, {QStringLiteral("--scan")});
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QCOMPARE(sandbox.reports(), QStringList{livePath});
        const QJsonObject report = readJson(livePath);
        QCOMPARE(report.value(QStringLiteral("storedCore")).toString(), crash.core->path);
        // coredumpapp starts 3 workers by default, which makes 4 with the main thread; any further
        // threads in the process are allowed for.
        QVERIFY(report.value(QStringLiteral("threads")).toArray().size() >= 4);
        QCOMPARE(schemaErrors({livePath}), QString());
        QString textPath = livePath;
        textPath.replace(QStringLiteral(".json"), QStringLiteral(".txt"));
        QVERIFY(readAll(textPath).contains("Full core: " + QFile::encodeName(crash.core->path) + '\n'));
        QVERIFY(!QFile::exists(sandbox.metadataPath(crash.result.pid)));
    }

    // Covers both ways to reach a foreign core. Naming it explicitly is an error, with exit code 1
    // and a message, whereas a scan that has nothing of its own to handle succeeds with 0. Neither
    // may write a report.
    void coreOfAnotherUserIsSkipped()
    {
        CrashSandbox sandbox(crashingUser);
        const Crash crash = crashAndStore(sandbox);
        QVERIFY2(crash.core, "systemd-coredump stored no core");

        // Has a tree and reports directory of its own, so a report made by mistake would show up
        // in other.reports().
        CrashSandbox other(otherUser);
        const Run given = runProcessor(other, otherUser, {crash.core->path});
        QCOMPARE(given.exitCode, 1);
        QVERIFY2(given.standardError.contains("skipping " + QFile::encodeName(crash.core->path)
                                              + ": Permission denied"),
                 given.standardError.constData());
        QCOMPARE(other.reports(), QStringList());
        // The crashing user's own metadata file is not the other's to handle.
        QCOMPARE(runProcessor(other, otherUser, {QStringLiteral("--scan")}).exitCode, 0);
        QVERIFY(QFile::exists(sandbox.metadataPath(crash.result.pid)));
        QCOMPARE(other.reports(), QStringList());
    }

    void truncatedCoreGivesIncompleteReport()
    {
        CrashSandbox sandbox(crashingUser);
        const Crash crash = crashAndStore(sandbox);
        QVERIFY2(crash.core, "systemd-coredump stored no core");
        // The same core cut short, under systemd-coredump's name for it.
        const QByteArray whole = readAll(crash.core->path);
        QVERIFY(whole.size() > 4096);
        // The copy lies in the sandbox and keeps the full file name, compression suffix included;
        // only the content differs from a stored core.
        const QString cut = sandbox.path() + QLatin1Char('/') + QFileInfo(crash.core->path).fileName();
        {
            // The inner scope closes the file, so its data is flushed before the processor opens
            // it.
            QFile file(cut);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Half of the stored bytes, which are compressed by default, so the compressed stream
            // itself breaks off.
            file.write(whole.left(whole.size() / 2));
        }
        CrashTest::chownTree(cut, crashingUser);

        const Run run = runProcessor(sandbox, crashingUser, {cut});
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        const QStringList reports = sandbox.reports();
        QCOMPARE(reports.size(), 1);
        const QJsonObject report = readJson(reports.first());
        const QString incomplete
            = report.value(QStringLiteral("incomplete")).toVariant().toStringList().join(QLatin1Char('\n'));
        QVERIFY2(incomplete.contains(QStringLiteral("could be read only up to byte")), qPrintable(incomplete));
        QCOMPARE(report.value(QStringLiteral("storedCore")).toString(), cut);
        QCOMPARE(report.value(QStringLiteral("application")).toObject().value(QStringLiteral("version")).toString(),
                 QStringLiteral("4.2.1"));
        // The core was given by path and not found by a scan, yet the crash counts as handled and
        // its metadata file goes as well.
        QVERIFY(!QFile::exists(sandbox.metadataPath(crash.result.pid)));
        QCOMPARE(schemaErrors(reports), QString());
    }
};

// Supplies a QCoreApplication and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(CoredumpCrashTest)
#include "tst_coredumpcrash.moc"
