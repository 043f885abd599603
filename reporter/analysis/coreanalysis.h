// The analysis of an ELF core: pelcor's own snapshot of a crashed process, or a
// core the kernel wrote. It runs in a child process with a bound on its time
// and address space, so that no module, however large or broken its debug
// information, can keep a report from being written.
#ifndef PELCOR_COREANALYSIS_H
#define PELCOR_COREANALYSIS_H

#include "model.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace Pelcor {

struct CoreAnalysisBounds
{
    std::chrono::milliseconds time{10000}; // wall time, holds inside a single libdw call
    quint64 memoryBytes = quint64(512) << 20; // address space of the analysing child
    int maxThreads = 10000;
    int maxFrames = 256; // per thread, inlined included; innermost and outermost kept
    // In all, so that a report of many threads stays a size that can be read
    // and sent: each thread then keeps fewer, its innermost and outermost.
    int maxReportFrames = 262144;
};

// Reads an ELF core (pelcor's snapshot or a kernel core) and fills report.threads,
// report.modules, report.signal (from NT_SIGINFO / the signal frame), report.crashedThread
// and report.incomplete, then applies the analysis rules (crashed thread first, handler
// frames marked, limits). Bounded; always returns: on any failure report holds what the
// core alone gives (addresses, modules, offsets, build-ids) and incomplete says why.
void analyseCore(const QString &corePath, Report &report, const CoreAnalysisBounds &bounds = {});

// The analysing children that had sent everything but were still ending when
// analyseCore returned (a child's exit, with all it mapped, takes milliseconds
// that the report need not wait for): waits for their end.
void reapFinishedAnalyses();

// The channel's entries ("NAME=value") that pelcor's snapshot carries for the
// analysis that runs after the crashed process is gone; empty for a kernel core.
QStringList snapshotChannelEntries(const QString &corePath);

} // namespace Pelcor

#endif
