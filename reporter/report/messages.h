// pelcor's lines on standard error, which is the crashed application's: each
// written at once, so that none is lost when a program ends or another follows.
#ifndef PELCOR_MESSAGES_H
#define PELCOR_MESSAGES_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Pelcor {

void printLine(const QString &line);
void printError(const QString &message); // "pelcor: error: <message>"

// Qt's own messages (qWarning, the logging categories) the same way, in the
// form of the message pattern: a reader that is gone or stuck stops nothing.
void useBoundedMessageHandler();

// The command line without the program name.
QStringList argumentsOf(int argc, char **argv);

} // namespace Pelcor

#endif
