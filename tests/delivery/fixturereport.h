// The fixture report that the delivery tests build events from.
#ifndef OSTREL_TESTS_FIXTUREREPORT_H
#define OSTREL_TESTS_FIXTUREREPORT_H

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

inline QJsonObject fixtureReport()
{
    QFile file(QStringLiteral(DELIVERY_FIXTURES "/report.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the fixture report");
    return QJsonDocument::fromJson(file.readAll()).object();
}

#endif
