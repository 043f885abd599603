/*
 * Holds the usage texts of two programs and answers --help and --version with them. The strings
 * that are printed are also checked while compiling: small constexpr searches look in pelcor's
 * usage for the crash library's options and for the watchdog's bound, and a static_assert stops
 * the build when the text and the constants drift apart. The statuses of --send-pending are one
 * macro pasted into both texts, so the two cannot differ. At run time the caller chooses the usage
 * and passes it to answerInformationRequest, which keeps no state between calls.
 */
#include "programinfo.h"

#include "contract/reporteroptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Pelcor {

// --send-pending's statuses, which pelcor's and pelcor-followup's usage both give.
#define PELCOR_SEND_PENDING_STATUS                                                                 \
    "Exit status of --send-pending:\n"                                                             \
    "  0  nothing is left waiting that could be sent now\n"                                        \
    "  1  reports wait for the server: the network, a 5xx, a 429, a pause it\n"                    \
    "     asked for\n"                                                                             \
    "  2  reports wait for the configuration: no DSN, or an invalid one; also\n"                   \
    "     when the reports directory may not be used\n"

// Must stay constexpr, because the static_asserts below read its characters at compile time; the
// header's extern declaration gives it the external linkage a constexpr variable would otherwise
// lack. The raw literal is closed and reopened around the macro since nothing is expanded inside
// one; neighbouring literals then join into a single string, and the macro's final newline puts
// the next heading on its own line.
constexpr char pelcorUsage[]
    = R"(Usage: pelcor --pid <pid> [--signal <n>] [other options of the crash library]
       pelcor --send-pending
       pelcor --reanalyse <report.json> [--send]
       pelcor --help | --version

The crash reporter of Ostrel. The crash library starts it while a crashed
process waits in its handler: pelcor reads every thread's backtrace, writes the
report into the reports directory, prints a summary on standard error and lets
the crashed process go. A detached pelcor-followup shows the crash dialog where
there is a display and sends the report where that is allowed.

Options of the crash library (each value a separate argument):
  --pid <pid>              the crashed process (required)
  --signal <n>             the signal it died of
  --appname <name>         the application's name (the settings' section)
  --apppath <dir>          the application's directory
  --appversion <version>   the application's about data: its version,
  --programname <name>       the name shown to people,
  --productname <name>       the product,
  --bugaddress <address>     where to report bugs (a URL or an e-mail address)
  --platform <name>        the Qt platform of the application
  --display <display>      its X display
  --safer                  keep the dialog's process to what is built into Qt
  --restarted              the crashed process was itself a restarted instance
  --nolvainit              the library was brought in by a loader

Other commands:
  --send-pending           send the reports that wait to be sent, say why
                           each one left waits, then exit
  --reanalyse <report.json> [--send]
                           analyse the report's kept snapshot again (after
                           debug files were installed) and replace the report
                           when that names more frames; --send sends it then,
                           also when it was sent before
  --followup <report.json> the dialog and the sending for a report pelcor wrote
                           (pelcor starts this itself)
  --help                   print this text and exit
  --version                print the version and exit

Exit status:
  0  the snapshot was taken (the analysis goes on in a process of its own)
  2  bad command line: --pid missing, not a process id, or no such process;
     also when pelcor-analyse or pelcor-followup cannot be started
  3  the process may not be traced
  4  the capture gave up after 10 s (a watchdog)
)" PELCOR_SEND_PENDING_STATUS R"(Exit status of --reanalyse:
  0  analysed again (the report replaced or kept; with --send, also sent)
  1  not replaced, held by another pelcor, or not sent
  2  bad command line, not a report in the reports directory, or no server
     to send to
  3  no snapshot is kept for the report

Settings: ostrel/pelcor.conf in $XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS.
See pelcor(1).
)";

