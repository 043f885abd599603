// "startup": what linking the library adds to an application's start. The
// start-up routine runs for every application object, so the helper programs
// construct many of them in one process and time each; the first one also
// carries the library's one-time work (search list, reporter search, core
// pattern). Variants: without the library, with only the libraries it depends
// on (the about-data library), with it (reporter found), with it and
// NOLVA_DEBUG set (no reporter search), and a QGuiApplication (offscreen)
// without and with it, where the library also loads its GUI companion. Then,
// under callgrind, instructions of whole processes, which adds the cost of
// loading the library and the libraries it brings along, the peak resident set
// of a process with one application object, and the start-up routine alone.
//
// OSTREL_BENCH_COMPARE_WITH names the program directory (bin/) of other builds,
// colon-separated, e.g. the Qt 6 build's beside the Qt 5 build's: they are
// measured in the same run and their figures shown side by side, each against
// a program without the library built with the same Qt.
#include "benchmark.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int processesPerVariant = 11;
constexpr int repetitionsPerProcess = 300;
constexpr int callgrindRepetitions = 50;

struct Variant
{
    const char *label;
    const char *program;
    bool nolvaDebug;
    bool library;
    int baseline; // the variant without the library it is compared with
};

const Variant variants[] = {
    {"without library", "startup_app_plain", false, false, 0},
    {"its dependencies only", "startup_app_deps", false, false, 0},
    {"with library", "startup_app_ostrel", false, true, 0},
    {"with library, NOLVA_DEBUG", "startup_app_ostrel", true, true, 0},
    {"GUI, without library", "startup_app_gui_plain", false, false, 4},
    {"GUI, with library", "startup_app_gui_ostrel", false, true, 4},
};
constexpr int variantCount = int(sizeof(variants) / sizeof(variants[0]));

struct Timing
{
    double firstUs = 0; // median over processes
    double laterUs = 0; // median over processes of each process's median
    QByteArray state; // what the library variant says about itself
};

// A private runtime, cache and libexec directory, with an executable "pelcor",
// so that the library finds its reporter as on a real system.
class Environment
{
public:
    Environment()
    {
        const QString runtime = m_dir.path() + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(m_dir.path() + QStringLiteral("/cache"));
        QDir().mkpath(m_dir.path() + QStringLiteral("/libexec"));
        QFile::link(QStringLiteral("/bin/true"), m_dir.path() + QStringLiteral("/libexec/pelcor"));

        m_base = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"NOLVA_DEBUG", "OSTREL_AUTO_RESTARTED", "RUNNING_UNDER_RR",
                                 "OSTREL_DUMP_ONLY", "OSTREL_NO_METADATA", "QT_LOGGING_RULES"})
            m_base.remove(QString::fromLatin1(name));
        m_base.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_base.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.path() + QStringLiteral("/cache"));
        m_base.insert(QStringLiteral("LIBEXEC_PATH"), m_dir.path() + QStringLiteral("/libexec"));
        m_base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    QProcessEnvironment forVariant(const Variant &variant) const
    {
        QProcessEnvironment environment = m_base;
        if (variant.nolvaDebug)
            environment.insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
        return environment;
    }

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_base;
};

bool runProgram(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment, QByteArray *output, QByteArray *errors)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        fprintf(stderr, "startup: %s failed: %s\n", qPrintable(program),
                process.readAllStandardError().constData());
        return false;
    }
    *output = process.readAllStandardOutput();
    *errors = process.readAllStandardError();
    return true;
}

qint64 field(const QByteArray &output, const QByteArray &name)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool measureWallTime(const QString &program, const QProcessEnvironment &environment, Timing *timing)
{
    std::vector<double> firsts, laters;
    for (int i = 0; i < processesPerVariant; ++i) {
        QByteArray output, errors;
        if (!runProgram(program, {QString::number(repetitionsPerProcess)}, environment, &output,
                        &errors))
            return false;
        firsts.push_back(field(output, "first") / 1000.0);
        laters.push_back(field(output, "median") / 1000.0);
        timing->state.clear();
        for (const QByteArray &name : {QByteArray("enabled"), QByteArray("handler")}) {
            for (const QByteArray &line : output.split('\n')) {
                if (line.startsWith(name + ' '))
                    timing->state += line + ' ';
            }
        }
    }
    timing->firstUs = median(firsts);
    timing->laterUs = median(laters);
    return true;
}

