/*
 * Writes whole lines to standard error, flushing each before it returns, and turns the raw argv
 * into a string list that leaves out the program name.
 */
#include "messages.h"

#include <cstdio>

namespace Pelcor {

void printLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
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
