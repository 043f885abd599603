// Runs the crash dialog the way pelcor's followup process does and prints what
// was loaded while it was on screen; then presses Restart, so the test can see
// the environment the application gets.
//
//   saferprobe safer|normal <executable> <report directory>
// Output lines: "style <name>", "imageformats <list>", "plugin <file>" for each
// Qt plugin mapped into the process, "bus-at-start <value>" (the session bus
// address the QApplication saw), "bus-after-show <value>", "result <n>".
#include "crashdialog.h"
#include "dialogwindows.h"
#include "reportfixture.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtGui/QImageReader>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>

#include <cstdio>

namespace {

void print(const QByteArray &line)
{
    fprintf(stdout, "%s\n", line.constData());
    fflush(stdout);
}

QByteArray busAddress()
{
    return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")
        ? qgetenv("DBUS_SESSION_BUS_ADDRESS")
        : QByteArray("(unset)");
}

void reportWhatIsLoaded()
{
    print("style " + QApplication::style()->objectName().toUtf8());
    print("imageformats " + QImageReader::supportedImageFormats().join(' '));
    for (const QByteArray &plugin :
         DialogWindows::loadedPlugins(QCoreApplication::applicationPid()))
        print("plugin " + plugin);
    print("bus-after-show " + busAddress());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const bool safer = qstrcmp(argv[1], "safer") == 0;
    Pelcor::prepareDialogApplication(QString(), QString(), safer);
    print("bus-at-start " + busAddress());
    QApplication app(argc, argv);

    ReportFixture::Facts facts;
    facts.executable = QFile::decodeName(argv[2]);
    const QString json = QFile::decodeName(argv[3]) + QStringLiteral("/report.json");
    QFile file(json);
    if (!file.open(QIODevice::WriteOnly))
        return 3;
    file.write(QJsonDocument(ReportFixture::report(facts)).toJson());
    file.close();

    QTimer::singleShot(0, [] {
        reportWhatIsLoaded();
        QWidget *dialog = QApplication::activeModalWidget();
        if (auto *restart
            = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("restart")) : nullptr)
            restart->click();
        else
            QApplication::closeAllWindows();
    });
    const int result = Pelcor::runCrashDialog(json);
    print("result " + QByteArray::number(result));
    return 0;
}
