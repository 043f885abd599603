// The reporter socket's request handling, fed by a connected peer that sends
// arbitrary bytes and lengths to a real listening socket. Whatever arrives:
// tracing is never granted to any process (PR_SET_PTRACER_ANY), a grant names
// exactly the process the request's text does, no read or write on the
// connection goes beyond the 21-byte message, the reply is the request (for one
// that opens a memory session it begins with it; the session's own raw calls
// are not observed here), and the listener goes on (1) or stops (-1) as the
// handshake's table says. Link-time wrappers observe prctl, read, write and
// send while one pass runs.
#include "memoryservice_p.h"
#include "ostrel_p.h"
#include "scratch.h"
#include "stderrcapture.h"

#include <QtCore/QByteArray>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool s_observing = false;
int s_prctlCalls = 0;
int s_prctlOption = 0;
unsigned long s_prctlTracer = 0;
ssize_t s_bytesRead = 0;
ssize_t s_bytesWritten = 0;
size_t s_largestTransfer = 0;

int s_listener = -1;
QByteArray s_socketPath;

enum class Peer {
    SendsAndWaits, // sends, half-closes, reads the reply
    WrongProcess, // the pass is told to expect another process
    ClosesAtOnce, // connects and closes without sending
    SendsAndLeaves, // sends and closes before the reply
};

[[noreturn]] void fail(const char *what, const uint8_t *data, size_t size)
{
    fprintf(stderr, "socket request handling: %s (input of %zu bytes)\n", what, size);
    for (size_t i = 0; i < size && i < 64; ++i)
        fprintf(stderr, "%02x", data[i]);
    fprintf(stderr, "\n");
    abort();
}

// What atoi makes of the request, read on a NUL-terminated copy of its 21 bytes:
// false for ids that no grant may carry (negative, beyond int).
bool referenceTracer(const char *request, unsigned long *tracer)
{
    char copy[Ostrel::msize + 1] = {};
    memcpy(copy, request, Ostrel::msize);
    errno = 0;
    const long long value = strtoll(copy, nullptr, 10);
    if (value < 0 || value > INT_MAX || (errno == ERANGE && value != 0))
        return false;
    *tracer = static_cast<unsigned long>(value);
    return true;
}

int connectToListener()
{
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, s_socketPath.constData(), size_t(s_socketPath.size()) + 1);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        abort();
    return sock;
}

void sendAll(int sock, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        data += n;
        size -= size_t(n);
    }
}

QByteArray receiveAll(int sock)
{
    QByteArray received;
    char buffer[256];
    for (;;) {
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return received;
        received.append(buffer, int(n));
    }
}

} // namespace

extern "C" {

int __real_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                 unsigned long arg5);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real_write(int fd, const void *buffer, size_t count);
ssize_t __real_send(int fd, const void *buffer, size_t count, int flags);

int __wrap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                 unsigned long arg5)
{
    if (!s_observing)
        return __real_prctl(option, arg2, arg3, arg4, arg5);
    ++s_prctlCalls;
    s_prctlOption = option;
    s_prctlTracer = arg2;
    return 0; // the fuzzing process keeps its own tracing setting
}

ssize_t __wrap_read(int fd, void *buffer, size_t count)
{
    const ssize_t result = __real_read(fd, buffer, count);
    if (s_observing) {
        s_largestTransfer = count > s_largestTransfer ? count : s_largestTransfer;
        if (result > 0)
            s_bytesRead += result;
    }
    return result;
}

ssize_t __wrap_write(int fd, const void *buffer, size_t count)
{
    const ssize_t result = __real_write(fd, buffer, count);
    // Standard error carries the handler's messages, not the socket's traffic.
    if (s_observing && fd != STDERR_FILENO) {
        s_largestTransfer = count > s_largestTransfer ? count : s_largestTransfer;
        if (result > 0)
            s_bytesWritten += result;
    }
    return result;
}

