/*
 * Turns "NAME=value" entries into ChannelFacts and builds the environment for restarting the
 * application. Each entry goes through takeChannelEntry, which recognises the name and hands the
 * value to a parser for flags, addresses, text or argument lists. readChannel feeds it a whole
 * environment; applicationEnvironment does the same first, then filters the entries by the facts
 * it found. When a name comes twice, the later entry is applied over the earlier one.
 */
#include "channel.h"

#include <cstdlib>

namespace Pelcor {

namespace {

namespace ChannelName = Ostrel::Contract::ChannelName;
using Ostrel::Contract::ChannelEncoding::escapedByteAt;
using Ostrel::Contract::ChannelEncoding::hexDigitValue;

// Leaves *flag alone unless value is exactly "0" or "1", so a caller's default survives a
// malformed entry.
bool parseFlag(std::string_view value, bool *flag)
{
    if (value != "0" && value != "1")
        return false;
    *flag = value == "1";
    return true;
}

bool parseAddress(std::string_view value, std::uint64_t *address)
{
    // "0x" and 1 to 16 digits: 16 digits of 4 bits fill the 64 bits exactly, so the shift below
    // never pushes a digit out.
    if (value.size() < 3 || value.size() > 18 || value.substr(0, 2) != "0x")
        return false;
    std::uint64_t result = 0;
    for (const char c : value.substr(2)) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        // For "0x1f" result is 1 after the first digit, then 1 * 16 + 15 = 31.
        result = (result << 4) | std::uint64_t(digit);
    }
    *address = result;
    return true;
}

// Splits at the literal spaces before decoding, so an encoded space stays inside its argument:
// "a%20b c" gives "a b" and "c". Two spaces in a row give an empty argument, and so does an empty
// value, which is why callers test for that first.
std::vector<std::string> splitArguments(std::string_view value)
{
    std::vector<std::string> arguments;
    for (;;) {
        const std::size_t space = value.find(' ');
        arguments.push_back(decodeChannelValue(value.substr(0, space)));
        if (space == std::string_view::npos)
            return arguments;
        value.remove_prefix(space + 1);
    }
}

} // namespace

std::string decodeChannelValue(std::string_view value)
{
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const int escaped = escapedByteAt(value.data(), value.size(), i);
        if (escaped >= 0) {
            decoded += char(escaped);
            // With the loop's own step this passes all three characters of an escape such as %41.
            i += 2;
        } else {
            decoded += value[i];
        }
    }
    return decoded;
}

bool isChannelEntry(std::string_view entry)
{
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos)
        return false;
    const std::string_view name = entry.substr(0, equals);
    for (const std::string_view known : ChannelName::all) {
        if (name == known)
            return true;
    }
    return false;
}

// True means that the name is the channel's, not that the value was well formed.
bool takeChannelEntry(ChannelFacts &facts, std::string_view entry)
{
    if (!isChannelEntry(entry))
        return false;
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (name == ChannelName::contextTable) {
        // A malformed address clears the flag but leaves the number as it was, so read the address
        // only when the flag is set.
        facts.hasContextTable = parseAddress(value, &facts.contextTableAddress);
    } else if (name == ChannelName::crashFacts) {
        facts.hasCrashFacts = parseAddress(value, &facts.crashFactsAddress);
    } else if (name == ChannelName::libraryVersion) {
        facts.libraryVersion = decodeChannelValue(value);
    } else if (name == ChannelName::restartedInstance) {
        parseFlag(value, &facts.restartedInstance);
    } else if (name == ChannelName::restartAllowed) {
        parseFlag(value, &facts.restartAllowed);
    } else if (name == ChannelName::emergencySaveRan) {
        // Goes through a local, so that a malformed value leaves the optional as it was instead of
        // setting it to false.
        if (bool ran = false; parseFlag(value, &ran))
            facts.emergencySaveRan = ran;
    } else if (name == ChannelName::commandLine) {
        facts.hasCommandLine = !value.empty();
        facts.commandLine
            = facts.hasCommandLine ? splitArguments(value) : std::vector<std::string>();
    } else if (name == ChannelName::workingDirectory) {
        facts.workingDirectory = decodeChannelValue(value);
    } else if (name == ChannelName::applicationName) {
        facts.applicationName = decodeChannelValue(value);
    } else if (name == ChannelName::applicationVersion) {
        facts.applicationVersion = decodeChannelValue(value);
    } else if (name == ChannelName::preload) {
        // Set for an empty value too: an LD_PRELOAD that was empty differs from one that was not
        // passed on.
        facts.hasPreload = true;
        facts.preload = decodeChannelValue(value);
    } else if (name == ChannelName::reporterProcess) {
        // Unlike the flags above, any value other than "1" sets this to false.
        facts.reporterProcess = value == "1";
    } else if (name == ChannelName::cut) {
        facts.cut = value.empty() ? std::vector<std::string>() : splitArguments(value);
    } else if (name == ChannelName::reporterSocket) {
        facts.reporterSocket = decodeChannelValue(value);
    }
    return true;
}

bool ChannelFacts::wasCut(std::string_view name) const
{
    for (const std::string &entry : cut) {
        if (entry == name)
            return true;
    }
    return false;
}

bool ChannelFacts::restartFactsCut() const
{
    return wasCut(ChannelName::commandLine) || wasCut(ChannelName::preload);
}

std::vector<std::string> applicationEnvironment(const std::vector<std::string> &environment)
{
    // The '=' keeps a variable whose name merely begins like the marker from being dropped.
    const std::string restartMarker = std::string(Ostrel::Contract::restartMarker) + '=';
    constexpr std::string_view preloadEntry = "LD_PRELOAD=";
    ChannelFacts facts;
    // A pass of its own, because the entries that decide what happens to LD_PRELOAD may come after
    // it in the list.
    for (const std::string &entry : environment)
        takeChannelEntry(facts, entry);
    // An older library passed the application's own LD_PRELOAD on to pelcor.
    const bool replacePreload = facts.reporterProcess || facts.hasPreload;
    std::vector<std::string> result;
    for (const std::string &entry : environment) {
        const std::string_view text(entry);
        if (isChannelEntry(text) || text.substr(0, restartMarker.size()) == restartMarker
            || (replacePreload && text.substr(0, preloadEntry.size()) == preloadEntry))
            continue;
        result.push_back(entry);
    }
    // Added after the filter, which would have removed it. Where only reporterProcess is set,
    // LD_PRELOAD is dropped and nothing takes its place.
    if (facts.hasPreload)
        result.push_back(std::string(preloadEntry) + facts.preload);
    return result;
}

ChannelFacts readChannel(const char *const *environment)
{
    ChannelFacts facts;
    // A null environment gives the default facts. The facts hold their own strings, so they do not
    // depend on the environment's memory afterwards.
    for (const char *const *entry = environment; entry && *entry; ++entry)
        takeChannelEntry(facts, *entry);
    return facts;
}

} // namespace Pelcor
