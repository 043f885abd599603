// What the crashed process tells pelcor beyond the command line: entries of
// pelcor's environment, and the same "NAME=value" lines at the end of the
// metadata file. Their names, what each carries and the encoding are the
// library's too: contract/channel.h.
//
// Plain C++17, no Qt: the capture stage reads it too. An entry that is missing
// or malformed leaves its fact unknown; older libraries send none of them.
#ifndef PELCOR_CHANNEL_H
#define PELCOR_CHANNEL_H

#include "contract/channel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Pelcor {

// The entry that marks pelcor's own programs.
constexpr const char *reporterMarkerName = Ostrel::Contract::ChannelName::reporterProcess;

struct ChannelFacts
{
    bool hasContextTable = false;
    std::uint64_t contextTableAddress = 0;
    bool hasCrashFacts = false;
    std::uint64_t crashFactsAddress = 0; // contract/crashfacts.h
    std::string libraryVersion; // empty: unknown
    bool restartedInstance = false;
    // Unknown counts as allowed, as it was before libraries said.
    bool restartAllowed = true;
    // Whether the application's emergency save function ran to its end;
    // unknown from older libraries.
    std::optional<bool> emergencySaveRan;
    bool hasCommandLine = false;
    std::vector<std::string> commandLine;
    std::string workingDirectory; // empty: unknown
    std::string applicationName;
    std::string applicationVersion;
    bool hasPreload = false;
    std::string preload;
    bool reporterProcess = false; // the library marked this process as pelcor's
    std::vector<std::string> cut; // names of the entries cut short or left out
    std::string reporterSocket; // empty: not named (an older library, or no socket)

    bool wasCut(std::string_view name) const;
    // Restart would not bring the application back as it was: its command
    // line or its LD_PRELOAD is incomplete.
    bool restartFactsCut() const;
};

// Takes one "NAME=value" entry (of the environment or the metadata file);
// returns false, changing nothing, when it is not one of the channel's.
bool takeChannelEntry(ChannelFacts &facts, std::string_view entry);

// The facts among environment (an environ-style, null-terminated list).
ChannelFacts readChannel(const char *const *environment);

// True when entry ("NAME=value") carries one of the channel's names: programs
// pelcor starts must not inherit them.
bool isChannelEntry(std::string_view entry);

// The environment for a restart of the application from pelcor's environment:
// without the channel's entries and the restart marker, and, where the library
// kept the application's LD_PRELOAD from pelcor, with it back in place.
std::vector<std::string> applicationEnvironment(const std::vector<std::string> &environment);

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string decodeChannelValue(std::string_view value);

} // namespace Pelcor

#endif
