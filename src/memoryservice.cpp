#include "memoryservice_p.h"

#include "ostrel_p.h"

#include "contract/eintr.h"
#include "contract/memorysession.h"
#include "contract/socketio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ostrel {

namespace {

namespace Session = Contract::MemorySession;
namespace FactRequest = Session::FactRequest;
using Contract::retryOnEintr;
using Contract::SocketIo::receiveAll;
using Contract::SocketIo::waitUntilReady;

// Static: the crash path allocates nothing, and the alternate signal stack is
// no place for buffers of this size.
char s_chunk[64 * 1024];
char s_directoryEntries[16 * 1024];

// getauxval's view of the vector, kept at set-up: once the process is not
// dumpable, /proc/self/auxv belongs to root and only root may read it.
constexpr int auxiliaryTypes = 64;
std::uint64_t s_auxiliaryVector[2 * auxiliaryTypes + 2];
std::size_t s_auxiliaryVectorBytes = 0;

// Set by the first session: later ones share its budget, so that a reporter
// that reconnects cannot hold the crashed process for longer.
long long s_sessionsEnd = 0;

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

std::uint64_t addressOf(const void *bytes)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(bytes));
}

bool sendChunk(int fd, const void *bytes, std::uint64_t size, long long deadline)
{
    const Session::ChunkSize header = size;
    return sendFromMemory(fd, addressOf(&header), sizeof(header), deadline)
        && sendFromMemory(fd, addressOf(bytes), size, deadline);
}

// A reply that can grow while it is sent: chunks of a u64 size and that many
// bytes, ended by a chunk of size 0. More than limit bytes end the session
// instead, so that the peer never takes a cut reply for a whole one.
class ChunkedReply
{
public:
    ChunkedReply(int fd, std::uint64_t limit, long long deadline)
        : m_fd(fd)
        , m_limit(limit)
        , m_deadline(deadline)
    {
    }

    bool send(const void *bytes, std::uint64_t size)
    {
        if (size == 0)
            return true;
        if (size > m_limit - m_sent)
            return false;
        m_sent += size;
        return sendChunk(m_fd, bytes, size, m_deadline);
    }
    bool end() { return sendChunk(m_fd, nullptr, 0, m_deadline); }

private:
    int m_fd;
    std::uint64_t m_limit;
    long long m_deadline;
    std::uint64_t m_sent = 0;
};

// A file this process may read even where nobody else may (its /proc files
// once it is not dumpable); one it cannot open gives an empty reply.
bool sendFile(ChunkedReply &reply, const char *path)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    bool sent = true;
    while (file >= 0 && sent) {
        const ssize_t got = retryOnEintr([&] { return read(file, s_chunk, sizeof(s_chunk)); });
        if (got <= 0)
            break;
        sent = reply.send(s_chunk, std::uint64_t(got));
    }
    if (file >= 0)
        close(file);
    return sent && reply.end();
}

std::size_t appendDecimalLine(char *at, const char *name)
{
    std::size_t length = 0;
    while (name[length] >= '0' && name[length] <= '9' && length < 20)
        ++length;
    if (length == 0 || name[length] != '\0')
        return 0;
    std::memcpy(at, name, length);
    at[length] = '\n';
    return length + 1;
}

// The thread ids in /proc/self/task, one decimal number and a line feed each.
bool sendThreadList(ChunkedReply &reply)
{
    const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool sent = true;
    std::size_t used = 0;
    while (directory >= 0 && sent) {
        const long got = retryOnEintr([&] {
            return syscall(SYS_getdents64, directory, s_directoryEntries, sizeof(s_directoryEntries));
        });
        if (got <= 0)
            break;
        for (long at = 0; at < got && sent;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(s_directoryEntries + at);
            at += entry->d_reclen;
            if (used + 22 > sizeof(s_chunk)) {
                sent = reply.send(s_chunk, used);
                used = 0;
            }
            used += appendDecimalLine(s_chunk + used, entry->d_name);
        }
    }
    if (directory >= 0)
        close(directory);
    return sent && reply.send(s_chunk, used) && reply.end();
}

bool sendAuxiliaryVector(ChunkedReply &reply)
{
    return reply.send(s_auxiliaryVector, s_auxiliaryVectorBytes) && reply.end();
}

bool isProcessRequest(std::uint64_t address)
{
    return address == FactRequest::memoryMap || address == FactRequest::threadList
        || address == FactRequest::auxiliaryVector || address == FactRequest::statLine;
}

// False when the session must end.
bool serveProcessRequest(int fd, std::uint64_t what, std::uint64_t limit, long long deadline)
{
    ChunkedReply reply(fd, limit, deadline);
    switch (what) {
    case FactRequest::memoryMap:
        return sendFile(reply, "/proc/self/maps");
    case FactRequest::threadList:
        return sendThreadList(reply);
    case FactRequest::auxiliaryVector:
        return sendAuxiliaryVector(reply);
    case FactRequest::statLine:
        return sendFile(reply, "/proc/self/stat");
    }
    return false;
}

} // namespace

void keepAuxiliaryVector()
{
    std::size_t used = 0;
    // AT_NULL ends the vector and AT_IGNORE carries nothing.
    for (unsigned long type = AT_IGNORE + 1; type < auxiliaryTypes; ++type) {
        errno = 0;
        const unsigned long value = getauxval(type);
        if (value == 0 && errno == ENOENT)
            continue;
        s_auxiliaryVector[used++] = type;
        s_auxiliaryVector[used++] = value;
    }
    s_auxiliaryVector[used++] = AT_NULL;
    s_auxiliaryVector[used++] = 0;
    s_auxiliaryVectorBytes = used * sizeof(std::uint64_t);
}

bool asksForMemorySession(const char *request, int size)
{
    if (size < int(Session::markerOffset + sizeof(Session::sessionMarker)))
        return false;
    return std::memchr(request, '\0', Session::markerOffset) != nullptr
        && std::memcmp(request + Session::markerOffset, Session::sessionMarker,
                       sizeof(Session::sessionMarker))
        == 0;
}

void serveMemorySession(int connection)
{
    if (s_sessionsEnd == 0)
        s_sessionsEnd = monotonicMs() + Session::sessionsBudgetMs;
    Session::MemoryRequest request;
    while (receiveAll(connection, reinterpret_cast<char *>(&request), sizeof(request),
                      s_sessionsEnd)) {
        const std::uint64_t address = request.address;
        const std::uint64_t length = request.length;
        if (length == 0 || length > Session::maxRequestBytes)
            return;
        if (isProcessRequest(address)) {
            if (!serveProcessRequest(connection, address, length, s_sessionsEnd))
                return;
            continue;
        }
        if (address + length < address)
            return;
        if (!sendFromMemory(connection, address, length, s_sessionsEnd))
            return;
    }
}

} // namespace Ostrel
