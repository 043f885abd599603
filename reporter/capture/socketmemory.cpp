/*
 * Gets the bytes of a crashed process by asking the process itself over a socket, in one session
 * at a time. Small reads go through a cache of pages and then to fetch, prefetchPages fills the
 * same cache in batches, and processFact asks for whole facts past the cache. They open a session
 * when none is open, so a failed exchange drops the descriptor and a later call starts afresh, up
 * to maxSessions attempts. One deadline, set at construction, bounds them together.
 */
#include "socketmemory.h"

#include "handover.h"

#include "contract/memorysession.h"
#include "contract/socketio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Pelcor {

namespace {

using Clock = std::chrono::steady_clock;

namespace Session = Ostrel::Contract::MemorySession;

// Must stay a power of two: the masks below round an address down to its page by clearing the low
// bits.
constexpr std::uint64_t pageSize = 4096;
// Indexed by ProcessFact.
constexpr std::uint64_t factRequests[]
    = {Session::FactRequest::memoryMap, Session::FactRequest::threadList,
       Session::FactRequest::auxiliaryVector, Session::FactRequest::statLine};
// Checks the number of entries, not their order, which has to follow the enum by hand.
static_assert(sizeof(factRequests) / sizeof(factRequests[0]) == int(ProcessFact::StatLine) + 1,
              "every fact needs its request");
// A map of vm.max_map_count mappings with long paths stays well below.
constexpr std::uint64_t maxFactBytes = std::uint64_t(32) << 20;
// An unreadable page ends a session; a few more are tried before giving up.
constexpr int maxSessions = 64;

// steady_clock is CLOCK_MONOTONIC on Linux, the clock of the session's shared
// socket calls.
long long monotonicMsOf(Clock::time_point deadline)
{
    // An absolute time, not a remaining one, so that several calls can share one deadline without
    // working it out again.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch())
        .count();
}

bool receiveAll(int fd, void *buffer, std::size_t size, Clock::time_point deadline)
{
    return Ostrel::Contract::SocketIo::receiveAll(fd, buffer, size, monotonicMsOf(deadline));
}

bool sendAll(int fd, const void *buffer, std::size_t size, Clock::time_point deadline)
{
    return Ostrel::Contract::SocketIo::sendAll(fd, buffer, size, monotonicMsOf(deadline));
}

} // namespace

SocketMemory::SocketMemory(pid_t pid, Clock::time_point deadline)
    : m_pid(pid)
    , m_deadline(deadline)
{
}

SocketMemory::~SocketMemory()
{
    endSession();
}

bool SocketMemory::open(std::string &error)
{
    if (startSession())
        return true;
    error = "the crashed process does not send its memory over its reporter socket";
    if (!m_connectError.empty())
        error += " (" + m_connectError + ")";
    return false;
}

bool SocketMemory::startSession()
{
    // Failed connections count as well: the counter rises before the attempt, so 64 attempts are
    // made and the next call returns false.
    if (m_sessions >= maxSessions)
        return false;
    ++m_sessions;
    m_fd.reset(connectToCrashSocket(m_pid, &m_connectError));
    if (!m_fd)
        return false;
    // The handshake names this process, which the library grants once more,
    // and carries the marker that keeps the connection open for requests.
    char request[Session::handshakeBytes] = {};
    const std::string self = std::to_string(getpid());
    // The buffer starts zeroed and at least one byte before the marker is left alone, so the
    // process id stays a terminated string.
    std::memcpy(request, self.data(),
                std::min<std::size_t>(self.size(), Session::markerOffset - 1));
    std::memcpy(request + Session::markerOffset, Session::sessionMarker,
                sizeof(Session::sessionMarker));
    char echo[Session::handshakeBytes];
    // The reply has to repeat the whole handshake, marker included, before the first request may
    // go out.
    if (!sendAll(m_fd.get(), request, sizeof(request), m_deadline)
        || !receiveAll(m_fd.get(), echo, sizeof(echo), m_deadline)
        || std::memcmp(echo, request, sizeof(request)) != 0) {
        endSession();
        return false;
    }
    return true;
}

void SocketMemory::endSession()
{
    if (!m_fd)
        return;
    // A request of address 0 and length 0 says goodbye. Its result is ignored and it gets at most
    // 50 ms, since the destructor comes through here and must not hang on a peer that no longer
    // reads.
    const Session::MemoryRequest end = {0, 0};
    sendAll(m_fd.get(), &end, sizeof(end),
            std::min(m_deadline, Clock::now() + std::chrono::milliseconds(50)));
    m_fd.reset();
}

