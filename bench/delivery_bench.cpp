// "delivery": a queue of 100 pending reports sent to Spotlight, Sentry's local
// receiver, in one go: by the delivery library in this process, and by one
// `pelcor --send-pending` when pelcor is built. Each run starts from 100 fresh
// reports with their pending markers. Then, when the test application and pelcor
// are built, how long a crashed process lives (its start to its end, the whole
// crash path with pelcor's report included) without delivery, with automatic
// delivery to Spotlight and with automatic delivery to a server that never
// answers: sending happens after the crashed process has ended, so the three
// should not differ.
#include "benchmark.h"
#include "delivery.h"
#include "fixturereport.h"
#include "spotlight.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The queue length also spaces the pids in fillQueue: run r uses 10000 + 100r up to 10099 + 100r,
// so no two runs share a pid.
constexpr int queueLength = 100;
// An odd number of runs gives median() a true middle value.
constexpr int runs = 5;
// Crashes per delivery case; sentReports also stops waiting as soon as it has counted this many.
constexpr int crashes = 10;

// 100 distinct reports (distinct events), each marked pending.
bool fillQueue(const QString &reportsDir, int run)
{
    // Creates the missing parent directories too, so measure can pass a path of which only the
    // root exists.
    QDir().mkpath(reportsDir);
    QJsonObject report = fixtureReport();
    if (report.isEmpty())
        return false;
    for (int i = 0; i < queueLength; ++i) {
        QJsonObject application = report[QLatin1String("application")].toObject();
        // The pid is what makes each report differ from the others: report 37 of run 2 gets 10000
        // + 200 + 37 = 10237.
        application[QLatin1String("pid")] = 10000 + run * queueLength + i;
        report[QLatin1String("application")] = application;
        // The index becomes minutes and seconds and the pid ends the name, so names are distinct
        // and sort in queue order: index 75 of run 0 gives 20261221-120115-crashapp-10075.
        const QString base = QStringLiteral("%1/20261221-12%2%3-crashapp-%4")
                                 .arg(reportsDir)
                                 .arg(i / 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'))
                                 .arg(10000 + run * queueLength + i);
        QFile json(base + QStringLiteral(".json"));
        // The marker shares the report's base name and stays empty; opening it for writing is
        // enough to create it. Both files are closed at the end of each pass, before any sending
        // starts.
        QFile pending(base + QStringLiteral(".pending"));
        if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(report).toJson()) <= 0
            || !pending.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

// A directory that does not exist counts as 0 files, which sentReports relies on while a crash has
// not produced its reports directory yet.
int countFiles(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList(QStringList{pattern}, QDir::Files).size();
}

// Resolved from the benchmark's own location, not the working directory: for bin/ostrel_bench it
// is bin/../libexec/pelcor. The file need not exist, so callers check that it is executable.
QString pelcorProgram(const char *self)
{
    return QFileInfo(QString::fromLocal8Bit(self)).absolutePath()
        + QStringLiteral("/../libexec/pelcor");
}

QString crashApp(const char *self)
{
    return QFileInfo(QString::fromLocal8Bit(self)).absolutePath() + QStringLiteral("/crashapp");
}

// Takes a copy, so the caller's order stays as it was. Needs at least one value. With 5 values it
// returns index 2, the middle one; with 10 it returns index 5, the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One timing per completed run, while unsent is summed over the runs, so it can reach 500 for 5
// runs of 100.
struct Figures
{
    std::vector<double> seconds;
    int unsent = 0;
};

// Calls send once per run on a freshly filled queue. send must block until the sending is over,
// because the clock stops and the .sent markers are counted as soon as it returns. The label
// becomes part of the directory name, which keeps the library's queues apart from pelcor's.
template<typename Send>
Figures measure(const QString &root, const char *label, Send send)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        // The last two path components matter: the pelcor case goes two levels up from here to get
        // its XDG_DATA_HOME.
        const QString reports
            = QStringLiteral("%1/%2-%3/ostrel/reports").arg(root).arg(label).arg(run);
        if (!fillQueue(reports, run)) {
            fprintf(stderr, "cannot write the reports\n");
            figures.unsent = queueLength;
            return figures;
        }
        // Started after the queue is filled, so writing the 200 files is not part of the figure.
        QElapsedTimer timer;
        timer.start();
        send(reports);
        figures.seconds.push_back(timer.nsecsElapsed() / 1e9);
        // Success is read from the markers on disk, not from send, so both ways of sending are
        // judged alike: 97 .sent files add 3 to unsent.
        figures.unsent += queueLength - countFiles(reports, QStringLiteral("*.sent"));
    }
    return figures;
}

