#include "channel_p.h"

#include "crashfacts_p.h"
#include "savedcontext_p.h"

#include "contract/metadatalines.h"

#include <cstdint>
#include <cstring>

namespace Ostrel {

namespace {

using Contract::ChannelEncoding::encodeByte;
using Contract::ChannelEncoding::encodedSize;
using Contract::ChannelEncoding::maxEncodedSize;

QByteArray entry(const char *name, const QByteArray &encodedValue)
{
    return QByteArray(name) + '=' + encodedValue;
}

QByteArray addressValue(const void *pointer)
{
    return "0x" + QByteArray::number(quint64(reinterpret_cast<std::uintptr_t>(pointer)), 16);
}

// Every name once, and the entry decided at the crash, must fit, whatever
// else is added later.
static_assert(sizeof(ChannelName::all) / sizeof(ChannelName::all[0]) < ReporterChannel::capacity,
              "the channel has no room for all of its entries");

// The metadata file holds all of the channel after the executable's line and
// one line per option; the names, the small values and the socket's path take
// well under the reserve. A reader refuses a larger file whole.
constexpr std::size_t smallEntriesReserve = 4 * 1024;
constexpr std::size_t optionLines = 1 + sizeof(Contract::ReporterOption::valued) / sizeof(char *)
    + sizeof(Contract::ReporterOption::flags) / sizeof(char *);
static_assert(std::size_t(ChannelBound::commandLine + ChannelBound::workingDirectory
                          + ChannelBound::applicationName + ChannelBound::applicationVersion
                          + ChannelBound::preload)
                      + optionLines * Contract::MetadataLines::maxOptionLineBytes
                      + smallEntriesReserve
                  <= Contract::MetadataLines::maxFileBytes,
              "the channel's bounds let the metadata file grow past what readers take");

// The names of the entries whose values can grow with the application; the
// small set for an execve that failed with E2BIG leaves them all out.
const char *const largeNames[]
    = {ChannelName::commandLine, ChannelName::workingDirectory, ChannelName::applicationName,
       ChannelName::applicationVersion, ChannelName::preload};

void appendEncoded(QByteArray &encoded, unsigned char byte)
{
    char bytes[maxEncodedSize];
    encoded.append(bytes, int(encodeByte(byte, bytes)));
}

bool isUtf8Continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Encodes as much of bytes as fits bound; a UTF-8 text is cut before a whole
// character, never inside one.
QByteArray encodeBounded(const QByteArray &bytes, int bound, bool utf8, bool *cut)
{
    QByteArray encoded;
    encoded.reserve(qMin(bound, bytes.size() * 3));
    int beforeCharacter = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isUtf8Continuation(byte))
            beforeCharacter = encoded.size();
        if (encoded.size() + int(encodedSize(byte)) > bound) {
            *cut = true;
            if (utf8 && isUtf8Continuation(byte))
                encoded.truncate(beforeCharacter);
            return encoded;
        }
        appendEncoded(encoded, byte);
    }
    return encoded;
}

// The arguments that fit bound whole, each encoded, separated by single spaces.
QByteArray encodeCommandLine(const QByteArrayList &arguments, bool *cut)
{
    QByteArray encoded;
    for (int i = 0; i < arguments.size(); ++i) {
        const int separator = i > 0 ? 1 : 0;
        const int room = ChannelBound::commandLine - encoded.size() - separator;
        bool tooLong = room < 0;
        const QByteArray one = encodeBounded(arguments.at(i), qMax(room, 0), false, &tooLong);
        if (tooLong) {
            *cut = true;
            break;
        }
        if (separator)
            encoded += ' ';
        encoded += one;
    }
    return encoded;
}

QByteArray joinedNames(const QByteArrayList &names)
{
    return names.join(' ');
}

} // namespace

QByteArray encodeChannelValue(const QByteArray &bytes)
{
    QByteArray encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes)
        appendEncoded(encoded, static_cast<unsigned char>(c));
    return encoded;
}

bool isPreloadEntry(const char *text)
{
    return strncmp(text, "LD_PRELOAD=", 11) == 0;
}

bool isChannelEntry(const char *text)
{
    for (const char *name : ChannelName::all) {
        if (Contract::isEntryOf(text, name))
            return true;
    }
    return false;
}

struct ReporterChannel::Entries
{
    QByteArrayList texts;
    const char *pointers[capacity] = {};
    std::size_t count = 0;
    const char *smallPointers[capacity] = {};
    std::size_t smallCount = 0;
    char *emergencySaveValue = nullptr; // the value byte of its entry, in the texts

    enum Sets { Whole = 1, Small = 2, Both = Whole | Small };

    // Never beyond the room, which the entry decided at the crash still needs.
    // The texts' bytes stay where they are as the list grows, and are the
    // list's own: the crash path may change one of them. Returns them, or null
    // where there was no room.
    char *add(const QByteArray &text, Sets sets)
    {
        if (count + 1 >= capacity || smallCount + 1 >= capacity) {
            qWarning("Ostrel: the reporter channel has no room for %s", text.left(40).constData());
            return nullptr;
        }
        texts << text;
        texts.last().detach();
        if (sets & Whole)
            pointers[count++] = texts.last().constData();
        if (sets & Small)
            smallPointers[smallCount++] = texts.last().constData();
        return texts.last().data();
    }
};

