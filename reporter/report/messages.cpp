/*
 * Hands each finished line to writeStandardError in a single call; once useBoundedMessageHandler
 * has run, Qt's own messages take the same way.
 */
#include "messages.h"

#include "stderrwriter.h"

#include <cstdlib>

namespace Pelcor {

void printLine(const QString &line)
{
    // A reader that is gone or stuck loses the line and stops nothing.
    writeStandardError((line.toLocal8Bit() + '\n').toStdString());
}

namespace {

void writeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    writeStandardError((qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toLocal8Bit().toStdString());
    // The text is handed over before abort(), which does not return; in the other order a fatal
    // message would never be written.
    if (type == QtFatalMsg)
        abort();
}

} // namespace

void useBoundedMessageHandler()
{
    qInstallMessageHandler(writeMessage);
}

void printError(const QString &message)
{
    printLine(QStringLiteral("pelcor: error: ") + message);
}

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace Pelcor
