// The memory session: where a sandbox refuses the reporter both ptrace and
// process_vm_readv, the crashed process sends the bytes the reporter asks for
// itself, over the reporter's socket connection.
//
// The reporter's handshake request is handshakeBytes long and echoed back
// whole. A request whose text (the reporter's process id, the one the library
// grants tracing to) ends before markerOffset and whose bytes from there are
// sessionMarker keeps the connection open for a session of memory requests:
// a MemoryRequest each. The reply is exactly length bytes, sent straight from
// the address. A length of 0 ends the session; a length over maxRequestBytes,
// a page that cannot be read, a peer that stops reading or asking, or the end
// of the time the process grants all sessions together (sessionsBudgetMs)
// end it by closing the connection. The bytes sent before are valid.
//
// A process that is not dumpable (prctl PR_SET_DUMPABLE 0) keeps its /proc
// files from its own user too, so the session also answers for them: a
// request for one of the fact addresses below, with the length as the most
// bytes the peer takes. The reply comes in chunks, a u64 size and that many
// bytes each, ended by a chunk of size 0; a reply that would pass the length
// ends the session instead. The map and the stat line are /proc/self's own,
// the thread list one decimal id and a line feed per entry of /proc/self/task,
// and the auxiliary vector getauxval's view of it, kept at set-up (pairs of
// u64, type and value, ended by AT_NULL). A library that does not know these
// requests fails to send from there and ends the session, as for any other
// address it cannot read.
#ifndef OSTREL_CONTRACT_MEMORYSESSION_H
#define OSTREL_CONTRACT_MEMORYSESSION_H

#include <cstddef>
#include <cstdint>

namespace Ostrel::Contract::MemorySession {

constexpr std::size_t handshakeBytes = 21;
constexpr std::size_t markerOffset = 13;
constexpr char sessionMarker[8] = {'O', 'S', 'T', 'R', 'M', 'E', 'M', '1'};

// In host byte order: the reporter runs on the crashed process's machine.
struct MemoryRequest
{
    std::uint64_t address;
    std::uint64_t length;
};

constexpr std::uint64_t maxRequestBytes = std::uint64_t(64) << 20;
constexpr long long sessionsBudgetMs = 2000;

// Addresses above user space on every kernel the library runs on, which no
// memory request can name: they ask for what the process knows of itself.
namespace FactRequest {
constexpr std::uint64_t memoryMap = 0xFFFFFFFFFFFF0001;
constexpr std::uint64_t threadList = 0xFFFFFFFFFFFF0002;
constexpr std::uint64_t auxiliaryVector = 0xFFFFFFFFFFFF0003;
constexpr std::uint64_t statLine = 0xFFFFFFFFFFFF0004;
} // namespace FactRequest

// The size that precedes each chunk of a fact's reply.
using ChunkSize = std::uint64_t;

static_assert(sizeof(MemoryRequest) == 16, "the peer reads requests of 16 bytes");
static_assert(markerOffset + sizeof(sessionMarker) <= handshakeBytes,
              "the marker must fit the handshake");

} // namespace Ostrel::Contract::MemorySession

#endif
