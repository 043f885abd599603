#include "crashdialog.h"
#include "dialogsetup_p.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <cstdio>

namespace Pelcor {

namespace {

QString textPathBeside(const QString &jsonPath)
{
    QString path = jsonPath;
    if (path.endsWith(QLatin1String(".json")))
        path.chop(5);
    return path + QLatin1String(".txt");
}

QByteArray readAll(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return QByteArray();
    }
    return file.readAll();
}

} // namespace

int runCrashDialog(const QString &jsonPath, const DialogOptions &options)
{
    QString error;
    const QByteArray json = readAll(jsonPath, &error);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject()) {
        if (error.isEmpty())
            error = parseError.errorString();
        fprintf(stderr, "pelcor: cannot read the report %s: %s\n",
                QFile::encodeName(jsonPath).constData(), error.toLocal8Bit().constData());
        return 1;
    }

    // The text rendering is only what Copy and the mail body hold; without it the
    // dialog still has everything it shows.
    const QString textPath = textPathBeside(jsonPath);
    QString textError;
    const QString textReport = QString::fromUtf8(readAll(textPath, &textError));

    installDialogTranslation();
    CrashDialog dialog(document.object(), jsonPath, QFile::exists(textPath) ? textPath : jsonPath,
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
