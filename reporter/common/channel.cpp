#include "channel.h"

#include <cstdlib>

namespace Pelcor {

namespace {

constexpr std::string_view contextTable = "OSTREL_CONTEXT_TABLE";
constexpr std::string_view libraryVersion = "OSTREL_LIBRARY_VERSION";
constexpr std::string_view restartedInstance = "OSTREL_RESTARTED_INSTANCE";
constexpr std::string_view restartAllowed = "OSTREL_RESTART_ALLOWED";
constexpr std::string_view commandLine = "OSTREL_APP_COMMAND_LINE";
constexpr std::string_view workingDirectory = "OSTREL_APP_WORKING_DIRECTORY";
constexpr std::string_view applicationName = "OSTREL_APP_NAME";
constexpr std::string_view applicationVersion = "OSTREL_APP_VERSION";
constexpr std::string_view preload = "OSTREL_APP_LD_PRELOAD";
constexpr std::string_view reporterProcess = reporterMarkerName;
constexpr std::string_view cut = "OSTREL_CHANNEL_CUT";
constexpr std::string_view reporterSocket = "OSTREL_REPORTER_SOCKET";

constexpr std::string_view names[] = {contextTable,
                                      libraryVersion,
                                      restartedInstance,
                                      restartAllowed,
                                      commandLine,
                                      workingDirectory,
                                      applicationName,
                                      applicationVersion,
                                      preload,
                                      reporterProcess,
                                      cut,
                                      reporterSocket};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseFlag(std::string_view value, bool *flag)
{
    if (value != "0" && value != "1")
        return false;
    *flag = value == "1";
    return true;
}

bool parseAddress(std::string_view value, std::uint64_t *address)
{
    if (value.size() < 3 || value.size() > 18 || value.substr(0, 2) != "0x")
        return false;
    std::uint64_t result = 0;
    for (const char c : value.substr(2)) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return false;
        result = (result << 4) | std::uint64_t(digit);
    }
    *address = result;
    return true;
}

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
        if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0
            && hexDigit(value[i + 2]) >= 0) {
            decoded += char(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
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
    for (const std::string_view known : names) {
        if (name == known)
            return true;
    }
    return false;
}

bool takeChannelEntry(ChannelFacts &facts, std::string_view entry)
{
    if (!isChannelEntry(entry))
        return false;
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (name == contextTable) {
        facts.hasContextTable = parseAddress(value, &facts.contextTableAddress);
    } else if (name == libraryVersion) {
        facts.libraryVersion = decodeChannelValue(value);
    } else if (name == restartedInstance) {
        parseFlag(value, &facts.restartedInstance);
    } else if (name == restartAllowed) {
        parseFlag(value, &facts.restartAllowed);
    } else if (name == commandLine) {
        facts.hasCommandLine = !value.empty();
        facts.commandLine
            = facts.hasCommandLine ? splitArguments(value) : std::vector<std::string>();
    } else if (name == workingDirectory) {
        facts.workingDirectory = decodeChannelValue(value);
    } else if (name == applicationName) {
        facts.applicationName = decodeChannelValue(value);
    } else if (name == applicationVersion) {
        facts.applicationVersion = decodeChannelValue(value);
    } else if (name == preload) {
        facts.hasPreload = true;
        facts.preload = decodeChannelValue(value);
    } else if (name == reporterProcess) {
        facts.reporterProcess = value == "1";
    } else if (name == cut) {
        facts.cut = value.empty() ? std::vector<std::string>() : splitArguments(value);
    } else if (name == reporterSocket) {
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
    // The members of the same names hide the names' constants here.
    return wasCut("OSTREL_APP_COMMAND_LINE") || wasCut("OSTREL_APP_LD_PRELOAD");
}

std::vector<std::string> applicationEnvironment(const std::vector<std::string> &environment)
{
    constexpr std::string_view restartMarker = "OSTREL_AUTO_RESTARTED=";
    constexpr std::string_view preloadEntry = "LD_PRELOAD=";
    ChannelFacts facts;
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
    if (facts.hasPreload)
        result.push_back(std::string(preloadEntry) + facts.preload);
    return result;
}

ChannelFacts readChannel(const char *const *environment)
{
    ChannelFacts facts;
    for (const char *const *entry = environment; entry && *entry; ++entry)
        takeChannelEntry(facts, *entry);
    return facts;
}

} // namespace Pelcor
