// What the reporter learns beyond its command line: entries "NAME=value" added
// to the environment of the started reporter only (never to the restarted
// application), and the same lines appended to the metadata file. Prepared at
// set-up and replaced whole when a fact changes; the crash path only reads.
//
// Every value is percent-encoded (bytes other than A-Z a-z 0-9 - . _ ~ / as
// %XX), so that any byte, NUL and line breaks included, passes. The command
// line is its arguments, each encoded, separated by single spaces.
#ifndef OSTREL_CHANNEL_P_H
#define OSTREL_CHANNEL_P_H

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QString>

#include <atomic>
#include <cstddef>
#include <memory>

namespace Ostrel {

namespace ChannelName {
constexpr char contextTable[] = "OSTREL_CONTEXT_TABLE";
constexpr char libraryVersion[] = "OSTREL_LIBRARY_VERSION";
constexpr char restartedInstance[] = "OSTREL_RESTARTED_INSTANCE";
constexpr char restartAllowed[] = "OSTREL_RESTART_ALLOWED";
constexpr char commandLine[] = "OSTREL_APP_COMMAND_LINE";
constexpr char workingDirectory[] = "OSTREL_APP_WORKING_DIRECTORY";
constexpr char applicationName[] = "OSTREL_APP_NAME";
constexpr char applicationVersion[] = "OSTREL_APP_VERSION";
} // namespace ChannelName

QByteArray encodeChannelValue(const QByteArray &bytes);

struct ChannelFacts
{
    QByteArrayList commandLine; // as the program received it, program first
    QByteArray workingDirectory; // empty when unknown
    QString applicationName;
    QString applicationVersion;
    bool restartedInstance = false;
};

// Signal context: true when entry ("NAME=value") carries one of the channel's
// names, so that an inherited one is not passed on beside the current one.
bool isChannelEntry(const char *entry);

class ReporterChannel
{
public:
    // The prepared entries plus the one decided at the crash, and the end.
    static constexpr std::size_t capacity = 12;

    ReporterChannel() = default;
    ~ReporterChannel();

    // Set-up. Builds the entries for facts and swaps them in; the entries
    // replaced stay valid until the next call, for a crash on another thread
    // that is reading them meanwhile.
    void prepare(const ChannelFacts &facts);
    bool isPrepared() const { return m_current.load() != nullptr; }

    // Signal context. The entries for this crash, null-terminated, in storage
    // of the channel's own (one crash at a time uses it): the prepared ones and
    // whether a restart is still allowed.
    const char *const *entriesAtCrash(bool restartAllowed);

private:
    struct Entries;
    std::atomic<Entries *> m_current{nullptr};
    Entries *m_retired = nullptr;
    const char *m_atCrash[capacity + 1] = {};
    Q_DISABLE_COPY_MOVE(ReporterChannel)
};

} // namespace Ostrel

#endif
