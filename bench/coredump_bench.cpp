// "coredump": pelcor-coredump-processor on cores the real systemd-coredump
// stored for a Qt application with ten threads: from the stored core to the
// report on disk, beside pelcor's own fault-to-report time for the same crash,
// and the processor's peak anonymous memory (file pages not counted) for a
// small core and for a core of more than 1 GiB.
#include "benchmark.h"

#if defined(OSTREL_BENCH_PROCESSOR)
#include "scratch.h"
#include "storagefixture.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

// Repetitions of the pair of crashes, one through the processor and one through pelcor. Being odd,
// it makes the median the fourth smallest of the 7 values.
constexpr int runs = 7;

struct Sample
{
    // The start differs by function: processorRun counts from just before it starts the processor,
    // pelcorRun from the moment it sees the fault's log line. Both end when a report is seen on
    // disk.
    double ms = 0;
    // Filled by processorRun only; pelcorRun leaves it at 0.
    double peakAnonMiB = 0;
};

// Sorts a copy. An odd count gives the middle value, an even one the mean of the two middle
// values, and an empty vector 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// RssAnon of pid and of its children, in KiB.
long anonKiB(qint64 pid)
{
    // A process that has gone has no files to open and adds 0, so a child that ends between the
    // listing and the reading does no harm.
    long total = 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // The key with its colon is 8 characters long. From "RssAnon:     1234 kB" mid(8) and
            // trimmed leave "1234 kB", and the first word gives 1234.
            if (line.startsWith("RssAnon:"))
                total += line.mid(8).trimmed().split(' ').first().toLong();
        }
    }
    // Lists the children started by the main thread, separated by spaces. Each one goes through
    // this function again, so grandchildren are counted as well.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly)) {
        for (const QByteArray &child : children.readAll().simplified().split(' ')) {
            // Splitting an empty list still yields one empty item. Without this check it would
            // become pid 0.
            if (!child.isEmpty())
                total += anonKiB(child.toLongLong());
        }
    }
    return total;
}

QProcessEnvironment environmentIn(const QString &scratch, bool dumpOnly, const QString &libexec)
{
    QProcessEnvironment environment;
    for (const std::string &entry : Bench::crashEnvironment(
             scratch.toStdString(), {"XDG_DATA_HOME=", "QT_QPA_PLATFORM=", "DEBUGINFOD_URLS=", "CRASHAPP_LOG="})) {
        // Splits at the first '=' only, so a value may contain more of them: "A=b=c" becomes A
        // with the value "b=c".
        const std::size_t equals = entry.find('=');
        environment.insert(QString::fromStdString(entry.substr(0, equals)),
                           QString::fromStdString(entry.substr(equals + 1)));
    }
    environment.insert(QStringLiteral("LIBEXEC_PATH"), libexec);
    // Both run functions look for reports under data/ostrel/reports in the scratch directory;
    // change this path and theirs together.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), scratch + QStringLiteral("/data"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Only processorRun asks for this. pelcorRun needs the crash itself to lead to a report.
    if (dumpOnly)
        environment.insert(QStringLiteral("OSTREL_DUMP_ONLY"), QStringLiteral("1"));
    return environment;
}

// The scratch directory's runtime and libexec directories, with program in
// libexec as name; returns libexec.
QString prepareScratch(const QTemporaryDir &scratch, const QString &program, const QString &name)
{
    const QString libexec = scratch.path() + QStringLiteral("/libexec");
    const QString runtime = scratch.path() + QStringLiteral("/runtime");
    QDir().mkpath(libexec);
    QDir().mkpath(runtime);
    // mkpath creates the directory with whatever the umask allows; this narrows it to the owner,
    // mode 0700.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A symbolic link, so the program to be measured takes the expected name in libexec without
    // being copied.
    QFile::link(program, libexec + QLatin1Char('/') + name);
    return libexec;
}

// Waits for the stored core of pid by listing the storage directory every 20 ms, for up to five
// minutes. An empty string means that none turned up.
QString storedCoreOf(qint64 pid)
{
    const QDir storage(QStringLiteral("/var/lib/systemd/coredump"));
    const QDeadlineTimer deadline(300000);
    while (!deadline.hasExpired()) {
        // core.<comm>.<uid>.<boot id>.<pid>.<time>[.<compression>]
        for (const QString &name : storage.entryList({QStringLiteral("core.*")}, QDir::Files)) {
            // Counting from 0, field 4 is the pid: core, comm, uid, boot id, pid. value() gives an
            // empty string when a name has fewer fields, so such a name does not match.
            if (name.split(QLatin1Char('.')).value(4) == QString::number(pid))
                return storage.filePath(name);
        }
        QThread::msleep(20);
    }
    return QString();
}