bool SocketMemory::fetch(std::uint64_t address, void *buffer, std::size_t size)
{
    if (size == 0)
        return true;
    if (!m_fd && !startSession())
        return false;
    for (std::size_t done = 0; done < size;) {
        // A long range goes out as several requests, each answered before the next is sent. When a
        // later part fails, the front of the buffer is already overwritten, so callers must not
        // use it after false.
        const std::size_t part = std::min<std::uint64_t>(size - done, Session::maxRequestBytes);
        const Session::MemoryRequest ask = {address + done, part};
        if (!sendAll(m_fd.get(), &ask, sizeof(ask), m_deadline)
            || !receiveAll(m_fd.get(), static_cast<char *>(buffer) + done, part, m_deadline)) {
            // The library ended the session: a page it could not read, or its time is up.
            m_fd.reset();
            return false;
        }
        done += part;
    }
    return true;
}

std::string SocketMemory::processFact(ProcessFact fact)
{
    if (!m_fd && !startSession())
        return std::string();
    // A fact uses the same request layout as memory: its code stands in the place of the address,
    // and the length is the most that is accepted. The answer comes as chunks, each led by its
    // size, and a size of 0 ends it.
    const Session::MemoryRequest ask = {factRequests[int(fact)], maxFactBytes};
    std::string bytes;
    bool whole = sendAll(m_fd.get(), &ask, sizeof(ask), m_deadline);
    while (whole) {
        Session::ChunkSize size = 0;
        whole = receiveAll(m_fd.get(), &size, sizeof(size), m_deadline);
        if (!whole || size == 0)
            break;
        // Checked before the string grows, as the size comes from the other process. The
        // subtraction cannot wrap, because bytes never exceeds the limit: with 30 MiB held, a
        // chunk of 3 MiB is refused and one of 2 MiB still fits.
        whole = size <= maxFactBytes - bytes.size();
        if (whole) {
            const std::size_t had = bytes.size();
            bytes.resize(had + std::size_t(size));
            whole = receiveAll(m_fd.get(), &bytes[had], std::size_t(size), m_deadline);
        }
    }
    if (whole)
        return bytes;
    // The session ended: a library that does not know the request, or its time is up.
    m_fd.reset();
    return std::string();
}

void SocketMemory::prefetchPages(const std::vector<std::uint64_t> &pages)
{
    // A batch is sent completely before its first answer is read, so the requests must fit the
    // buffer; otherwise both ends could block while writing.
    constexpr std::size_t batch = 256; // requests in flight: 4 KiB, well within a socket's buffer
    std::vector<std::uint64_t> wanted;
    for (const std::uint64_t page : pages) {
        // Pages already found unreadable are in the cache too and are not asked for again.
        if (!m_pages.count(page & ~(pageSize - 1)))
            wanted.push_back(page & ~(pageSize - 1));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (std::size_t first = 0; first < wanted.size(); first += batch) {
        // Inside the loop because a batch that broke off leaves no session for the next one.
        if (!m_fd && !startSession())
            return;
        const std::size_t count = std::min(batch, wanted.size() - first);
        std::vector<Session::MemoryRequest> requests;
        for (std::size_t i = first; i < first + count; ++i)
            requests.push_back({wanted[i], pageSize});
        if (!sendAll(m_fd.get(), requests.data(), requests.size() * sizeof(Session::MemoryRequest),
                     m_deadline)) {
            endSession();
            return;
        }
        for (std::size_t i = first; i < first + count; ++i) {
            // Answers come in the order of the requests, so this one belongs to wanted[i]. If the
            // answer for entry 10 fails, entries 0 to 9 are cached, 10 is marked unreadable, and
            // the rest of the batch stays out of the cache.
            std::vector<char> bytes(pageSize);
            if (!receiveAll(m_fd.get(), bytes.data(), bytes.size(), m_deadline)) {
                // The session ended at this page; the ones after it are asked
                // for again when they are read.
                m_pages.emplace(wanted[i], std::vector<char>());
                m_fd.reset();
                break;
            }
            m_pages.emplace(wanted[i], std::move(bytes));
        }
    }
}

bool SocketMemory::read(std::uint64_t address, void *buffer, std::size_t size)
{
    // A range that crosses a page end bypasses the cache: 8 bytes at 0x1ff8 end exactly at 0x2000
    // and are served from page 0x1000, while 16 bytes there go straight to fetch.
    const std::uint64_t page = address & ~(pageSize - 1);
    if (size == 0 || address + size > page + pageSize)
        return fetch(address, buffer, size);
    auto cached = m_pages.find(page);
    if (cached == m_pages.end()) {
        std::vector<char> bytes(pageSize);
        // A failed page is kept as an empty vector, so further reads in it fail at once instead of
        // using up another session each.
        if (!fetch(page, bytes.data(), bytes.size()))
            bytes.clear();
        cached = m_pages.emplace(page, std::move(bytes)).first;
    }
    if (cached->second.empty())
        return false;
    std::memcpy(buffer, cached->second.data() + (address - page), size);
    return true;
}

} // namespace Pelcor
