// An application of the other major version of Qt than the build's, without
// the crash library: pelcor, run by hand, reports on it while it waits. It logs
// (CRASHAPP_LOG) "qt <the version of Qt it runs with>" and then waits.
#include "applog.h"

#include <QtCore/QCoreApplication>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    logLine(QByteArray("qt ") + qVersion());
    for (;;)
        pause();
}
