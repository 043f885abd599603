// Numbers listed in a /proc directory (descriptors, threads), read without
// allocating: the crash path lists them.
#ifndef OSTREL_PROCLISTING_P_H
#define OSTREL_PROCLISTING_P_H

#include <climits>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace Ostrel {

struct LinuxDirent64
{
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Signal context.
inline int parseDescriptor(const char *name)
{
    if (!*name)
        return -1;
    long value = 0;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > INT_MAX / 10)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value > INT_MAX ? -1 : int(value);
}

// Signal context. Calls visit with every number listed in a /proc directory
// (descriptors, threads), read with getdents64 into a stack buffer (opendir
// would allocate).
template<typename Visit>
bool forEachListedNumber(const char *directory, Visit visit)
{
    // openat: SYS_open does not exist on every architecture (aarch64 lacks it).
    const int dir
        = int(syscall(SYS_openat, AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;

    // Outside the stack, which may be a small one; only one thread at a time
    // lists (the handling one, or a started child before its execve).
    alignas(LinuxDirent64) static char buffer[4096];
    for (;;) {
        const long bytes = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (bytes <= 0)
            break;
        for (long offset = 0; offset < bytes;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            const int number = parseDescriptor(entry->d_name);
            if (number >= 0 && number != dir)
                visit(number);
        }
    }
    syscall(SYS_close, dir);
    return true;
}

} // namespace Ostrel

#endif // OSTREL_PROCLISTING_P_H
