// A library that framesapp loads at run time and crashes inside, for the frame
// tests of a library whose file is removed or replaced by another build while
// the program runs. Built twice, with FRAMESMODULE_VARIANT 1 and 2: the code,
// its layout and the build-id differ. Without frame pointers, so that only the
// unwind information of the image leads out of it.
#include <unistd.h>

#if defined(__clang__)
#define NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))
#else
#define NO_SANITIZE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif
#define EXPORTED extern "C" __attribute__((noinline, visibility("default")))

namespace {

volatile int *volatile target = reinterpret_cast<int *>(0x10);
volatile int sink = FRAMESMODULE_VARIANT;

} // namespace

#if FRAMESMODULE_VARIANT == 2
// Moves the other build's functions, so that its file describes other code at
// the addresses the first build was loaded at.
EXPORTED int moduleSpacer(int value)
{
    volatile char padding[512] = {};
    for (int i = 0; i < value; ++i)
        padding[i % 512] = char(padding[(i * 7) % 512] + i);
    return padding[value % 512];
}
#endif

// Waits for go to exist, then faults. A frame of some size, which only the
// unwind information describes.
EXPORTED NO_SANITIZE void moduleWaitsThenFaults(const char *go)
{
    volatile char scratch[192];
    scratch[0] = char(sink);
    while (access(go, F_OK) != 0)
        usleep(2000);
    *target = scratch[0];
    sink = sink + 1; // no tail position for the fault
}

EXPORTED NO_SANITIZE void moduleCallsIn(const char *go)
{
    volatile char scratch[64];
    scratch[0] = char(sink);
    moduleWaitsThenFaults(go);
    sink = sink + scratch[0];
}

EXPORTED NO_SANITIZE void moduleEntered(const char *go)
{
    moduleCallsIn(go);
    sink = sink + 2;
}
