// The renderings of a report: pure functions of the model, no I/O.
#ifndef PELCOR_RENDER_H
#define PELCOR_RENDER_H

#include "model.h"
#include "settings.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace Pelcor {

constexpr int reportVersion = 1;

QJsonObject toJson(const Report &report);
QByteArray toJsonBytes(const Report &report); // indented, ends with a line feed

// For a person's bug report. The handler's frames are left out, so the crashed
// thread's trace begins at the faulting frame.
QString toText(const Report &report);

// The text rendering's line that says where the full core of the crash is kept.
QString storedCoreLine(const QString &corePath);

// Of the other threads, the summary shows at most this many; a line says how
// many more the report holds.
constexpr int maxSummaryOtherThreads = 64;

// A few lines for standard error: application, signal, the crashed thread's first
// frames (with options.allThreads, the other threads' too, at most
// maxSummaryOtherThreads of them) and where the report went (reportPath empty: it was not written). Without the headline
// (application and signal) when that was said already.
QString summary(const Report &report, const QString &reportPath, const SummaryOptions &options,
                bool withHeadline = true);
QString summary(const Report &report, const QString &reportPath, int frames = 6);
// The lines for standard error once names have come for a report that was
// already summarised: how many modules had debug files fetched, the crashed
// thread's first frames again, and where the rewritten report is.
QString betterNamesSummary(const Report &report, const QString &reportPath, int frames);

// "0x1f" (lowercase hex), as every address and offset in the JSON.
QString hexAddress(quint64 value);

// Text from outside (the crashed process, a file, a server), fit for a terminal
// and a report: control and Unicode format characters, U+2028 and U+2029
// become '?' (textfilter.h).
QString printable(const QString &text);
// The same for text of several lines, which keeps '\n' and '\t'.
QString printableText(const QString &text);

} // namespace Pelcor

#endif
