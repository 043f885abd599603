// pelcor's command line: the crash library's reporter options in any order,
// and pelcor's own modes. Unknown options are warned about and skipped, so that
// a newer library can add options.
#ifndef PELCOR_COMMANDLINE_H
#define PELCOR_COMMANDLINE_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace Pelcor {

struct CommandLine
{
    std::optional<QString> platform;
    std::optional<QString> display;
    std::optional<QString> appName;
    bool nolvaInit = false;
    std::optional<QString> appPath;
    std::optional<QString> signal; // as given; checked by whoever uses it
    std::optional<QString> pid; // as given; see parsePid
    std::optional<QString> appVersion;
    std::optional<QString> programName;
    std::optional<QString> bugAddress;
    std::optional<QString> productName;
    bool safer = false;
    bool restarted = false;

    // pelcor --followup <report.json> [the original options]
    std::optional<QString> followup;
    // pelcor --send-pending
    bool sendPending = false;
    // pelcor --reanalyse <report.json> --send hands over: pelcor-followup --send-report
    // <report.json>
    std::optional<QString> sendReport;

    QStringList warnings; // one line each, for standard error
    QStringList errors; // a value missing after an option that needs one

    // The reporter options again, as the library gave them (without --followup).
    QStringList reporterArguments;
};

CommandLine parseCommandLine(const QStringList &arguments); // without the program name

// The process id in text: a positive decimal number that fits pid_t.
std::optional<qint64> parsePid(const QString &text);

} // namespace Pelcor

#endif
