// The fixture report that the delivery tests build events from.
#ifndef OSTREL_TESTS_FIXTUREREPORT_H
#define OSTREL_TESTS_FIXTUREREPORT_H

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

inline QJsonObject fixtureReport()
{
    QFile file(QStringLiteral(DELIVERY_FIXTURES "/report.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the fixture report");
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The frame of the fixture report that only the lookup of the missing debug
// files can name.
constexpr char betterName[] = "writeThroughNull";

// The fixture report as it is before that lookup: that frame has no name yet.
inline QJsonObject reportWithoutTheName(QJsonObject report = fixtureReport())
{
    QJsonArray threads = report[QLatin1String("threads")].toArray();
    for (int i = 0; i < threads.size(); ++i) {
        QJsonObject thread = threads[i].toObject();
        QJsonArray frames = thread[QLatin1String("frames")].toArray();
        for (int j = 0; j < frames.size(); ++j) {
            QJsonObject frame = frames[j].toObject();
            if (frame[QLatin1String("function")].toString() == QLatin1String(betterName))
                frame[QLatin1String("function")] = QJsonValue::Null;
            frames[j] = frame;
        }
        thread[QLatin1String("frames")] = frames;
        threads[i] = thread;
    }
    report[QLatin1String("threads")] = threads;
    return report;
}

#endif