ssize_t __wrap_send(int fd, const void *buffer, size_t count, int flags)
{
    const ssize_t result = __real_send(fd, buffer, count, flags);
    if (s_observing) {
        s_largestTransfer = count > s_largestTransfer ? count : s_largestTransfer;
        if (result > 0)
            s_bytesWritten += result;
    }
    return result;
}

int LLVMFuzzerInitialize(int *, char ***)
{
    s_socketPath = FuzzScratch::filePath("socket", "ostrel_socket");
    s_listener = Ostrel::openPelcorSocket(s_socketPath);
    if (s_listener < 0)
        abort();
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Peer peer = size > 0 ? Peer(data[0] % 4) : Peer::SendsAndWaits;
    const uint8_t *payload = size > 0 ? data + 1 : data;
    const size_t payloadSize = size > 0 ? size - 1 : 0;
    const bool complete = payloadSize >= size_t(Ostrel::msize) && peer != Peer::ClosesAtOnce
        && peer != Peer::WrongProcess;

    const int client = connectToListener();
    if (peer != Peer::ClosesAtOnce)
        sendAll(client, payload, payloadSize);
    if (peer == Peer::SendsAndLeaves || peer == Peer::ClosesAtOnce)
        close(client);
    else
        shutdown(client, SHUT_WR);

    s_observing = true;
    s_prctlCalls = 0;
    s_bytesRead = s_bytesWritten = 0;
    s_largestTransfer = 0;
    // The messages on standard error are not the subject here.
    const pid_t expectedPeer = peer == Peer::WrongProcess ? getpid() + 1 : getpid();
    int outcome;
    {
        StandardErrorCapture discard(false);
        outcome = Ostrel::pollPelcorSocket(expectedPeer, s_listener);
    }
    s_observing = false;

    const QByteArray reply = peer == Peer::SendsAndWaits ? receiveAll(client) : QByteArray();
    if (peer != Peer::SendsAndLeaves && peer != Peer::ClosesAtOnce)
        close(client);

    if (outcome != (peer == Peer::WrongProcess ? -1 : 1))
        fail("listener outcome", data, size);
    if (s_largestTransfer > size_t(Ostrel::msize) || s_bytesRead > Ostrel::msize
        || s_bytesWritten > Ostrel::msize)
        fail("transfer beyond the message size", data, size);
    if (s_prctlCalls > 0
        && (s_prctlOption != PR_SET_PTRACER || s_prctlTracer == (unsigned long)PR_SET_PTRACER_ANY))
        fail("tracing granted to any process", data, size);

    unsigned long tracer = 0;
    const bool grantable
        = complete && referenceTracer(reinterpret_cast<const char *>(payload), &tracer);
    if (s_prctlCalls != (grantable ? 1 : 0) || (grantable && s_prctlTracer != tracer))
        fail("grant differs from the request's number", data, size);
    if (complete) {
        if (s_bytesRead != Ostrel::msize)
            fail("request not read whole", data, size);
        // A request that asks for a memory session gets the memory it then
        // asks for after the echo.
        const QByteArray request(reinterpret_cast<const char *>(payload), Ostrel::msize);
        const bool session
            = Ostrel::asksForMemorySession(reinterpret_cast<const char *>(payload), Ostrel::msize);
        if (peer == Peer::SendsAndWaits
            && (s_bytesWritten != Ostrel::msize
                || (session ? !reply.startsWith(request) : reply != request)))
            fail("reply is not the request", data, size);
    } else if (s_bytesWritten != 0 || !reply.isEmpty()) {
        fail("reply to an incomplete request", data, size);
    }

    // The parser on its own, over the first 21 bytes of any input.
    char request[Ostrel::msize] = {};
    memcpy(request, data, size < sizeof(request) ? size : sizeof(request));
    unsigned long parsed = 0, expected = 0;
    const bool accepted = Ostrel::ptracerFromRequest(request, &parsed);
    if (accepted && parsed == (unsigned long)PR_SET_PTRACER_ANY)
        fail("parser yields PR_SET_PTRACER_ANY", data, size);
    if (accepted != referenceTracer(request, &expected) || (accepted && parsed != expected))
        fail("parser differs from atoi", data, size);
    return 0;
}

} // extern "C"
