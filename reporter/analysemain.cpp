// pelcor-analyse: the second stage of pelcor, started by the capture (the
// program "pelcor") with the snapshot it took:
//
//   pelcor-analyse --core <snapshot> --captured-at <unix ms> [--headline-printed]
//                  [--live] -- [the crash library's options as pelcor got them]
//       Unwinds and symbolises every thread, writes the report (JSON and text)
//       into the reports directory beside the snapshot, prints the rest of the
//       summary on standard error and becomes the follow-up (pelcor-followup:
//       the dialog, the sending). --live: the crashed process still waits, and
//       its threads are walked in place; it is let go at the end.
//   pelcor-analyse --capture-error <message> -- [options]
//   pelcor-analyse [options]
//       The capture could not use its command line or the process: read the
//       whole command line, say what is wrong, and end.
#include "analysis.h"
#ifdef PELCOR_ANALYSE_FROM_CORE
#include "coreanalysis.h"
#endif
#include "collector.h"
#include "commandline.h"
#include "messages.h"
#include "model.h"
#include "processinfo.h"
#include "release.h"
#include "render.h"
#include "reportstore.h"

#include <QtCore/QtGlobal>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using Pelcor::argumentsOf;
using Pelcor::printError;
using Pelcor::printLine;

// Nothing may keep the crashed process waiting for ever: should pelcor itself
// hang (a standard error nobody reads, a stuck read of the other process), it
// ends here, and the kernel detaches it from every traced thread.
constexpr auto watchdogLimit = std::chrono::seconds(20);
// Once the crashed process is gone nobody waits, but the follow-up must still
// come, or the report be said lost.
constexpr auto releasedWatchdogLimit = std::chrono::seconds(60);

class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
            // The collection's alarm must interrupt the collecting thread, not this one.
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, limit, [this] { return m_stopped; })) {
                static const char message[] = "pelcor: giving up: the report took too long\n";
                const ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
                Q_UNUSED(ignored);
                _exit(4);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_done.notify_one();
        m_thread.join();
    }
    Q_DISABLE_COPY_MOVE(Watchdog)

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stopped = false;
    std::thread m_thread;
};

int signalNumber(const Pelcor::CommandLine &commandLine)
{
    if (!commandLine.signal)
        return 0;
    bool ok = false;
    const int number = commandLine.signal->toInt(&ok);
    if (!ok || number <= 0 || number >= 65) {
        printLine(QStringLiteral("pelcor: warning: ignoring --signal %1, not a signal number")
                      .arg(Pelcor::printable(*commandLine.signal)));
        return 0;
    }
    return number;
}

