// Memory reads served to the reporter over its socket connection. Where a
// sandbox refuses the reporter both ptrace and process_vm_readv, the crashed
// process sends the bytes the reporter asks for itself: the saved contexts,
// then the stacks from the saved stack pointers.
//
// After the usual 21-byte request and its echo, a request whose text ends
// before byte 13 and whose bytes 13 to 20 are "OSTRMEM1" keeps the connection
// open for a session of memory requests: 16 bytes each, an address and a
// length (u64, host byte order). The reply is exactly that many bytes, sent
// straight from the address. A length of 0 ends the session; a length over
// 64 MiB, a page that cannot be read, a peer that stops reading or asking, or
// the end of the time the process grants for all sessions together (2 s) end
// it by closing the connection. The bytes sent before are valid.
//
// A process that is not dumpable (prctl PR_SET_DUMPABLE 0) keeps its /proc
// files from its own user too, so the session also answers for them: an
// address no user memory can have (0xFFFFFFFFFFFF0001 the memory map,
// ...0002 the thread list, ...0003 the auxiliary vector, ...0004 the stat
// line) with the length as the most bytes the peer takes. The reply comes in
// chunks, a u64 size and that many bytes each, ended by a chunk of size 0; a
// reply that would pass the length ends the session instead. The map and the
// stat line are /proc/self's own, the thread list one decimal id and a line
// feed per entry of /proc/self/task, and the auxiliary vector getauxval's
// view of it, kept at set-up (pairs of u64, type and value, ended by AT_NULL).
// A library that does not know these requests fails to send from there and
// ends the session, as for any other address it cannot read.
#ifndef OSTREL_MEMORYSERVICE_P_H
#define OSTREL_MEMORYSERVICE_P_H

namespace Ostrel {

// Set-up. Keeps the auxiliary vector for the session: /proc/self/auxv becomes
// root's once the process makes itself non-dumpable.
void keepAuxiliaryVector();

// Signal context. True when the 21-byte request asks for a memory session.
bool asksForMemorySession(const char *request, int size);

// Signal context. Serves memory requests on connection until the session ends;
// the caller closes the connection.
void serveMemorySession(int connection);

} // namespace Ostrel

#endif
