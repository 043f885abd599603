// Alternate signal stacks: the crash handler must be able to run on a thread
// whose own stack has overflowed or is too small for it.
#ifndef OSTREL_SIGNALSTACK_P_H
#define OSTREL_SIGNALSTACK_P_H

#include <cstddef>

namespace Ostrel {

// Bytes of one alternate signal stack, without its guard page.
std::size_t signalStackSize();

// A fresh mapping: one inaccessible guard page, then signalStackSize() bytes of
// stack. Pages are committed only when a handler touches them. Null on failure.
void *mapSignalStack();
void unmapSignalStack(void *mapping);
// The same through a small cache of stacks that ended threads gave back.
void *acquireSignalStack();
void releaseSignalStack(void *mapping);

// The upper end of the stack in mapping (stacks grow down from it).
char *signalStackTop(void *mapping);

// Makes mapping the calling thread's alternate signal stack.
bool installSignalStack(void *mapping);

// Gives the calling thread an alternate signal stack of the library's for the
// rest of its life, unless it already has one (of anyone's).
void ensureAlternateSignalStack();

// For threads started through the library's thread-creation wrapper: gives the
// new thread mapping as its alternate stack and arranges for it to be released
// when the thread ends. False (and nothing installed) when that cannot be done.
bool adoptSignalStackForThread(void *mapping);

} // namespace Ostrel

#endif
