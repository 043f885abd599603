// pelcor-followup: what pelcor does once the crashed process has ended. A
// program of its own, so that the collecting pelcor, which the crashed process
// waits for, loads neither the widgets nor the network.
//
//   pelcor-followup --followup <report.json> [the original options]
//       The crash dialog (when there is a display) and the sending of reports.
//   pelcor-followup --send-pending
//       Sends the reports that wait in the reports directory, and says of each
//       one left waiting why. Exits with 0 when nothing that could be sent in
//       this run is left pending, 1 when reports stay pending because of the
//       network or the server (an error, a pause it asked for), 2 when the
//       configuration holds one back (no DSN for it, an invalid DSN) or on a
//       usage error.
//
// pelcor starts it for both (pelcor --followup ..., pelcor --send-pending), with
// the arguments it was given.
#include "channel.h"
#include "commandline.h"
#include "crashdialog.h"
#include "debugcache.h"
#include "delivery.h"
#include "messages.h"
#include "nativepath.h"
#include "programinfo.h"
#include "render.h"
#include "reportfiles.h"
#include "reportstore.h"
#include "settings.h"
#include "stderrwriter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtWidgets/QApplication>

#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Delivery's messages in pelcor's own form.
void useMessageStyle()
{
    qSetMessagePattern(QStringLiteral("pelcor: %{if-warning}warning: %{endif}%{message}"));
}

// The follow-up outlives the crashed application in the application's working
// directory and with its core limit: should it ever crash itself (a display
// that goes away under Qt), its core must not replace the application's.
// Returns the directory it was in, where Restart starts the application.
QString keepOffTheApplicationsFiles()
{
    const QString previous = QDir::currentPath();
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (chdir("/") != 0)
        Pelcor::printLine(QStringLiteral("pelcor: warning: cannot change to /"));
    return previous;
}

// For as long as the follow-up deals with its report (asks the person, sends
// it), the report's ".sending" marker is held: retention spares the report, and
// no other follow-up or --send-pending sends it. Afterwards the retention limit
// applies to it like to any other.
class ReportInHand
{
public:
    explicit ReportInHand(const QString &jsonPath)
    {
        QString error;
        m_directory = Pelcor::openDirectoryOf(jsonPath, &error);
        if (!m_directory.isOpen()) {
            Pelcor::printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(error));
            return;
        }
        QString base = QFileInfo(jsonPath).fileName();
        if (base.endsWith(QLatin1String(Pelcor::ReportFiles::json)))
            base.chop(5);
        m_hold = Pelcor::SendingHold(m_directory.fd(), Pelcor::toNative(base),
                                     Pelcor::SendingHold::OwnReport);
    }
    ~ReportInHand()
    {
        m_hold.release();
        if (m_directory.isOpen())
            Pelcor::applyRetention(m_directory, Pelcor::reportsKeptFromEnvironment(),
                                   Pelcor::loadSnapshotRetention());
    }
    Q_DISABLE_COPY_MOVE(ReportInHand)

private:
    Pelcor::OwnedDirectory m_directory;
    Pelcor::SendingHold m_hold;
};

void deliverWithoutDialog(const QString &jsonPath, const QString &appName)
{
    // Without a dialog to ask for consent, the configuration's autoSubmit decides.
    Pelcor::deliverAfterCrash(jsonPath, appName, /*dialogWillAsk=*/false);
}

// Standard output and error are the crashed application's, often a pipe that
// a CI job or a terminal reads until every writer has gone: once nothing more
// will be said there, they point at /dev/null, so that the dialog, which may
// stay open for long, does not hold that reader.
void letGoOfStandardStreams()
{
    fflush(stdout);
    fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
}

// The build-ids of the report's modules, read like every report file: through
// its directory, a regular file only, bounded.
std::vector<std::string> buildIdsOf(const QString &jsonPath)
{
    std::vector<std::string> ids;
    const Pelcor::OwnedDirectory directory = Pelcor::openDirectoryOf(jsonPath);
    if (!directory.isOpen())
        return ids;
    const Pelcor::FileReading reading
        = Pelcor::readFileAt(directory.fd(), Pelcor::toNative(QFileInfo(jsonPath).fileName()));
    if (!reading.ok())
        return ids;
    const QJsonArray modules = QJsonDocument::fromJson(QByteArray::fromStdString(reading.bytes))
                                   .object()
                                   .value(QLatin1String("modules"))
                                   .toArray();
    for (const QJsonValue &module : modules) {
        const QString id = module.toObject().value(QLatin1String("buildId")).toString();
        if (!id.isEmpty())
            ids.push_back(id.toStdString());
    }
    return ids;
}

// Inflating the compressed debug files of this crash's modules into the
// user's cache, beside the dialog: the next crash's report then skips it.
class DebugCacheFiller
{
public:
    explicit DebugCacheFiller(const QString &jsonPath)
        : m_thread(Pelcor::fillDebugCache, buildIdsOf(jsonPath))
    {
    }
    // At the end nothing more is said: the crashed application's streams are
    // let go before waiting for the copies.
    ~DebugCacheFiller()
    {
        letGoOfStandardStreams();
        m_thread.join();
    }
    Q_DISABLE_COPY_MOVE(DebugCacheFiller)

private:
    std::thread m_thread;
};