// Only the presence of a .json file is tested, so the directory has to start empty; a new scratch
// directory for every run sees to that. A directory that does not exist yet lists nothing and
// gives false.
bool reportWritten(const QString &reports)
{
    return !QDir(reports).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty();
}

// One crash with the processor installed and OSTREL_DUMP_ONLY; the processor
// is then run on the stored core.
bool processorRun(CoredumpTest::StorageFixture &storage, int ballastMiB, Sample *sample)
{
    // Removed with its contents on return. The stored core lies outside it and has to be removed
    // separately.
    QTemporaryDir scratch(QStringLiteral("/tmp/coredump-bench-XXXXXX"));
    const QString libexec = prepareScratch(scratch, QStringLiteral(OSTREL_BENCH_PROCESSOR),
                                           QStringLiteral("pelcor-coredump-processor"));
    const QProcessEnvironment environment = environmentIn(scratch.path(), true, libexec);
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setStandardOutputFile(QProcess::nullDevice());
    app.setStandardErrorFile(QProcess::nullDevice());
    const QString log = scratch.path() + QStringLiteral("/log");
    const QString goFile = scratch.path() + QStringLiteral("/go");
    QProcessEnvironment appEnvironment = environment;
    appEnvironment.insert(QStringLiteral("CRASHAPP_LOG"), log);
    app.setProcessEnvironment(appEnvironment);
    app.start(QStringLiteral(OSTREL_BENCH_COREDUMPAPP),
              {QStringLiteral("--threads"), QStringLiteral("9"), QStringLiteral("--ballast-mib"),
               QString::number(ballastMiB), QStringLiteral("--go-file"), goFile});
    app.waitForStarted(10000);
    // Read while the application is running, because QProcess reports 0 once the process has
    // finished; the core is later found by this number.
    const qint64 pid = app.processId();
    // The pattern only from the application object to the core's hand-over.
    const bool windowed = CoredumpTest::crashInWindow(storage.pattern(), pid, log, goFile, 300000);
    // Waits before the result is checked, so that the application is also reaped when the window
    // failed.
    app.waitForFinished(300000);
    if (!windowed)
        return false;
    const QString core = storedCoreOf(pid);
    if (core.isEmpty())
        return false;

    QProcess processor;
    processor.setProcessEnvironment(environment);
    processor.setStandardOutputFile(QProcess::nullDevice());
    processor.setStandardErrorFile(QProcess::nullDevice());
    const QString reports = scratch.path() + QStringLiteral("/data/ostrel/reports");
    // Started before the processor, so the time includes creating the process and loading it.
    QElapsedTimer timer;
    timer.start();
    processor.start(QStringLiteral(OSTREL_BENCH_PROCESSOR), {core});
    processor.waitForStarted(10000);
    long peak = 0;
    // The second condition ends the loop when the processor fails to start or exits without a
    // report; the return value then tells the two outcomes apart.
    while (!reportWritten(reports) && processor.state() != QProcess::NotRunning) {
        peak = std::max(peak, anonKiB(processor.processId()));
        // Both the pause between samples and what lets QProcess notice the exit, since no event
        // loop runs here. Memory is sampled about every 2 ms, so a shorter peak can be missed.
        processor.waitForFinished(2);
    }
    // Taken before the wait for the exit, so work the processor does after writing the report is
    // not counted.
    sample->ms = double(timer.nsecsElapsed()) / 1e6;
    processor.waitForFinished(60000);
    sample->peakAnonMiB = double(peak) / 1024.0;
    // The core is in the system's storage, and with ballast it exceeds 1 GiB, so it must not stay
    // behind after each run.
    QFile::remove(core);
    return reportWritten(reports);
}

