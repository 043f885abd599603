// A program with raised privileges (set-uid root, or the file capability
// cap_dac_override) links the library and is started by an unprivileged user
// who controls LIBEXEC_PATH, XDG_CACHE_HOME and the runtime directory, plants a
// symbolic link where the metadata file would go, and crashes the program
// himself: nothing outside that user's own files is created or changed, and the
// reporter found on the fixed search list runs as that user. An unprivileged
// process never writes through a link planted at its own metadata path either.
#include "hardening.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace CrashTest;

class tst_Privileged : public QObject
{
    Q_OBJECT

private slots:
    void raisedPrivileges_data();
    void raisedPrivileges();
    void plantedLinkInOwnProcess();
};

namespace {

// Owns no process and no file here; not the user of the other tests, which
// limit that user's processes.
constexpr uid_t unusedUid = 61923;

const QByteArray precious = "precious\n";

QStringList asUnusedUser(const QStringList &command)
{
    const QString id = QString::number(unusedUid);
    return QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                       QStringLiteral("--clear-groups")}
    + command;
}

bool writeFile(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool copyExecutable(const QString &from, const QString &to, mode_t mode)
{
    return QFile::copy(from, to) && ::chmod(QFile::encodeName(to).constData(), mode) == 0;
}

// Every entry under root with its owner, mode, size and modification time,
// except those owned by user (and the core-pattern fixture, rewritten per run).
QStringList entriesNotOwnedBy(const QString &root, uid_t user)
{
    QStringList entries;
    const auto describe = [&](const QString &path) {
        struct stat info = {};
        if (lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_uid == user
            || path == root + QStringLiteral("/core_pattern"))
            return;
        entries << QStringLiteral("%1 uid=%2 gid=%3 mode=%4 size=%5 mtime=%6.%7")
                       .arg(path)
                       .arg(info.st_uid)
                       .arg(info.st_gid)
                       .arg(info.st_mode, 0, 8)
                       .arg(info.st_size)
                       .arg(info.st_mtim.tv_sec)
                       .arg(info.st_mtim.tv_nsec);
    };
    describe(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        describe(it.next());
    return entries;
}

// Entries owned by user outside the places given to that user.
QStringList entriesOfUserOutside(const QString &root, uid_t user, const QStringList &places)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info = {};
        if (lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_uid != user)
            continue;
        const bool given = std::any_of(places.begin(), places.end(), [&](const QString &place) {
            return path == place || path.startsWith(place + QLatin1Char('/'));
        });
        if (!given)
            entries << path;
    }
    return entries;
}

// Waits for the test application's "waiting" line; returns it, or empty.
QByteArray waitForWaitingLine(const QString &logPath)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        for (const QByteArray &line : readFile(logPath).split('\n')) {
            if (line.startsWith("waiting "))
                return line;
        }
        QThread::msleep(50);
    }
    return QByteArray();
}

// What the user does to the running program: plant a link where its metadata
// file would go (when linkDir is given), then crash it with kill -SEGV.
void plantLinkAndCrash(qint64 pid, const QString &linkDir, const QString &target)
{
    if (!linkDir.isEmpty()) {
        const QByteArray link = QFile::encodeName(linkDir + QStringLiteral("/%1.ini").arg(pid));
        if (symlink(QFile::encodeName(target).constData(), link.constData()) == 0)
            lchown(link.constData(), unusedUid, unusedUid);
    }
    QProcess::execute(
        QStringLiteral("setpriv"),
        asUnusedUser({QStringLiteral("kill"), QStringLiteral("-SEGV"), QString::number(pid)}));
}

// The privileged programs of one run. They are removed as soon as the run is
// over, and in any case when this goes out of scope, also after a failed check.
class PrivilegedPrograms
{
public:
    ~PrivilegedPrograms() { remove(); }
    void add(const QString &path) { m_paths << path; }
    void remove()
    {
        for (const QString &path : qAsConst(m_paths)) {
            ::chmod(QFile::encodeName(path).constData(), 0);
            QFile::remove(path);
        }
        m_paths.clear();
    }

private:
    QStringList m_paths;
};

} // namespace

