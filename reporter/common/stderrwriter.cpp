/*
 * Alternates poll() with small writes until a message is out or its time is spent.
 * writeStandardError runs that loop under a mutex and records the first failure in a process-wide
 * flag, which nothing here clears. ignoreBrokenPipes belongs before the first write, because by
 * default SIGPIPE ends the process before write() can report the error.
 */
#include "stderrwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace Pelcor {

namespace {

std::atomic<bool> givenUp{false};

std::mutex &standardErrorMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool writeWithDeadline(int fd, const char *data, std::size_t size,
                       std::chrono::milliseconds deadline)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so partial writes and retries share one allowance instead of renewing it.
    const Clock::time_point end = Clock::now() + deadline;
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // The cast truncates towards zero: with 0.4 ms left, or a zero deadline, poll() still gets
        // one look without waiting.
        if (left.count() < 0)
            return false;
        struct pollfd room = {fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, int(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (room.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        // A pipe with room for anything has room for PIPE_BUF bytes (pipe(7)),
        // so a blocking write of one piece does not wait for the reader.
        const ssize_t written = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool writeStandardError(const std::string &text)
{
    if (givenUp.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(standardErrorMutex());
    // Checked again because another thread may have timed out while this one waited for the mutex;
    // otherwise each waiter would spend its own deadline.
    if (givenUp.load(std::memory_order_relaxed))
        return false;
    if (writeWithDeadline(STDERR_FILENO, text.data(), text.size(), standardErrorDeadline))
        return true;
    givenUp.store(true, std::memory_order_relaxed);
    return false;
}

bool standardErrorGivenUp()
{
    return givenUp.load(std::memory_order_relaxed);
}

void ignoreBrokenPipes()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace Pelcor
