// pelcor-analyse: the second stage of pelcor, started by the capture (the
// program "pelcor") with the snapshot it took:
//
//   pelcor-analyse --core <snapshot> --captured-at <unix ms> [--headline-printed]
//                  [--no-report <why>] -- [the crash library's options as pelcor got them]
//       Unwinds and symbolises every thread from the snapshot (the crashed
//       process is gone by now), writes the report (JSON and text) beside the
//       snapshot, prints the rest of the summary on standard error and becomes
//       the follow-up (pelcor-followup: the dialog, the sending).
//   pelcor-analyse --await-stage <fd>
//       The same, started by the capture before its snapshot: the arguments
//       arrive on fd (see awaitStage) once the snapshot is on disk.
//   pelcor-analyse --reanalyse <report.json> [--send]
//       pelcor --reanalyse: analyses a report's kept snapshot again (reanalysis.h).
//   pelcor-analyse --capture-error <message> -- [options]
//   pelcor-analyse [options]
//       The capture could not use its command line or the process: read the
//       whole command line, say what is wrong, and end.
#include "commandline.h"
#include "coreanalysis.h"
#include "debuginfodfetch.h"
#include "earlyinflation.h"
#include "messages.h"
#include "model.h"
#include "nativepath.h"
#include "processinfo.h"
#include "reanalysis.h"
#include "release.h"
#include "render.h"
#include "reportfiles.h"
#include "reportstore.h"
#include "settings.h"
#include "stderrwriter.h"

#include "contract/eintr.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtGlobal>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using Ostrel::Contract::retryOnEintr;
using Pelcor::argumentsOf;
using Pelcor::printError;
using Pelcor::printLine;

// The crashed process is gone and nobody waits, but this stage must end: should
// it hang (a standard error nobody reads, a file system that does not answer)
// beyond the analysis's own bound, it ends here.
constexpr auto watchdogLimit = Pelcor::analysisTimeLimit;

class Watchdog
{
public:
    // Returns once the thread waits: the analysis forks next, and a thread
    // still starting may hold an allocator's lock (a sanitizer's does) that the
    // child would then wait for forever.
    Watchdog()
        : m_thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waiting = true;
            m_waitingChanged.notify_one();
            if (!m_done.wait_for(lock, watchdogLimit, [this] { return m_stopped; })) {
                static const char message[] = "pelcor: giving up: the report took too long\n";
                Pelcor::writeWithDeadline(STDERR_FILENO, message, sizeof(message) - 1,
                                          std::chrono::milliseconds(500));
                _exit(4);
            }
        })
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waitingChanged.wait(lock, [this] { return m_waiting; });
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
    std::condition_variable m_waitingChanged;
    bool m_waiting = false;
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
    Pelcor::analyseCore(core, report);
}

// What the capture hands over, before the crash library's own options.
struct Stage
{
    std::optional<QString> core; // the snapshot's path
    std::optional<qint64> capturedAt; // unix ms
    std::optional<QString> captureError;
    std::optional<QString> noReport; // why no report may be written
    std::optional<QString> executable; // the kernel's name of it, read by the capture
    bool headlinePrinted = false;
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
        else if (option == QLatin1String("--no-report") && valued)
            stage.noReport = arguments.at(++i);
        else if (option == QLatin1String("--executable") && valued)
            stage.executable = arguments.at(++i);
        else if (option == QLatin1String("--headline-printed"))
            stage.headlinePrinted = true;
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

// The base name of a written report, from its JSON's path.
std::string reportBaseOf(const QString &jsonPath)
{
    const QString name = QFileInfo(jsonPath).fileName();
    return Pelcor::toNative(name.left(name.size() - int(strlen(Pelcor::ReportFiles::json))));
}

int report(const Pelcor::CommandLine &commandLine, const Stage &stage,
           const QString &debuginfodUrls, Pelcor::EarlyInflation &inflation)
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
    const Pelcor::MetadataReading metadata = Pelcor::readMetadataFile(pid);
    if (!metadata.refusal.isEmpty())
        printLine(QStringLiteral("pelcor: warning: not using the metadata file: ")
                  + Pelcor::printable(metadata.refusal));
    report.application = Pelcor::applicationFacts(commandLine, pid, metadata.values);
    report.system = Pelcor::systemFacts();
    if (stage.executable)
        report.application.executable = *stage.executable;

