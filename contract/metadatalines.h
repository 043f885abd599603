// The metadata file, which the crash library writes beside a core it leaves to
// the system's core handler, so that a later reporter learns what the command
// line would have told it. Plain lines ended by LF, read as such (not as a
// settings file): first the header, then one "key=value" line per entry, the
// key up to the first '=', the value every byte after it, unquoted and
// unescaped. Where a key appears twice, its first line counts.
//
// The library writes the executable's line first, then one line per reporter
// option (contract/reporteroptions.h) in the order of the command line, its key
// the option's name without "--" and a flag's value flagValue, then the
// channel's entries (contract/channel.h) as they are. An option's line that
// would hold a line break, or pass maxOptionLineBytes, is left out; the
// channel's values are bounded by their own ChannelBound instead.
#ifndef OSTREL_CONTRACT_METADATALINES_H
#define OSTREL_CONTRACT_METADATALINES_H

#include "contract/reporteroptions.h"

#include <cstddef>

namespace Ostrel::Contract::MetadataLines {

constexpr char header[] = "[Ostrel]";

// An entry of the file only, never of the command line, given to the writer
// in the options' form.
constexpr char executableEntry[] = "--exe";

constexpr char flagValue[] = "true";

// An option's line, its LF included.
constexpr std::size_t maxOptionLineBytes = 1023;
// A reader refuses a larger file whole.
constexpr std::size_t maxFileBytes = 64 * 1024;

// The key of an option's line.
constexpr const char *keyOf(const char *option)
{
    return option + 2;
}

namespace Key {
constexpr const char *executable = keyOf(executableEntry);
constexpr const char *platform = keyOf(ReporterOption::platform);
constexpr const char *display = keyOf(ReporterOption::display);
constexpr const char *appName = keyOf(ReporterOption::appName);
constexpr const char *appPath = keyOf(ReporterOption::appPath);
constexpr const char *signalNumber = keyOf(ReporterOption::signalNumber);
constexpr const char *pid = keyOf(ReporterOption::pid);
constexpr const char *appVersion = keyOf(ReporterOption::appVersion);
constexpr const char *programName = keyOf(ReporterOption::programName);
constexpr const char *bugAddress = keyOf(ReporterOption::bugAddress);
constexpr const char *productName = keyOf(ReporterOption::productName);
constexpr const char *nolvaInit = keyOf(ReporterOption::nolvaInit);
constexpr const char *safer = keyOf(ReporterOption::safer);
constexpr const char *restarted = keyOf(ReporterOption::restarted);
} // namespace Key

} // namespace Ostrel::Contract::MetadataLines

#endif
