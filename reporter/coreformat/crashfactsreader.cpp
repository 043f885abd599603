/*
 * Turns the crash library's facts block, found in a core's memory, into plain records.
 * crashFactsInCore() finds the block's address, reads the block whole and hands it to
 * parseCrashFacts(), which checks its identity before converting any field. Inside the block each
 * record carries a sequence that tells whether its writer finished, so an unfinished record is
 * dropped without losing the others. Lengths stored in the block are capped by the fields that
 * hold the text.
 */
#include "crashfactsreader.h"

#include "channel.h"
#include "corefile.h"
#include "glibcabortmessage.h"

#include "contract/crashfacts.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Pelcor {

namespace {

namespace Facts = Ostrel::Contract::CrashFacts;

// At most size bytes of text, and never past its first NUL.
std::string boundedText(const char *text, std::size_t size, std::size_t capacity)
{
    // The size comes from the crashed process and may be anything; a recorded 5000 for a field of
    // 256 bytes still reads 256 at most.
    const std::size_t bounded = std::min(size, capacity);
    const void *nul = std::memchr(text, '\0', bounded);
    return std::string(text, nul ? static_cast<const char *>(nul) - text : bounded);
}

std::optional<RecordedTermination> terminationOf(const Facts::Termination &record)
{
    // Only the value 2 counts as a finished record here, whereas the message slots leave that
    // decision to isComplete().
    if (record.sequence != 2)
        return std::nullopt;
    RecordedTermination termination;
    termination.hasException = record.hasException != 0;
    termination.hasWhat = termination.hasException && record.hasWhat != 0;
    if (termination.hasException)
        termination.type = boundedText(record.type, record.typeSize, sizeof(record.type));
    if (termination.hasWhat)
        termination.what = boundedText(record.what, record.whatSize, sizeof(record.what));
    return termination;
}

std::optional<std::string> applicationMessageOf(const Facts::Block &block)
{
    // The counter's parity picks one of two slots. When that slot is incomplete the other is not
    // tried, so the result is nothing rather than a message that was not the published one.
    const Facts::ApplicationMessage &slot
        = block.applicationMessages[block.publishedApplicationMessage % 2];
    if (!Facts::isComplete(slot.sequence))
        return std::nullopt;
    return boundedText(slot.text, slot.textSize, sizeof(slot.text));
}

// The complete entries of the ring, each in the slot its number gives it: a
// slot that disagrees was torn by a writer the crash stopped.
std::vector<RecordedMessage> messagesOf(const Facts::Block &block)
{
    std::vector<RecordedMessage> messages;
    for (std::size_t slot = 0; slot < Facts::messageCount; ++slot) {
        const Facts::Message &entry = block.messages[slot];
        if (!Facts::isComplete(entry.sequence))
            continue;
        // Sequence 2 belongs to message 0 and sequence 20 to message 9. In a ring of 4, message 9
        // has to sit in slot 1; found in any other slot, it is skipped.
        const std::uint64_t number = entry.sequence / 2 - 1;
        if (number % Facts::messageCount != slot)
            continue;
        RecordedMessage message;
        message.number = number;
        message.timeMs = entry.timeMs;
        message.type = entry.type;
        // The category has no recorded size, so its NUL or the end of the field bounds it.
        message.category = boundedText(entry.category, sizeof(entry.category), sizeof(entry.category));
        message.text = boundedText(entry.text, entry.textSize, sizeof(entry.text));
        messages.push_back(std::move(message));
    }
    // Once the ring has wrapped, slot order is no longer age order.
    std::sort(messages.begin(), messages.end(),
              [](const RecordedMessage &a, const RecordedMessage &b) { return a.number < b.number; });
    return messages;
}

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the snapshot's channel names the block; else, in a kernel core, where
// the library's symbol puts it.
std::optional<std::uint64_t> blockAddressOf(const CoreFile &core, const CoreMemory &memory)
{
    ChannelFacts channel;
    for (const std::string &entry : core.channel)
        takeChannelEntry(channel, entry);
    // An address from the channel wins, and the symbol lookup is then not made at all.
    if (channel.hasCrashFacts)
        return channel.crashFactsAddress;
    return mappedSymbolInCore(core, memory, isCrashLibrary, Facts::crashFactsSymbol);
}

} // namespace

std::optional<RecordedCrashFacts> parseCrashFacts(const void *bytes, std::size_t size)
{
    if (size < sizeof(Facts::Block))
        return std::nullopt;
    // A copy, for the alignment the bytes may lack.
    const auto block = std::make_unique<Facts::Block>();
    std::memcpy(block.get(), bytes, sizeof(Facts::Block));
    // A block that declares more bytes than this Block is accepted and only its known beginning is
    // used; one that declares fewer is refused, as some fields would lie outside it.
    if (block->magic != Facts::magic || block->version != Facts::version
        || block->blockBytes < sizeof(Facts::Block))
        return std::nullopt;
    RecordedCrashFacts facts;
    facts.termination = terminationOf(block->termination);
    facts.applicationMessage = applicationMessageOf(*block);
    facts.messagesRecorded = block->messagesRecorded != 0;
    facts.messages = messagesOf(*block);
    return facts;
}

bool isCrashLibrary(const std::string &path)
{
    const std::string name = baseName(path);
    constexpr char prefix[] = "libOstrel";
    if (name.compare(0, sizeof(prefix) - 1, prefix) != 0)
        return false;
    // Only the start of the remainder is compared, so the version, or a " (deleted)" after the
    // name, makes no difference.
    const std::string rest = name.substr(sizeof(prefix) - 1);
    // libOstrel.so.1, libOstrel6.so.1; not the GUI companion libOstrelGui.so.1.
    return rest.compare(0, 3, ".so") == 0 || rest.compare(0, 4, "6.so") == 0;
}

std::optional<RecordedCrashFacts> crashFactsInCore(const CoreFile &core, const CoreMemory &memory)
{
    const std::optional<std::uint64_t> address = blockAddressOf(core, memory);
    if (!address)
        return std::nullopt;
    std::vector<char> bytes(sizeof(Facts::Block));
    if (!memory.read(*address, bytes.data(), bytes.size()))
        return std::nullopt;
    return parseCrashFacts(bytes.data(), bytes.size());
}

} // namespace Pelcor
