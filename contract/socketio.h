// Whole messages over a stream socket within a deadline, for both ends of the
// memory session: the crashed process, which must never wait past its budget
// for a reporter that stopped reading, and pelcor's capture, which must never
// wait for a process that stopped answering. Deadlines are milliseconds on
// CLOCK_MONOTONIC, as monotonicMs() gives them.
//
// Async-signal-safe: only clock_gettime, poll, recv and send, no allocation,
// so the library's crash path may use it as well as pelcor.
#ifndef OSTREL_CONTRACT_SOCKETIO_H
#define OSTREL_CONTRACT_SOCKETIO_H

#include <cerrno>
#include <cstddef>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace Ostrel::Contract {

inline long long monotonicMs()
{
    timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

namespace SocketIo {

// Whether fd became ready for events before deadline. A signal that
// interrupts the wait shortens it by nothing: the time left is taken anew.
inline bool waitUntilReady(int fd, short events, long long deadline)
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

// Whether all size bytes arrived before deadline; false too when the peer
// closed first.
inline bool receiveAll(int fd, void *buffer, std::size_t size, long long deadline)
{
    char *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        if (!waitUntilReady(fd, POLLIN, deadline))
            return false;
        const ssize_t got = recv(fd, bytes, size, MSG_DONTWAIT);
        if (got > 0) {
            bytes += got;
            size -= std::size_t(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

// Whether all size bytes went out before deadline. A peer that is gone fails
// the send instead of raising SIGPIPE.
inline bool sendAll(int fd, const void *buffer, std::size_t size, long long deadline)
{
    const char *bytes = static_cast<const char *>(buffer);
    while (size > 0) {
        if (!waitUntilReady(fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            size -= std::size_t(sent);
        } else if (sent == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

} // namespace SocketIo

} // namespace Ostrel::Contract

#endif
