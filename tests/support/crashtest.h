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

#include <memory>

namespace CrashTest {

// Build-tree paths, given by the build system.
inline QString binDir() { return QStringLiteral(OSTREL_TEST_BIN_DIR); }
inline QString crashApp() { return binDir() + QStringLiteral("/crashapp"); }
inline QString standinReporter() { return binDir() + QStringLiteral("/standin_reporter"); }

// True when piped core-pattern fixtures can be bind-mounted in a private mount namespace.
bool canFakeCorePattern();

struct Result
{
    bool finished = false; // within the time limit
    bool crashed = false; // ended by a signal
    int exitCode = -1; // the status, or the signal number when crashed
    qint64 pid = 0; // of the process started (unshare execs it, so the same)
    QByteArray standardError;
    QByteArray standardOutput;

    // Lines of the reporter's report and of the application's log.
    QByteArrayList report;
    QByteArrayList log;

    // Convenience views of the report.
    QByteArrayList reporterArguments() const { return values("arg "); }
    QByteArrayList reporterEnvironment() const { return values("env "); }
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
    void setReporterActions(const QByteArray &actions) { m_environment.insert(QStringLiteral("STANDIN_ACTIONS"), QString::fromLatin1(actions)); }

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
    Result run(const QStringList &arguments, int timeoutMs = 30000, const QString &program = crashApp());

    // Waits up to timeoutMs for a line to appear, and rereads the files into result.
    bool waitForLog(Result &result, const QByteArray &line, int timeoutMs = 15000) const;
    bool waitForReport(Result &result, const QByteArray &line, int timeoutMs = 15000) const;
    void reread(Result &result) const;

    // The metadata file of a crashed process, empty when there is none.
    QByteArray metadataFile(qint64 pid) const;

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QByteArray m_corePattern;
};

} // namespace CrashTest

#endif
