// Why the process ended, from what it left in its memory: glibc's abort
// message and the crash library's facts block, as a core holds them.
#ifndef PELCOR_ANALYSIS_CRASHREASON_H
#define PELCOR_ANALYSIS_CRASHREASON_H

#include "model.h"

#include <QtCore/QString>

namespace Pelcor {

struct CoreFile;
struct RecordedCrashFacts;

// Sets report.reason and report.messages from the core at corePath, for the
// crash of report.signal.
void addCrashReason(const QString &corePath, const CoreFile &core, Report &report);

// The reason and the messages that glibc's message (abortMessage, where it
// left one) and the facts block give.
void addReasonFrom(const std::optional<QByteArray> &abortMessage,
                   const std::optional<RecordedCrashFacts> &facts, Report &report);

} // namespace Pelcor

#endif
