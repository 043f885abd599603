// pelcor: the crash reporter that the crash library starts while a crashed
// process waits in its handler.
//
//   pelcor --pid <pid> [--signal <n>] [the crash library's other options]
//       Collects every thread's backtrace, writes the report (JSON and text)
//       into the reports directory, prints a summary on standard error, lets
//       the crashed process go and exits; a detached pelcor-followup process
//       (the dialog, the sending; followup.cpp) carries on.
//   pelcor --followup <report.json> [the original options]
//   pelcor --send-pending
//       Run pelcor-followup, which lies next to pelcor, with these arguments.
#include "analysis.h"
#include "collector.h"
#include "commandline.h"
#include "messages.h"
#include "processinfo.h"
#include "programinfo.h"
#include "release.h"
#include "render.h"
#include "reportstore.h"
#include "settings.h"
#include "stderrwriter.h"

#include <QtCore/QtGlobal>
#include <QtCore/QDateTime>
#include <QtCore/QFile>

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

class Watchdog
{
public:
    Watchdog()
        : m_thread([this] {
            // The collection's alarm must interrupt the collecting thread, not this one.
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, watchdogLimit, [this] { return m_stopped; })) {
                static const char message[] = "pelcor: giving up: the report took too long\n";
                Pelcor::writeWithDeadline(STDERR_FILENO, message, sizeof(message) - 1,
                                          std::chrono::milliseconds(500));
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

// The follow-up's modes run in a program of their own, so that this one, which
// the crashed process waits for, loads nothing of the widgets or the network.
int runFollowupProgram(int argc, char **argv)
{
    const QString program = Pelcor::followupProgramPath();
    QByteArray path = QFile::encodeName(program);
    std::vector<char *> arguments(argv, argv + argc);
    arguments[0] = path.data();
    arguments.push_back(nullptr);
    if (!path.isEmpty())
        execv(path.constData(), arguments.data());
    printError(QStringLiteral("cannot start %1: %2")
                   .arg(Pelcor::printable(program), QString::fromLocal8Bit(strerror(errno))));
    return 2;
}

int report(const Pelcor::CommandLine &commandLine)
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
    if (!Pelcor::processIsRunning(*pid)) {
        printError(QStringLiteral("no running process has the id %1").arg(*pid));
        return 2;
    }

    Pelcor::Report report;
    report.time = QDateTime::currentDateTimeUtc();
    report.signal.number = signalNumber(commandLine);
    report.application
        = Pelcor::applicationFacts(commandLine, *pid, Pelcor::readMetadataFile(*pid));
    report.system = Pelcor::systemFacts();

    Pelcor::WrittenReport written;
    {
        // Over everything up to the release: the walk, a reports directory on a
        // file system that hangs, a standard error that nobody reads.
        Watchdog watchdog;
        Pelcor::waitUntilThreadsSettle(*pid, 200);
        Pelcor::Collection collection
            = Pelcor::collectProcess(pid_t(*pid), Pelcor::CollectionLimits());
        if (!collection.error.isEmpty()) {
            printError(collection.error);
            return 3;
        }
        report.threads = std::move(collection.threads);
        report.modules = std::move(collection.modules);
        report.incomplete = std::move(collection.incomplete);
        Pelcor::analyse(report);

        const Pelcor::OwnedDirectory directory = Pelcor::openReportsDirectory();
        if (directory.isOpen())
            written = Pelcor::writeReport(directory, Pelcor::reportBaseName(report),
                                          Pelcor::toJsonBytes(report), Pelcor::toText(report).toUtf8());
        else
            written.error = QStringLiteral("no reports directory can be used");
        if (written.error.isEmpty())
            Pelcor::applyRetention(directory, Pelcor::reportsKeptFromEnvironment());
        else
            printError(QStringLiteral("the report was not saved: ") + written.error);

        const Pelcor::ReporterSettings settings
            = Pelcor::loadReporterSettings(commandLine.appName.value_or(QString()));
        for (const QString &warning : settings.warnings)
            printLine(QStringLiteral("pelcor: warning: ") + warning);
        const QString text = Pelcor::summary(report, written.jsonPath, settings.summary);
        Pelcor::writeStandardError(text.toLocal8Bit().toStdString());
    }

    QStringList followup;
    if (!written.jsonPath.isEmpty())
        followup << QStringLiteral("--followup") << written.jsonPath
                 << commandLine.reporterArguments;
    Pelcor::releaseAndFollowUp(*pid, followup);
    return written.error.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status
        = Pelcor::answerInformationRequest(argc, argv, "pelcor", Pelcor::pelcorUsage);
        status >= 0)
        return status;
    // Debug information comes from this machine only; the report never waits
    // for a server.
    unsetenv("DEBUGINFOD_URLS");
    // Standard error may have lost its reader; the report must not die of it.
    Pelcor::ignoreBrokenPipes();
    Pelcor::useBoundedMessageHandler();

    const Pelcor::CommandLine commandLine = Pelcor::parseCommandLine(argumentsOf(argc, argv));
    // The follow-up program reads the same command line and says itself what it
    // makes of it.
    if (commandLine.followup || commandLine.sendPending)
        return runFollowupProgram(argc, argv);
    for (const QString &warning : commandLine.warnings)
        printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(warning));
    if (!commandLine.errors.isEmpty()) {
        for (const QString &error : commandLine.errors)
            printError(Pelcor::printable(error));
        return 2;
    }
    return report(commandLine);
}
