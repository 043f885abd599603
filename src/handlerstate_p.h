// The handler state: what set-up prepares and the crash handler reads without
// locks, defined in ostrel.cpp. A value is always replaced by storing the new
// one before the old one is released, so the handler never reads released
// memory.
#ifndef OSTREL_HANDLERSTATE_P_H
#define OSTREL_HANDLERSTATE_P_H

#include "ostrel.h"

#include "channel_p.h"
#include "coreconfig_p.h"
#include "metadata_p.h"
#include "pidpath_p.h"
#include "quietdescriptor_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

namespace Ostrel {

using OwnedString = std::unique_ptr<char[]>;

// unique_ptr::reset stores the new pointer before deleting the old one.
inline void replaceOwnedString(OwnedString &target, const QByteArray &text)
{
    target.reset(qstrdup(text.constData()));
}

inline void replaceByteArray(QByteArray &target, QByteArray value)
{
    target.swap(value);
}

// The auto-restart command line, ready for execve.
struct Args
{
    Args() = default;
    ~Args() { clear(); }
    Q_DISABLE_COPY_MOVE(Args)

    void clear()
    {
        char **vector = argv;
        const int count = argc;
        argc = 0;
        argv = nullptr;
        for (int i = 0; i < count; ++i)
            delete[] vector[i];
        delete[] vector;
    }

    void resize(int size)
    {
        clear();
        argv = new char *[size + 1]();
        argc = size;
    }

    // Signal context.
    explicit operator bool() const { return argc > 0; }

    // Replaces this command line by other's, leaving other with the old one.
    // The vector is published before the count, so a reader that sees a count
    // also sees a complete vector.
    void swap(Args &other)
    {
        const int otherCount = other.argc;
        char **otherVector = other.argv;
        other.argc = argc;
        other.argv = argv;
        argc = 0;
        argv = otherVector;
        argc = otherCount;
    }

    int argc = 0;
    char **argv = nullptr;
};

extern HandlerType s_emergencySaveFunction;
extern CrashFlags s_flags;
extern int s_launchPelcor;
extern OwnedString s_pelcorPath;
extern OwnedString s_appFilePath;
extern OwnedString s_appName;
extern OwnedString s_appPath;
extern Args s_autoRestartCommandLine;
extern QByteArray s_socketpath;
extern QByteArray s_metadataPath;
// The directory of s_metadataPath, held open, and the file's name inside it.
extern MetadataDirectory s_metadataDirectory;
extern QByteArray s_metadataFileName;
extern int s_originalSignal;
// The started reporter's extra environment entries and the metadata file's
// extra lines.
extern ReporterChannel s_channel;
// The command line the channel names: the restart command line's.
extern QByteArrayList s_channelCommandLine;
// Stands in for the released descriptors at a crash where a thread could not
// be parked.
extern QuietDescriptor s_quietDescriptor;
// Written at a crash while the reporter is enabled but was not found: what was
// searched. Null otherwise.
extern OwnedString s_reporterMissingLine;

// What the crash path would otherwise have to ask Qt or Xlib for, which can
// allocate or lock: captured at set-up.
extern QByteArray s_platformName; // UTF-8, empty without a GUI platform
extern QByteArray s_displayName; // XDisplayString of the application's connection
extern int s_xConnection; // its descriptor

// The socket path and the metadata file's name for a child forked without exec.
extern PidPath s_socketPathOfFork;
extern PidPath s_metadataFileNameOfFork;

// What the trampoline calls; null while the default action is in place.
extern std::atomic<HandlerType> s_signalTarget;

// The core-pattern setting, read from its file at the first call. Signal
// context once set-up has made that call (initialize() does); a crash before
// it reads the file in the handler.
CoreConfig *coreConfig();

// Set at set-up from CI, as CI services set it. Their test runners (ctest
// among them) tell a crash from a failing test only by a death by signal.
extern bool s_endBySignalForCi;

// Signal context. After the reporter the process ends by the crash signal,
// rather than with a status of its own, where a collector takes its core or
// a CI service is to see a crash.
inline bool endsBySignalAfterReporter()
{
    return s_endBySignalForCi || coreConfig()->isProcess();
}

// What the process was started with, recorded when the library is loaded.
// Signals 1 to 64, one bit each (bit sig - 1), that were ignored when the
// process started: programs started at a crash get exactly these ignored.
extern std::uint64_t s_ignoredAtStart;
// Set in an instance started by the crash path. The marker itself is removed
// from the environment at set-up, so that programs this instance starts later
// are not taken for restarted instances too.
extern bool s_restartedInstance;
extern timespec s_loadTime;

} // namespace Ostrel

#endif // OSTREL_HANDLERSTATE_P_H
