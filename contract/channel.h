// The channel: what the crash library tells the reporter beyond its command
// line, as entries "NAME=value" of the reporter's environment (never of the
// restarted application's) and the same lines at the end of the metadata file.
//
// Every value is percent-encoded: a byte that passesUnencoded() as it is, any
// other as '%' and two upper-case hex digits, so that any byte, NUL and line
// breaks included, passes. A '%' not followed by two hex digits (of either
// case) stands for itself when read. A command line is its arguments, each
// encoded, separated by single spaces; so is a list of names.
//
// Both ends use this header: the library's writer on its crash path, so
// everything here is constexpr, allocates nothing and calls nothing.
#ifndef OSTREL_CONTRACT_CHANNEL_H
#define OSTREL_CONTRACT_CHANNEL_H

#include <cstddef>

namespace Ostrel::Contract {

namespace ChannelName {
constexpr char contextTable[] = "OSTREL_CONTEXT_TABLE"; // "0x<hex>", see contract/contexttable.h
constexpr char crashFacts[] = "OSTREL_CRASH_FACTS"; // "0x<hex>", see contract/crashfacts.h
constexpr char libraryVersion[] = "OSTREL_LIBRARY_VERSION";
constexpr char restartedInstance[] = "OSTREL_RESTARTED_INSTANCE"; // "0" or "1"
constexpr char restartAllowed[] = "OSTREL_RESTART_ALLOWED"; // "0" or "1"
// "1" once the application's emergency save function has returned, else "0";
// the crash path changes the prepared value byte in place.
constexpr char emergencySaveRan[] = "OSTREL_SAVE_RAN";
constexpr char commandLine[] = "OSTREL_APP_COMMAND_LINE"; // program first
constexpr char workingDirectory[] = "OSTREL_APP_WORKING_DIRECTORY";
constexpr char applicationName[] = "OSTREL_APP_NAME"; // UTF-8
constexpr char applicationVersion[] = "OSTREL_APP_VERSION"; // UTF-8
constexpr char preload[] = "OSTREL_APP_LD_PRELOAD"; // left out when the application had none
// "1": marks the reporter's programs, in which the library installs no handler.
constexpr char reporterProcess[] = "OSTREL_REPORTER_PROCESS";
constexpr char cut[] = "OSTREL_CHANNEL_CUT"; // the names of the entries cut short or left out
constexpr char reporterSocket[] = "OSTREL_REPORTER_SOCKET";

// Every name of the channel: an entry of any other name is not the channel's.
constexpr const char *const all[] = {
    contextTable,
    crashFacts,
    libraryVersion,
    restartedInstance,
    restartAllowed,
    emergencySaveRan,
    commandLine,
    workingDirectory,
    applicationName,
    applicationVersion,
    preload,
    reporterProcess,
    cut,
    reporterSocket,
};
} // namespace ChannelName

// Whether entry ("NAME=value", NUL-terminated) carries name.
constexpr bool isEntryOf(const char *entry, const char *name)
{
    while (*name != '\0' && *entry == *name) {
        ++entry;
        ++name;
    }
    return *name == '\0' && *entry == '=';
}

// Not one of the channel's entries: the environment variable that marks an
// instance the reporter started again. The reporter leaves it out of the
// environment it restarts from; the library sets it there itself.
constexpr char restartMarker[] = "OSTREL_AUTO_RESTARTED";

// Bounds of the encoded values that come from the application. Linux refuses
// an execve with a single string over 128 KiB, and the metadata file's readers
// refuse one over MetadataLines::maxFileBytes (contract/metadatalines.h); a
// value over its bound is cut and named in ChannelName::cut.
namespace ChannelBound {
constexpr int commandLine = 24 * 1024; // cut after its last whole argument
constexpr int workingDirectory = 12 * 1024; // PATH_MAX bytes, each encoded
constexpr int applicationName = 2 * 1024; // cut before a whole UTF-8 character
constexpr int applicationVersion = 2 * 1024; // likewise
constexpr int preload = 4 * 1024;
} // namespace ChannelBound

namespace ChannelEncoding {

constexpr bool passesUnencoded(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
        || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~'
        || byte == '/';
}

constexpr std::size_t maxEncodedSize = 3; // of one byte

constexpr std::size_t encodedSize(unsigned char byte)
{
    return passesUnencoded(byte) ? 1 : maxEncodedSize;
}

// Writes byte's encoding at out, which has room for maxEncodedSize bytes;
// returns how many it wrote.
constexpr std::size_t encodeByte(unsigned char byte, char *out)
{
    constexpr char hexDigits[] = "0123456789ABCDEF";
    if (passesUnencoded(byte)) {
        out[0] = char(byte);
        return 1;
    }
    out[0] = '%';
    out[1] = hexDigits[byte >> 4];
    out[2] = hexDigits[byte & 0xF];
    return maxEncodedSize;
}

// The value of a hex digit of either case, or -1.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte that the escape starting at text[at] stands for, or -1 when no
// escape starts there (text[at] then stands for itself).
constexpr int escapedByteAt(const char *text, std::size_t size, std::size_t at)
{
    if (text[at] != '%' || at + 2 >= size)
        return -1;
    const int high = hexDigitValue(text[at + 1]);
    const int low = hexDigitValue(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace ChannelEncoding

} // namespace Ostrel::Contract

#endif
