/*
 * Turns the argument list into a CommandLine in one pass from left to right. Two tables tie option
 * names to members, and compile-time checks hold both against the contract's lists. Problems are
 * collected in the result as warnings and errors instead of ending the pass, so the caller decides
 * what they mean. Values stay text as given; parsePid converts a process id separately.
 */
#include "commandline.h"

#include "contract/reporteroptions.h"

#include <sys/types.h>

#include <algorithm>
#include <limits>

namespace Pelcor {

namespace {

// The pointer to member lets one loop store the value of each option in this table, so a new
// option needs a table entry and no new branch.
struct ValueOption
{
    const char *name;
    std::optional<QString> CommandLine::*field;
};

struct FlagOption
{
    const char *name;
    bool CommandLine::*field;
};

namespace ReporterOption = Ostrel::Contract::ReporterOption;

constexpr ValueOption valueOptions[] = {
    {ReporterOption::platform, &CommandLine::platform},
    {ReporterOption::display, &CommandLine::display},
    {ReporterOption::appName, &CommandLine::appName},
    {ReporterOption::appPath, &CommandLine::appPath},
    {ReporterOption::signalNumber, &CommandLine::signal},
    {ReporterOption::pid, &CommandLine::pid},
    {ReporterOption::appVersion, &CommandLine::appVersion},
    {ReporterOption::programName, &CommandLine::programName},
    {ReporterOption::bugAddress, &CommandLine::bugAddress},
    {ReporterOption::productName, &CommandLine::productName},
};

constexpr FlagOption flagOptions[] = {
    {ReporterOption::nolvaInit, &CommandLine::nolvaInit},
    {ReporterOption::safer, &CommandLine::safer},
    {ReporterOption::restarted, &CommandLine::restarted},
};

// An option the library writes and this table lacks would pass for an unknown
// one, and its value would be lost.
template<typename Option, std::size_t count, std::size_t contractCount>
constexpr bool coversAll(const Option (&table)[count], const char *const (&options)[contractCount])
{
    for (const char *option : options) {
        bool found = false;
        for (const Option &entry : table)
            found = found || ReporterOption::sameText(entry.name, option);
        if (!found)
            return false;
    }
    // The loop shows only that the contract's names are in the table. The equal count also rejects
    // an entry the contract lacks, such as eleven entries against ten names.
    return count == contractCount;
}
static_assert(coversAll(valueOptions, ReporterOption::valued), "a valued option is not parsed");
static_assert(coversAll(flagOptions, ReporterOption::flags), "a flag is not parsed");

const ValueOption *findValueOption(const QString &name)
{
    for (const ValueOption &option : valueOptions) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

const FlagOption *findFlagOption(const QString &name)
{
    for (const FlagOption &option : flagOptions) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--followup")) {
            if (i + 1 < arguments.size())
                result.followup = arguments.at(++i);
            else
                result.errors << QStringLiteral("--followup needs the path of a report");
            continue;
        }
        if (argument == QLatin1String("--send-report")) {
            if (i + 1 < arguments.size())
                result.sendReport = arguments.at(++i);
            else
                result.errors << QStringLiteral("--send-report needs the path of a report");
            continue;
        }
        if (argument == QLatin1String("--send-pending")) {
            result.sendPending = true;
            continue;
        }
        if (const ValueOption *option = findValueOption(argument)) {
            // Values are separate arguments and may themselves begin with "--".
            if (i + 1 < arguments.size()) {
                // The increment consumes the value, so the loop does not read it again as an
                // option. When an option is repeated the last value wins, while reporterArguments
                // keeps both pairs.
                result.*(option->field) = arguments.at(++i);
                result.reporterArguments << argument << arguments.at(i);
            } else {
                result.errors << QStringLiteral("%1 needs a value").arg(argument);
            }
            continue;
        }
        if (const FlagOption *option = findFlagOption(argument)) {
            result.*(option->field) = true;
            result.reporterArguments << argument;
            continue;
        }
        // A newer library's option: skip it, and a value that plainly belongs to it.
        result.warnings << QStringLiteral("ignoring unknown option %1").arg(argument);
        // For "--new 5 --send-pending" the 5 is skipped with --new and --send-pending is still
        // read. A stray word without dashes is skipped alone.
        if (argument.startsWith(QLatin1String("--")) && i + 1 < arguments.size()
            && !arguments.at(i + 1).startsWith(QLatin1String("--")))
            ++i;
    }
    return result;
}

std::optional<qint64> parsePid(const QString &text)
{
    // Digits are checked first because toLongLong also accepts a sign and surrounding blanks:
    // "+12" and " 12" give nothing here.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return std::nullopt;
    bool ok = false;
    const qint64 pid = text.toLongLong(&ok);
    // ok is false when the digits overflow qint64. The range test then drops 0 and, with a 32-bit
    // pid_t, 2147483648 and above, so a later cast to pid_t keeps the value.
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid;
}

} // namespace Pelcor
