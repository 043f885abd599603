// Every thread that the application creates with pthread_create (QThread,
// std::thread, thread pools, GLib and the like) gets an alternate signal stack
// before its start routine runs, so that the crash handler can run when that
// thread overflows its stack or was given a small one. The library defines
// pthread_create itself and so comes before the C library in the lookup of
// every object that links it (the sanitizers' runtimes interpose it the same
// way and chain to this one). The stack is released when the thread ends.
//
// Only in the shared library: linked statically into a program built with a
// sanitizer, this definition would replace the sanitizer's own.
#include "signalstack_p.h"

#include "ostrel_export.h"

#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

CreateFunction nextPthreadCreate()
{
    static const CreateFunction next
        = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

// Kept at the top of the new thread's signal stack until the thread has read it.
struct StartRecord
{
    void *(*start)(void *);
    void *arg;
    void *mapping;
};

void *startWithSignalStack(void *data)
{
    const StartRecord record = *static_cast<const StartRecord *>(data);
    if (!Ostrel::adoptSignalStackForThread(record.mapping))
        Ostrel::releaseSignalStack(record.mapping);
    return record.start(record.arg);
}

} // namespace

extern "C" OSTREL_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                            void *(*start)(void *), void *arg) noexcept
{
    const CreateFunction next = nextPthreadCreate();
    if (!next)
        return EAGAIN;

    void *mapping = Ostrel::acquireSignalStack();
    if (!mapping)
        return next(thread, attr, start, arg);

    auto *record
        = reinterpret_cast<StartRecord *>(Ostrel::signalStackTop(mapping) - sizeof(StartRecord));
    *record = StartRecord{start, arg, mapping};
    const int result = next(thread, attr, startWithSignalStack, record);
    if (result != 0)
        Ostrel::releaseSignalStack(mapping);
    return result;
}