namespace {

// Whether text names option as a word of its own.
constexpr bool mentions(const char *text, const char *option)
{
    for (const char *at = text; *at != '\0'; ++at) {
        // An option counts only after a space, so "[--signal" in the synopsis does not match but
        // the indented "  --signal <n>" line does. The test for the first character comes first,
        // as at[-1] would there read before the array, which constant evaluation rejects.
        if (at == text || at[-1] != ' ')
            continue;
        std::size_t i = 0;
        // Cannot run past the end of text: its terminating null never equals a character of option
        // that is still to be matched.
        while (option[i] != '\0' && at[i] == option[i])
            ++i;
        // The whole option matched and the word ends here; without this second test, "--app" would
        // be found inside "--appname".
        if (option[i] == '\0' && (at[i] == ' ' || at[i] == '\n'))
            return true;
    }
    return false;
}

// Taking the array by reference lets count be deduced, so an option added to the contract's list
// is checked without a change here.
template<std::size_t count>
constexpr bool mentionsAll(const char *text, const char *const (&options)[count])
{
    for (const char *option : options) {
        if (!mentions(text, option))
            return false;
    }
    return true;
}

// The number that text gives right after phrase, 0 where it gives none.
constexpr unsigned numberAfter(const char *text, const char *phrase)
{
    for (const char *at = text; *at != '\0'; ++at) {
        std::size_t i = 0;
        while (phrase[i] != '\0' && at[i] == phrase[i])
            ++i;
        // The loop above stopped before the end of phrase, so it does not start here.
        if (phrase[i] != '\0')
            continue;
        unsigned number = 0;
        // For "10 s" number becomes 0 * 10 + 1 = 1, then 1 * 10 + 0 = 10, and the space ends the
        // loop.
        for (const char *digit = at + i; *digit >= '0' && *digit <= '9'; ++digit)
            number = number * 10 + unsigned(*digit - '0');
        // The first occurrence of phrase decides, even when no digit follows it and the result is
        // 0.
        return number;
    }
    return 0;
}

// Rewording this phrase in the usage alone also stops the build: numberAfter then finds nothing
// and gives 0, which is not 10. Change the sentence, the phrase here and the constant together.
static_assert(numberAfter(pelcorUsage, "the capture gave up after ") == captureWatchdogSeconds,
              "pelcor's usage names another bound than the capture's watchdog");

// Every option the crash library may pass has its line in pelcor's help.
static_assert(mentionsAll(pelcorUsage, Ostrel::Contract::ReporterOption::valued)
                  && mentionsAll(pelcorUsage, Ostrel::Contract::ReporterOption::flags),
              "an option of the crash library is missing from pelcor's usage");

} // namespace

// Plain const is enough, since no compile-time check reads this text.
const char followupUsage[]
    = R"(Usage: pelcor-followup --followup <report.json> [options of the crash library]
       pelcor-followup --send-pending
       pelcor-followup --send-report <report.json> [--appname <name>]
       pelcor-followup --help | --version

What pelcor does once the crashed process has ended; pelcor starts it (for
"pelcor --send-pending" too). With --followup: the crash dialog where there is
a display, and the sending of the report where the person or the settings allow
it. With --send-pending: sends the reports that wait to be sent, and says why
each one left waits. With --send-report ("pelcor --reanalyse <report.json>
--send" starts it): sends that report now, sent before or not, with the
settings of the application --appname names.

)" PELCOR_SEND_PENDING_STATUS R"(Exit status of --send-report:
  0  sent
  1  not sent: the network, the server, or another pelcor sending it
  2  no server configured, or a configuration error

See pelcor(1).
)";

#undef PELCOR_SEND_PENDING_STATUS

int answerInformationRequest(int argc, char **argv, const char *program, const char *usage)
{
    // Without an argument argv[1] may be null, which strcmp must not be given.
    if (argc < 2)
        return -1;
    int written = 0;
    if (std::strcmp(argv[1], "--help") == 0)
        written = std::fputs(usage, stdout);
    else if (std::strcmp(argv[1], "--version") == 0)
        written = std::printf("%s (Ostrel) %s\n", program, PELCOR_VERSION);
    else
        return -1;
    // Both fputs and printf report failure with a negative number, but a short text may only have
    // reached the buffer; flushing makes a full disk or a closed output show up here, while the
    // exit status can still tell of it.
    if (written < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: error: cannot write to standard output: %s\n", program,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace Pelcor