// The crashed process is gone and this process is detached already: it
// becomes the follow-up.
void startFollowup(const QStringList &followupArguments)
{
    if (followupArguments.isEmpty())
        return;
    const QString program = Pelcor::followupProgramPath();
    QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> storage{path};
    for (const QString &argument : followupArguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> arguments;
    for (QByteArray &bytes : storage)
        arguments.push_back(bytes.data());
    arguments.push_back(nullptr);
    fflush(stderr);
    if (!path.isEmpty())
        execv(path.constData(), arguments.data());
    printError(QStringLiteral("cannot start %1: %2")
                   .arg(Pelcor::printable(program), QString::fromLocal8Bit(strerror(errno))));
}

void analyseSnapshot(const QString &core, Pelcor::Report &report)
{
    // For the tests that watch the crashed process end while the analysis runs.
    const int delayMs = qEnvironmentVariableIntValue("PELCOR_ANALYSE_DELAY_MS");
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
#ifdef PELCOR_ANALYSE_FROM_CORE
    Pelcor::analyseCore(core, report);
#else
    report.incomplete << QStringLiteral("this build cannot analyse the snapshot %1").arg(core);
#endif
}

// What the capture hands over, before the crash library's own options.
struct Stage
{
    std::optional<QString> core; // the snapshot's path
    std::optional<qint64> capturedAt; // unix ms
    std::optional<QString> captureError;
    bool headlinePrinted = false;
    bool live = false;
    QStringList reporterArguments; // as pelcor got them
};

Stage readStage(const QStringList &arguments)
{
    Stage stage;
    const int separator = arguments.indexOf(QStringLiteral("--"));
    if (separator < 0) {
        stage.reporterArguments = arguments;
        return stage;
    }
    for (int i = 0; i < separator; ++i) {
        const QString &option = arguments.at(i);
        const bool valued = i + 1 < separator;
        if (option == QLatin1String("--core") && valued)
            stage.core = arguments.at(++i);
        else if (option == QLatin1String("--captured-at") && valued)
            stage.capturedAt = arguments.at(++i).toLongLong();
        else if (option == QLatin1String("--capture-error") && valued)
            stage.captureError = arguments.at(++i);
        else if (option == QLatin1String("--headline-printed"))
            stage.headlinePrinted = true;
        else if (option == QLatin1String("--live"))
            stage.live = true;
    }
    stage.reporterArguments = arguments.mid(separator + 1);
    return stage;
}

// The checks of the command line that the capture leaves to this stage; a
// status when the run ends here.
std::optional<int> checkPid(const Pelcor::CommandLine &commandLine, bool mustRun)
{
    if (!commandLine.pid) {
        printError(QStringLiteral("--pid is required: the id of the crashed process"));
        return 2;
    }
    const std::optional<qint64> pid = Pelcor::parsePid(*commandLine.pid);
    if (!pid) {
        printError(QStringLiteral("--pid %1 is not a process id")
                       .arg(Pelcor::printable(*commandLine.pid)));
        return 2;
    }
    if (mustRun && !Pelcor::processIsRunning(*pid)) {
        printError(QStringLiteral("no running process has the id %1").arg(*pid));
        return 2;
    }
    return std::nullopt;
}

// The snapshot's base name, when it lies in the reports directory.
QString baseNameOf(const QString &corePath, const QString &directory)
{
    const QFileInfo core(corePath);
    if (core.suffix() != QLatin1String("core") || QFileInfo(core.path()) != QFileInfo(directory))
        return QString();
    return core.completeBaseName();
}

void collectLive(Pelcor::Report &report, qint64 pid, std::optional<int> &failure)
{
    Pelcor::Collection collection = Pelcor::collectProcess(pid_t(pid), Pelcor::CollectionLimits());
    if (!collection.error.isEmpty()) {
        printError(collection.error);
        failure = 3;
        return;
    }
    report.threads = std::move(collection.threads);
    report.modules = std::move(collection.modules);
    report.incomplete = std::move(collection.incomplete);
    Pelcor::analyse(report);
}

int report(const Pelcor::CommandLine &commandLine, const Stage &stage)
{
    if (const std::optional<int> status = checkPid(commandLine, !stage.core))
        return *status;
    const qint64 pid = *Pelcor::parsePid(*commandLine.pid);
    if (stage.captureError) {
        printError(*stage.captureError);
        return 3;
    }
    if (!stage.core) {
        // Run by hand, or by a capture that could not go on: nothing to analyse.
        printError(QStringLiteral("no snapshot of process %1 to analyse").arg(pid));
        return 3;
    }

    Pelcor::Report report;
    report.time = stage.capturedAt ? QDateTime::fromMSecsSinceEpoch(*stage.capturedAt, Qt::UTC)
                                   : QDateTime::currentDateTimeUtc();
    report.signal.number = signalNumber(commandLine);
    report.application
        = Pelcor::applicationFacts(commandLine, pid, Pelcor::readMetadataFile(pid));
    report.system = Pelcor::systemFacts();

    Pelcor::WrittenReport written;
    {
        // Over everything up to the follow-up: the walk, a reports directory on
        // a file system that hangs, a standard error that nobody reads.
        Watchdog watchdog(stage.live ? watchdogLimit : releasedWatchdogLimit);
        std::optional<int> failure;
        if (stage.live)
            collectLive(report, pid, failure);
        else
            analyseSnapshot(*stage.core, report);
        if (failure)
            return *failure;

        const QString directory = Pelcor::reportsDirectory();
        QString baseName = baseNameOf(*stage.core, directory);
        if (baseName.isEmpty())
            baseName = Pelcor::reportBaseName(report);
        written = Pelcor::writeReport(directory, baseName, Pelcor::toJsonBytes(report),
                                      Pelcor::toText(report).toUtf8());
        if (written.error.isEmpty())
            Pelcor::applyRetention(directory, Pelcor::reportsKeptFromEnvironment());
        else
            printError(QStringLiteral("the report was not saved: ") + written.error);

        const QString text = Pelcor::summary(report, written.jsonPath, 6, !stage.headlinePrinted);
        fputs(text.toLocal8Bit().constData(), stderr);
        fflush(stderr);
    }

    QStringList followup;
    if (!written.jsonPath.isEmpty())
        followup << QStringLiteral("--followup") << written.jsonPath
                 << commandLine.reporterArguments;
    if (stage.live)
        Pelcor::releaseAndFollowUp(pid, followup);
    else
        startFollowup(followup);
    return written.error.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const Stage stage = readStage(argumentsOf(argc, argv));
    const Pelcor::CommandLine commandLine = Pelcor::parseCommandLine(stage.reporterArguments);
    for (const QString &warning : commandLine.warnings)
        printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(warning));
    if (!commandLine.errors.isEmpty()) {
        for (const QString &error : commandLine.errors)
            printError(Pelcor::printable(error));
        return 2;
    }
    return report(commandLine, stage);
}
