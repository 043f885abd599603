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

// A few lines for standard error: application, signal, the crashed thread's first
// frames (with options.allThreads, the other threads' too) and where the report
// went (reportPath empty: it was not written).
QString summary(const Report &report, const QString &reportPath, const SummaryOptions &options);
QString summary(const Report &report, const QString &reportPath, int frames = 6);

// "0x1f" (lowercase hex), as every address and offset in the JSON.
QString hexAddress(quint64 value);

// Text from the crashed process, fit for a terminal: control characters become '?'.
QString printable(const QString &text);

} // namespace Pelcor

#endif
