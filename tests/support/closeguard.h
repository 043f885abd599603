// A seccomp filter that takes shortcuts of the crash path away from a process,
// so that a test sees which way it falls back to: descriptor closing (and
// whether that costs a system call per possible descriptor), process
// descriptors, and children that share the parent's memory.
//
// The filter is inherited across fork and execve; it cannot be removed.
#ifndef OSTREL_TESTS_CLOSEGUARD_H
#define OSTREL_TESTS_CLOSEGUARD_H

#include <cerrno>
#include <cstddef>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace CloseGuard {

struct Rules
{
    bool noCloseRange = false; // close_range fails with ENOSYS, like an old kernel
    bool noOpen = false; // open/openat fail with ENOENT (no /proc listing)
    bool noLimitQuery = false; // getrlimit/prlimit64 fail with EPERM
    bool noPidfd = false; // pidfd_open fails with ENOSYS, like a kernel before 5.3
    bool noSharedMemoryClone = false; // clone with CLONE_VM fails with EPERM, clone3 with ENOSYS
    // close() of a descriptor at or above this number kills the process with
    // SIGSYS; 0 for no such rule.
    unsigned int killCloseFrom = 0;
};

#if defined(__x86_64__)
constexpr unsigned int nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int nativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned int nativeArch = 0;
#endif

inline bool supported()
{
#ifdef SYS_close_range
    return nativeArch != 0;
#else
    return false;
#endif
}

namespace detail {

inline void failSyscall(std::vector<sock_filter> &program, long nr, int error)
{
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(nr), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA)));
}

} // namespace detail

// Installs the filter in the calling thread. Returns false when it could not.
inline bool install(const Rules &rules)
{
    if (!supported())
        return false;
    using detail::failSyscall;
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#ifdef SYS_close_range
    if (rules.noCloseRange)
        failSyscall(program, SYS_close_range, ENOSYS);
#endif
    if (rules.noOpen) {
        failSyscall(program, SYS_openat, ENOENT);
#ifdef SYS_open
        failSyscall(program, SYS_open, ENOENT);
#endif
    }
    if (rules.noLimitQuery) {
        failSyscall(program, SYS_prlimit64, EPERM);
#ifdef SYS_getrlimit
        failSyscall(program, SYS_getrlimit, EPERM);
#endif
    }
#ifdef SYS_pidfd_open
    if (rules.noPidfd)
        failSyscall(program, SYS_pidfd_open, ENOSYS);
#endif
    if (rules.noSharedMemoryClone) {
#ifdef SYS_clone3
        failSyscall(program, SYS_clone3, ENOSYS);
#endif
        // The low word of clone's first argument holds CLONE_VM.
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(SYS_clone), 0, 4));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        // Reload the number for the rules below.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    if (rules.killCloseFrom > 0) {
        // The low word of the first argument: descriptors are ints.
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(SYS_close), 0, 3));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, rules.killCloseFrom, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

} // namespace CloseGuard

#endif
