// Runs the test application in a sandbox of its own and collects what a user
// could see: exit status or signal, standard error, the stand-in reporter's
// report, the application's log and the metadata file.
#ifndef OSTREL_TESTS_CRASHTEST_H
#define OSTREL_TESTS_CRASHTEST_H

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>

namespace CrashTest {

// True in a build with AddressSanitizer (the test and the programs it starts are
// built with the same flags).
constexpr bool builtWithAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The sanitizer options a crashing child needs: the fatal signals, the alternate
// stack and the heap are left to the library's handler, and no leak check runs.
constexpr const char crashChildAsanOptions[]
    = "handle_segv=0,poison_heap=0,handle_abort=0,handle_sigbus=0,handle_sigfpe=0,"
      "handle_sigill=0,allow_user_segv_handler=1,use_sigaltstack=0,detect_leaks=0";

// True when text holds a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer.
bool containsSanitizerReport(const QByteArray &text);

// Build-tree paths, given by the build system.
inline QString binDir()
{
    return QStringLiteral(OSTREL_TEST_BIN_DIR);
}
inline QString crashApp()
{
    return binDir() + QStringLiteral("/crashapp");
}
inline QString coreApp()
{
    return binDir() + QStringLiteral("/coreapp");
}
inline QString standinReporter()
{
    return binDir() + QStringLiteral("/standin_reporter");
}

// True when piped core-pattern fixtures can be bind-mounted in a private mount namespace.
bool canFakeCorePattern();

// Whether a pelcor process (the capture, or its analysing stage, which the
// capture's child becomes) still works on a crash in the sandbox at
// sandboxPath: one with that path in its environment.
bool pelcorStageRunning(const QString &sandboxPath);

// Whether any of pelcor's programs still works on a crash in the sandbox: the
// stages above, and the follow-up that the analysing stage becomes once the
// report is written. The report is on disk before the follow-up starts, so
// the follow-up alone can look ended before it has begun.
bool pelcorWorkRunning(const QString &sandboxPath);

// Waits (bounded) until none of pelcor's programs works on the sandbox's
// crashes any more. False when the bound ran out.
bool waitForPelcorWorkDone(const QString &sandboxPath, int timeoutMs = 60000);

// For a test's failure message: each thread of pelcor's programs still at work
// on the sandbox's crashes, with its state and what it waits in.
QByteArray describePelcorWork(const QString &sandboxPath);

// The fixed beginning of the names of the core files that the machine's core
// pattern writes into a crashed process's working directory; empty, with
// *whyNot set, when the pattern does not write such files.
QString plainCoreFilePrefix(QByteArray *whyNot);

// Gives path and everything below it to uid (user and group; links themselves,
// not their targets), so that a run as that user can use it.
void chownTree(const QString &path, uint uid);

// Copies the build's libraries into dir, for runs as a user who cannot reach
// the build tree (a clone under a private temporary directory).
void copyBuildLibraries(const QString &dir);

struct Result
{
    bool finished = false; // within the time limit
    bool crashed = false; // ended by a signal
    int exitCode = -1; // the status, or the signal number when crashed
    qint64 pid = 0; // of the process started (unshare execs it, so the same)
    QByteArray standardError;
    QByteArray standardOutput;
    // A sanitizer reported an error in the started process, the reporter or the
    // restarted instance (they share standard error). Crash tests should
    // QVERIFY(!result.sanitizerReport): the sanitizer's exit status may look like
    // an ordinary outcome. Unless the sandbox expects one, the report is also
    // printed as a warning, so that the suite's log shows it.
    bool sanitizerReport = false;

    // Lines of the reporter's report and of the application's log.
    QByteArrayList report;
    QByteArrayList log;

    // Convenience views of the report.
    QByteArrayList reporterArguments() const { return values("arg "); }
    QByteArrayList reporterEnvironment() const { return values("env "); }
    // The environment up to the entries that only the reporter gets, which
    // begin with OSTREL_CONTEXT_TABLE.
    QByteArrayList reporterEnvironmentBeforeChannel() const;
    QList<int> reporterDescriptors() const;
    bool reporterStarted() const { return !report.isEmpty(); }
    QByteArrayList values(const QByteArray &prefix) const;
};

class Sandbox
{
public:
    Sandbox();

    // Installs the stand-in reporter as "pelcor" (and optionally the core-dump
    // processor) in a directory that LIBEXEC_PATH names.
    void installReporter();
    void installCoredumpProcessor();

    // The core-pattern file that the run sees (bind-mounted over the kernel's;
    // needs canFakeCorePattern()). Empty: the machine's own.
    void setCorePattern(const QByteArray &pattern) { m_corePattern = pattern; }

    // Reporter behaviour, see standin_reporter.cpp.
    void setReporterActions(const QByteArray &actions)
    {
        m_environment.insert(QStringLiteral("STANDIN_ACTIONS"), QString::fromLatin1(actions));
    }

    // Called with the process id right after the start, before run() waits for the
    // end: lets a test act on the running process (e.g. kill the reporter).
    void setOnStarted(std::function<void(qint64 pid)> onStarted)
    {
        m_onStarted = std::move(onStarted);
    }
    // The next runs are meant to provoke a sanitizer report: it is not printed.
    void setSanitizerReportExpected(bool expected) { m_sanitizerReportExpected = expected; }
    // Standard error into a file in the sandbox instead of a pipe, so that what
    // programs write after the started process has ended (a reporter that lets
    // it go first) is still there for reread().
    void setStandardErrorInFile(bool inFile) { m_standardErrorInFile = inFile; }
    QString standardErrorPath() const { return m_dir.path() + QStringLiteral("/standard-error"); }

    QProcessEnvironment &environment() { return m_environment; }
    QString path() const { return m_dir.path(); }
    QString runtimeDir() const { return m_dir.path() + QStringLiteral("/runtime"); }
    QString cacheDir() const { return m_dir.path() + QStringLiteral("/cache"); }
    QString libexecDir() const { return m_dir.path() + QStringLiteral("/libexec"); }
    QString reportPath() const { return m_dir.path() + QStringLiteral("/report"); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/log"); }

    // Runs program (the test application by default) with arguments and waits
    // up to timeoutMs. The restarted instance and the reporter may still run
    // afterwards; waitForLog and waitForReport wait for them.
    Result run(const QStringList &arguments, int timeoutMs = 30000,
               const QString &program = crashApp());

    // Waits up to timeoutMs for a line to appear, and rereads the files into result.
    bool waitForLog(Result &result, const QByteArray &line, int timeoutMs = 15000) const;
    bool waitForReport(Result &result, const QByteArray &line, int timeoutMs = 15000) const;
    void reread(Result &result) const;

    // The metadata file of a crashed process, empty when there is none.
    QByteArray metadataFile(qint64 pid) const;
    // The same up to the lines that repeat the reporter's extra environment
    // entries, which begin with OSTREL_CONTEXT_TABLE.
    QByteArray metadataFileBeforeChannel(qint64 pid) const;

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QByteArray m_corePattern;
    std::function<void(qint64)> m_onStarted;
    bool m_sanitizerReportExpected = false;
    bool m_standardErrorInFile = false;
};

// pelcor lets the crashed process go before it analyses: waits (bounded) until
// no pelcor stage works on the sandbox's crash any more, then rereads what it
// wrote into result. False when the bound ran out.
bool waitForPelcorStages(const Sandbox &sandbox, Result &result, int timeoutMs = 60000);

} // namespace CrashTest

#endif
