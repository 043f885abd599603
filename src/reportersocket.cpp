// The reporter socket's server: the crashed process listens, accepts the
// started reporter only, and answers its request. Signal context throughout
// (see ostrel.cpp).
#include "ostrel_p.h"

#include "crashoutput_p.h"
#include "memoryservice_p.h"

#include "contract/eintr.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// The client address and credential records outlive a single accept, as the
// kernel updates the lengths in place.
sockaddr_un s_clientAddress;
socklen_t s_clientAddressLength = sizeof(sockaddr_un);
ucred s_peerCredentials;
socklen_t s_peerCredentialsLength = sizeof(ucred);

} // namespace

// Signal context.
int read_socket(int sock, char *buffer, int len)
{
    // A peer that sends too little and keeps the connection open (or hands it
    // to a child that does) would otherwise hold the crashed process here,
    // where it watches neither the reporter's end nor the socket.
    const long long deadline = monotonicMs() + handshakeReadMs;
    int bytesLeft = len;
    while (bytesLeft > 0) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return -1;
        pollfd descriptor = {sock, POLLIN, 0};
        const int ready = poll(&descriptor, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        const ssize_t result = read(sock, buffer, std::size_t(bytesLeft));
        if (result > 0) {
            buffer += result;
            bytesLeft -= int(result);
        } else if (result == 0) {
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return 0;
}

// Signal context.
int write_socket(int sock, char *buffer, int len)
{
    int bytesLeft = len;
    while (bytesLeft > 0) {
        // A reporter that closes before the reply must not end the crashed
        // process by SIGPIPE: the failure is just a failed reply.
        const ssize_t result = send(sock, buffer, std::size_t(bytesLeft), MSG_NOSIGNAL);
        if (result > 0) {
            buffer += result;
            bytesLeft -= int(result);
        } else if (result == 0) {
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return 0;
}

// Signal context.
bool ptracerFromRequest(const char *request, unsigned long *tracer)
{
    // atoi's syntax: optional white space, optional sign, digits.
    int i = 0;
    while (i < msize && (request[i] == ' ' || (request[i] >= '\t' && request[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < msize && (request[i] == '+' || request[i] == '-')) {
        negative = request[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < msize && request[i] >= '0' && request[i] <= '9'; ++i) {
        value = value * 10 + (request[i] - '0');
        if (value > INT_MAX)
            return false;
    }
    // Only 0 (clear the grant) and real process ids are passed on. A negative id
    // must never reach prctl, where -1 reads as PR_SET_PTRACER_ANY on 32-bit
    // systems; the kernel refuses such ids on 64-bit systems anyway.
    if (negative && value != 0)
        return false;
    *tracer = static_cast<unsigned long>(value);
    return true;
}

// Signal context.
int openPelcorSocket(const QByteArray &socketpath)
{
    // No path (set-up never ran, or found no runtime directory): like a failed
    // bind, the caller waits without serving.
    if (socketpath.isEmpty()) {
        CrashMessage().text("Warning: no socket path for communication with Pelcor\n").write();
        return -1;
    }

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        writeErrorMessage("Warning: socket() for communication with Pelcor failed");
        return -1;
    }

    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    if (std::size_t(socketpath.size()) >= sizeof(address.sun_path)) {
        CrashMessage().text("Warning: socket path is too long\n").write();
        close(sock);
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketpath.constData(), std::size_t(socketpath.size()) + 1);

    unlink(socketpath.constData());
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        writeErrorMessage("Warning: bind() for communication with Pelcor failed");
        close(sock);
        unlink(socketpath.constData());
        return -1;
    }
    listen(sock, 1);
    return sock;
}

// Signal context.
int pollPelcorSocket(pid_t pid, int sock, int reporterEnd)
{
    pollfd descriptors[2] = {{sock, POLLIN, 0}, {reporterEnd, POLLIN, 0}};
    const nfds_t count = reporterEnd >= 0 ? 2 : 1;
    const int ready = Contract::retryOnEintr([&] { return poll(descriptors, count, 1000); });
    if (ready < 0)
        return -1;
    const pollfd &descriptor = descriptors[0];
    if (descriptor.revents == 0)
        return 1; // timed out, or the reporter has ended
    if (!(descriptor.revents & POLLIN))
        return -1;

    const int connection = Contract::retryOnEintr([&] {
        return accept(sock, reinterpret_cast<sockaddr *>(&s_clientAddress), &s_clientAddressLength);
    });
    if (connection < 0)
        return -1;

    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &s_peerCredentials,
                   &s_peerCredentialsLength)
        != 0) {
        close(connection);
        return -1;
    }
    if (s_peerCredentials.pid != pid) {
        CrashMessage().text("Warning: peer pid does not match Pelcor pid\n").write();
        close(connection);
        return -1;
    }

    char message[msize];
    if (read_socket(connection, message, msize) == 0) {
        unsigned long tracer = 0;
        // Yama: the named process, besides ancestors, may now trace this one.
        if (ptracerFromRequest(message, &tracer))
            prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
        if (write_socket(connection, message, msize) == 0) {
            CrashMessage()
                .text("Ostrel: ptrace access transferred to ")
                .text(message, strnlen(message, msize))
                .text("\n")
                .write();
            // A reporter that may neither trace nor read this process asks
            // for the bytes themselves; only the started one gets here.
            if (asksForMemorySession(message, msize))
                serveMemorySession(connection);
        }
    }
    close(connection);
    return 1;
}

} // namespace Ostrel
