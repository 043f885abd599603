#include "privileges_p.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <sys/stat.h>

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

// Where XDG_RUNTIME_DIR already passes QStandardPaths' checks (a directory of
// this user's with mode 0700), Qt returns the variable as it is; that is
// answered here with one stat(2), since Qt's checks page in its
// file-information code. Anything else goes to Qt, which warns, repairs the
// mode or refuses as it always did.
QString runtimeLocationIfTrusted()
{
    if (runsWithRaisedPrivileges())
        return QString();
    const QByteArray variable = qgetenv("XDG_RUNTIME_DIR");
    struct stat status;
    if (!variable.isEmpty() && ::stat(variable.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == geteuid() && (status.st_mode & 0777) == 0700)
        return QFile::decodeName(variable);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

} // namespace Ostrel
