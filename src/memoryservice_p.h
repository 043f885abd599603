// Memory reads served to the reporter over its socket connection, for a
// sandbox that refuses the reporter both ptrace and process_vm_readv: the
// crashed process sends the bytes the reporter asks for itself, the saved
// contexts, then the stacks from the saved stack pointers. The protocol, its
// requests and its limits: contract/memorysession.h.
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
