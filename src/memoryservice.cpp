#include "memoryservice_p.h"

#include "ostrel_p.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ostrel {

namespace {

constexpr char sessionMarker[8] = {'O', 'S', 'T', 'R', 'M', 'E', 'M', '1'};
constexpr int markerOffset = 13;
constexpr std::uint64_t maxRequestBytes = std::uint64_t(64) << 20;
constexpr long long sessionsBudgetMs = 2000;

// Set by the first session: later ones share its budget, so that a reporter
// that reconnects cannot hold the crashed process for longer.
long long s_sessionsEnd = 0;

// Waits until fd is ready for events, at the latest until deadline.
bool waitUntilReady(int fd, short events, long long deadline)
{
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd descriptor = {fd, events, 0};
        const int ready = poll(&descriptor, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (descriptor.revents & events);
    }
}

bool receiveAll(int fd, char *buffer, std::size_t size, long long deadline)
{
    while (size > 0) {
        if (!waitUntilReady(fd, POLLIN, deadline))
            return false;
        const ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            buffer += got;
            size -= std::size_t(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

// The kernel reads the bytes: memory that cannot be read fails the send with
// EFAULT, where reading it here would fault. The raw call, because a
// sanitizer's send would check the bytes against its own picture of the
// memory first (another thread's stack holds its red zones) and end the process.
bool sendFromMemory(int fd, std::uint64_t address, std::uint64_t size, long long deadline)
{
    const char *bytes = reinterpret_cast<const char *>(std::uintptr_t(address));
    while (size > 0) {
        if (!waitUntilReady(fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = ssize_t(syscall(SYS_sendto, fd, bytes, std::size_t(size),
                                             MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0));
        if (sent > 0) {
            bytes += sent;
            size -= std::uint64_t(sent);
        } else if (sent == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool asksForMemorySession(const char *request, int size)
{
    if (size < markerOffset + int(sizeof(sessionMarker)))
        return false;
    return std::memchr(request, '\0', markerOffset) != nullptr
        && std::memcmp(request + markerOffset, sessionMarker, sizeof(sessionMarker)) == 0;
}

void serveMemorySession(int connection)
{
    if (s_sessionsEnd == 0)
        s_sessionsEnd = monotonicMs() + sessionsBudgetMs;
    std::uint64_t request[2];
    while (
        receiveAll(connection, reinterpret_cast<char *>(request), sizeof(request), s_sessionsEnd)) {
        const std::uint64_t address = request[0];
        const std::uint64_t length = request[1];
        if (length == 0 || length > maxRequestBytes || address + length < address)
            return;
        if (!sendFromMemory(connection, address, length, s_sessionsEnd))
            return;
    }
}

} // namespace Ostrel
