// "delivery": a queue of 100 pending reports sent to Spotlight, Sentry's local
// receiver, in one go: by the delivery library in this process, and by one
// `pelcor --send-pending` when pelcor is built. Each run starts from 100 fresh
// reports with their pending markers.
#include "benchmark.h"
#include "delivery.h"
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

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int queueLength = 100;
constexpr int runs = 5;

QJsonObject fixtureReport()
{
    QFile file(QStringLiteral(DELIVERY_FIXTURES "/report.json"));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

// 100 distinct reports (distinct events), each marked pending.
bool fillQueue(const QString &reportsDir, int run)
{
    QDir().mkpath(reportsDir);
    QJsonObject report = fixtureReport();
    if (report.isEmpty())
        return false;
    for (int i = 0; i < queueLength; ++i) {
        QJsonObject application = report[QLatin1String("application")].toObject();
        application[QLatin1String("pid")] = 10000 + run * queueLength + i;
        report[QLatin1String("application")] = application;
        const QString base = QStringLiteral("%1/20261221-12%2%3-crashapp-%4")
                                 .arg(reportsDir)
                                 .arg(i / 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'))
                                 .arg(10000 + run * queueLength + i);
        QFile json(base + QStringLiteral(".json"));
        QFile pending(base + QStringLiteral(".pending"));
        if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(report).toJson()) <= 0
            || !pending.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

int countFiles(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList(QStringList{pattern}, QDir::Files).size();
}

QString pelcorProgram(const char *self)
{
    return QFileInfo(QString::fromLocal8Bit(self)).absolutePath() + QStringLiteral("/../libexec/pelcor");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures
{
    std::vector<double> seconds;
    int unsent = 0;
};

template<typename Send>
Figures measure(const QString &root, const char *label, Send send)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        const QString reports = QStringLiteral("%1/%2-%3/ostrel/reports").arg(root).arg(label).arg(run);
        if (!fillQueue(reports, run)) {
            fprintf(stderr, "cannot write the reports\n");
            figures.unsent = queueLength;
            return figures;
        }
        QElapsedTimer timer;
        timer.start();
        send(reports);
        figures.seconds.push_back(timer.nsecsElapsed() / 1e9);
        figures.unsent += queueLength - countFiles(reports, QStringLiteral("*.sent"));
    }
    return figures;
}

void print(const char *label, const Figures &figures)
{
    printf("  %-34s median %.2f s, slowest %.2f s over %d runs of %d reports; %d not sent\n",
           label, median(figures.seconds),
           *std::max_element(figures.seconds.begin(), figures.seconds.end()), runs, queueLength,
           figures.unsent);
}

int runDelivery(const char *self)
{
    if (!Spotlight::installed()) {
        printf("  Spotlight is not installed (./build.sh installs it)\n");
        return 1;
    }
    int argc = 1;
    char name[] = "ostrel_bench";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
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
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SENTRY_DSN"), config.dsn);
        // reports is <XDG_DATA_HOME>/ostrel/reports
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QFileInfo(reports + QStringLiteral("/../..")).canonicalFilePath());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.path() + QStringLiteral("/config"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(pelcor, {QStringLiteral("--send-pending")});
        process.waitForFinished(60000);
    });
    print("pelcor --send-pending:", program);
    return library.unsent == 0 && program.unsent == 0 ? 0 : 1;
}

const Bench::Registration registration({"delivery",
                                        "100 pending reports sent to Spotlight in one go",
                                        runDelivery});

} // namespace
