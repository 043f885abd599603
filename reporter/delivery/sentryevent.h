// pelcor's report (version 1 of its JSON) as a Sentry event and envelope. Pure
// functions of the report, but for the os-release file that buildEnvelope reads
// at sending time: no clock or network is touched here, and the DSN is never
// part of what they return.
#ifndef PELCOR_DELIVERY_SENTRYEVENT_H
#define PELCOR_DELIVERY_SENTRYEVENT_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace Pelcor {

struct DeliveryConfig;

// "name/version" of this client, for the envelope and the authentication header.
QByteArray sentryClientName();

// 32 lowercase hex digits derived from the report's content, so that sending the
// same report again (after a timeout that hid a success) gives the server the
// same event, which it deduplicates.
QString eventIdForReport(const QJsonObject &report);

// A GNU build-id (hex) as Sentry's debug identifier of an ELF image: its first
// 16 bytes, zero-padded, with the first three groups byte-swapped as a
// little-endian GUID. Empty for a build-id that is not hex.
QString debugIdFromBuildId(const QString &buildIdHex);

// What os-release(5) says of a distribution; empty where it says nothing.
struct OsRelease
{
    QString id; // ID
    QString versionId; // VERSION_ID
    QString prettyName; // PRETTY_NAME
};

// The content of an os-release file, its values filtered for the server.
OsRelease parseOsRelease(const QByteArray &content);

// This machine's /etc/os-release, else /usr/lib/os-release; empty when
// neither is a regular file that can be read.
OsRelease readOsRelease();

// The event: platform native, level fatal, the signal as the exception (titled
// by the report's reason where there is one), every thread's stack trace oldest
// frame first without the crash handler's own frames, one frame per address,
// debug images, os/app/device contexts, the application's last Qt messages as
// breadcrumbs unless config.sendMessages is false. Only what the report holds;
// thisMachine adds the distribution's identifiers where it is the system the
// report names.
QJsonObject buildEvent(const QJsonObject &report, const DeliveryConfig &config,
                       const OsRelease &thisMachine = OsRelease());

// The envelope carrying buildEvent(report, config, thisMachine): header line,
// item header, payload. sentAt goes into the header. Without thisMachine it is
// read with readOsRelease(): a report is sent from the machine it crashed on.
QByteArray buildEnvelope(const QJsonObject &report, const DeliveryConfig &config,
                         const QDateTime &sentAt);
QByteArray buildEnvelope(const QJsonObject &report, const DeliveryConfig &config,
                         const QDateTime &sentAt, const OsRelease &thisMachine);

} // namespace Pelcor

#endif
