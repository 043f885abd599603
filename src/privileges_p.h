// Whether the process runs with more privileges than the user who started it
// (set-uid or set-gid, or file capabilities). Such a process must not let that
// user's environment decide what it searches, where it writes, or what it
// creates: the environment is the user's, the privileges are not.
#ifndef OSTREL_PRIVILEGES_P_H
#define OSTREL_PRIVILEGES_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Ostrel {

// The kernel marked the start as secure (AT_SECURE: set-uid, set-gid or file
// capabilities), or the real and effective ids differ now.
bool runsWithRaisedPrivileges();

// The variable's value, or an empty array in a process with raised privileges
// (the semantics of secure_getenv, with the wider test above).
QByteArray environmentValueIfTrusted(const char *name);

// Qt's runtime location, which comes from XDG_RUNTIME_DIR; empty in a process
// with raised privileges, which would otherwise bind its socket in whatever
// directory of the effective user the variable names.
QString runtimeLocationIfTrusted();

} // namespace Ostrel

#endif // OSTREL_PRIVILEGES_P_H