void tst_Privileged::raisedPrivileges_data()
{
    QTest::addColumn<bool>("setuid"); // else cap_dac_override
    // Else XDG_CACHE_HOME and XDG_RUNTIME_DIR in a directory only root may enter.
    QTest::addColumn<bool>("plantLink");

    QTest::newRow("set-uid root, link planted at the metadata path") << true << true;
    QTest::newRow("set-uid root, cache and runtime in root's directory") << true << false;
    QTest::newRow("cap_dac_override, link planted at the metadata path") << false << true;
    QTest::newRow("cap_dac_override, cache and runtime in root's directory") << false << false;
}

void tst_Privileged::raisedPrivileges()
{
    QFETCH(bool, setuid);
    QFETCH(bool, plantLink);
    if (!canFakeCorePattern())
        QSKIP("Needs root: privileged programs, another user, and a piped core pattern in a "
              "private mount namespace");
    if (!setuid && QStandardPaths::findExecutable(QStringLiteral("setcap")).isEmpty())
        QSKIP("setcap (Debian's libcap2-bin) is not installed");

    Sandbox sandbox;
    const QString root = sandbox.path();
    struct statvfs filesystem = {};
    if (statvfs(QFile::encodeName(root).constData(), &filesystem) == 0
        && (filesystem.f_flag & ST_NOSUID))
        QSKIP("The temporary directory's filesystem is mounted nosuid");

    // Root's part: the program, the reporter and the core-dump processor beside
    // it (the fixed part of the search list), and a file only root may touch.
    const QString priv = root + QStringLiteral("/priv");
    const QString rootOnly = root + QStringLiteral("/rootonly");
    const QString secret = rootOnly + QStringLiteral("/secret");
    QVERIFY(QDir().mkpath(priv));
    QVERIFY(QDir().mkpath(rootOnly));
    QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(rootOnly).constData(), 0700) == 0);
    QVERIFY(writeFile(secret, precious, 0600));
    QVERIFY(copyExecutable(standinReporter(), priv + QStringLiteral("/pelcor"), 0755));
    QVERIFY(copyExecutable(QStringLiteral("/bin/true"),
                           priv + QStringLiteral("/pelcor-coredump-processor"), 0755));

    // The user's part: a reporter and a core-dump processor of their own on
    // LIBEXEC_PATH, the cache (with the metadata directory ready for the link),
    // the runtime directory, and the files the run writes.
    QVERIFY(
        copyExecutable(standinReporter(), sandbox.libexecDir() + QStringLiteral("/pelcor"), 0755));
    sandbox.installCoredumpProcessor();
    const QString metadataDir = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
    QVERIFY(QDir().mkpath(metadataDir));
    QVERIFY(::chmod(QFile::encodeName(metadataDir).constData(), 0700) == 0);
    QVERIFY(writeFile(sandbox.reportPath(), QByteArray(), 0600));
    QVERIFY(writeFile(sandbox.logPath(), QByteArray(), 0600));
    const QStringList usersPlaces{sandbox.runtimeDir(), sandbox.cacheDir(), sandbox.libexecDir(),
                                  sandbox.reportPath(), sandbox.logPath()};
    for (const QString &place : usersPlaces)
        CrashTest::chownTree(place, unusedUid);
    if (!plantLink) {
        sandbox.environment().insert(QStringLiteral("XDG_CACHE_HOME"),
                                     rootOnly + QStringLiteral("/cache"));
        // Root's own 0700 directory passes Qt's check of a runtime directory for
        // a process whose effective user is root.
        sandbox.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), rootOnly);
    }
    Hardening::useCoredumpd(sandbox);
    // Created now, so that the run only rewrites it and adds nothing to root's directory.
    QVERIFY(writeFile(root + QStringLiteral("/core_pattern"), QByteArray(), 0644));

    const QString app = priv + QStringLiteral("/crashapp");
    PrivilegedPrograms installed;
    installed.add(app);
    QVERIFY(QFile::copy(crashApp(), app));
    if (setuid) {
        QVERIFY(::chown(QFile::encodeName(app).constData(), 0, 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(app).constData(), 04755) == 0);
    } else {
        QVERIFY(::chmod(QFile::encodeName(app).constData(), 0755) == 0);
        QCOMPARE(QProcess::execute(QStringLiteral("setcap"),
                                   {QStringLiteral("cap_dac_override=ep"), app}),
                 0);
    }

    const QStringList before = entriesNotOwnedBy(root, unusedUid);
    QByteArray waiting;
    sandbox.setOnStarted([&](qint64 pid) {
        waiting = waitForWaitingLine(sandbox.logPath());
        plantLinkAndCrash(pid, plantLink ? metadataDir : QString(), secret);
    });
    Result result = sandbox.run(
        asUnusedUser({app, QStringLiteral("--setuid-allowed"), QStringLiteral("--wait-for-crash")}),
        30000, QStringLiteral("setpriv"));
    QVERIFY(sandbox.waitForReport(result, "done"));
    const QStringList after = entriesNotOwnedBy(root, unusedUid);
    installed.remove();

    // The program really ran with raised privileges.
    QCOMPARE(waiting, "waiting euid=" + QByteArray::number(setuid ? 0 : unusedUid) + " secure=1");
    QVERIFY(result.finished);
    QVERIFY2(result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, SIGSEGV);

    // Found on the fixed search list (the program's directory), run as the user.
    const QByteArrayList arguments = result.reporterArguments();
    QCOMPARE(arguments.value(0), QFile::encodeName(priv + QStringLiteral("/pelcor")));
    const QByteArray id = QByteArray::number(unusedUid);
    QCOMPARE(result.values("ids "), QByteArrayList{id + ' ' + id + ' ' + id + ' ' + id + " 0"});

    // No socket either: its directory would come from XDG_RUNTIME_DIR.
    QVERIFY(
        result.standardError.contains("Warning: no socket path for communication with Pelcor\n"));

    // Nothing of root's changed or added, nothing of the user's outside their places.
    QCOMPARE(after, before);
    QCOMPARE(entriesOfUserOutside(root, unusedUid, usersPlaces), QStringList());
    QCOMPARE(readFile(secret), precious);
    QVERIFY(!QFileInfo::exists(rootOnly + QStringLiteral("/cache")));
    const QStringList metadataEntries
        = QDir(metadataDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    QCOMPARE(metadataEntries,
             plantLink ? QStringList{QStringLiteral("%1.ini").arg(result.pid)} : QStringList());
    QVERIFY(!result.sanitizerReport);
}

