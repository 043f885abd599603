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

// The metadata file the crash library wrote for pid. It is read only as the
// library leaves it: a regular file of the real user's own, reached through the
// metadata directory opened under the rules for owned directories
// (securedir.h), within a size bound. Anything else is refused: another
// user's file there could otherwise put its command line behind the dialog's
// Restart.
struct MetadataReading
{
    QHash<QString, QString> values; // key/value pairs, empty when not read
    QString refusal; // why a file that is there was not read; empty when read or absent
};
MetadataReading readMetadataFile(qint64 pid);
// Parses the file's text: "[Ostrel]" then "key=value" lines; anything else is skipped.
QHash<QString, QString> parseMetadata(const QByteArray &text);

// The command line wins; the metadata file fills what it lacks. The executable
// is the kernel's view (/proc/PID/exe) where it can be read. The name and
// version come from the application's about data (the command line), then from
// Qt's applicationName and applicationVersion (the channel), then the name is
// the executable's (--appname as the library gives it).
Application applicationFacts(const CommandLine &commandLine, qint64 pid,
                             const QHash<QString, QString> &metadata, const ChannelFacts &channel);
// The same with the channel's facts from pelcor's environment, and from the
// metadata file where the environment has none.
Application applicationFacts(const CommandLine &commandLine, qint64 pid,
                             const QHash<QString, QString> &metadata);

// The crash library's channel facts among metadata (its OSTREL_* lines).
ChannelFacts channelFactsOf(const QHash<QString, QString> &metadata);

// The system's facts; the Qt version is the crashed application's, which
// qtVersionOfModules finds once its modules are known.
System systemFacts();

// The version of the Qt Core library among the crashed process's modules
// ("5.15.8" from libQt5Core.so.5.15.8, through the link it was loaded by where
// the name does not say); "unknown" when there is none or it does not say.
QString qtVersionOfModules(const QVector<Module> &modules);

// True when /proc/PID exists and is not a zombie.
bool processIsRunning(qint64 pid);

} // namespace Pelcor

#endif
