// x86-64: the layouts that pelcor reads and writes, from the psABI and the
// kernel's arch/x86 headers (sigcontext, rt_sigframe, the xsave area).
// Header-only and allocation-free.
#ifndef OSTREL_CONTRACT_CPU_X86_64_H
#define OSTREL_CONTRACT_CPU_X86_64_H

#include <array>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <sys/user.h>
#include <ucontext.h>

namespace Ostrel {
namespace Cpu {

constexpr std::uint16_t elfMachine = EM_X86_64;
constexpr std::uint64_t pageSize = 4096;
// The psABI lets a leaf function use 128 bytes below the stack pointer.
constexpr std::uint64_t redZone = 128;

// The note type of the extended register state (xsave area) in a core.
constexpr std::uint32_t extendedStateNote = NT_X86_XSTATE;

// The system calls a thread waits in while its signal handler hands over to
// pelcor: poll, ppoll.
constexpr long pollSyscall = 7;
constexpr long ppollSyscall = 271;

// ptrace's register set, as NT_PRSTATUS holds it.
using Registers = user_regs_struct;
constexpr std::size_t registerWords = sizeof(Registers) / 8;
static_assert(sizeof(Registers) == 27 * 8, "x86-64 user_regs_struct");

inline std::uint64_t programCounter(const Registers &registers)
{
    return registers.rip;
}
inline std::uint64_t stackPointer(const Registers &registers)
{
    return registers.rsp;
}
// The system call the thread sat in, or -1.
inline std::int64_t interruptedSyscall(const Registers &registers)
{
    return std::int64_t(registers.orig_rax);
}

inline std::uint64_t stackPointer(const mcontext_t &context)
{
    return std::uint64_t(context.gregs[REG_RSP]);
}

// The kernel's sigcontext as ptrace's register set.
inline Registers registersOf(const mcontext_t &context)
{
    const auto reg
        = [&context](int index) { return static_cast<unsigned long long>(context.gregs[index]); };
    Registers registers{};
    registers.r8 = reg(REG_R8);
    registers.r9 = reg(REG_R9);
    registers.r10 = reg(REG_R10);
    registers.r11 = reg(REG_R11);
    registers.r12 = reg(REG_R12);
    registers.r13 = reg(REG_R13);
    registers.r14 = reg(REG_R14);
    registers.r15 = reg(REG_R15);
    registers.rdi = reg(REG_RDI);
    registers.rsi = reg(REG_RSI);
    registers.rbp = reg(REG_RBP);
    registers.rbx = reg(REG_RBX);
    registers.rdx = reg(REG_RDX);
    registers.rax = reg(REG_RAX);
    registers.rcx = reg(REG_RCX);
    registers.rsp = reg(REG_RSP);
    registers.rip = reg(REG_RIP);
    registers.eflags = reg(REG_EFL);
    registers.orig_rax = ~0ULL; // not in a system call: the kernel already restarted it
    const unsigned long long segments = reg(REG_CSGSFS); // cs, gs, fs, ss
    registers.cs = segments & 0xffff;
    registers.gs = (segments >> 16) & 0xffff;
    registers.fs = (segments >> 32) & 0xffff;
    registers.ss = (segments >> 48) & 0xffff;
    if (registers.ss == 0)
        registers.ss = 0x2b; // older kernels keep no ss there: the user data segment
    return registers;
}

// libdwfl's view of the registers: DWARF's numbering (psABI, "DWARF Register
// Number Mapping").
namespace Dwarf {
constexpr unsigned stackPointer = 7;
// The registers an unwind starts from: rax rdx rcx rbx rsi rdi rbp rsp r8 to
// r15, then the return address (rip).
constexpr unsigned initialRegisters = 17;
using InitialRegisters = std::array<std::uint64_t, initialRegisters>;

// The registers in that order, from NT_PRSTATUS's register words
// (user_regs_struct's order, registerWords of them).
inline void initialRegistersOf(const std::uint64_t *words, InitialRegisters &dwarf)
{
    Registers r;
    std::memcpy(&r, words, sizeof(r));
    const InitialRegisters ordered = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                                 r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    dwarf = ordered;
}
} // namespace Dwarf

// rt_sigframe: the restorer's address, then the kernel's ucontext (flags,
// link, stack_t, sigcontext, mask: 304 bytes), then the siginfo.
namespace SignalFrame {
constexpr std::size_t ucontextOffset = 8;
constexpr std::size_t kernelUcontextSize = 304;
constexpr std::size_t siginfoOffset = ucontextOffset + kernelUcontextSize;
constexpr int generalRegisters = 23; // sigcontext's, in mcontext_t's gregs order
// Inside the ucontext: flags, link, stack_t (40 bytes), then the registers;
// the fpstate pointer follows them.
constexpr std::size_t sigcontextOffset = 40;
constexpr std::size_t fpstatePointerOffset = sigcontextOffset + generalRegisters * 8;

// The frame's first words, as they lie on the stack.
struct Words
{
    std::uint64_t restorer;
    std::uint64_t flags;
    std::uint64_t link;
    std::uint64_t stackPointer;
    std::uint64_t stackFlags;
    std::uint64_t stackSize;
    std::uint64_t gregs[generalRegisters];
};

inline std::uint64_t programCounter(const Words &frame)
{
    return frame.gregs[REG_RIP];
}
inline std::uint64_t stackPointer(const Words &frame)
{
    return frame.gregs[REG_RSP];
}
} // namespace SignalFrame

// The fxsave area of a signal frame and the xsave area it may announce.
namespace FloatingPoint {
constexpr std::size_t fxsaveSize = sizeof(user_fpregs_struct);
constexpr std::size_t softwareBytesOffset = 464; // _fpx_sw_bytes inside the fxsave area
constexpr std::size_t xstateSizeOffset = softwareBytesOffset + 16;
constexpr std::uint32_t xstateMagic = 0x46505853; // FP_XSTATE_MAGIC1
constexpr std::size_t maxXstateSize = 32 * 1024;
} // namespace FloatingPoint

} // namespace Cpu
} // namespace Ostrel

#endif
