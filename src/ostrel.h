// Ostrel: crash handling for Qt 5 and Qt 6 applications on Linux.
//
// Linking the library is enough: when the application object is constructed, a
// start-up routine records the application's path and command line, looks for the
// crash-report dialog program "pelcor" and installs a handler for SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT. The calls below refine that behaviour. They take no
// locks: make them on the thread that sets the application up (setErrorMessage and
// recordMessage excepted, which any thread may call).
//
// The same routine prepares what a report says about why the program died: it
// chains a terminate handler (std::set_terminate) that records the uncaught
// exception's type and what(), and a Qt message handler (qInstallMessageHandler)
// that keeps the last 32 messages; both pass everything on to the handler they
// replaced, so the application's output is unchanged. An application that sets
// its own message handler later should call the one it replaces, or recordMessage;
// otherwise the messages from then on are not recorded. With Qt 5 an application
// that set a handler with qInstallMsgHandler keeps it: no message handler is
// installed (Qt 5 would silence the old one) and no messages are recorded; an old
// handler set after the routine ran is silenced by the library's, as by any.
//
// The routine runs for every application object constructed while the library
// is loaded. A library loaded (dlopen) after the application object exists does
// not set itself up, then or for later application objects; call initialize().
//
// Environment variables read at set-up:
//   NOLVA_DEBUG            set (any value, also empty or 0): the reporter is not
//                          started at a crash.
//   RUNNING_UNDER_RR       non-zero integer (0x10 and 010 count; text reads as 0):
//                          the reporter is not started.
//   OSTREL_DUMP_ONLY       as RUNNING_UNDER_RR.
//   OSTREL_AUTO_RESTARTED  set (any value): this process is a restarted instance. Its
//                          crashes are reported like any other's, but it is restarted
//                          again (AutoRestart) only when it crashes at least a minute
//                          after its start.
//   OSTREL_NO_METADATA     set (any value): no metadata file is written at a crash
//                          (otherwise one is, when core dumps go to systemd-coredump
//                          and "pelcor-coredump-processor" is installed).
//   LIBEXEC_PATH           colon-separated directories searched first for "pelcor";
//                          read once per process.
//   CI                     set and neither empty, "0" nor "false" (any case), as CI
//                          services set it: after the reporter the process ends by
//                          the crash signal instead of with status 253, so that a
//                          test runner reports a crash (the reporter itself reads
//                          CI for its summary).
// Read at a crash:
//   DISPLAY                on the xcb platform without an X connection, passed on to
//                          the reporter as "--display".
// Programs started at a crash receive "OSTREL_AUTO_RESTARTED=1".
//
// Logging category "ambra.crash": at the end of set-up, debug messages that say
// where "pelcor" was found (or where it was looked for), whether a metadata file
// is written at a crash and why not, which handler is installed with what
// alternate stack, whether the GUI companion was loaded and the crash facts
// hooks are in place, and how CI changes the end of a crashed process; also one
// when Qt messages are not recorded because of a qInstallMsgHandler handler
// (QT_LOGGING_RULES="ambra.crash.debug=true" shows them; a rule set in code
// only when the event loop first turns).
#ifndef OSTREL_H
#define OSTREL_H

#include <QtCore/QFlags>
#include <QtCore/QString>
#include <QtCore/qlogging.h>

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
// when none is installed; a handler already installed is kept. A null function
// clears the record and leaves the handler in place.
OSTREL_EXPORT void setEmergencySaveFunction(HandlerType saveFunction);

// The function recorded by setEmergencySaveFunction, or null.
OSTREL_EXPORT HandlerType emergencySaveFunction();

// Replaces the crash flags (bits other than CrashFlag's are stored and ignored).
// With AutoRestart the default handler is installed when none is. Clearing
// AutoRestart never removes a handler.
OSTREL_EXPORT void setFlags(CrashFlags flags);

// Stores a UTF-8 copy of message, replacing the previous one; a report of a
// crash after it shows the last one (its first 1024 bytes, cut before a whole
// character) as the application's message. May be called from any thread: the
// text is published atomically, and a crash during the call finds the previous
// text whole.
OSTREL_EXPORT void setErrorMessage(const QString &message);

// Records a Qt message among the last 32 that a report shows, and does nothing
// else. For a message handler that the application installs without calling
// the one it replaced. Any thread; takes no lock and allocates nothing.
OSTREL_EXPORT void recordMessage(QtMsgType type, const QMessageLogContext &context,
                                 const QString &message);

// Enables or disables starting the reporter at a crash. Enabling looks for an
// executable "pelcor" in LIBEXEC_PATH, the application's directory, Qt's libexec
// directory and /usr/lib/libexec, first match wins, and installs the default
// handler when none is installed. When nothing is found the reporter stays
// disabled and the next enabling call searches again. Once found, the path is
// kept: disabling keeps it and the handler, and enabling again does not search.
// Call it after the application object exists.
OSTREL_EXPORT void setPelcorEnabled(bool enabled);

// True when the reporter will be started at a crash: it was enabled and found.
OSTREL_EXPORT bool isPelcorEnabled();

// Sets the handler state up from the running application: enables the reporter
// unless the environment rules it out, records the executable, the restart
// command line, the reporter socket's and the metadata file's paths, and installs
// the default handler where the reporter or the metadata file needs it. Runs by
// itself while the application object is constructed. A later call recomputes
// everything, except after the reporter was disabled or not found: then it
// returns at once. Without an application object it warns and records no
// application path or command line.
OSTREL_EXPORT void initialize();

// The library's own crash handler. Meant for signal context; it does not return
// in the normal course: the process ends by the signal, with status 253 after the
// reporter has exited, or with status 255. Where core dumps are piped to a
// program or CI is set, it ends by the signal after the reporter as well.
OSTREL_EXPORT void defaultCrashHandler(int sig);

// Set by a loader that brought the library in on the application's behalf;
// passed on to the reporter as "--nolvainit".
OSTREL_EXPORT extern bool loadedByNolvainit;

} // namespace Ostrel

Q_DECLARE_OPERATORS_FOR_FLAGS(Ostrel::CrashFlags)

#endif // OSTREL_H
