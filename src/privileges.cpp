#include "privileges_p.h"

#include <QtCore/QStandardPaths>

#include <sys/auxv.h>
#include <unistd.h>

namespace Ostrel {

bool runsWithRaisedPrivileges()
{
    // Asked every time: a program may raise or drop its effective ids later.
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

QByteArray environmentValueIfTrusted(const char *name)
{
    if (runsWithRaisedPrivileges())
        return QByteArray();
    return qgetenv(name);
}

QString runtimeLocationIfTrusted()
{
    if (runsWithRaisedPrivileges())
        return QString();
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

} // namespace Ostrel
