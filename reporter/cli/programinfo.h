// --help and --version for pelcor's programs, without Qt, so that every stage
// of pelcor (the capture, the follow-up, the core-dump processor) answers them
// alike and before it sets anything up.
#ifndef PELCOR_PROGRAMINFO_H
#define PELCOR_PROGRAMINFO_H

namespace Pelcor {

// Nothing may keep the crashed process waiting for ever: should the capture
// hang (a standard error nobody reads, a file system that does not answer), it
// ends after this long. Here, because pelcor's usage names it.
constexpr unsigned captureWatchdogSeconds = 10;

// What --help prints for a program: its usage, a few lines ended by '\n'.
extern const char pelcorUsage[];
extern const char followupUsage[];

// When the first argument is --help or --version, prints the usage or the
// version line ("<program> (Ostrel) <version>") on standard output and returns the exit status (0;
// 1 when standard output cannot be written, with a line on standard error). Otherwise returns -1
// and prints nothing. Only the first argument counts: the crash library never starts a program with
// either, and a value further on (an application named "--help") must not turn a crash report into
// a usage text.
int answerInformationRequest(int argc, char **argv, const char *program, const char *usage);

} // namespace Pelcor

#endif
