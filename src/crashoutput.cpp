// Signal context throughout: no allocation, no locks, only system calls.
#include "crashoutput_p.h"

#include "contract/eintr.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace Ostrel {

void writeToStandardError(const char *text, std::size_t length)
{
    const int savedErrno = errno;
    // A reader that has gone must not end the crash by SIGPIPE: the signal is
    // held back while writing and, if the write raised it, taken away again.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previousMask;
    sigprocmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pipeSignalWasPending = sigismember(&pending, SIGPIPE) == 1;
    bool brokenPipe = false;

    while (length > 0) {
        // A pipe that reports room takes a message of this size whole; a
        // full one (or a terminal that is stopped) would block the write.
        pollfd out = {STDERR_FILENO, POLLOUT, 0};
        const int ready = Contract::retryOnEintr([&] { return poll(&out, 1, 0); });
        if (ready != 1 || !(out.revents & POLLOUT))
            break;
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EPIPE)
            brokenPipe = true;
        if (written <= 0)
            break;
        text += written;
        length -= std::size_t(written);
    }

    if (brokenPipe && !pipeSignalWasPending) {
        const timespec noWait = {0, 0};
        Contract::retryOnEintr([&] { return sigtimedwait(&pipeSignal, nullptr, &noWait); });
    }
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    errno = savedErrno;
}

void CrashMessage::append(char c)
{
    if (m_size == capacity)
        write();
    m_buffer[m_size++] = c;
}

void CrashMessage::write()
{
    writeToStandardError(m_buffer, m_size);
    m_size = 0;
}

CrashMessage &CrashMessage::text(const char *value)
{
    return text(value ? value : "(null)", std::size_t(-1));
}

CrashMessage &CrashMessage::text(const char *value, std::size_t maxLength)
{
    for (std::size_t i = 0; i < maxLength && value[i]; ++i)
        append(value[i]);
    return *this;
}

CrashMessage &CrashMessage::number(long long value)
{
    char digits[24];
    std::size_t count = 0;
    // Negative values are taken digit by digit, so the most negative one works too.
    const bool negative = value < 0;
    do {
        const int digit = int(value % 10);
        digits[count++] = char('0' + (negative ? -digit : digit));
        value /= 10;
    } while (value != 0);
    if (negative)
        digits[count++] = '-';
    while (count > 0)
        append(digits[--count]);
    return *this;
}

CrashMessage &CrashMessage::errorText(int error)
{
    // strerror may translate, which can allocate; the description does not.
    const char *description = strerrordesc_np(error);
    if (description)
        return text(description);
    return text("Unknown error ").number(error);
}

void writeErrorMessage(const char *prefix)
{
    const int error = errno;
    CrashMessage message;
    message.text(prefix).text(": ").errorText(error).text("\n").write();
}

} // namespace Ostrel
