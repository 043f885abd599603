// Ostrel: crash handling for Qt 5 applications on Linux.
//
// Linking the library is enough: when the application object is constructed, a
// start-up routine records the application's path and command line, looks for the
// crash-report dialog program "pelcor" and installs a handler for SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT. The calls below refine that behaviour.
//
// Environment variables read at set-up:
//   NOLVA_DEBUG            set (any value): the reporter is not started at a crash.
//   RUNNING_UNDER_RR       non-zero integer: the reporter is not started.
//   OSTREL_DUMP_ONLY       non-zero integer: the reporter is not started.
//   OSTREL_AUTO_RESTARTED  set (any value): this process is a restarted instance; the
//                          reporter is not started and setFlags(AutoRestart) installs
//                          the handler only after ten seconds.
//   OSTREL_NO_METADATA     set (any value): no metadata file is written at a crash.
//   LIBEXEC_PATH           colon-separated directories searched first for "pelcor".
// Programs started at a crash receive "OSTREL_AUTO_RESTARTED=1".
#ifndef OSTREL_H
#define OSTREL_H

#include <QtCore/QFlags>
#include <QtCore/QString>

#include "ostrel_export.h"

namespace Ostrel {

// A crash handler or emergency save function; it receives the signal number.
// A null HandlerType stands for "none" (for a crash handler: the default action).
typedef void (*HandlerType)(int);

enum CrashFlag {
    KeepFDs = 1, // leave open descriptors alone at a crash (only the X connection is closed)
    SaferDialog = 2, // start the reporter with "--safer"
    AlwaysDirectly = 4, // accepted for compatibility; changes nothing
    AutoRestart = 8, // start the application again at a crash
};
Q_DECLARE_FLAGS(CrashFlags, CrashFlag)

// Installs handler for the five fatal signals and unblocks them in the calling
// thread. A null handler restores the default action. Safe to call from a signal
// handler (the crash path uses it to re-raise a signal with its default action).
OSTREL_EXPORT void setCrashHandler(HandlerType handler);

// The handler installed by setCrashHandler, or null.
OSTREL_EXPORT HandlerType crashHandler();

// Records a function that the crash handler calls first, with the signal number,
// so that the application can save unsaved work. Installs the default handler
// when none is installed. A null function clears the record.
OSTREL_EXPORT void setEmergencySaveFunction(HandlerType saveFunction);

// The function recorded by setEmergencySaveFunction, or null.
OSTREL_EXPORT HandlerType emergencySaveFunction();

// Replaces the crash flags. With AutoRestart the default handler is installed when
// none is; in a restarted instance only after ten seconds of its event loop.
OSTREL_EXPORT void setFlags(CrashFlags flags);

// Stores an error message for the application's own use.
OSTREL_EXPORT void setErrorMessage(const QString &message);

// Enables or disables starting the reporter at a crash. Enabling looks "pelcor"
// up once (LIBEXEC_PATH, the application's directory, Qt's libexec directory,
// /usr/lib/libexec) and installs the default handler when none is installed.
OSTREL_EXPORT void setPelcorEnabled(bool enabled);

// True when the reporter will be started at a crash.
OSTREL_EXPORT bool isPelcorEnabled();

// Sets the handler state up from the running application. Runs by itself while the
// application object is constructed; calling it again recomputes paths and names.
OSTREL_EXPORT void initialize();

// The library's own crash handler. Meant for signal context; it does not return
// in the normal course: the process ends by the signal, with status 253 after the
// reporter has exited, or with status 255.
OSTREL_EXPORT void defaultCrashHandler(int sig);

// Set by a loader that brought the library in on the application's behalf;
// passed on to the reporter as "--nolvainit".
OSTREL_EXPORT extern bool loadedByNolvainit;

} // namespace Ostrel

Q_DECLARE_OPERATORS_FOR_FLAGS(Ostrel::CrashFlags)

#endif // OSTREL_H
