#include "crashdialog.h"
#include "dialogsetup_p.h"
#include "nativepath.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include "securedir.h"
#include "stderrwriter.h"
#include "textfilter.h"

#include <QtCore/QFileInfo>

namespace Pelcor {

namespace {

QString textPathBeside(const QString &jsonPath)
{
    QString path = jsonPath;
    if (path.endsWith(QLatin1String(".json")))
        path.chop(5);
    return path + QLatin1String(".txt");
}

// Through the report directory's descriptor, a regular file only, with a bound:
// the dialog never blocks on a FIFO planted in place of a report, nor reads a
// link to a device.
QByteArray readReportFile(const QString &path, QString *error)
{
    const QByteArray directoryPath = QFile::encodeName(QFileInfo(path).absolutePath());
    const DirectoryOpening opening = openOwnedDirectory(directoryPath.toStdString(), 1, false);
    if (!opening.directory.isOpen()) {
        *error = fromNative(opening.error);
        return QByteArray();
    }
    const FileReading reading
        = readFileAt(opening.directory.fd(), toNative(QFileInfo(path).fileName()));
    if (!reading.ok()) {
        *error = fromNative(reading.error);
        return QByteArray();
    }
    return QByteArray::fromStdString(reading.bytes);
}

} // namespace

int runCrashDialog(const QString &jsonPath, const DialogOptions &options)
{
    QString error;
    const QByteArray json = readReportFile(jsonPath, &error);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject()) {
        if (error.isEmpty())
            error = parseError.errorString();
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
    CrashDialog dialog(document.object(), jsonPath, textError.isEmpty() ? textPath : jsonPath,
                       textReport, options);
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
