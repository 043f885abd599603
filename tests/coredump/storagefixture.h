// systemd-coredump as a test fixture on a machine where systemd is not PID 1:
// Debian's program, unpacked into the build tree, serves its socket through
// systemd-socket-activate, and the kernel's core pattern pipes cores to it only
// while a test's crash runs. The pattern is global (every crash on the machine
// goes there while it is set), so the window is kept short and the previous
// pattern comes back on every way out: the guard's destructor, and a watcher
// process that restores it when this process dies without running it.
#ifndef OSTREL_TESTS_STORAGEFIXTURE_H
#define OSTREL_TESTS_STORAGEFIXTURE_H

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace CoredumpTest {

inline const char corePatternFile[] = "/proc/sys/kernel/core_pattern";
inline const char storageSocket[] = "/run/systemd/coredump";
inline const char storageDirectory[] = "/var/lib/systemd/coredump";
inline const char configDropInDirectory[] = "/run/systemd/coredump.conf.d";
inline const char configDropIn[] = "/run/systemd/coredump.conf.d/50-ostrel-tests.conf";

inline QByteArray readCorePattern()
{
    QFile file(QString::fromLatin1(corePatternFile));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

inline bool writeCorePattern(const QByteArray &pattern)
{
    QFile file(QString::fromLatin1(corePatternFile));
    return file.open(QIODevice::WriteOnly) && file.write(pattern + '\n') == pattern.size() + 1;
}

// True when something accepts connections on the socket.
inline bool socketServed(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    const bool served = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return served;
}

// While it lives, the kernel pipes cores to the fixture's systemd-coredump.
class CorePatternWindow
{
public:
    explicit CorePatternWindow(const QByteArray &pattern)
        : m_saved(readCorePattern())
    {
        // The watcher holds the read end of its standard input: when this
        // process ends, however it ends, the pipe closes and the watcher puts
        // the saved pattern back. It runs in a session of its own, so that a
        // signal to this process's group does not take it along.
        m_watcher.setProgram(QStringLiteral("setsid"));
        m_watcher.setArguments(
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("cat >/dev/null; printf '%s\\n' \"$0\" > %1").arg(QLatin1String(corePatternFile)),
             QString::fromLocal8Bit(m_saved)});
        m_watcher.setStandardOutputFile(QProcess::nullDevice());
        m_watcher.start();
        m_active = m_watcher.waitForStarted(10000) && writeCorePattern(pattern);
    }
    ~CorePatternWindow()
    {
        writeCorePattern(m_saved);
        m_watcher.closeWriteChannel();
        m_watcher.waitForFinished(10000);
    }
    Q_DISABLE_COPY_MOVE(CorePatternWindow)
    bool isActive() const { return m_active; }

private:
    QByteArray m_saved;
    QProcess m_watcher;
    bool m_active = false;
};

// True when the kernel has started the core pattern's program for pid: it has
// read the pattern by then. (CoreDumping in /proc/PID/status comes earlier,
// before the kernel reads the pattern.)
inline bool dumpHelperRunsFor(const QByteArray &helper, qint64 pid)
{
    const QByteArray wanted = helper + '\0' + QByteArray::number(pid) + '\0';
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!entry.at(0).isDigit())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.read(wanted.size()) == wanted)
            return true;
    }
    return false;
}

// Until the kernel has handed pid's core to helper, or pid has ended, at most
// timeoutMs.
inline void waitUntilDumpHandedOver(const QByteArray &helper, qint64 pid, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return;
        const QByteArray text = status.readAll();
        if (text.isEmpty() || text.contains("State:\tZ"))
            return;
        if (text.contains("CoreDumping:\t1") && dumpHelperRunsFor(helper, pid))
            return;
        QThread::usleep(500);
    }
}

// Runs a crash of coredumpapp started with --go-file: waits for its "ready"
// line in log, then sets the pattern, lets it go, and puts the pattern back as
// soon as the kernel has handed its core to systemd-coredump.
inline bool crashInWindow(const QByteArray &pattern, qint64 pid, const QString &log,
                          const QString &goFile, int timeoutMs = 60000)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QFile file(log);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("ready\n"))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    CorePatternWindow window(pattern);
    if (!window.isActive())
        return false;
    QFile go(goFile);
    if (!go.open(QIODevice::WriteOnly))
        return false;
    go.close();
    const QByteArray helper = pattern.mid(1, pattern.indexOf(' ') - 1);
    waitUntilDumpHandedOver(helper, pid, int(std::max<qint64>(deadline.remainingTime(), 1000)));
    return true;
}