// Runs after the crashed process has ended: nothing here can delay it. The
// crash dialog appears when there is a display to show it on; offscreen, or
// without any display, the follow-up ends by itself, so a crash in CI never
// waits for a click.
int runFollowup(int argc, char **argv, const Pelcor::CommandLine &commandLine)
{
    const QString jsonPath = QFileInfo(*commandLine.followup).absoluteFilePath();
    const QString applicationDirectory = keepOffTheApplicationsFiles();
    const ReportInHand report(jsonPath);
    const QString appName = commandLine.appName.value_or(QString());
    const QString platform = commandLine.platform.value_or(QString());
    const QString display = commandLine.display.value_or(QString());
    const DebugCacheFiller filler(jsonPath);
    // dialog=false: as where no dialog can be shown, also for the sending.
    if (!Pelcor::loadReporterSettings(appName).dialog
        || !Pelcor::dialogPossible(platform, display)) {
        QCoreApplication application(argc, argv);
        useMessageStyle();
        deliverWithoutDialog(jsonPath, appName);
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
    if (!Pelcor::dialogDisplayConnected()) {
        Pelcor::printLine(
            QStringLiteral("pelcor: warning: the display could not be reached; no dialog"));
        deliverWithoutDialog(jsonPath, appName);
        return 0;
    }

    const Pelcor::SendChoice choice
        = Pelcor::prepareSendChoice(jsonPath, Pelcor::loadDeliveryConfig(appName));
    letGoOfStandardStreams();
    Pelcor::DialogOptions options;
    options.restartWorkingDirectory = applicationDirectory;
    options.send.serverConfigured = choice.available;
    options.send.preview = [choice] { return choice.envelope(); };
    // After the dialog has closed: waiting for the better report holds up nobody.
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
    bool refused = false;
    const Pelcor::OwnedDirectory directory = Pelcor::openExistingReportsDirectory(&refused);
    if (!directory.isOpen())
        return refused ? 2 : 0;
    const Pelcor::QueueOutcome outcome = Pelcor::sendPendingReports(directory);
    for (const Pelcor::WaitingReport &waiting : outcome.waiting)
        Pelcor::printLine(
            QStringLiteral("pelcor: %1: %2").arg(Pelcor::printable(waiting.report), waiting.why));
    if (outcome.stillPending > 0)
        Pelcor::printLine(QStringLiteral("pelcor: %1 report(s) still waiting to be sent")
                              .arg(outcome.stillPending));
    if (outcome.configurationError)
        return 2;
    return outcome.waitingForServer > 0 ? 1 : 0;
}

// pelcor --reanalyse <report.json> --send: this one report now, sent before or not,
// as a queue sends it; held meanwhile, so that no queue sends it at the same time.
int runSendReport(int argc, char **argv, const Pelcor::CommandLine &commandLine)
{
    QCoreApplication application(argc, argv);
    useMessageStyle();
    const QString jsonPath = QFileInfo(*commandLine.sendReport).absoluteFilePath();
    QString error;
    const Pelcor::OwnedDirectory directory = Pelcor::openDirectoryOf(jsonPath, &error);
    if (!directory.isOpen()) {
        Pelcor::printError(Pelcor::printable(error));
        return 2;
    }
    const Pelcor::SendingHold hold(directory.fd(),
                                   Pelcor::toNative(QFileInfo(jsonPath).completeBaseName()),
                                   Pelcor::SendingHold::QueuedReport);
    if (!hold.isHeld()) {
        Pelcor::printLine(QStringLiteral("pelcor: %1: another pelcor is sending it; not sent again")
                              .arg(Pelcor::printable(jsonPath)));
        return 1;
    }
    const Pelcor::DeliveryConfig config
        = Pelcor::loadDeliveryConfig(commandLine.appName.value_or(QString()));
    if (!config.enabled()) {
        Pelcor::printError(QStringLiteral("%1: not sent: no server is configured (dsn= in "
                                          "pelcor.conf, or SENTRY_DSN)")
                               .arg(Pelcor::printable(jsonPath)));
        return 2;
    }
    const Pelcor::SendResult result = Pelcor::sendReport(jsonPath, config);
    if (result.outcome == Pelcor::SendResult::Sent)
        return 0;
    return result.configurationError ? 2 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // What the follow-up starts for the person (their file manager, their
    // browser) is theirs, not pelcor's: the marker that keeps the crash library
    // out of pelcor's programs stops here. A library in this process has read
    // it already, when it was loaded.
    unsetenv(Pelcor::reporterMarkerName);
    // Standard error is the crashed application's, and whoever read it may be
    // gone by now: a message must not end the follow-up, nor hold it up.
    Pelcor::ignoreBrokenPipes();
    Pelcor::useBoundedMessageHandler();
    if (const int status
        = Pelcor::answerInformationRequest(argc, argv, "pelcor-followup", Pelcor::followupUsage);
        status >= 0)
        return status;
    const Pelcor::CommandLine commandLine
        = Pelcor::parseCommandLine(Pelcor::argumentsOf(argc, argv));
    for (const QString &warning : commandLine.warnings)
        Pelcor::printLine(QStringLiteral("pelcor: warning: ") + Pelcor::printable(warning));
    if (!commandLine.errors.isEmpty()) {
        for (const QString &error : commandLine.errors)
            Pelcor::printError(Pelcor::printable(error));
        return 2;
    }
    if (commandLine.followup)
        return runFollowup(argc, argv, commandLine);
    if (commandLine.sendPending)
        return runSendPending(argc, argv);
    if (commandLine.sendReport)
        return runSendReport(argc, argv, commandLine);
    Pelcor::printError(
        QStringLiteral("nothing to do: give --followup <report.json> or --send-pending"));
    return 2;
}