// Instructions of a whole process, or only of the calls of function (a
// callgrind pattern); -1 on failure.
qint64 instructions(const QString &program, int repetitions, const QProcessEnvironment &environment,
                    const QString &function = QString())
{
    QStringList arguments{QStringLiteral("--tool=callgrind"),
                          QStringLiteral("--callgrind-out-file=/dev/null")};
    if (!function.isEmpty())
        arguments << QStringLiteral("--toggle-collect=") + function;
    arguments << program << QString::number(repetitions);
    QByteArray output, errors;
    if (!runProgram(QStringLiteral("valgrind"), arguments, environment, &output, &errors))
        return -1;
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("Collected : (\\d+)"))
                                              .match(QString::fromLocal8Bit(errors));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

struct Counts
{
    qint64 oneObject = -1; // a process that constructs one application object
    qint64 perLaterObject = -1; // each further application object
};

bool countInstructions(const QString &program, const QProcessEnvironment &environment,
                       const QString &function, Counts *counts)
{
    const qint64 one = instructions(program, 0, environment, function);
    const qint64 many = instructions(program, callgrindRepetitions, environment, function);
    if (one < 0 || many < 0)
        return false;
    counts->oneObject = one;
    counts->perLaterObject = (many - one) / callgrindRepetitions;
    return true;
}

QString programPath(const QString &binDir, const Variant &variant)
{
    return binDir + QLatin1Char('/') + QLatin1String(variant.program);
}

// One build's figures, for the side-by-side summary.
struct BuildFigures
{
    QString binDir;
    QByteArray qtVersion;
    Timing timings[variantCount];
    qint64 peakKiB[variantCount] = {};
    Counts whole[variantCount];
    bool counted = false;
};

QByteArray qtVersionOf(const QString &binDir, const Environment &environment)
{
    QByteArray output, errors;
    if (!runProgram(programPath(binDir, variants[0]), {QStringLiteral("0")},
                    environment.forVariant(variants[0]), &output, &errors))
        return QByteArray();
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("qt "))
            return "Qt " + line.mid(3);
    }
    return "Qt ?";
}

bool measureBuild(const Environment &environment, BuildFigures *figures)
{
    const QString &binDir = figures->binDir;
    Timing *timings = figures->timings;
    printf("%s, %s\n", figures->qtVersion.constData(), qPrintable(binDir));
    printf("wall time: median of %d processes per variant; later: each process's median of %d "
           "further objects\n",
           processesPerVariant, repetitionsPerProcess);
    printf("  %-28s %16s %16s\n", "variant", "first obj (us)", "later obj (us)");
    for (int v = 0; v < variantCount; ++v) {
        if (!measureWallTime(programPath(binDir, variants[v]), environment.forVariant(variants[v]),
                             &timings[v]))
            return false;
        printf("  %-28s %16.1f %16.1f   %s\n", variants[v].label, timings[v].firstUs,
               timings[v].laterUs, timings[v].state.constData());
    }
    for (int v = 0; v < variantCount; ++v) {
        if (!variants[v].library)
            continue;
        const Timing &plain = timings[variants[v].baseline];
        printf("  %s: start-up work %.1f us on the first object (ratio %.2f), %.1f us on each "
               "later one"
               " (ratio %.2f)\n",
               variants[v].label, timings[v].firstUs - plain.firstUs,
               timings[v].firstUs / plain.firstUs, timings[v].laterUs - plain.laterUs,
               timings[v].laterUs / plain.laterUs);
    }

    printf("peak resident set of a process with one application object (VmHWM)\n");
    qint64 *peak = figures->peakKiB;
    for (int v = 0; v < variantCount; ++v) {
        QByteArray output, errors;
        if (!runProgram(programPath(binDir, variants[v]), {QStringLiteral("0")},
                        environment.forVariant(variants[v]), &output, &errors))
            return false;
        peak[v] = field(output, "peakrss");
        printf("  %-28s %10lld KiB", variants[v].label, static_cast<long long>(peak[v]));
        if (variants[v].library)
            printf("   %+lld KiB", static_cast<long long>(peak[v] - peak[variants[v].baseline]));
        printf("\n");
    }

    if (QStandardPaths::findExecutable(QStringLiteral("valgrind")).isEmpty()) {
        printf("instruction counts: skipped, valgrind is not installed\n");
        return true;
    }
    printf("instructions under callgrind; later obj: (process with %d objects - process with 1) / "
           "%d\n",
           callgrindRepetitions + 1, callgrindRepetitions);
    printf("  %-28s %16s %16s\n", "whole process", "1 object", "later obj");
    Counts *whole = figures->whole;
    for (int v = 0; v < variantCount; ++v) {
        if (!countInstructions(programPath(binDir, variants[v]),
                               environment.forVariant(variants[v]), QString(), &whole[v]))
            return false;
        printf("  %-28s %16lld %16lld\n", variants[v].label,
               static_cast<long long>(whole[v].oneObject),
               static_cast<long long>(whole[v].perLaterObject));
    }
    for (int v = 0; v < variantCount; ++v) {
        if (!variants[v].library)
            continue;
        printf("  %s: ratio %.3f to %s\n", variants[v].label,
               double(whole[v].oneObject) / double(whole[variants[v].baseline].oneObject),
               variants[variants[v].baseline].label);
    }

    printf("  %-28s %16s %16s\n", "start-up routine only", "1 object", "later obj");
    for (const Variant &variant : variants) {
        if (!variant.library)
            continue;
        Counts routine;
        if (!countInstructions(programPath(binDir, variant), environment.forVariant(variant),
                               QStringLiteral("*ostrelInitialize*"), &routine))
            return false;
        printf("  %-28s %16lld %16lld\n", variant.label, static_cast<long long>(routine.oneObject),
               static_cast<long long>(routine.perLaterObject));
    }
    figures->counted = true;
    return true;
}