// The same crash with pelcor: from its fault to pelcor's report on disk.
bool pelcorRun(Sample *sample)
{
    QTemporaryDir scratch(QStringLiteral("/tmp/coredump-bench-XXXXXX"));
    const QString libexec = prepareScratch(scratch, QStringLiteral(OSTREL_BENCH_PELCOR_FOR_COREDUMP),
                                           QStringLiteral("pelcor"));
    QProcessEnvironment environment = environmentIn(scratch.path(), false, libexec);
    environment.insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    const QString log = scratch.path() + QStringLiteral("/log");
    environment.insert(QStringLiteral("CRASHAPP_LOG"), log);
    const QString reports = scratch.path() + QStringLiteral("/data/ostrel/reports");
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setStandardOutputFile(QProcess::nullDevice());
    app.setStandardErrorFile(QProcess::nullDevice());
    app.start(QStringLiteral(OSTREL_BENCH_COREDUMPAPP), {QStringLiteral("--threads"), QStringLiteral("9")});
    // From the fault's log line, written right before it.
    QElapsedTimer timer;
    bool faulted = false;
    const QDeadlineTimer deadline(60000);
    while (!reportWritten(reports) && !deadline.hasExpired()) {
        // Once the fault has been seen the log is not read again, which keeps the remaining polls
        // short.
        if (!faulted) {
            QFile file(log);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("fault crashHere")) {
                timer.start();
                faulted = true;
            }
        }
        // The time starts and ends at a poll, so this pause bounds the resolution: 200
        // microseconds plus the cost of the checks.
        QThread::usleep(200);
    }
    // The timer was never started if the fault was not seen, and its elapsed time would then mean
    // nothing. Such a run returns false below.
    sample->ms = faulted ? double(timer.nsecsElapsed()) / 1e6 : 0;
    app.waitForFinished(30000);
    return faulted && reportWritten(reports);
}

int runCoredumpBenchmark(const char *)
{
    CoredumpTest::StorageFixture storage;
    const QString problem = storage.setUp(QStringLiteral(OSTREL_BENCH_SYSTEMD_COREDUMP_DIR),
                                          QStringLiteral(OSTREL_BENCH_FETCH_SCRIPT));
    // setUp returns a description of what is missing, or an empty string when cores can be stored.
    // Missing prerequisites count as skipped, not failed, hence the 0.
    if (!problem.isEmpty()) {
        printf("skipped: no systemd-coredump to store cores: %s\n", qPrintable(problem));
        return 0;
    }
    std::vector<double> processorMs, processorPeak, pelcorMs;
    for (int i = 0; i < runs; ++i) {
        Sample processed, live;
        // The two kinds of crash alternate, so slow changes in the machine's load affect both
        // series alike. One failure gives up the whole benchmark.
        if (!processorRun(storage, 0, &processed) || !pelcorRun(&live)) {
            fprintf(stderr, "coredump: a crash failed\n");
            return 1;
        }
        processorMs.push_back(processed.ms);
        processorPeak.push_back(processed.peakAnonMiB);
        pelcorMs.push_back(live.ms);
    }
    printf("%d crashes each of a Qt application with 10 threads; ms, median / min / max\n", runs);
    printf("%-44s %8.1f / %7.1f / %7.1f\n", "processor: stored core -> report on disk",
           median(processorMs), *std::min_element(processorMs.begin(), processorMs.end()),
           *std::max_element(processorMs.begin(), processorMs.end()));
    printf("%-44s %8.1f / %7.1f / %7.1f\n", "pelcor: fault -> report on disk", median(pelcorMs),
           *std::min_element(pelcorMs.begin(), pelcorMs.end()),
           *std::max_element(pelcorMs.begin(), pelcorMs.end()));
    // Above 1 the processor takes longer: medians of 600 ms and 400 ms print 1.50.
    printf("processor / pelcor (medians): %.2f\n", median(processorMs) / median(pelcorMs));
    printf("processor's peak anonymous memory, small core: median %.1f MiB, max %.1f MiB\n",
           median(processorPeak), *std::max_element(processorPeak.begin(), processorPeak.end()));

    // One run only, without a median. The ballast of 1100 MiB exceeds the 1024 MiB of 1 GiB.
    Sample large;
    if (!processorRun(storage, 1100, &large)) {
        fprintf(stderr, "coredump: the crash with a large core failed\n");
        return 1;
    }
    printf("core of more than 1 GiB (1100 MiB written before the crash): stored core -> report "
           "%.1f ms, peak anonymous memory %.1f MiB\n",
           large.ms, large.peakAnonMiB);
    return 0;
}

// Inside the #if, so a build without OSTREL_BENCH_PROCESSOR does not list this benchmark.
const Bench::Registration registration({"coredump",
                                        "pelcor-coredump-processor on stored cores: time to the "
                                        "report beside pelcor's, and its peak anonymous memory",
                                        runCoredumpBenchmark});

} // namespace
#endif
