// Reads a live process: every thread's stack through ptrace and elfutils'
// libdwfl, symbolised with functions, source lines and inlined frames, and the
// list of its modules. Knows nothing about report formats.
#ifndef PELCOR_COLLECTOR_H
#define PELCOR_COLLECTOR_H

#include "model.h"

#include <sys/types.h>

namespace Pelcor {

struct CollectionLimits
{
    int maxThreads = 256;
    int maxFrames = 256; // per thread, inlined frames included
    int budgetMs = 3000; // for the whole walk
};

struct Collection
{
    QVector<Thread> threads; // Frame::signalFrame and SignalFrameInfo filled, nothing analysed
    QVector<Module> modules;
    QStringList incomplete;
    QString error; // set when nothing could be collected at all (not traceable)
};

Collection collectProcess(pid_t pid, const CollectionLimits &limits);

} // namespace Pelcor

#endif
