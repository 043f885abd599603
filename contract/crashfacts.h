// The crash facts: what the library records while the application runs, so
// that a report can say why the program died. One block, prepared before the
// first crash and never moved: the uncaught exception that ended the program,
// the application's own last error message, and a ring of its last Qt
// messages. The crash path hands the block's address to the reporter (the
// channel's ChannelName::crashFacts, "0x<hex>"); the reporter copies the block
// into the snapshot and reads it from there, as it reads it from a kernel core
// (the library exports the block as crashFactsSymbol).
//
// The writers run while the application runs, on any thread, and a crash may
// stop any of them half-way; the reader sees the block only as bytes. Every
// record therefore carries a sequence word: 0 never written, odd while being
// written, even once complete. The reader keeps only complete records.
//
// Plain data, no Qt, nothing that allocates: both ends use this header.
#ifndef OSTREL_CONTRACT_CRASHFACTS_H
#define OSTREL_CONTRACT_CRASHFACTS_H

#include <cstddef>
#include <cstdint>

namespace Ostrel::Contract::CrashFacts {

constexpr std::uint32_t magic = 0x5446534f; // "OSFT" in memory
constexpr std::uint32_t version = 1;

// The dynamic symbol of the library's block.
constexpr char crashFactsSymbol[] = "ostrel_crash_facts";

constexpr std::size_t messageCount = 32; // the ring's entries
constexpr std::size_t messageTextBytes = 512;
constexpr std::size_t categoryBytes = 64;
constexpr std::size_t exceptionTypeBytes = 256;
constexpr std::size_t exceptionWhatBytes = 1024;
constexpr std::size_t applicationMessageBytes = 1024;

// Qt's QtMsgType values, the same in Qt 5 and Qt 6.
namespace MessageType {
constexpr std::int32_t debug = 0;
constexpr std::int32_t warning = 1;
constexpr std::int32_t critical = 2;
constexpr std::int32_t fatal = 3;
constexpr std::int32_t info = 4;
} // namespace MessageType

// One Qt message. Its sequence word is 2 * (n + 1) once complete, for the
// n-th message since start-up, so the reader orders the ring by it.
struct Message
{
    std::uint64_t sequence;
    std::int64_t timeMs; // CLOCK_REALTIME, milliseconds since the epoch
    std::int32_t type; // MessageType
    std::uint32_t textSize; // bytes of text used, UTF-8, cut before a whole character
    char category[categoryBytes]; // NUL-terminated
    char text[messageTextBytes];
};

// The exception std::terminate found, if any: its type's name as the C++ ABI
// spells it (mangled), and for a std::exception, what() said.
struct Termination
{
    std::uint64_t sequence; // 2 once complete; written once, by the first terminating thread
    std::int64_t timeMs;
    std::uint32_t hasException; // 0 for a std::terminate() with no exception in flight
    std::uint32_t hasWhat; // the exception is a std::exception
    std::uint32_t typeSize;
    std::uint32_t whatSize;
    char type[exceptionTypeBytes];
    char what[exceptionWhatBytes];
};

// The text of the application's last setErrorMessage(), UTF-8, cut before a
// whole character. Two slots: the setter fills the one not published, then
// publishes it, so that a crash during a call still leaves the earlier text.
struct ApplicationMessage
{
    std::uint64_t sequence; // 0 never set; even once complete
    std::uint32_t textSize;
    std::uint32_t reserved;
    char text[applicationMessageBytes];
};

struct Block
{
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t blockBytes; // sizeof(Block)
    std::uint32_t messagesRecorded; // 1: the ring receives the application's Qt messages
    std::uint64_t nextMessage; // messages claimed so far; the n-th goes to messages[n % messageCount]
    std::uint32_t publishedApplicationMessage; // the slot of the last complete text, 0 or 1
    std::uint32_t reserved;
    Termination termination;
    ApplicationMessage applicationMessages[2];
    Message messages[messageCount];
};

static_assert(sizeof(Message) == 600, "the message layout is fixed");
static_assert(sizeof(Termination) == 1312, "the termination layout is fixed");
static_assert(sizeof(ApplicationMessage) == 1040, "the application message layout is fixed");
static_assert(offsetof(Block, termination) == 32, "the block's layout is fixed");
static_assert(offsetof(Block, applicationMessages) == 32 + 1312, "the block's layout is fixed");
static_assert(offsetof(Block, messages) == 32 + 1312 + 2 * 1040, "the block's layout is fixed");
static_assert(sizeof(Block) == 32 + 1312 + 2 * 1040 + 32 * 600, "the block's layout is fixed");

constexpr bool isComplete(std::uint64_t sequence)
{
    return sequence != 0 && sequence % 2 == 0;
}

} // namespace Ostrel::Contract::CrashFacts

#endif
