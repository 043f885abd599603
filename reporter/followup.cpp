// pelcor-followup: what pelcor does once the crashed process has ended. A
// program of its own, so that the collecting pelcor, which the crashed process
// waits for, loads neither the widgets nor the network.
//
//   pelcor-followup --followup <report.json> [the original options]
//       The crash dialog (when there is a display) and the sending of reports.
//   pelcor-followup --send-pending
//       Sends the reports that wait in the reports directory; exits with 0
//       when none is left waiting.
//
// pelcor starts it for both (pelcor --followup ..., pelcor --send-pending), with
// the arguments it was given.
#include "commandline.h"
#include "crashdialog.h"
#include "debugcache.h"
#include "delivery.h"
#include "messages.h"
#include "programinfo.h"
#include "render.h"
#include "reportstore.h"
#include "settings.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtWidgets/QApplication>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Delivery's messages in pelcor's own form.
void useMessageStyle()
{
    qSetMessagePattern(QStringLiteral("pelcor: %{if-warning}warning: %{endif}%{message}"));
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

// The build-ids of the report's modules.
std::vector<std::string> buildIdsOf(const QString &jsonPath)
{
    QFile file(jsonPath);
    std::vector<std::string> ids;
    if (!file.open(QIODevice::ReadOnly))
        return ids;
    const QJsonArray modules = QJsonDocument::fromJson(file.read(16 << 20))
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
    // Standard error is the crashed application's, and whoever read it may be
    // gone by now: a message must not end the follow-up.
    signal(SIGPIPE, SIG_IGN);
    const QString jsonPath = *commandLine.followup;
    const QString appName = commandLine.appName.value_or(QString());
    const QString platform = commandLine.platform.value_or(QString());
    const QString display = commandLine.display.value_or(QString());
    const DebugCacheFiller filler(jsonPath);
    // dialog=false: as where no dialog can be shown, also for the sending.
    if (!Pelcor::loadReporterSettings(appName).dialog || !Pelcor::dialogPossible(platform, display)) {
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
    letGoOfStandardStreams();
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
    const int stillPending = Pelcor::sendPendingOnRequest(Pelcor::reportsDirectory());
    if (stillPending > 0)
        Pelcor::printLine(
            QStringLiteral("pelcor: %1 report(s) still waiting to be sent").arg(stillPending));
    return stillPending == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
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
    Pelcor::printError(QStringLiteral("nothing to do: give --followup <report.json> or --send-pending"));
    return 2;
}
