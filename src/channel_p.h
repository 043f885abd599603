// What the reporter learns beyond its command line: entries "NAME=value" added
// to the environment of the started reporter only (never to the restarted
// application), and the same lines appended to the metadata file. Prepared at
// set-up and replaced whole when a fact changes; the crash path only reads.
// The names, the encoding and the bounds are the reporter's too:
// contract/channel.h. A value over its bound is cut (the command line after
// its last whole argument) and OSTREL_CHANNEL_CUT names it; the reporter then
// knows not to restart from it.
#ifndef OSTREL_CHANNEL_P_H
#define OSTREL_CHANNEL_P_H

#include "contract/channel.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QString>

#include <atomic>
#include <cstddef>
#include <memory>

namespace Ostrel {

namespace ChannelName = Contract::ChannelName;
namespace ChannelBound = Contract::ChannelBound;

QByteArray encodeChannelValue(const QByteArray &bytes);

struct ChannelFacts
{
    QByteArrayList commandLine; // as the program received it, program first
    QByteArray workingDirectory; // empty when unknown
    QString applicationName;
    QString applicationVersion;
    bool restartedInstance = false;
    bool hasPreload = false; // LD_PRELOAD was set, perhaps empty
    QByteArray preload;
};

// Signal context. True when entry ("NAME=value") carries one of the channel's
// names, so that an inherited one is not passed on beside the current one.
bool isChannelEntry(const char *entry);

// Signal context. True when entry ("NAME=value") is an LD_PRELOAD entry, which
// the reporter's programs do not get: the application's preloaded libraries
// are not theirs.
bool isPreloadEntry(const char *entry);

class ReporterChannel
{
public:
    // The prepared entries plus the one decided at the crash, with room for
    // more; the end comes on top.
    static constexpr std::size_t capacity = 24;

    ReporterChannel() = default;
    ~ReporterChannel();

    // Set-up. Builds the entries for facts and swaps them in; the entries
    // replaced stay valid until the next call, for a crash on another thread
    // that is reading them meanwhile.
    void prepare(const ChannelFacts &facts);
    bool isPrepared() const { return m_current.load() != nullptr; }

    // Signal context. The entries for this crash, null-terminated, in storage
    // of the channel's own (one crash at a time uses it): the prepared ones,
    // whether a restart is still allowed and the path of the socket this
    // process listens on (left out when empty). The reporter takes the socket
    // from there only, never by its name: anyone may bind "ostrel_<pid>"
    // somewhere. A child forked without exec listens on a path of its own, so
    // the entry is formed here, in the channel's storage.
    const char *const *entriesAtCrash(bool restartAllowed, const QByteArray &socketPath);
    // Signal context. The same with only the small entries and one that names
    // every large one as cut: for an execve that the whole set made too big.
    const char *const *smallEntriesAtCrash(bool restartAllowed, const QByteArray &socketPath);
    // Signal context. After the emergency save function has returned: its
    // entry, in both sets, says so from now on. Only the value byte prepared
    // for it changes, so the entries stay where they are.
    void noteEmergencySaveRan();

private:
    struct Entries;
    const char *const *fill(const char **storage, bool small, bool restartAllowed,
                            const QByteArray &socketPath);
    const char *socketEntry(const QByteArray &socketPath);

    std::atomic<Entries *> m_current{nullptr};
    Entries *m_retired = nullptr;
    const char *m_atCrash[capacity + 1] = {};
    const char *m_smallAtCrash[capacity + 1] = {};
    // The name, "=", a socket path's 107 bytes at most, each encoded, and the NUL.
    char m_socketEntry[sizeof(ChannelName::reporterSocket) + 1
                       + Contract::ChannelEncoding::maxEncodedSize * 107 + 1]
        = {};
    Q_DISABLE_COPY_MOVE(ReporterChannel)
};

} // namespace Ostrel

#endif
