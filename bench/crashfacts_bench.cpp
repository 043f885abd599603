// "crashfacts": what the crash facts hooks (the chained terminate and Qt
// message handlers, the block's header) add to an application: instructions
// of the application object's construction with and without them, and of
// their set-up alone, with the resident memory it adds; and the cost of a Qt
// message through the chained handler. The budgets: 50,000 instructions and
// 32 KiB at start-up, 200 ns per message.
#include "benchmark.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int processesPerVariant = 11;
constexpr int messagesPerRound = 200000;

bool runHelper(const QString &program, const QStringList &arguments, QByteArray *output,
               QByteArray *errors = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The same set-up in every run: no reporter search, no metadata file.
    environment.insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    environment.insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        fprintf(stderr, "crashfacts: %s failed: %s\n", qPrintable(program),
                process.readAllStandardError().constData());
        return false;
    }
    *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return true;
}

// Where the kernel refuses perf_event_open (as in many containers): the
// instructions of the calls of function under callgrind, which also counts
// the dynamic linker's work of binding them; -1 on failure.
double callgrindInstructions(const QString &helper, const QStringList &arguments,
                             const QString &function)
{
    QByteArray output, errors;
    if (!runHelper(QStringLiteral("valgrind"),
                   QStringList{QStringLiteral("--tool=callgrind"),
                               QStringLiteral("--callgrind-out-file=/dev/null"),
                               QStringLiteral("--toggle-collect=") + function, helper}
                       + arguments,
                   &output, &errors))
        return -1;
    const int at = errors.indexOf("Collected : ");
    return at < 0 ? -1 : errors.mid(at + 12).split('\n').first().trimmed().toDouble();
}

double field(const QByteArray &output, const QByteArray &name)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

int runCrashFacts(const char *self)
{
    const QString helper = QFileInfo(QString::fromLocal8Bit(self)).absolutePath()
        + QStringLiteral("/crashfacts_app");
    std::vector<double> with, without, hooks, rss, anonymous;
    // The variants take turns, so that a change in the machine's load meets both.
    for (int i = 0; i < processesPerVariant; ++i) {
        QByteArray withOutput, withoutOutput, hooksOutput;
        if (!runHelper(helper, {QStringLiteral("startup"), QStringLiteral("with")}, &withOutput)
            || !runHelper(helper, {QStringLiteral("startup"), QStringLiteral("without")},
                          &withoutOutput)
            || !runHelper(helper, {QStringLiteral("hooks"), QStringLiteral("x")}, &hooksOutput))
            return 1;
        with.push_back(field(withOutput, "construction_instructions"));
        without.push_back(field(withoutOutput, "construction_instructions"));
        hooks.push_back(field(hooksOutput, "hooks_instructions"));
        rss.push_back(field(hooksOutput, "hooks_rss"));
        anonymous.push_back(field(hooksOutput, "hooks_anonymous"));
    }
    const char *counted = "in user space, perf_event_open";
    if (median(hooks) < 0) {
        counted = "counted by callgrind, once each: perf_event_open is refused here";
        const QString construction = QStringLiteral("QCoreApplication::QCoreApplication*");
        with = {callgrindInstructions(helper, {QStringLiteral("startup"), QStringLiteral("with")},
                                      construction)};
        without = {callgrindInstructions(
            helper, {QStringLiteral("startup"), QStringLiteral("without")}, construction)};
        hooks = {callgrindInstructions(helper, {QStringLiteral("hooks"), QStringLiteral("x")},
                                       QStringLiteral("Ostrel::installCrashFactsHooks()"))};
    }
    printf("start-up, medians of %d processes (instructions %s)\n", processesPerVariant, counted);
    printf("  %-44s %12.0f\n", "application object, with the hooks", median(with));
    printf("  %-44s %12.0f\n", "application object, hooks installed before", median(without));
    printf("  %-44s %12.0f   (budget 50000)\n", "the hooks' set-up alone", median(hooks));
    printf("  %-44s %12.0f KiB (budget 32)\n", "resident memory the set-up adds, its own",
           median(anonymous));
    // Pages of the libraries' code, shared with every process that maps them;
    // the kernel maps several around each one touched first.
    printf("  %-44s %12.0f KiB\n", "and of the libraries' files", median(rss) - median(anonymous));

    QByteArray messageOutput;
    if (!runHelper(helper, {QStringLiteral("message"), QString::number(messagesPerRound)},
                   &messageOutput))
        return 1;
    const double plain = field(messageOutput, "without_ns");
    const double chained = field(messageOutput, "with_ns");
    printf("a debug message to a handler that drops it, median of 9 rounds of %d\n",
           messagesPerRound);
    printf("  %-44s %9.1f ns\n", "without the library's handler", plain);
    printf("  %-44s %9.1f ns\n", "with it chained before", chained);
    printf("  the hooks add %.1f ns per message (budget 200)\n", chained - plain);
    return 0;
}

const Bench::Registration registration(
    {"crashfacts", "cost of the crash facts hooks at start-up and per Qt message", runCrashFacts});

} // namespace