ReporterChannel::~ReporterChannel()
{
    delete m_current.exchange(nullptr);
    delete m_retired;
}

void ReporterChannel::prepare(const ChannelFacts &facts)
{
    auto entries = std::make_unique<Entries>();
    QByteArrayList cut;
    const auto bounded = [&cut](const char *name, const QByteArray &bytes, int bound, bool utf8) {
        bool wasCut = false;
        const QByteArray encoded = encodeBounded(bytes, bound, utf8, &wasCut);
        if (wasCut)
            cut << name;
        return entry(name, encoded);
    };

    entries->add(entry(ChannelName::contextTable, addressValue(&savedContextTable())),
                 Entries::Both);
    entries->add(entry(ChannelName::crashFacts, addressValue(&crashFactsBlock())), Entries::Both);
    entries->add(entry(ChannelName::libraryVersion, encodeChannelValue(OSTREL_LIBRARY_VERSION)),
                 Entries::Both);
    entries->add(entry(ChannelName::restartedInstance, facts.restartedInstance ? "1" : "0"),
                 Entries::Both);
    entries->add(entry(ChannelName::reporterProcess, "1"), Entries::Both);
    if (char *saveEntry = entries->add(entry(ChannelName::emergencySaveRan, "0"), Entries::Both))
        entries->emergencySaveValue = saveEntry + sizeof(ChannelName::emergencySaveRan);

    bool commandLineCut = false;
    entries->add(
        entry(ChannelName::commandLine, encodeCommandLine(facts.commandLine, &commandLineCut)),
        Entries::Whole);
    if (commandLineCut)
        cut << ChannelName::commandLine;
    if (!facts.workingDirectory.isEmpty())
        entries->add(bounded(ChannelName::workingDirectory, facts.workingDirectory,
                             ChannelBound::workingDirectory, false),
                     Entries::Whole);
    entries->add(bounded(ChannelName::applicationName, facts.applicationName.toUtf8(),
                         ChannelBound::applicationName, true),
                 Entries::Whole);
    entries->add(bounded(ChannelName::applicationVersion, facts.applicationVersion.toUtf8(),
                         ChannelBound::applicationVersion, true),
                 Entries::Whole);
    if (facts.hasPreload)
        entries->add(bounded(ChannelName::preload, facts.preload, ChannelBound::preload, false),
                     Entries::Whole);
    if (!cut.isEmpty())
        entries->add(entry(ChannelName::cut, joinedNames(cut)), Entries::Whole);

    QByteArrayList allLarge;
    for (const char *name : largeNames)
        allLarge << name;
    entries->add(entry(ChannelName::cut, joinedNames(allLarge)), Entries::Small);

    // The one replaced now stays for a crash that may be reading it; the one
    // before it is no longer reachable.
    Entries *previous = m_current.exchange(entries.release());
    delete m_retired;
    m_retired = previous;
}

const char *ReporterChannel::socketEntry(const QByteArray &socketPath)
{
    const std::size_t nameLength = sizeof(ChannelName::reporterSocket) - 1;
    if (socketPath.isEmpty()
        || nameLength + 1 + maxEncodedSize * std::size_t(socketPath.size()) + 1
            > sizeof(m_socketEntry))
        return nullptr;
    std::memcpy(m_socketEntry, ChannelName::reporterSocket, nameLength);
    std::size_t used = nameLength;
    m_socketEntry[used++] = '=';
    for (const char c : socketPath)
        used += encodeByte(static_cast<unsigned char>(c), m_socketEntry + used);
    m_socketEntry[used] = '\0';
    return m_socketEntry;
}

const char *const *ReporterChannel::fill(const char **storage, bool small, bool restartAllowed,
                                         const QByteArray &socketPath)
{
    static constexpr char allowed[] = "OSTREL_RESTART_ALLOWED=1";
    static constexpr char refused[] = "OSTREL_RESTART_ALLOWED=0";
    static_assert(Contract::isEntryOf(allowed, ChannelName::restartAllowed)
                      && Contract::isEntryOf(refused, ChannelName::restartAllowed),
                  "the decision at the crash is the restart entry's");
    std::size_t used = 0;
    if (const Entries *entries = m_current.load()) {
        const char *const *pointers = small ? entries->smallPointers : entries->pointers;
        const std::size_t count = small ? entries->smallCount : entries->count;
        for (std::size_t i = 0; i < count && used + 1 < capacity; ++i)
            storage[used++] = pointers[i];
    }
    storage[used++] = restartAllowed ? allowed : refused;
    if (const char *socket = socketEntry(socketPath); socket && used + 1 <= capacity)
        storage[used++] = socket;
    storage[used] = nullptr;
    return storage;
}

void ReporterChannel::noteEmergencySaveRan()
{
    if (Entries *entries = m_current.load(); entries && entries->emergencySaveValue)
        *entries->emergencySaveValue = '1';
}

const char *const *ReporterChannel::entriesAtCrash(bool restartAllowed,
                                                   const QByteArray &socketPath)
{
    return fill(m_atCrash, false, restartAllowed, socketPath);
}

const char *const *ReporterChannel::smallEntriesAtCrash(bool restartAllowed,
                                                        const QByteArray &socketPath)
{
    return fill(m_smallAtCrash, true, restartAllowed, socketPath);
}

} // namespace Ostrel
