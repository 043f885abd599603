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
#ifndef OSTREL_MEMORYSERVICE_P_H
#define OSTREL_MEMORYSERVICE_P_H

namespace Ostrel {

// Signal context. True when the 21-byte request asks for a memory session.
bool asksForMemorySession(const char *request, int size);

// Signal context. Serves memory requests on connection until the session ends;
// the caller closes the connection.
void serveMemorySession(int connection);

} // namespace Ostrel

#endif
