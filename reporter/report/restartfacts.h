// What the crashed process told pelcor of itself through the library's
// channel (channel.h), as the report keeps it, and the restart that the
// dialog makes from it: the program with its own arguments, from its own
// working directory.
//
// In the JSON report (application): "restartedInstance", "restartAllowed",
// "libraryVersion", "commandLine" (an array), "restartFactsCut",
// "workingDirectory" and "emergencySave" ("ran" or "none"; left out where the
// library did not say). Command
// line and directory are byte strings: a JSON string where the bytes are UTF-8,
// otherwise {"hex": "<the bytes in hex>"}, so that any file name survives.
#ifndef PELCOR_RESTARTFACTS_H
#define PELCOR_RESTARTFACTS_H

#include "channel.h"
#include "model.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <optional>

namespace Pelcor {

void takeChannelFacts(Application &application, const ChannelFacts &facts);

// The facts of pelcor's own environment, where the crashed process put them.
ChannelFacts channelOfThisProcess();

QJsonValue byteStringJson(const QByteArray &bytes);
std::optional<QByteArray> byteStringFromJson(const QJsonValue &value);

struct RestartCommand
{
    QByteArray program; // absolute
    QByteArrayList arguments; // without the program
    QByteArray workingDirectory; // empty: pelcor's own
};

// The restart the report's application object allows: none where the
// application was restarted already, where a restart is no longer allowed,
// where its command line or LD_PRELOAD came cut short, or where its executable
// is unknown, not absolute or no longer executable.
std::optional<RestartCommand> restartCommand(const QJsonObject &application);

// Starts command detached from pelcor (a session of its own, standard input
// from /dev/null) with environment ("NAME=value" entries); the working
// directory is left as it is where it no longer exists. Returns an empty
// string, or why it could not be started.
QString startDetached(const RestartCommand &command, const QByteArrayList &environment);

} // namespace Pelcor

#endif
