// Helper of the "startup" benchmark: constructs and destroys application
// objects and prints how long each took. Built with the library linked
// (STARTUP_WITH_OSTREL), with only the libraries it depends on, and with
// neither, so that the differences are the library's start-up work and the cost
// of loading it; and as a GUI application (STARTUP_GUI, a QGuiApplication) with
// and without the library.
//
//   startup_app_<variant> <repetitions>
//
// Prints "qt <version>" (the Qt it runs with), "first <ns>" for the first
// application object and, when repetitions
// is above 0, "median <ns>" and "mean <ns>" over that many later ones, then
// "peakrss <KiB>" (VmHWM). The
// library variant also prints "enabled yes|no" and "handler yes|no", to show
// that it did set itself up (and to keep the library from being dropped at link
// time).
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#ifdef STARTUP_GUI
#include <QtGui/QGuiApplication>
using Application = QGuiApplication;
#else
using Application = QCoreApplication;
#endif

#ifdef STARTUP_WITH_OSTREL
#include <ostrel.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

qint64 constructAndDestroy(int argc, char **argv)
{
    QElapsedTimer timer;
    timer.start();
    {
        Application app(argc, argv);
    }
    return timer.nsecsElapsed();
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? atoi(argv[1]) : 0;
    int appArgc = 1;

    printf("qt %s\n", qVersion());
    printf("first %lld\n", static_cast<long long>(constructAndDestroy(appArgc, argv)));

    std::vector<qint64> samples;
    samples.reserve(std::size_t(std::max(repetitions, 0)));
    for (int i = 0; i < repetitions; ++i)
        samples.push_back(constructAndDestroy(appArgc, argv));
    if (!samples.empty()) {
        qint64 total = 0;
        for (qint64 sample : samples)
            total += sample;
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        printf("median %lld\nmean %lld\n", static_cast<long long>(samples[samples.size() / 2]),
               static_cast<long long>(total / qint64(samples.size())));
    }

    // The process's peak resident set, to show what loading libraries costs.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                printf("peakrss %s\n", line.mid(6).trimmed().split(' ').value(0).constData());
        }
    }

#ifdef STARTUP_WITH_OSTREL
    printf("enabled %s\nhandler %s\n", Ostrel::isPelcorEnabled() ? "yes" : "no",
           Ostrel::crashHandler() ? "yes" : "no");
#endif
    return 0;
}
