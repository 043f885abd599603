// One analysis for the "coreanalysis" benchmark, in a process of its own so
// that its figures are its own:
//   coreanalysis_bench_analyse <core> <report base path> [--fill-cache]
//       analyses the core, writes <base>.json and <base>.txt and prints
//       "<ms from start to the report on disk> <peak KiB of the analysis> <libc debug file: 0|1>";
//       with --fill-cache it then fills the user's cache of inflated debug
//       files for the report's modules, as pelcor's follow-up does
//   coreanalysis_bench_analyse --bomb <module> <to> <inflated bytes>
//       writes the module with its debug information made a bomb
#include "coreanalysis.h"
#include "debugcache.h"
#include "debugbomb.h"
#include "render.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstdio>

#include <sys/resource.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

bool libcDebugFilePresent(const Pelcor::Report &report)
{
    for (const Pelcor::Module &module : report.modules) {
        if (QFileInfo(module.path).fileName() == QLatin1String("libc.so.6") && module.buildId)
            return QFileInfo::exists(QStringLiteral("/usr/lib/debug/.build-id/%1/%2.debug")
                                         .arg(module.buildId->left(2), module.buildId->mid(2)));
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--bomb") == 0)
        return DebugBomb::write(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                QByteArray(argv[4]).toULongLong())
            ? 0
            : 1;
    if (argc != 3 && !(argc == 4 && qstrcmp(argv[3], "--fill-cache") == 0))
        return 2;
    QElapsedTimer timer;
    timer.start();
    Pelcor::Report report;
    report.time = QDateTime::currentDateTimeUtc();
    Pelcor::analyseCore(QString::fromLocal8Bit(argv[1]), report);
    const QString base = QString::fromLocal8Bit(argv[2]);
    if (!writeFile(base + QStringLiteral(".json"), Pelcor::toJsonBytes(report))
        || !writeFile(base + QStringLiteral(".txt"), Pelcor::toText(report).toUtf8()))
        return 1;
    const qint64 ms = timer.nsecsElapsed() / 1000;
    // The analysing child's peak counts once it has been waited for.
    Pelcor::reapFinishedAnalyses();
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    printf("%.3f %ld %d\n", double(ms) / 1000.0, usage.ru_maxrss, libcDebugFilePresent(report) ? 1 : 0);
    if (argc == 4) {
        std::vector<std::string> buildIds;
        for (const Pelcor::Module &module : report.modules) {
            if (module.buildId)
                buildIds.push_back(module.buildId->toStdString());
        }
        Pelcor::fillDebugCache(buildIds);
    }
    return 0;
}
