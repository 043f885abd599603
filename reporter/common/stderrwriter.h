// Writing to standard error when whoever reads it may be gone (a closed
// terminal, a dead log collector) or stuck: a message may be lost, but writing
// it never stops the caller for long and never kills it.
//
// Descriptors 0-2 stay blocking (O_NONBLOCK would change the open file that the
// terminal or the shell shares); instead each piece of at most PIPE_BUF bytes is
// written only after poll() says there is room, and the whole message has a
// deadline. Once standard error has failed or timed out, later messages are
// dropped at once, so that a stuck reader costs one deadline, not one per line.
//
// Plain C++17 and POSIX, no Qt: the capture program links it too.
#ifndef PELCOR_COMMON_STDERRWRITER_H
#define PELCOR_COMMON_STDERRWRITER_H

#include <chrono>
#include <cstddef>
#include <string>

namespace Pelcor {

// How long one message may wait for room in standard error.
constexpr std::chrono::milliseconds standardErrorDeadline{2000};

// Writes size bytes to fd in pieces of at most PIPE_BUF, each after poll()
// reports room, all within deadline. True when every byte was written.
bool writeWithDeadline(int fd, const char *data, std::size_t size,
                       std::chrono::milliseconds deadline);

// Writes text to standard error with standardErrorDeadline, from any thread
// (messages do not interleave). False when it was dropped.
bool writeStandardError(const std::string &text);

// Whether standard error was given up on (a failed or timed-out write).
bool standardErrorGivenUp();

// SIGPIPE ignored for the whole process, so that a reader that is gone makes
// write() fail with EPIPE instead of ending the program.
void ignoreBrokenPipes();

} // namespace Pelcor

#endif
