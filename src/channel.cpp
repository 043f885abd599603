/*
 * Turns facts about the application into "NAME=value" strings and hands them out as a
 * null-terminated array. prepare() does the allocating and encoding in advance, then publishes the
 * finished block through the atomic m_current. entriesAtCrash() only copies that block's pointers
 * into m_atCrash and appends the restart decision, which is not known earlier.
 */
#include "channel_p.h"

#include "savedcontext_p.h"

#include <cstdint>
#include <cstring>

namespace Ostrel {

namespace {

// Space and '%' are not in the set, so an encoded value holds neither a bare separator nor an
// ambiguous escape.
bool passesUnencoded(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~' || c == '/';
}

QByteArray entry(const char *name, const QByteArray &encodedValue)
{
    return QByteArray(name) + '=' + encodedValue;
}

// isChannelEntry() knows just these names, so a name added to the channel has to be added here
// too.
const char *const channelNames[] = {
    ChannelName::contextTable,     ChannelName::libraryVersion,
    ChannelName::restartedInstance, ChannelName::restartAllowed,
    ChannelName::commandLine,      ChannelName::workingDirectory,
    ChannelName::applicationName,  ChannelName::applicationVersion,
};

} // namespace

QByteArray encodeChannelValue(const QByteArray &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside hex; as
        // unsigned it becomes "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (passesUnencoded(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        }
    }
    return encoded;
}

bool isChannelEntry(const char *text)
{
    for (const char *name : channelNames) {
        const std::size_t length = strlen(name);
        // The '=' test keeps a longer name that merely starts with a channel name from matching.
        if (strncmp(text, name, length) == 0 && text[length] == '=')
            return true;
    }
    return false;
}

struct ReporterChannel::Entries
{
    // Owns the bytes that pointers refers to, so it must not change once those are filled in.
    QByteArrayList texts;
    const char *pointers[capacity] = {};
    std::size_t count = 0;
};

ReporterChannel::~ReporterChannel()
{
    delete m_current.exchange(nullptr);
    delete m_retired;
}

void ReporterChannel::prepare(const ChannelFacts &facts)
{
    auto entries = std::make_unique<Entries>();
    QByteArrayList &texts = entries->texts;
    texts << entry(ChannelName::contextTable,
                   "0x"
                       + QByteArray::number(
                           quint64(reinterpret_cast<std::uintptr_t>(&savedContextTable())), 16));
    texts << entry(ChannelName::libraryVersion, encodeChannelValue(OSTREL_LIBRARY_VERSION));
    texts << entry(ChannelName::restartedInstance, facts.restartedInstance ? "1" : "0");
    QByteArrayList arguments;
    for (const QByteArray &argument : facts.commandLine)
        arguments << encodeChannelValue(argument);
    // A space inside an argument is already %20 here: "app" and "a b" give "app a%20b".
    texts << entry(ChannelName::commandLine, arguments.join(' '));
    if (!facts.workingDirectory.isEmpty())
        texts << entry(ChannelName::workingDirectory, encodeChannelValue(facts.workingDirectory));
    texts << entry(ChannelName::applicationName, encodeChannelValue(facts.applicationName.toUtf8()));
    texts << entry(ChannelName::applicationVersion,
                   encodeChannelValue(facts.applicationVersion.toUtf8()));
    Q_ASSERT(std::size_t(texts.size()) < capacity);
    for (const QByteArray &text : texts)
        entries->pointers[entries->count++] = text.constData();

    // The one replaced now stays for a crash that may be reading it; the one
    // before it is no longer reachable.
    Entries *previous = m_current.exchange(entries.release());
    delete m_retired;
    m_retired = previous;
}

const char *const *ReporterChannel::entriesAtCrash(bool restartAllowed)
{
    static const char allowed[] = "OSTREL_RESTART_ALLOWED=1";
    static const char refused[] = "OSTREL_RESTART_ALLOWED=0";
    std::size_t used = 0;
    if (const Entries *entries = m_current.load()) {
        // Stops at 11 entries, leaving index 11 for the decision and 12 for the null.
        for (std::size_t i = 0; i < entries->count && used + 1 < capacity; ++i)
            m_atCrash[used++] = entries->pointers[i];
    }
    m_atCrash[used++] = restartAllowed ? allowed : refused;
    m_atCrash[used] = nullptr;
    return m_atCrash;
}

} // namespace Ostrel
