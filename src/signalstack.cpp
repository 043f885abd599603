#include "signalstack_p.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Ostrel {

namespace {

std::size_t pageSize()
{
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return page;
}

bool hasSignalStack()
{
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// Stacks of ended threads, kept for the next threads: an mmap, mprotect and
// munmap per thread cost more than half of what creating a thread costs. Slots
// without a lock, so that neither a fork nor a thread stopped anywhere can
// leave the cache unusable.
constexpr int cachedStackSlots = 32;
std::atomic<void *> s_cachedStacks[cachedStackSlots];

void *takeCachedStack()
{
    for (std::atomic<void *> &slot : s_cachedStacks) {
        if (slot.load(std::memory_order_relaxed)) {
            if (void *mapping = slot.exchange(nullptr, std::memory_order_acquire))
                return mapping;
        }
    }
    return nullptr;
}

bool cacheStack(void *mapping)
{
    for (std::atomic<void *> &slot : s_cachedStacks) {
        void *empty = nullptr;
        if (slot.compare_exchange_strong(empty, mapping, std::memory_order_release,
                                         std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Runs when a thread started through the wrapper ends, by returning, by
// pthread_exit or by cancellation, after its thread_local destructors. The
// thread may have put a stack of its own in place meanwhile; disabling that at
// its end does no harm. The kernel refuses while the thread runs on the stack
// (it ended inside a signal handler): then the stack is left as it is.
void releaseThreadSignalStack(void *mapping)
{
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) == 0)
        releaseSignalStack(mapping);
}

struct ThreadStackKey
{
    ThreadStackKey() { valid = pthread_key_create(&key, releaseThreadSignalStack) == 0; }
    pthread_key_t key{};
    bool valid = false;
};

const ThreadStackKey &threadStackKey()
{
    static const ThreadStackKey key;
    return key;
}

} // namespace

std::size_t signalStackSize()
{
    // Room for the handler and for the application's emergency save function,
    // which runs on it too.
    static const std::size_t size = [] {
        std::size_t bytes = 1024 * 1024;
#ifdef _SC_SIGSTKSZ
        const long minimum = sysconf(_SC_SIGSTKSZ);
        if (minimum > 0)
            bytes = std::max(bytes, std::size_t(minimum));
#endif
        return (bytes + pageSize() - 1) / pageSize() * pageSize();
    }();
    return size;
}

void *mapSignalStack()
{
    const std::size_t guard = pageSize();
    void *mapping = mmap(nullptr, guard + signalStackSize(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    // An overflow inside the handler faults here instead of writing over
    // whatever lies below.
    if (mprotect(mapping, guard, PROT_NONE) != 0) {
        munmap(mapping, guard + signalStackSize());
        return nullptr;
    }
    return mapping;
}

void unmapSignalStack(void *mapping)
{
    munmap(mapping, pageSize() + signalStackSize());
}

void *acquireSignalStack()
{
    if (void *mapping = takeCachedStack())
        return mapping;
    return mapSignalStack();
}

void releaseSignalStack(void *mapping)
{
    if (!cacheStack(mapping))
        unmapSignalStack(mapping);
}

char *signalStackTop(void *mapping)
{
    return static_cast<char *>(mapping) + pageSize() + signalStackSize();
}

bool installSignalStack(void *mapping)
{
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(mapping) + pageSize();
    stack.ss_size = signalStackSize();
    stack.ss_flags = 0;
    return sigaltstack(&stack, nullptr) == 0;
}

void ensureAlternateSignalStack()
{
    if (hasSignalStack())
        return;
    void *mapping = mapSignalStack();
    if (mapping && !installSignalStack(mapping))
        unmapSignalStack(mapping);
}

bool adoptSignalStackForThread(void *mapping)
{
    const ThreadStackKey &key = threadStackKey();
    if (!key.valid || !installSignalStack(mapping))
        return false;
    if (pthread_setspecific(key.key, mapping) != 0) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        return false;
    }
    return true;
}

} // namespace Ostrel
