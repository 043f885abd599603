// The analysis runs in a child process. The parent first reads what the core
// says by itself (threads, registers, signal, mapped files, build-ids), which
// cannot exhaust anything, then lets the child unwind and symbolise under an
// address-space limit while it waits with a deadline. The child sends what it
// finds as it goes: the modules, every thread's walk, then each module's
// symbols. Whatever the child does not send in time, the parent reports from
// the core alone, saying what is missing and why.
//
// This file puts the report together; the child and its messages are in
// analysischild.cpp, the unwinding in corewalk.cpp, modules and symbols in
// coresymbols.cpp, the crash library's handler frames in handlerframes.cpp.
#include "coreanalysis.h"

#include "analysischild.h"
#include "corefile.h"
#include "coresymbols.h"
#include "corewalk.h"
#include "crashreason.h"
#include "handlerframes.h"
#include "nativepath.h"
#include "stackoverflow.h"

#include "contract/uniquefd.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <climits>
#include <csignal>

#include <elf.h>
#include <fcntl.h>

namespace Pelcor {

namespace {

// Keeps the innermost and the outermost frames within the limit. The walk
// already left out leftOut frames at gapAt (-1: none); inlined frames may
// make the rest longer than the limit too.
void fitFrames(Thread &thread, const QVector<Frame> &frames, int gapAt, qint64 leftOut,
               int maxFrames)
{
    const int count = frames.size();
    if (gapAt < 0) {
        if (count <= maxFrames) {
            thread.frames = frames;
            return;
        }
        gapAt = (maxFrames + 1) / 2;
    }
    const int inner = gapAt;
    const int outer = count - gapAt;
    int outerKept = std::min(outer, maxFrames / 2);
    const int innerKept = std::min(inner, maxFrames - outerKept);
    outerKept = std::min(outer, maxFrames - innerKept);
    leftOut += (inner - innerKept) + (outer - outerKept);
    thread.frames = frames.mid(0, innerKept) + frames.mid(count - outerKept);
    if (leftOut > 0)
        thread.gap = FrameGap{innerKept, int(std::min<qint64>(leftOut, INT_MAX))};
}

void fillFrames(Thread &thread, const Walk &walk, const Symbols &symbols,
                const QVector<Module> &modules, int maxFrames)
{
    if (walk.leftOut == 0) {
        fitFrames(thread, symbolised(walk.innermost + walk.outermost, true, symbols, modules), -1,
                  0, maxFrames);
        return;
    }
    const QVector<Frame> innermost = symbolised(walk.innermost, true, symbols, modules);
    fitFrames(thread, innermost + symbolised(walk.outermost, false, symbols, modules),
              innermost.size(), walk.leftOut, maxFrames);
}

QVector<int> threadOrder(const CoreFile &core, int crashed, int maxThreads)
{
    QVector<int> order{crashed};
    for (const CoreThread &thread : core.threads) {
        if (order.size() >= maxThreads)
            break;
        if (thread.tid != crashed)
            order << thread.tid;
    }
    return order;
}

QString threadName(const CoreFile &core, int tid)
{
    const auto named = core.threadNames.find(tid);
    if (named != core.threadNames.end())
        return QString::fromStdString(named->second);
    return tid == core.pid ? QString::fromStdString(core.processName) : QString();
}

// The core's segments as the stack rule reads them: a guard area is one
// without any access.
MemoryAreas memoryAreas(const CoreFile &core)
{
    MemoryAreas areas;
    for (const CoreSegment &segment : core.segments)
        areas.push_back({segment.address, segment.address + segment.memorySize,
                         bool(segment.flags & PF_R), bool(segment.flags & PF_W),
                         bool(segment.flags & PF_X)});
    return areas;
}

void nameStackOverflow(Report &report, const CoreFile &core)
{
    if (!report.crashedThread)
        return;
    const int tid = *report.crashedThread;
    if (core.snapshot) {
        report.signal.stackOverflow = core.overflows.count(tid) > 0;
        return;
    }
    const auto thread = std::find_if(core.threads.begin(), core.threads.end(),
                                     [&](const CoreThread &t) { return t.tid == tid; });
    if (thread == core.threads.end())
        return;
    StackFault fault;
    fault.signal = report.signal.number;
    fault.sp = thread->sp;
    fault.address = report.signal.address;
    for (const Thread &reported : report.threads) {
        if (reported.id == tid) {
            if (const Frame *signalFrame = crashSignalFrame(reported))
                fault.sp = signalFrame->signalContext->rsp;
        }
    }
    report.signal.stackOverflow = overflowedStack(memoryAreas(core), fault);
}

void addCoreFacts(Report &report, const CoreFile &core)
{
    if (core.truncated())
        report.incomplete << QStringLiteral("the core is truncated: %1 of %2 bytes")
                                 .arg(core.fileSize)
                                 .arg(core.expectedSize);
    else if (core.truncatedNotes)
        report.incomplete << QStringLiteral("the core's notes are cut short");
    for (const std::string &line : core.captureIncomplete)
        report.incomplete << QString::fromStdString(line);
    if (!core.capture.empty())
        report.capture = QString::fromStdString(core.capture);
    for (const auto &[tid, bytes] : core.stackCuts)
        report.incomplete << QStringLiteral(
                                 "thread %1: %2 bytes of its stack left out of the snapshot")
                                 .arg(tid)
                                 .arg(bytes);
}

// The thread the snapshot names as crashed, where the core has it; else the
// first one, which the kernel and the capture write first.
int crashedThreadOf(const CoreFile &core)
{
    if (core.crashed) {
        for (const CoreThread &thread : core.threads) {
            if (thread.tid == *core.crashed)
                return thread.tid;
        }
    }
    return core.threads.front().tid;
}

void noteWhatWasNotDone(Report &report, const Received &received, const ChildPlan &plan,
                        const QString &why)
{
    for (const QString &module : received.modulesStarted)
        report.incomplete << QStringLiteral("symbols of %1 not looked up: %2").arg(module, why);
    if (received.walksDone && received.modulesStarted.isEmpty())
        report.incomplete << QStringLiteral("symbols not all looked up: %1").arg(why);
    if (!received.walksDone)
        report.incomplete << QStringLiteral("%1 of %2 threads not unwound, only their "
                                            "registers' frame is reported: %3")
                                 .arg(plan.tids.size() - received.walks.size())
                                 .arg(plan.tids.size())
                                 .arg(why);
}

// A thread with the frames of its walk, or with the frame of its registers
// where it was not walked.
Thread reportedThread(const CoreFile &core, int tid, const Received &received, Report &report,
                      int maxFrames)
{
    const auto coreThread = std::find_if(core.threads.begin(), core.threads.end(),
                                         [&](const CoreThread &t) { return t.tid == tid; });
    Thread thread;
    thread.id = tid;
    thread.name = threadName(core, tid);
    const auto state = core.states.find(tid);
    if (state != core.states.end())
        thread.state = QString::fromStdString(state->second);
    const auto syscall = core.syscalls.find(tid);
    if (syscall != core.syscalls.end())
        thread.syscall = syscall->second;
    else
        thread.syscall = coreThread != core.threads.end() ? int(coreThread->syscall) : -1;
    const auto walk = received.walks.constFind(tid);
    if (walk != received.walks.constEnd() && !walk->stopped.isEmpty())
        report.incomplete << QStringLiteral("thread %1: %2").arg(tid).arg(walk->stopped);
    if (walk != received.walks.constEnd() && !walk->innermost.isEmpty())
        fillFrames(thread, *walk, received.symbols, report.modules, maxFrames);
    else if (coreThread != core.threads.end())
        thread.frames << bareFrame(coreThread->pc, true, report.modules);
    return thread;
}

} // namespace

QStringList snapshotChannelEntries(const QString &corePath)
{
    QStringList entries;
    for (const std::string &entry : readCoreFile(toNative(corePath)).channel)
        entries << QString::fromStdString(entry);
    return entries;
}

void analyseCore(const QString &corePath, Report &report, const CoreAnalysisBounds &bounds)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = bounds.time.count();
    const CoreFile core = readCoreFile(toNative(corePath));
    if (!core.error.empty()) {
        report.incomplete << fromNative(core.error);
        analyse(report, CrashFacts());
        return;
    }
    if (report.application.pid == 0)
        report.application.pid = core.pid ? core.pid : core.threads.front().tid;