    Pelcor::WrittenReport written;
    Pelcor::OwnedDirectory directory;
    std::optional<Pelcor::BetterReportJob> betterReport;
    {
        // Over everything up to the follow-up: the walk, a reports directory on
        // a file system that hangs, a standard error that nobody reads. The
        // fetch of debug files that may follow has a watchdog of its own.
        Watchdog watchdog;
        // Until its report is written, retention leaves the snapshot alone
        // however long this takes.
        const Pelcor::SnapshotHold hold(Pelcor::toNative(*stage.core));
        const Pelcor::Report facts = report;
        analyseSnapshot(*stage.core, report);
        const Pelcor::ReporterSettings settings
            = Pelcor::loadReporterSettings(commandLine.appName.value_or(QString()));
        const Pelcor::FetchPlan plan
            = Pelcor::planDebugFetch(*stage.core, report, settings.debuginfod, debuginfodUrls);
        report.symbols = Pelcor::SymbolsFetch{plan.state, {}, {}};

        // Beside the snapshot, in the directory the capture chose, opened again
        // under the directory rules.
        const QFileInfo core(*stage.core);
        QString refusal;
        if (!stage.noReport)
            directory = Pelcor::openDirectoryOf(*stage.core, &refusal);
        if (stage.noReport)
            written.error = *stage.noReport;
        else if (!directory.isOpen())
            written.error = refusal;
        else
            written
                = Pelcor::writeReport(directory, core.completeBaseName(),
                                      Pelcor::toJsonBytes(report), Pelcor::toText(report).toUtf8());
        if (written.error.isEmpty() && plan.state == Pelcor::SymbolsFetch::State::Fetching) {
            // Before the follow-up starts, so that it waits for the better report.
            const std::string base = reportBaseOf(written.jsonPath);
            Pelcor::writeFetchingMarker(directory.fd(), base, 0, plan.requests.size());
            betterReport
                = Pelcor::BetterReportJob{*stage.core, facts, report, plan, base, settings.summary};
        }
        if (written.error.isEmpty())
            Pelcor::applyRetention(directory, Pelcor::reportsKeptFromEnvironment(),
                                   settings.snapshots);
        else
            printError(QStringLiteral("the report was not saved: ") + written.error);

        for (const QString &warning : settings.warnings)
            printLine(QStringLiteral("pelcor: warning: ") + warning);
        QString text
            = Pelcor::summary(report, written.jsonPath, settings.summary, !stage.headlinePrinted);
        if (betterReport)
            text += Pelcor::fetchAnnouncement(plan);
        Pelcor::writeStandardError(text.toLocal8Bit().toStdString());
    }

    // Whatever it still inflates, the follow-up's filling of the cache does again.
    inflation.stop();
    Pelcor::reapFinishedAnalyses();
    if (betterReport)
        Pelcor::startBetterReport(directory, std::move(*betterReport));
    QStringList followup;
    if (!written.jsonPath.isEmpty())
        followup << QStringLiteral("--followup") << written.jsonPath
                 << commandLine.reporterArguments;
    startFollowup(followup);
    return written.error.isEmpty() ? 0 : 1;
}

// Started by the capture before its snapshot, so that loading this program
// overlaps the capture: the arguments arrive on fd once the snapshot is on
// disk, as their count and that many NUL-terminated strings. Without them (the
// capture ended first, or went on by itself) there is nothing to do.
std::optional<QStringList> awaitStage(int fd)
{
    constexpr std::size_t maxBytes = 1 << 20;
    QByteArray received;
    char chunk[4096];
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return read(fd, chunk, sizeof(chunk)); });
        if (got <= 0)
            break;
        received.append(chunk, int(got));
        if (std::size_t(received.size()) > maxBytes)
            return std::nullopt;
    }
    close(fd);
    QByteArrayList fields = received.split('\0');
    bool ok = false;
    const int count = fields.isEmpty() ? 0 : fields.takeFirst().toInt(&ok);
    // A complete message ends with the NUL of its last argument.
    if (!ok || count <= 0 || fields.size() != count + 1 || !fields.last().isEmpty())
        return std::nullopt;
    QStringList arguments;
    for (int i = 0; i < count; ++i)
        arguments << QString::fromLocal8Bit(fields.at(i));
    return arguments;
}

} // namespace

int main(int argc, char **argv)
{
    // Standard error may have lost its reader; the report must not die of it.
    Pelcor::ignoreBrokenPipes();
    // Only the fetch after the first report may ask a server.
    const QString debuginfodUrls = Pelcor::takeDebuginfodUrlsFromEnvironment();
    Pelcor::useBoundedMessageHandler();
    QStringList arguments = argumentsOf(argc, argv);
    if (arguments.contains(QLatin1String(Pelcor::reanalyseOption))) {
        Pelcor::Reanalysis run;
        {
            Watchdog watchdog;
            run = Pelcor::reanalyse(arguments, debuginfodUrls);
        }
        startFollowup(run.followupArguments);
        return run.followupArguments.isEmpty() ? run.status : 1;
    }
    // Started before the snapshot arrives, so that the first crash's
    // inflation of debug files overlaps the capture and the unwinding.
    const Pelcor::CoreAnalysisBounds bounds;
    Pelcor::EarlyInflation inflation(Pelcor::EarlyInflation::loadedObjectsDebugFiles(),
                                     bounds.memoryBytes / 2,
                                     std::chrono::duration_cast<std::chrono::seconds>(bounds.time));
    if (arguments.size() == 2 && arguments.first() == QLatin1String("--await-stage")) {
        bool ok = false;
        const int fd = arguments.at(1).toInt(&ok);
        const std::optional<QStringList> handed = ok && fd > 2 ? awaitStage(fd) : std::nullopt;
        if (!handed)
            return 0;
        arguments = *handed;
    }
    const Stage stage = readStage(arguments);
    const Pelcor::CommandLine commandLine = Pelcor::parseCommandLine(stage.reporterArguments);
    for (const QString &warning : commandLine.warnings)
        printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(warning));
    if (!commandLine.errors.isEmpty()) {
        for (const QString &error : commandLine.errors)
            printError(Pelcor::printable(error));
        return 2;
    }
    return report(commandLine, stage, debuginfodUrls, inflation);
}
