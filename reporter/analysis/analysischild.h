// The analysing child: forked with a plan, bounded in its address space and
// waited for with a deadline, it unwinds and symbolises and sends what it finds
// as it goes; runAnalysis collects what came before it ended.
#ifndef PELCOR_ANALYSISCHILD_H
#define PELCOR_ANALYSISCHILD_H

#include "coreanalysis.h"
#include "corefile.h"
#include "corewalk.h"
#include "symboliser.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <optional>

namespace Pelcor {

struct ChildPlan
{
    QVector<int> tids; // the threads to walk, in the report's order
    int maxFrames = 256;
    bool symbolise = true; // false: a second try that only unwinds
    qint64 walkBudgetMs = 4000;
    qint64 symbolBudgetMs = 8500;
    quint64 inflateLimit = quint64(256) << 20; // declared uncompressed debug sections, per file
    quint64 imageLimit = quint64(128) << 20; // images of modules rebuilt from the core, together
    quint64 addressSpace = 0; // more than at the start; 0: no limit
    quint64 memoryBytes = 0; // the bounds as given, for the reasons
    qint64 timeMs = 0;
};

// What the child sent.
struct Received
{
    std::optional<QVector<Module>> modules;
    QHash<int, Walk> walks;
    bool walksDone = false;
    Symbols symbols;
    QStringList modulesStarted; // whose symbols have not come yet
    QStringList notes;
    bool finished = false;
};

struct ChildEnd
{
    bool outOfTime = false; // and so killed by this process
    int status = 0;
    quint64 peakBytes = 0; // the child's largest resident size
};

// Runs the child for plan and fills received with what it sent until it
// finished, ended or ran past deadlineMs of clock.
ChildEnd runAnalysis(const QString &corePath, const CoreFile &core, const ChildPlan &plan,
                     const QElapsedTimer &clock, qint64 deadlineMs, Received &received);

// Why the child ended before it finished, for the report.
QString endReason(const ChildEnd &end, const CoreAnalysisBounds &bounds);

} // namespace Pelcor

#endif