class StorageFixture
{
public:
    StorageFixture() = default;
    ~StorageFixture()
    {
        setCompression(true);
        // Cores stored while the fixture ran: this test's, and those of any other
        // crash on the machine that met the pattern meanwhile.
        QDir storage(QString::fromLatin1(storageDirectory));
        for (const QString &name : storage.entryList({QStringLiteral("core.*")}, QDir::Files)) {
            if (!m_coresBefore.contains(name))
                storage.remove(name);
        }
        if (m_server) {
            m_server->closeWriteChannel();
            m_server->waitForFinished(10000);
        }
    }
    Q_DISABLE_COPY_MOVE(StorageFixture)

    // Empty when cores can be stored here, else why not (for a skip).
    QString setUp(const QString &unpackDirectory, const QString &fetchScript)
    {
        if (geteuid() != 0)
            return QStringLiteral("setting the kernel's core pattern needs root");
        if (!QFileInfo(QString::fromLatin1(corePatternFile)).isWritable())
            return QStringLiteral("the kernel's core pattern is not writable here");
        if (readCorePattern().startsWith('|'))
            return QStringLiteral("the machine's core pattern already pipes cores (%1); "
                                  "the test does not replace it")
                .arg(QString::fromLocal8Bit(readCorePattern()));
        const QString activate = QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"));
        if (activate.isEmpty())
            return QStringLiteral("systemd-socket-activate is missing (no systemd here)");
        QProcess fetch;
        fetch.start(QStringLiteral("sh"), {fetchScript, unpackDirectory});
        if (!fetch.waitForFinished(120000) || fetch.exitCode() != 0)
            return QStringLiteral("systemd-coredump is not available: ")
                + QString::fromLocal8Bit(fetch.readAllStandardOutput()).trimmed();
        const QString program = unpackDirectory + QStringLiteral("/lib/systemd/systemd-coredump");

        // The pattern may hold 127 bytes: the program goes in by a short path.
        if (!m_shortDir.isValid())
            return QStringLiteral("no temporary directory");
        const QString link = m_shortDir.path() + QStringLiteral("/systemd-coredump");
        if (!QFile::link(program, link))
            return QStringLiteral("cannot link %1").arg(link);
        m_pattern = "|" + QFile::encodeName(link)
            + " %P %u %g %s %t 9223372036854775808 %h %d";
        if (m_pattern.size() > 127)
            return QStringLiteral("the core pattern would be too long: ") + QString::fromLocal8Bit(m_pattern);

        if (socketServed(storageSocket))
            return QStringLiteral("%1 is served already (a running systemd-coredump.socket?)")
                .arg(QLatin1String(storageSocket));
        unlink(storageSocket);
        QDir().mkpath(QStringLiteral("/run/systemd"));
        QDir().mkpath(QString::fromLatin1(storageDirectory));
        m_coresBefore = QDir(QString::fromLatin1(storageDirectory)).entryList({QStringLiteral("core.*")}, QDir::Files);
        // Served by a child of a watcher that ends it and removes the socket
        // when its standard input closes: at the fixture's end, or when this
        // process dies.
        m_server = std::make_unique<QProcess>();
        m_server->setStandardOutputFile(QProcess::nullDevice());
        m_server->setStandardErrorFile(QProcess::nullDevice());
        m_server->start(QStringLiteral("setsid"),
                        {QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("\"$@\" & server=$!; cat >/dev/null; kill $server; wait; rm -f %1")
                             .arg(QLatin1String(storageSocket)),
                         QStringLiteral("sh"), activate, QStringLiteral("--seqpacket"),
                         QStringLiteral("-a"), QStringLiteral("-l"), QLatin1String(storageSocket), link});
        const QDeadlineTimer deadline(10000);
        while (!socketServed(storageSocket) && !deadline.hasExpired())
            QThread::msleep(20);
        if (!socketServed(storageSocket))
            return QStringLiteral("systemd-socket-activate did not serve %1").arg(QLatin1String(storageSocket));
        return QString();
    }

    const QByteArray &pattern() const { return m_pattern; }

    // systemd-coredump compresses with zstd unless told otherwise.
    bool setCompression(bool compress)
    {
        if (compress) {
            QFile::remove(QLatin1String(configDropIn));
            if (m_madeDropInDirectory)
                m_madeDropInDirectory = !QDir().rmdir(QLatin1String(configDropInDirectory));
            return !QFile::exists(QLatin1String(configDropIn));
        }
        if (!QFileInfo::exists(QLatin1String(configDropInDirectory)))
            m_madeDropInDirectory = QDir().mkpath(QLatin1String(configDropInDirectory));
        QFile file{QString::fromLatin1(configDropIn)};
        return file.open(QIODevice::WriteOnly) && file.write("[Coredump]\nCompress=no\n") > 0;
    }

private:
    QTemporaryDir m_shortDir{QStringLiteral("/tmp/ocd-XXXXXX")};
    QByteArray m_pattern;
    std::unique_ptr<QProcess> m_server;
    bool m_madeDropInDirectory = false;
    QStringList m_coresBefore;
};

} // namespace CoredumpTest

#endif
