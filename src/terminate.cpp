// The terminate handler: records the exception that ends the program, then
// lets the handler it replaced end it as before (libstdc++'s prints "terminate
// called after throwing an instance of ..." and aborts). The only unit built
// with exceptions: finding what() needs the exception rethrown and caught.
// Nothing here allocates; the heap may be what failed.
#include "crashfacts_p.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

namespace Ostrel {

namespace {

std::terminate_handler s_previousTerminateHandler = nullptr;

std::uint32_t copyBounded(char *out, std::size_t capacity, const char *text)
{
    const std::size_t size = cutBeforeCharacter(text, strnlen(text, capacity + 1), capacity);
    std::memcpy(out, text, size);
    return std::uint32_t(size);
}

void recordWhat(CrashFacts::Termination &record)
{
    try {
        throw;
    } catch (const std::exception &exception) {
        record.hasWhat = 1;
        record.whatSize
            = copyBounded(record.what, CrashFacts::exceptionWhatBytes, exception.what());
    } catch (...) {
    }
}

// Only the first terminating thread records: the word goes from 0 to odd once.
void recordTermination()
{
    CrashFacts::Termination &record = crashFactsBlock().termination;
    std::uint64_t never = 0;
    if (!__atomic_compare_exchange_n(&record.sequence, &never, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return;
    record.timeMs = realtimeMs();
    // Null for a std::terminate() with nothing in flight, where a rethrow
    // would call terminate again.
    if (const std::type_info *type = abi::__cxa_current_exception_type()) {
        record.hasException = 1;
        record.typeSize = copyBounded(record.type, CrashFacts::exceptionTypeBytes, type->name());
        recordWhat(record);
    }
    __atomic_store_n(&record.sequence, 2, __ATOMIC_RELEASE);
}

[[noreturn]] void chainedTerminateHandler()
{
    recordTermination();
    if (s_previousTerminateHandler)
        s_previousTerminateHandler();
    std::abort();
}

} // namespace

void installTerminateHandler()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    s_previousTerminateHandler = std::set_terminate(chainedTerminateHandler);
}

} // namespace Ostrel
