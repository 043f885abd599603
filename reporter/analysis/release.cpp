#include "release.h"

#include "handover.h"
#include "nativepath.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <string>
#include <vector>

namespace Pelcor {

QString followupProgramPath()
{
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (self.isEmpty())
        return QString();
    return QFileInfo(self).absolutePath() + QStringLiteral("/pelcor-followup");
}

void releaseAndFollowUp(qint64 pid, const QStringList &followupArguments)
{
    // Only the crashed process's own reporter may connect: the library stops
    // serving its socket for any other peer.
    const int connection = connectToCrashSocket(pid_t(pid));
    std::vector<std::string> arguments;
    for (const QString &argument : followupArguments)
        arguments.push_back(argument.toLocal8Bit().toStdString());
    const QString program = followupArguments.isEmpty() ? QString() : followupProgramPath();
    handOver(connection, toNative(program), arguments);
}

} // namespace Pelcor
