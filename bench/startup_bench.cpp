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
// With OSTREL_BENCH_BASELINE naming the binary directory of another build (an
// older version, say), its library variants are measured in the same run, next
// to this build's.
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
    QString label;
    QString program; // path
    bool nolvaDebug;
    bool library;
    int baseline; // the variant without the library it is compared with
};

struct VariantSpec
{
    const char *label;
    const char *program;
    bool nolvaDebug;
    bool library;
    int baseline;
};

const VariantSpec variantSpecs[] = {
    {"without library", "startup_app_plain", false, false, 0},
    {"its dependencies only", "startup_app_deps", false, false, 0},
    {"with library", "startup_app_ostrel", false, true, 0},
    {"with library, NOLVA_DEBUG", "startup_app_ostrel", true, true, 0},
    {"GUI, without library", "startup_app_gui_plain", false, false, 4},
    {"GUI, with library", "startup_app_gui_ostrel", false, true, 4},
};

// This build's variants, then the library variants of the baseline build, if
// any, compared with this build's variants without the library.
std::vector<Variant> variantsToRun(const QString &binDir)
{
    std::vector<Variant> variants;
    for (const VariantSpec &spec : variantSpecs)
        variants.push_back({QString::fromLatin1(spec.label),
                            binDir + QLatin1Char('/') + QLatin1String(spec.program),
                            spec.nolvaDebug, spec.library, spec.baseline});
    const QString baselineDir = qEnvironmentVariable("OSTREL_BENCH_BASELINE");
    if (baselineDir.isEmpty())
        return variants;
    for (const VariantSpec &spec : variantSpecs) {
        if (spec.library)
            variants.push_back({QString::fromLatin1(spec.label) + QStringLiteral(" (baseline)"),
                                baselineDir + QLatin1Char('/') + QLatin1String(spec.program),
                                spec.nolvaDebug, spec.library, spec.baseline});
    }
    return variants;
}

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

int runStartup(const char *self)
{
    const QString binDir = QFileInfo(QString::fromLocal8Bit(self)).absolutePath();
    const std::vector<Variant> variants = variantsToRun(binDir);
    const int variantCount = int(variants.size());
    const Environment environment;

    printf("wall time: median of %d processes per variant; later: each process's median of %d "
           "further objects\n",
           processesPerVariant, repetitionsPerProcess);
    printf("  %-38s %16s %16s\n", "variant", "first obj (us)", "later obj (us)");
    std::vector<Timing> timings(variants.size());
    for (int v = 0; v < variantCount; ++v) {
        if (!measureWallTime(variants[v].program, environment.forVariant(variants[v]), &timings[v]))
            return 1;
        printf("  %-38s %16.1f %16.1f   %s\n", qPrintable(variants[v].label), timings[v].firstUs,
               timings[v].laterUs, timings[v].state.constData());
    }
    for (int v = 0; v < variantCount; ++v) {
        if (!variants[v].library)
            continue;
        const Timing &plain = timings[variants[v].baseline];
        printf("  %s: start-up work %.1f us on the first object (ratio %.2f), %.1f us on each "
               "later one"
               " (ratio %.2f)\n",
               qPrintable(variants[v].label), timings[v].firstUs - plain.firstUs,
               timings[v].firstUs / plain.firstUs, timings[v].laterUs - plain.laterUs,
               timings[v].laterUs / plain.laterUs);
    }

    printf("peak resident set of a process with one application object (VmHWM)\n");
    std::vector<qint64> peak(variants.size());
    for (int v = 0; v < variantCount; ++v) {
        QByteArray output, errors;
        if (!runProgram(variants[v].program, {QStringLiteral("0")},
                        environment.forVariant(variants[v]), &output, &errors))
            return 1;
        peak[v] = field(output, "peakrss");
        printf("  %-38s %10lld KiB", qPrintable(variants[v].label),
               static_cast<long long>(peak[v]));
        if (variants[v].library)
            printf("   %+lld KiB", static_cast<long long>(peak[v] - peak[variants[v].baseline]));
        printf("\n");
    }

    if (QStandardPaths::findExecutable(QStringLiteral("valgrind")).isEmpty()) {
        printf("instruction counts: skipped, valgrind is not installed\n");
        return 0;
    }
    printf("instructions under callgrind; later obj: (process with %d objects - process with 1) / "
           "%d\n",
           callgrindRepetitions + 1, callgrindRepetitions);
    printf("  %-38s %16s %16s\n", "whole process", "1 object", "later obj");
    std::vector<Counts> whole(variants.size());
    for (int v = 0; v < variantCount; ++v) {
        if (!countInstructions(variants[v].program, environment.forVariant(variants[v]), QString(),
                               &whole[v]))
            return 1;
        printf("  %-38s %16lld %16lld\n", qPrintable(variants[v].label),
               static_cast<long long>(whole[v].oneObject),
               static_cast<long long>(whole[v].perLaterObject));
    }
    for (int v = 0; v < variantCount; ++v) {
        if (!variants[v].library)
            continue;
        printf("  %s: ratio %.3f to %s\n", qPrintable(variants[v].label),
               double(whole[v].oneObject) / double(whole[variants[v].baseline].oneObject),
               qPrintable(variants[variants[v].baseline].label));
    }

    printf("  %-38s %16s %16s\n", "start-up routine only", "1 object", "later obj");
    for (const Variant &variant : variants) {
        if (!variant.library)
            continue;
        Counts routine;
        if (!countInstructions(variant.program, environment.forVariant(variant),
                               QStringLiteral("*ostrelInitialize*"), &routine))
            return 1;
        printf("  %-38s %16lld %16lld\n", qPrintable(variant.label),
               static_cast<long long>(routine.oneObject),
               static_cast<long long>(routine.perLaterObject));
    }
    return 0;
}

const Bench::Registration registration(
    {"startup", "cost of the library's start-up work per application object and per process",
     runStartup});

} // namespace