void tst_Privileged::plantedLinkInOwnProcess()
{
    if (!canFakeCorePattern())
        QSKIP("Needs root: another user, and a piped core pattern in a private mount namespace");

    Sandbox sandbox;
    // Copies: the other user must reach them from any checkout.
    QVERIFY(
        copyExecutable(standinReporter(), sandbox.libexecDir() + QStringLiteral("/pelcor"), 0755));
    Hardening::useCoredumpd(sandbox);
    const QString app = Hardening::copyApplicationInto(sandbox.path() + QStringLiteral("/app"));
    sandbox.environment().insert(QStringLiteral("LD_LIBRARY_PATH"),
                                 sandbox.path() + QStringLiteral("/app/lib"));
    const QString metadataDir = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
    QVERIFY(QDir().mkpath(metadataDir));
    QVERIFY(::chmod(QFile::encodeName(metadataDir).constData(), 0700) == 0);
    // A file of the user's own, which the process could write if it followed the link.
    const QString victim = sandbox.path() + QStringLiteral("/victim");
    QVERIFY(writeFile(victim, precious, 0600));
    CrashTest::chownTree(sandbox.path(), unusedUid);

    sandbox.setOnStarted([&](qint64 pid) {
        waitForWaitingLine(sandbox.logPath());
        plantLinkAndCrash(pid, metadataDir, victim);
    });
    Result result = sandbox.run(asUnusedUser({app, QStringLiteral("--wait-for-crash")}), 30000,
                                QStringLiteral("setpriv"));
    QVERIFY(result.finished);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY2(result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, SIGSEGV);

    QCOMPARE(readFile(victim), precious);
    QVERIFY(QFileInfo(metadataDir + QStringLiteral("/%1.ini").arg(result.pid)).isSymLink());
    QVERIFY2(result.standardError.contains("Failed to open metadata file: a symbolic link is in "
                                           "its place, and links are not followed\n"),
             result.standardError.constData());
    // The crash goes on as without a file.
    QVERIFY(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));
    QCOMPARE(Hardening::reporterOption(result, "--pid"), QByteArray::number(result.pid));
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_Privileged)
#include "tst_privileged.moc"
