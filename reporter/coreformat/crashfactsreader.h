// The crash library's facts block (contract/crashfacts.h) as a core holds it:
// the snapshot's copy, found through the channel's entry the capture kept, or
// a kernel core's, found through the library's dynamic symbol. Only complete
// records are read; every text is the crashed process's bytes, bounded by the
// block's own sizes and not yet filtered.
#ifndef PELCOR_COREFORMAT_CRASHFACTSREADER_H
#define PELCOR_COREFORMAT_CRASHFACTSREADER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Pelcor {

class CoreMemory;
struct CoreFile;

struct RecordedTermination
{
    bool hasException = false; // std::terminate() found an exception in flight
    bool hasWhat = false; // a std::exception: what holds its what()
    std::string type; // as the C++ ABI names it (mangled)
    std::string what;
};

struct RecordedMessage
{
    std::uint64_t number = 0; // counted from start-up
    std::int64_t timeMs = 0; // since the epoch
    int type = 0; // Ostrel::Contract::CrashFacts::MessageType
    std::string category;
    std::string text;
};

struct RecordedCrashFacts
{
    std::optional<RecordedTermination> termination;
    std::optional<std::string> applicationMessage;
    bool messagesRecorded = false; // the library received the application's Qt messages
    std::vector<RecordedMessage> messages; // oldest first
};

// The facts in a copy of the block (size bytes at block); nothing when it is
// not one (magic, version or size wrong).
std::optional<RecordedCrashFacts> parseCrashFacts(const void *block, std::size_t size);

// Whether path names the crash library (libOstrel.so.*, libOstrel6.so.*).
bool isCrashLibrary(const std::string &path);

// The block's facts as the core holds them; nothing when it has none.
std::optional<RecordedCrashFacts> crashFactsInCore(const CoreFile &core, const CoreMemory &memory);

} // namespace Pelcor

#endif
