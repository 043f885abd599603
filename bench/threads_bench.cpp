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

constexpr int processesPerVariant = 21;
constexpr int threadsPerProcess = 2000;

qint64 field(const QByteArray &output, const QByteArray &name)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    }
    return -1;
}

// One process's median per thread, in microseconds; -1 on failure.
double medianOfOneProcess(const QString &program)
{
    QProcess process;
    process.start(program, {QString::number(threadsPerProcess)});
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        fprintf(stderr, "threads: %s failed: %s\n", qPrintable(program),
                process.readAllStandardError().constData());
        return -1;
    }
    return field(process.readAllStandardOutput(), "median") / 1000.0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int runThreads(const char *self)
{
    const QString binDir = QFileInfo(QString::fromLocal8Bit(self)).absolutePath();
    // The variants take turns, so that a change in the machine's load meets both.
    std::vector<double> plain, ostrel, differences;
    for (int i = 0; i < processesPerVariant; ++i) {
        plain.push_back(medianOfOneProcess(binDir + QStringLiteral("/threads_app_plain")));
        ostrel.push_back(medianOfOneProcess(binDir + QStringLiteral("/threads_app_ostrel")));
        if (plain.back() < 0 || ostrel.back() < 0)
            return 1;
        differences.push_back(ostrel.back() - plain.back());
    }
    printf("pthread_create + pthread_join, median of %d processes of each one's median of %d "
           "threads, the variants taking turns\n",
           processesPerVariant, threadsPerProcess);
    printf("  %-28s %10.1f us\n", "without library", median(plain));
    printf("  %-28s %10.1f us\n", "with library", median(ostrel));
    printf("  the library adds %.1f us per thread (median of the pairs' differences; ratio of "
           "the medians %.2f)\n",
           median(differences), median(ostrel) / median(plain));
    return 0;
}

const Bench::Registration registration(
    {"threads", "cost of the library's alternate signal stack per thread created", runThreads});

} // namespace