// What the library adds to a program built with the same Qt, one column per build.
void printSideBySide(const std::vector<BuildFigures> &builds)
{
    printf("side by side: with library against without library, each with its own Qt\n");
    printf("  %-44s", "");
    for (const BuildFigures &build : builds)
        printf(" %14s", build.qtVersion.constData());
    printf("\n");
    const auto row = [&builds](const char *label, bool needsCounts, auto value) {
        printf("  %-44s", label);
        for (const BuildFigures &build : builds) {
            if (needsCounts && !build.counted)
                printf(" %14s", "-");
            else
                printf(" %14s", value(build).constData());
        }
        printf("\n");
    };
    for (int v = 0; v < variantCount; ++v) {
        if (!variants[v].library || variants[v].nolvaDebug)
            continue;
        const int base = variants[v].baseline;
        printf("  %s\n", variants[v].label);
        row("  first object, start-up work (us)", false, [v, base](const BuildFigures &b) {
            return QByteArray::number(b.timings[v].firstUs - b.timings[base].firstUs, 'f', 1);
        });
        row("  later object, start-up work (us)", false, [v, base](const BuildFigures &b) {
            return QByteArray::number(b.timings[v].laterUs - b.timings[base].laterUs, 'f', 1);
        });
        row("  peak resident set added (KiB)", false, [v, base](const BuildFigures &b) {
            return QByteArray::number(b.peakKiB[v] - b.peakKiB[base]);
        });
        row("  whole-process instructions, ratio", true, [v, base](const BuildFigures &b) {
            return QByteArray::number(
                double(b.whole[v].oneObject) / double(b.whole[base].oneObject), 'f', 3);
        });
        row("  whole-process instructions, added", true, [v, base](const BuildFigures &b) {
            return QByteArray::number(b.whole[v].oneObject - b.whole[base].oneObject);
        });
    }
}

int runStartup(const char *self)
{
    QStringList binDirs{QFileInfo(QString::fromLocal8Bit(self)).absolutePath()};
    binDirs += QString::fromLocal8Bit(qgetenv("OSTREL_BENCH_COMPARE_WITH"))
                   .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const Environment environment;

    std::vector<BuildFigures> builds(std::size_t(binDirs.size()));
    for (std::size_t b = 0; b < builds.size(); ++b) {
        builds[b].binDir = QDir(binDirs.at(int(b))).absolutePath();
        builds[b].qtVersion = qtVersionOf(builds[b].binDir, environment);
        if (builds[b].qtVersion.isEmpty() || !measureBuild(environment, &builds[b]))
            return 1;
    }
    if (builds.size() > 1)
        printSideBySide(builds);
    return 0;
}

const Bench::Registration registration(
    {"startup", "cost of the library's start-up work per application object and per process",
     runStartup});

} // namespace
