// pelcor: the crash reporter that the crash library starts while a crashed
// process waits in its handler.
//
//   pelcor --pid <pid> [--signal <n>] [the crash library's other options]
//       Collects every thread's backtrace, writes the report (JSON and text)
//       into the reports directory, prints a summary on standard error, lets
//       the crashed process go and exits; a detached follow-up process carries
//       on.
//   pelcor --followup <report.json> [the original options]
//       The follow-up process: the crash dialog (when there is a display) and
//       the sending of reports.
//   pelcor --send-pending
//       Sends the reports that wait in the reports directory; exits with 0
//       when none is left waiting.
#include "analysis.h"
#include "collector.h"
#include "commandline.h"
#include "crashdialog.h"
#include "delivery.h"
#include "processinfo.h"
#include "release.h"
#include "render.h"
#include "reportstore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtWidgets/QApplication>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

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

void printLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

void printError(const QString &message)
{
    printLine(QStringLiteral("pelcor: error: ") + message);
}

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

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

// Delivery's messages in pelcor's own form.
void useMessageStyle()
{
    qSetMessagePattern(QStringLiteral("pelcor: %{if-warning}warning: %{endif}%{message}"));
}

// Runs after the crashed process has ended: nothing here can delay it. The
// crash dialog appears when there is a display to show it on; offscreen, or
// without any display, the follow-up ends by itself, so a crash in CI never
// waits for a click.
int runFollowup(int argc, char **argv, const Pelcor::CommandLine &commandLine)
{
    // Standard error is the crashed application's, and whoever read it may be
    // gone by now: a message must not end the follow-up.
    signal(SIGPIPE, SIG_IGN);
    const QString jsonPath = *commandLine.followup;
    const QString appName = commandLine.appName.value_or(QString());
    const QString platform = commandLine.platform.value_or(QString());
    const QString display = commandLine.display.value_or(QString());
    if (!Pelcor::dialogPossible(platform, display)) {
        QCoreApplication application(argc, argv);
        useMessageStyle();
        // Without a dialog to ask for consent, the configuration's autoSubmit decides.
        Pelcor::deliverAfterCrash(jsonPath, appName, /*dialogWillAsk=*/false);
        return 0;
    }
    Pelcor::prepareDialogApplication(platform, display, commandLine.safer);
    // Qt reads options of its own from the command line (-platformpluginpath,
    // -style, ...), and values that come from the crashed application's about
    // data could pose as one; the dialog's Qt sees the program name alone.
    static int qtArgc = 1;
    static char *qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    useMessageStyle();

    const Pelcor::SendChoice choice
        = Pelcor::prepareSendChoice(jsonPath, Pelcor::loadDeliveryConfig(appName));
    Pelcor::DialogOptions options;
    options.send.serverConfigured = choice.available;
    options.send.preview = [choice] { return choice.envelope; };
    options.send.send = [choice] { choice.send(); };
    const int result = Pelcor::runCrashDialog(jsonPath, options);
    // The new report was the person's to send; earlier pending ones go now.
    Pelcor::deliverAfterCrash(jsonPath, appName, /*dialogWillAsk=*/true);
    return result;
}

int runSendPending(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    useMessageStyle();
    const int stillPending = Pelcor::sendPending(Pelcor::reportsDirectory());
    if (stillPending > 0)
        printLine(QStringLiteral("pelcor: %1 report(s) still waiting to be sent").arg(stillPending));
    return stillPending == 0 ? 0 : 1;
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

        const QString directory = Pelcor::reportsDirectory();
        written = Pelcor::writeReport(directory, Pelcor::reportBaseName(report),
                                      Pelcor::toJsonBytes(report), Pelcor::toText(report).toUtf8());
        if (written.error.isEmpty())
            Pelcor::applyRetention(directory, Pelcor::reportsKeptFromEnvironment());
        else
            printError(QStringLiteral("the report was not saved: ") + written.error);

        const QString text = Pelcor::summary(report, written.jsonPath);
        fputs(text.toLocal8Bit().constData(), stderr);
        fflush(stderr);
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
    // Debug information comes from this machine only; the report never waits
    // for a server.
    unsetenv("DEBUGINFOD_URLS");

    const Pelcor::CommandLine commandLine = Pelcor::parseCommandLine(argumentsOf(argc, argv));
    for (const QString &warning : commandLine.warnings)
        printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(warning));
    if (!commandLine.errors.isEmpty()) {
        for (const QString &error : commandLine.errors)
            printError(Pelcor::printable(error));
        return 2;
    }
    if (commandLine.followup)
        return runFollowup(argc, argv, commandLine);
    if (commandLine.sendPending)
        return runSendPending(argc, argv);
    return report(commandLine);
}
