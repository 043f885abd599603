#include "crashdialog.h"
#include "dialogsetup_p.h"
#include "reportreading_p.h"

#include "stderrwriter.h"
#include "textfilter.h"

namespace Pelcor {

int runCrashDialog(const QString &jsonPath, const DialogOptions &options)
{
    QString error;
    const QJsonObject report = readReportObject(jsonPath, &error);
    if (!error.isEmpty()) {
        writeStandardError(printableUtf8(QStringLiteral("pelcor: cannot read the report %1: %2")
                                             .arg(jsonPath, error)
                                             .toStdString())
                           + '\n');
        return 1;
    }

    // The text rendering is only what Copy and the mail body hold; without it the
    // dialog still has everything it shows.
    const QString textPath = textPathBeside(jsonPath);
    QString textError;
    const QByteArray text = readReportFile(textPath, &textError);
    const QString textReport = QString::fromUtf8(text);

    installDialogTranslation();
    CrashDialog dialog(report, jsonPath, textError.isEmpty() ? textPath : jsonPath, textReport,
                       options);
    // Modal as exec() would make it, though shown before exec() is entered.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    // The accessibility bridge has looked for the session bus by now.
    restoreSessionBus();
    dialog.exec();
    if (dialog.sendChosen())
        options.send.send();
    return 0;
}

} // namespace Pelcor
