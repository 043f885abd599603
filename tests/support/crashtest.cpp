/*
 * Runs a program in a sandbox of its own directories and environment, and collects what it and the
 * processes it leaves behind have written. The Sandbox constructor prepares directories and
 * environment, the install calls put programs into the libexec directory before run() is called,
 * and run() fills a Result with exit status, output and the lines of the report and log files.
 * Since pelcor can outlive the crashed program, the waiting functions poll /proc or those files,
 * and reread() then brings an earlier Result up to date. The /proc and core pattern parts work on
 * Linux only.
 */
#include "crashtest.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <unistd.h>

namespace CrashTest {

namespace {

// Gives an empty list for a missing file as well as for an empty one, so callers can poll before
// the writer has created it.
QByteArrayList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = file.readAll().split('\n');
    // A final newline leaves an empty last element: "a\nb\n" splits into "a", "b" and "". Only
    // that one is dropped; empty lines further up stay.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Matches whole lines, not parts of them. It sleeps without running an event loop, so servers
// living in the test's own thread get no turn meanwhile.
bool waitForLine(const QString &path, const QByteArray &line, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (readLines(path).contains(line))
            return true;
        QThread::msleep(50);
    } while (timer.elapsed() < timeoutMs);
    // One last look, for a line written during the final sleep.
    return readLines(path).contains(line);
}

} // namespace

// Returns the fixed text that core files start with, for example "core." for the pattern
// "core.%p". An empty result means such files cannot be recognised, and whyNot, which must not be
// null, then holds the reason.
QString plainCoreFilePrefix(QByteArray *whyNot)
{
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (!pattern.open(QIODevice::ReadOnly)) {
        *whyNot = "The machine's core pattern cannot be read";
        return QString();
    }
    const QString machinePattern = QString::fromLocal8Bit(pattern.readAll().trimmed());
    // A leading '|' makes the kernel pipe the core to a program, and a '/' puts the file in some
    // other directory.
    if (machinePattern.startsWith(QLatin1Char('|')) || machinePattern.contains(QLatin1Char('/'))) {
        *whyNot = "The machine's core pattern does not write a plain core file into the "
                  "working directory";
        return QString();
    }
    const QString prefix = machinePattern.section(QLatin1Char('%'), 0, 0);
    if (prefix.isEmpty())
        *whyNot = "The machine's core pattern begins with a specifier; its files cannot be "
                  "told apart";
    return prefix;
}

namespace {

bool pelcorProgramRunning(const QString &sandboxPath, const QByteArrayList &programs)
{
    // The sandbox path, looked for in each candidate's environment, tells this sandbox's processes
    // from those of tests running at the same time.
    const QByteArray mark = QFile::encodeName(sandboxPath);
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : pids) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        // Entries of /proc that are no process have no comm file and drop out here, as does a
        // process that ended after the listing. The kernel cuts comm to 15 characters;
        // "pelcor-followup" just fits, but a longer name in the list would never match.
        if (!comm.open(QIODevice::ReadOnly) || !programs.contains(comm.readAll().trimmed()))
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(mark))
            return true;
    }
    return false;
}

// Seen gone twice, a while apart: a process in the middle of its exec can
// look like none for a moment. The test's event loop runs meanwhile, for the
// servers in the test that pelcor talks to.
template<typename Running>
bool waitUntilGone(Running running, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    int goneSeen = 0;
    while (goneSeen < 2 && timer.elapsed() < timeoutMs) {
        // One sighting starts the count again: gone, running, gone, gone counts 1, 0, 1, 2. With
        // 50 ms between looks, a timeout shorter than that cannot succeed.
        goneSeen = running() ? 0 : goneSeen + 1;
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return goneSeen >= 2;
}

} // namespace

// Leaves out pelcor-followup, which may still be running when this returns false.
bool pelcorStageRunning(const QString &sandboxPath)
{
    return pelcorProgramRunning(sandboxPath, {"pelcor", "pelcor-analyse"});
}

bool pelcorWorkRunning(const QString &sandboxPath)
{
    return pelcorProgramRunning(sandboxPath, {"pelcor", "pelcor-analyse", "pelcor-followup"});
}

bool waitForPelcorWorkDone(const QString &sandboxPath, int timeoutMs)
{
    return waitUntilGone([&] { return pelcorWorkRunning(sandboxPath); }, timeoutMs);
}

// Text for a failure message, with one line per thread. Unlike the checks above it takes any
// program whose name starts with "pelcor".
QByteArray describePelcorWork(const QString &sandboxPath)
{
    const QByteArray mark = QFile::encodeName(sandboxPath);
    QByteArray description;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().contains(mark)
            || !comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("pelcor"))
            continue;
        for (const QString &tid : QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString task = QStringLiteral("/proc/%1/task/%2/").arg(pid, tid);
            QFile stat(task + QStringLiteral("stat"));
            QFile wchan(task + QStringLiteral("wchan"));
            const QByteArray fields
                = stat.open(QIODevice::ReadOnly) ? stat.readAll().trimmed() : QByteArray();
            // wchan names the kernel function the thread sleeps in, which hints at what a hanging
            // process waits for.
            const QByteArray waiting
                = wchan.open(QIODevice::ReadOnly) ? wchan.readAll() : QByteArray();
            // Keeps stat up to the state letter, two places after the closing parenthesis: "12
            // (pelcor) S 1 ..." has it at index 10, so 13 characters remain, "12 (pelcor) S". The
            // last parenthesis is sought because the program name may contain some itself.
            description += pid.toLatin1() + '/' + tid.toLatin1() + ' '
                + fields.left(fields.lastIndexOf(')') + 3) + " in " + waiting + '\n';
        }
    }
    return description.isEmpty() ? QByteArray("none running") : description;
}

