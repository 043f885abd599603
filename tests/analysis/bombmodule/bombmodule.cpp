// A small module with debug information, whose .debug_info the analysis tests
// replace by a compressed section that declares an absurd inflated size.
namespace {

__attribute__((noinline)) void bombInner()
{
    *reinterpret_cast<volatile int *>(0xdead) = 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void bombFault()
{
    bombInner();
    __asm__ volatile("" ::: "memory"); // keeps the call from becoming a jump
}
