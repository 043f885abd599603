// Shows the crash dialog in one of the states of dialogstates.h on the display
// the environment names, for the screenshots of tst_dialogonx11, and checks
// its labels there, with the fonts of that display.
//
//   dialogstate <state> <directory>
// Output lines: "title <the window's title>", "clipped <what>" for each label
// whose text does not fit once the dialog has settled (none: every text
// fits), then "shown". Runs until
// the dialog closes; exits 0 then, 1 when the state could not be reached.
#include "dialogstates.h"

#include <QtCore/QElapsedTimer>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include <cstdio>

namespace {

void print(const QString &line)
{
    fprintf(stdout, "%s\n", line.toUtf8().constData());
    fflush(stdout);
}

// An X server lays a window out in its own time: what is cut is what stays
// cut once it has had a few seconds.
QStringList clippedOnceSettled(const QWidget *dialog)
{
    QElapsedTimer waited;
    waited.start();
    QStringList clipped;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        clipped = DialogStates::clippedLabels(dialog);
    } while (!clipped.isEmpty() && waited.elapsed() < 10000);
    return clipped;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        print(QStringLiteral("usage: dialogstate <state> <directory>"));
        return 2;
    }
    const QString state = QString::fromLocal8Bit(argv[1]);
    const DialogStates::Fixture fixture(QString::fromLocal8Bit(argv[2]));
    if (!fixture.isReady())
        return 1;
    const std::unique_ptr<Pelcor::CrashDialog> dialog = fixture.dialog(state);
    dialog->show();
    QElapsedTimer mapped;
    mapped.start();
    while (!dialog->windowHandle()->isExposed() && mapped.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    const QString problem = fixture.apply(state, dialog.get());
    if (!problem.isEmpty()) {
        print(QStringLiteral("problem ") + problem);
        return 1;
    }
    print(QStringLiteral("title ") + dialog->windowTitle());
    for (const QString &clipped : clippedOnceSettled(dialog.get()))
        print(QStringLiteral("clipped ") + clipped);
    print(QStringLiteral("shown"));
    dialog->exec();
    return 0;
}
