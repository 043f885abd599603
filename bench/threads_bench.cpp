// "threads": what the library adds to creating a thread. Its wrapper of
// pthread_create maps an alternate signal stack with a guard page for every new
// thread, installs it there and unmaps it when the thread ends. The helper
// programs create and join threads one at a time, without and with the library.
#include "benchmark.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int processesPerVariant = 11;
constexpr int threadsPerProcess = 2000;

qint64 field(const QByteArray &output, const QByteArray &name)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    }
    return -1;
}

// Median over processes of each process's median, in microseconds; -1 on failure.
double medianPerThread(const QString &program)
{
    std::vector<double> medians;
    for (int i = 0; i < processesPerVariant; ++i) {
        QProcess process;
        process.start(program, {QString::number(threadsPerProcess)});
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            fprintf(stderr, "threads: %s failed: %s\n", qPrintable(program),
                    process.readAllStandardError().constData());
            return -1;
        }
        medians.push_back(field(process.readAllStandardOutput(), "median") / 1000.0);
    }
    std::sort(medians.begin(), medians.end());
    return medians[medians.size() / 2];
}

int runThreads(const char *self)
{
    const QString binDir = QFileInfo(QString::fromLocal8Bit(self)).absolutePath();
    const double plain = medianPerThread(binDir + QStringLiteral("/threads_app_plain"));
    const double ostrel = medianPerThread(binDir + QStringLiteral("/threads_app_ostrel"));
    if (plain < 0 || ostrel < 0)
        return 1;
    printf("pthread_create + pthread_join, median of %d processes of each one's median of %d "
           "threads\n",
           processesPerVariant, threadsPerProcess);
    printf("  %-28s %10.1f us\n", "without library", plain);
    printf("  %-28s %10.1f us\n", "with library", ostrel);
    printf("  the library adds %.1f us per thread (ratio %.2f)\n", ostrel - plain, ostrel / plain);
    return 0;
}

const Bench::Registration registration(
    {"threads", "cost of the library's alternate signal stack per thread created", runThreads});

} // namespace
