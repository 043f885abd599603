// A module that reportapp loads at run time and that a thread sits in, for the
// tests of a module whose file is removed or replaced by another build before
// the crash. Built twice, with SNAPMODULE_VARIANT 1 and 2: the code and the
// build-id differ.
#include <unistd.h>

namespace {

volatile int variant = SNAPMODULE_VARIANT;

} // namespace

extern "C" __attribute__((noinline, visibility("default"))) void moduleSleeps(void (*ready)())
{
    // A frame of some size, which only the unwind information describes.
    volatile char scratch[256];
    scratch[0] = char(variant);
    ready();
    for (;;) {
        pause();
        variant = variant + scratch[0];
    }
}