// Rereads even after a timeout, so that the result shows how far the stages got.
bool waitForPelcorStages(const Sandbox &sandbox, Result &result, int timeoutMs)
{
    const bool gone = waitUntilGone([&] { return pelcorStageRunning(sandbox.path()); }, timeoutMs);
    sandbox.reread(result);
    return gone;
}

// Tries the same kind of mount that run() uses, in a mount namespace that ends with the probe. The
// answer is kept for the rest of the test process. Being root is not enough, since a container may
// still forbid the mount.
bool canFakeCorePattern()
{
    static const bool possible = [] {
        if (geteuid() != 0)
            return false;
        QProcess probe;
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                     QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("mount --bind /dev/null /proc/sys/kernel/core_pattern")});
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0;
    }();
    return possible;
}

void copyBuildLibraries(const QString &dir)
{
    QDir().mkpath(dir);
    const QDir buildLib(QFileInfo(binDir() + QStringLiteral("/../lib")).canonicalFilePath());
    // Symbolic links to libraries are listed too, and copying follows them, so each name becomes a
    // full file. A file already in the target is not overwritten.
    for (const QFileInfo &library : buildLib.entryInfoList({QStringLiteral("*.so*")}, QDir::Files))
        QFile::copy(library.filePath(), dir + QLatin1Char('/') + library.fileName());
}

// Gives the tree to the user and to the group of the same number. If the top directory cannot be
// changed, the rest is left alone.
void chownTree(const QString &path, uint uid)
{
    if (chown(QFile::encodeName(path).constData(), uid, uid) != 0)
        return;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // lchown changes a link itself; chown would follow it and change a file outside the tree.
    while (it.hasNext())
        lchown(QFile::encodeName(it.next()).constData(), uid, uid);
}

bool containsSanitizerReport(const QByteArray &text)
{
    return text.contains("ERROR: AddressSanitizer") || text.contains("ERROR: LeakSanitizer")
        || text.contains("runtime error:") || text.contains("UndefinedBehaviorSanitizer");
}

// Returns the rest of each matching line, in the order of the report and with duplicates kept: "fd
// 7" gives "7" for the prefix "fd ".
QByteArrayList Result::values(const QByteArray &prefix) const
{
    QByteArrayList found;
    for (const QByteArray &line : report) {
        if (line.startsWith(prefix))
            found << line.mid(prefix.size());
    }
    return found;
}

QList<int> Result::reporterDescriptors() const
{
    QList<int> fds;
    for (const QByteArray &fd : values("fd "))
        fds << fd.toInt();
    return fds;
}

Sandbox::Sandbox()
    : m_environment(QProcessEnvironment::systemEnvironment())
{
    QDir().mkpath(runtimeDir());
    // A runtime directory must be accessible to its owner only; Qt checks this and complains about
    // wider permissions.
    QFile::setPermissions(runtimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(cacheDir());
    QDir().mkpath(libexecDir());
    // CI services set CI, which makes a crashed process end by its signal:
    // the tests about that set it themselves. No test sends pelcor to a
    // debuginfod server, except to its own local one.
    for (const char *name :
         {"NOLVA_DEBUG", "OSTREL_AUTO_RESTARTED", "RUNNING_UNDER_RR", "OSTREL_DUMP_ONLY",
          "OSTREL_NO_METADATA", "DISPLAY", "STANDIN_ACTIONS", "CI", "DEBUGINFOD_URLS"})
        m_environment.remove(QString::fromLatin1(name));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheDir());
    m_environment.insert(QStringLiteral("LIBEXEC_PATH"), libexecDir());
    m_environment.insert(QStringLiteral("STANDIN_REPORT"), reportPath());
    m_environment.insert(QStringLiteral("CRASHAPP_LOG"), logPath());
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // Without these the sanitizer takes the fault signals itself. Options the
    // caller gave come later and so win, except that children never run the
    // leak check: the restarted instance and the reporter exit normally with
    // Qt's platform objects still allocated, which is not the library's doing.
    if (builtWithAddressSanitizer()) {
        const QString given = m_environment.value(QStringLiteral("ASAN_OPTIONS"));
        // The last setting of an option wins: if the caller gave "detect_leaks=1", the string ends
        // in ",detect_leaks=1,detect_leaks=0" and the check stays off.
        m_environment.insert(QStringLiteral("ASAN_OPTIONS"),
                             QString::fromLatin1(crashChildAsanOptions)
                                 + (given.isEmpty() ? QString() : QLatin1Char(',') + given)
                                 + QStringLiteral(",detect_leaks=0"));
    }
}