void print(const char *label, const Figures &figures)
{
    printf("  %-34s median %.2f s, slowest %.2f s over %d runs of %d reports; %d not sent\n", label,
           median(figures.seconds),
           *std::max_element(figures.seconds.begin(), figures.seconds.end()), runs, queueLength,
           figures.unsent);
}

// Declared ahead because runDelivery calls it while its definition, with its helpers, comes last.
void measureCrashedProcessEnd(const char *self, const QString &root, const QString &spotlightDsn);

// The exit code is 0 only when each measured queue was sent completely. The crash figures are
// printed but do not affect it, and a pelcor that is not built only skips the later parts.
int runDelivery(const char *self)
{
    if (!Spotlight::installed()) {
        printf("  Spotlight is not installed (./build.sh installs it)\n");
        return 1;
    }
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it. The name is an array because argv needs writable characters.
    int argc = 1;
    char name[] = "ostrel_bench";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // Keeps the library's info messages out of the printed figures; it applies to this process
    // only.
    QLoggingCategory::setFilterRules(QStringLiteral("pelcor.delivery.info=false"));

    Spotlight spotlight;
    if (!spotlight.start()) {
        printf("  Spotlight did not start: %s\n", spotlight.output().constData());
        return 1;
    }
    QTemporaryDir root;
    Pelcor::DeliveryConfig config;
    config.dsn = spotlight.dsn();
    const Figures library = measure(root.path(), "library", [&config](const QString &reports) {
        // The second argument is a callback that supplies the configuration; here it gives the
        // same one whatever it is asked for.
        Pelcor::sendPending(reports, [&config](const QString &) { return config; });
    });
    print("delivery library, in process:", library);

    const QString pelcor = pelcorProgram(self);
    if (!QFileInfo(pelcor).isExecutable()) {
        printf("  pelcor is not built: no figure for pelcor --send-pending\n");
        return library.unsent == 0 ? 0 : 1;
    }
    const Figures program = measure(root.path(), "pelcor", [&](const QString &reports) {
        QProcess process;
        // The rest of the environment is inherited; the config variables point into the temporary
        // root so that the user's own settings stay out of the measurement.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SENTRY_DSN"), config.dsn);
        // reports is <XDG_DATA_HOME>/ostrel/reports
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QFileInfo(reports + QStringLiteral("/../..")).canonicalFilePath());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           root.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                           root.path() + QStringLiteral("/config"));
        process.setProcessEnvironment(environment);
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(pelcor, {QStringLiteral("--send-pending")});
        // The result is not needed: if pelcor takes longer than 60 s, the QProcess destructor
        // kills it, and reports without a .sent marker show up as unsent.
        process.waitForFinished(60000);
    });
    print("pelcor --send-pending:", program);
    measureCrashedProcessEnd(self, root.path(), config.dsn);
    return library.unsent == 0 && program.unsent == 0 ? 0 : 1;
}

