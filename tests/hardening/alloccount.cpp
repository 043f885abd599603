// Preloaded into a crashing process: counts the heap calls that one thread makes
// between alloccount_arm() and its next execve() (or alloccount_disarm()), and
// appends them to the file ALLOCCOUNT_LOG names when that execve() is called:
//
//   exec <path> allocations=<n> frees=<n> events=<kind>:<size>,...
//
// Allocations are malloc, calloc, realloc, reallocarray and the aligned forms;
// frees are free() of a non-null pointer. The crash handler arms the counter from
// the emergency save function, which it calls first, and the reporter's execve()
// ends the window: a fork()ed child inherits the armed thread and its counts.
// Everything here runs inside the allocator or just before an exec: no
// allocation, no stdio streams, only snprintf into stack buffers and write().
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

struct Event
{
    const char *kind;
    size_t size;
};

constexpr int maxEvents = 32;

__thread bool t_armed __attribute__((tls_model("initial-exec"))) = false;
Event s_events[maxEvents];
int s_allocations = 0;
int s_frees = 0;
int s_eventsRecorded = 0;

void note(const char *kind, size_t size)
{
    if (!t_armed)
        return;
    if (s_eventsRecorded < maxEvents)
        s_events[s_eventsRecorded++] = Event{kind, size};
    if (strcmp(kind, "free") == 0)
        ++s_frees;
    else
        ++s_allocations;
}

void appendEvent(char *buffer, size_t capacity, size_t &used, bool first, const Event &event)
{
    if (used >= capacity)
        return;
    const int n = snprintf(buffer + used, capacity - used, first ? "%s:%zu" : ",%s:%zu", event.kind,
                           event.size);
    if (n > 0)
        used += size_t(n);
}

void recordExec(const char *path)
{
    const char *log = getenv("ALLOCCOUNT_LOG");
    if (!log || !*log)
        return;
    char line[2048];
    size_t used = 0;
    const int n = snprintf(line, sizeof(line), "exec %s allocations=%d frees=%d events=", path,
                           s_allocations, s_frees);
    used = n > 0 ? size_t(n) : 0;
    for (int i = 0; i < s_eventsRecorded; ++i)
        appendEvent(line, sizeof(line), used, i == 0, s_events[i]);
    if (used >= sizeof(line))
        used = sizeof(line) - 1;
    line[used++] = '\n';
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t ignored = write(fd, line, used);
    (void)ignored;
    close(fd);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void alloccount_arm()
{
    t_armed = true;
}

// Ends the window early, for a test that counts a stretch of code that never
// reaches an execve(); the counts so far are handed back.
__attribute__((visibility("default"))) void alloccount_disarm(int *allocations, int *frees)
{
    t_armed = false;
    *allocations = s_allocations;
    *frees = s_frees;
}

__attribute__((visibility("default"))) void *malloc(size_t size)
{
    note("malloc", size);
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size)
{
    note("calloc", count * size);
    return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void *realloc(void *pointer, size_t size)
{
    note("realloc", size);
    return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void *reallocarray(void *pointer, size_t count, size_t size)
{
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    note("reallocarray", total);
    return __libc_realloc(pointer, total);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size)
{
    note("memalign", size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size)
{
    note("aligned_alloc", size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **result, size_t alignment,
                                                          size_t size)
{
    note("posix_memalign", size);
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

__attribute__((visibility("default"))) void *valloc(size_t size)
{
    note("valloc", size);
    return __libc_memalign(size_t(sysconf(_SC_PAGESIZE)), size);
}

__attribute__((visibility("default"))) void *pvalloc(size_t size)
{
    note("pvalloc", size);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return __libc_memalign(page, (size + page - 1) / page * page);
}

__attribute__((visibility("default"))) void free(void *pointer)
{
    if (pointer)
        note("free", 0);
    __libc_free(pointer);
}

__attribute__((visibility("default"))) int execve(const char *path, char *const argv[],
                                                  char *const envp[])
{
    if (t_armed)
        recordExec(path);
    return int(syscall(SYS_execve, path, argv, envp));
}

} // extern "C"