void Sandbox::installReporter()
{
    QFile::link(standinReporter(), libexecDir() + QStringLiteral("/pelcor"));
}

void Sandbox::installCoredumpProcessor()
{
    // Only its presence counts.
    QFile::link(QStringLiteral("/bin/true"),
                libexecDir() + QStringLiteral("/pelcor-coredump-processor"));
}

// Returns when the started program itself ends or times out. Processes it left behind may still be
// writing, so the report and log are only a snapshot until one of the waiting functions has run.
Result Sandbox::run(const QStringList &arguments, int timeoutMs, const QString &program)
{
    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.setWorkingDirectory(path());
    if (m_standardErrorInFile)
        process.setStandardErrorFile(standardErrorPath());
    if (m_corePattern.isEmpty()) {
        process.start(program, arguments);
    } else {
        // The bind mount covers the core pattern only inside the new mount namespace, so the
        // machine's own setting stays as it is. This needs canFakeCorePattern() to be true.
        const QString fixture = path() + QStringLiteral("/core_pattern");
        QFile file(fixture);
        file.open(QIODevice::WriteOnly);
        file.write(m_corePattern);
        file.close();
        // After -c and its script, sh takes the fixture as $0 and the program with its arguments
        // as $@. Both unshare and sh replace themselves by exec, so the process id, exit code and
        // signal seen here are the program's own.
        QStringList wrapped{
            QStringLiteral("--mount"),
            QStringLiteral("--propagation"),
            QStringLiteral("private"),
            QStringLiteral("sh"),
            QStringLiteral("-c"),
            QStringLiteral("mount --bind \"$0\" /proc/sys/kernel/core_pattern && exec \"$@\""),
            fixture,
            program};
        wrapped << arguments;
        process.start(QStringLiteral("unshare"), wrapped);
    }

    Result result;
    process.waitForStarted(10000);
    result.pid = process.processId();
    // Runs before the wait begins, so time spent in the callback does not count against timeoutMs.
    if (m_onStarted)
        m_onStarted(result.pid);
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        // A child killed here also counts as crashed, with SIGKILL's number as its exit code, so
        // check finished before crashed.
        process.kill();
        process.waitForFinished(5000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // For a crash, QProcess gives the signal number as the exit code.
    result.exitCode = process.exitCode();
    result.standardError = process.readAllStandardError();
    if (m_standardErrorInFile) {
        QFile file(standardErrorPath());
        result.standardError = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    result.standardOutput = process.readAllStandardOutput();
    result.sanitizerReport = containsSanitizerReport(result.standardError);
    if (result.sanitizerReport && !m_sanitizerReportExpected)
        qWarning().noquote() << "Sanitizer report from" << program
                             << arguments.join(QLatin1Char(' ')) << ":\n"
                             << QString::fromLocal8Bit(result.standardError);
    reread(result);
    return result;
}

// Replaces the lists instead of adding to them, so it can be called repeatedly. Standard error is
// renewed only when it goes to a file; from a pipe, what run() read is kept.
void Sandbox::reread(Result &result) const
{
    if (m_standardErrorInFile) {
        QFile file(standardErrorPath());
        result.standardError = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        result.sanitizerReport = containsSanitizerReport(result.standardError);
    }
    result.report = readLines(reportPath());
    result.log = readLines(logPath());
}

// Updates the result whether or not the line came.
bool Sandbox::waitForLog(Result &result, const QByteArray &line, int timeoutMs) const
{
    const bool found = waitForLine(logPath(), line, timeoutMs);
    reread(result);
    return found;
}

bool Sandbox::waitForReport(Result &result, const QByteArray &line, int timeoutMs) const
{
    const bool found = waitForLine(reportPath(), line, timeoutMs);
    reread(result);
    return found;
}

QByteArray Sandbox::metadataFile(qint64 pid) const
{
    QFile file(cacheDir() + QStringLiteral("/ostrel-metadata/%1.ini").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Sandbox::metadataFileBeforeChannel(qint64 pid) const
{
    const QByteArray file = metadataFile(pid);
    const int channel = file.indexOf("\nOSTREL_CONTEXT_TABLE=");
    // The newline in the search text ties the match to the start of a line, and the + 1 keeps it
    // as the end of the previous one: in "a=1\nOSTREL_CONTEXT_TABLE=" it is at index 3, and
    // "a=1\n" remains.
    return channel < 0 ? file : file.left(channel + 1);
}

// Counterpart of metadataFileBeforeChannel() for the reporter's environment: the first
// OSTREL_CONTEXT_TABLE entry and everything after it are left out, so the order of the entries
// matters.
QByteArrayList Result::reporterEnvironmentBeforeChannel() const
{
    QByteArrayList entries;
    for (const QByteArray &entry : reporterEnvironment()) {
        if (entry.startsWith("OSTREL_CONTEXT_TABLE="))
            break;
        entries << entry;
    }
    return entries;
}

} // namespace CrashTest
