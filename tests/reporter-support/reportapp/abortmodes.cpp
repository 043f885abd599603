// Built on its own with the stack protector and _FORTIFY_SOURCE (which needs
// optimisation), and with assertions whatever the build type.
#undef NDEBUG
#include "abortmodes.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#if defined(__clang__)
#define UNSANITIZED __attribute__((noinline, no_sanitize("address", "undefined")))
#else
#define UNSANITIZED __attribute__((noinline, no_sanitize_address, no_sanitize_undefined))
#endif

// 100 and 1000 characters of an assertion's expression.
#define TEXT10 "0123456789"
#define TEXT100 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10 TEXT10
#define TEXT1000 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100

namespace AbortModes {

namespace {

// Opaque to the optimiser, so that none of the faults is folded away or
// found at compile time.
volatile bool never = false;
volatile std::size_t smashLength = 64;
const char *volatile longText = "longer than the destination of the copy";

void keep(void *bytes)
{
    asm volatile("" : : "r"(bytes) : "memory");
}

} // namespace

UNSANITIZED void failAssertion()
{
    assert(never && "reportapp asserts");
}

// assert() as it expands, with expression text that assert() itself cannot
// give: the preprocessor neither expands the macros of what it turns into a
// string nor keeps its escapes.
#define ASSERT_WITH_TEXT(condition, text)                                                          \
    ((condition) ? void(0) : __assert_fail(text, __FILE__, __LINE__, __func__))

UNSANITIZED void failLongAssertion()
{
    ASSERT_WITH_TEXT(never, "never && long:" TEXT1000 TEXT1000 TEXT1000 ":end");
}

UNSANITIZED void failHostileAssertion()
{
    ASSERT_WITH_TEXT(never, ABORTMODES_HOSTILE_TEXT);
}

UNSANITIZED void freeTwice()
{
    char *volatile block = static_cast<char *>(std::malloc(32));
    std::free(block);
    std::free(block);
}

// Byte by byte through a volatile pointer, so that no fortified memset
// catches the overflow before the stack protector does.
UNSANITIZED void smashTheStack()
{
    char buffer[16];
    volatile char *bytes = buffer;
    for (std::size_t i = 0; i < smashLength; ++i)
        bytes[i] = 'x';
    keep(buffer);
}

UNSANITIZED void overflowFortifiedCopy()
{
    char buffer[8];
    std::strcpy(buffer, longText);
    keep(buffer);
}

} // namespace AbortModes