    const int crashed = crashedThreadOf(core);
    ChildPlan plan;
    plan.tids = threadOrder(core, crashed, std::max(1, bounds.maxThreads));
    plan.maxFrames
        = std::max(2, std::min(bounds.maxFrames, bounds.maxReportFrames / int(plan.tids.size())));
    plan.walkBudgetMs = deadline * 4 / 10;
    plan.symbolBudgetMs = deadline * 85 / 100;
    plan.inflateLimit = bounds.memoryBytes / 2;
    plan.imageLimit = bounds.memoryBytes / 4;
    plan.addressSpace = bounds.memoryBytes + core.fileSize;
    plan.memoryBytes = bounds.memoryBytes;
    plan.timeMs = deadline;

    Received received;
    const ChildEnd first = runAnalysis(corePath, core, plan, clock, deadline, received);
    QString lastEnd = received.finished ? QString() : endReason(first, bounds);
    if (!received.walksDone && !first.outOfTime && clock.elapsed() < deadline) {
        // The walk itself failed: once more without any debug information.
        Received again;
        ChildPlan unwindOnly = plan;
        unwindOnly.symbolise = false;
        const ChildEnd second = runAnalysis(corePath, core, unwindOnly, clock, deadline, again);
        if (again.walks.size() > received.walks.size()) {
            received.walks = again.walks;
            received.walksDone = again.walksDone;
            if (!received.modules)
                received.modules = again.modules;
            received.notes << QStringLiteral("unwound again without debug information, "
                                             "after: %1")
                                  .arg(lastEnd);
            lastEnd = again.finished ? QString() : endReason(second, bounds);
        }
    }

    report.modules = reportedModules(corePath, core, received.modules);
    report.incomplete << received.notes;
    addCoreFacts(report, core);
    if (!lastEnd.isEmpty())
        noteWhatWasNotDone(report, received, plan, lastEnd);
    if (std::size_t(plan.tids.size()) < core.threads.size())
        report.incomplete << QStringLiteral("threads cut at %1 of %2")
                                 .arg(plan.tids.size())
                                 .arg(core.threads.size());
    for (int tid : plan.tids)
        report.threads << reportedThread(core, tid, received, report, plan.maxFrames);

    if (report.signal.number == 0)
        report.signal.number
            = core.signalInfo ? core.signalInfo->number : core.threads.front().signal;
    CrashFacts facts;
    facts.crashedThread = crashed;
    if (core.signalInfo && core.signalInfo->number == report.signal.number) {
        facts.signalCode = core.signalInfo->code;
        facts.signalAddress = core.signalInfo->address;
        facts.signalSender = core.signalInfo->sender;
    }
    facts.signalInfoFirst = core.snapshot;
    analyse(report, facts);
    nameStackOverflow(report, core);
    addCrashReason(corePath, core, report);
}

} // namespace Pelcor
