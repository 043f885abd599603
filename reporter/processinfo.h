// What pelcor learns about the crashed process besides its stacks: the
// application facts from the command line and the metadata file, and the
// system it ran on.
#ifndef PELCOR_PROCESSINFO_H
#define PELCOR_PROCESSINFO_H

#include "channel.h"
#include "commandline.h"
#include "model.h"

#include <QtCore/QHash>

namespace Pelcor {

// Where the crash library writes its metadata files: <cache>/ostrel-metadata.
QString metadataDirectory();

// The metadata file the crash library wrote for pid, as key/value pairs.
// Untrusted: read with a size limit, only from a regular file of our own user.
QHash<QString, QString> readMetadataFile(qint64 pid);
// Parses the file's text: "[Ostrel]" then "key=value" lines; anything else is skipped.
QHash<QString, QString> parseMetadata(const QByteArray &text);

// The command line wins; the metadata file fills what it lacks. The executable
// is the kernel's view (/proc/PID/exe) where it can be read.
Application applicationFacts(const CommandLine &commandLine, qint64 pid,
                             const QHash<QString, QString> &metadata);

// The crash library's channel facts among metadata (its OSTREL_* lines).
ChannelFacts channelFactsOf(const QHash<QString, QString> &metadata);

System systemFacts();

// True when /proc/PID exists and is not a zombie.
bool processIsRunning(qint64 pid);

// Waits, at most maxMs, until no thread of pid is running. pelcor starts while
// the crashed thread is still on its way from starting it into the wait for it,
// and a thread stopped on that way can be in code without unwind information.
// Threads that never stop (one that keeps the library from parking it) only
// cost the bound.
void waitUntilThreadsSettle(qint64 pid, int maxMs);

} // namespace Pelcor

#endif