// A crash of the test application with the real pelcor as its reporter; dsn
// empty: no delivery. Returns the crashed process's lifetime in ms, or -1.
double crashLifetimeMs(const char *self, const QString &root, const QString &dsn)
{
    // Each call gets a root of its own from measureCrashes, so no crash finds reports or cache
    // files of an earlier one.
    QDir().mkpath(root + QStringLiteral("/libexec"));
    QDir().mkpath(root + QStringLiteral("/runtime"));
    // The XDG specification asks for a runtime directory that only its owner can access (mode
    // 0700).
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(root + QStringLiteral("/config/ostrel"));
    QFile::link(pelcorProgram(self), root + QStringLiteral("/libexec/pelcor"));
    QFile config(root + QStringLiteral("/config/ostrel/pelcor.conf"));
    // Written for all three cases, also the one without delivery, so that SENTRY_DSN is the only
    // setting in which they differ.
    if (!config.open(QIODevice::WriteOnly) || config.write("[General]\nautoSubmit=true\n") <= 0)
        return -1;
    // Flushes the file to disk before the application and its reporter are started.
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // SENTRY_DSN has to go first: one inherited from the caller would turn the case with an empty
    // dsn into one with delivery.
    for (const char *name : {"NOLVA_DEBUG", "OSTREL_AUTO_RESTARTED", "SENTRY_DSN", "DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LIBEXEC_PATH"), root + QStringLiteral("/libexec"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), root + QStringLiteral("/none"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!dsn.isEmpty())
        environment.insert(QStringLiteral("SENTRY_DSN"), dsn);

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(root + QStringLiteral("/stderr"));
    // Starts before the launch, so the figure includes process creation and application start-up
    // as well as the crash.
    QElapsedTimer timer;
    timer.start();
    process.start(crashApp(self), {QStringLiteral("--about"), QStringLiteral("2.4.1,,,")});
    // Also false when the application could not be started, so that too yields -1 instead of a
    // very short lifetime.
    if (!process.waitForFinished(60000))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

// The follow-ups send after the crashed processes have ended; wait for them.
int sentReports(const QString &root, const QString &prefix)
{
    // Recounted from zero on each pass, since the markers appear over time. At most 150 passes
    // with 100 ms of sleep, about 15 s, after which the last count is returned, even if it is
    // short of crashes.
    int sent = 0;
    for (int waited = 0; waited < 150; ++waited) {
        sent = 0;
        for (const QString &dir : QDir(root).entryList({prefix + QStringLiteral("*")}, QDir::Dirs))
            sent += countFiles(root + QLatin1Char('/') + dir
                                   + QStringLiteral("/data/ostrel/reports"),
                               QStringLiteral("*.sent"));
        if (sent == crashes)
            break;
        QThread::msleep(100);
    }
    return sent;
}

// A crash that gave -1 is left out of the statistics; the number printed at the end of the line
// tells how many were kept. The tag names the directories, and sentReports finds them by it.
void measureCrashes(const char *self, const QString &root, const char *tag, const char *label,
                    const QString &dsn)
{
    std::vector<double> lifetimes;
    for (int i = 0; i < crashes; ++i) {
        const double ms = crashLifetimeMs(
            self, QStringLiteral("%1/crash-%2-%3").arg(root, QLatin1String(tag)).arg(i), dsn);
        if (ms >= 0)
            lifetimes.push_back(ms);
    }
    if (lifetimes.empty()) {
        printf("  %-44s no crash could be measured\n", label);
        return;
    }
    printf("  %-44s median %.0f ms, min %.0f ms, max %.0f ms (%zu crashes)\n", label,
           median(lifetimes), *std::min_element(lifetimes.begin(), lifetimes.end()),
           *std::max_element(lifetimes.begin(), lifetimes.end()), lifetimes.size());
}

void measureCrashedProcessEnd(const char *self, const QString &root, const QString &spotlightDsn)
{
    if (!QFileInfo(crashApp(self)).isExecutable()
        || !QFileInfo(pelcorProgram(self)).isExecutable()) {
        printf("  the test application or pelcor is not built: no crash figures\n");
        return;
    }
    // Connections complete in its backlog, and nothing ever answers.
    QTcpServer silent;
    // No port is given, so the system picks a free one; serverPort() below puts it into the DSN.
    silent.listen(QHostAddress::LocalHost);
    printf("  crashed process, start to end:\n");
    measureCrashes(self, root, "none", "no delivery", QString());
    measureCrashes(self, root, "spotlight", "automatic delivery to Spotlight", spotlightDsn);
    // Waiting here, before the silent case, also keeps the Spotlight follow-ups from running
    // alongside the next measurement, within the 15 s limit.
    printf("  %-44s %d of %d crashes\n", "reports sent to Spotlight afterwards:",
           sentReports(root, QStringLiteral("crash-spotlight-")), crashes);
    measureCrashes(self, root, "silent", "automatic delivery to a silent server",
                   QStringLiteral("http://key@127.0.0.1:%1/1").arg(silent.serverPort()));
}

// Nothing else refers to this object; constructing it hands the name, description and entry
// function to the benchmark program.
const Bench::Registration
    registration({"delivery", "100 pending reports sent to Spotlight in one go", runDelivery});

} // namespace
