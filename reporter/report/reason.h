// The reason of a crash from the text the crashed process left behind.
#ifndef PELCOR_REASON_H
#define PELCOR_REASON_H

#include "model.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace Pelcor {

// glibc's abort message classified by the check that wrote it.
Reason reasonFromAbortMessage(const QByteArray &message);

// Qt's fatal message: Q_ASSERT's and Q_ASSERT_X's are assertions.
Reason reasonFromQtFatal(const QByteArray &message);

// What std::terminate found: the exception's demangled type and its what()
// (empty for one that is no std::exception); without an exception in flight,
// the C++ runtime's own words for it.
Reason reasonFromTermination(const std::optional<QString> &exceptionType, const QByteArray &what);

// The reason from what is known, the most specific first: glibc's message,
// the uncaught exception, Qt's fatal message; the application's own message
// is the reason when nothing else is known, and stands beside it otherwise.
struct ReasonSources
{
    std::optional<Reason> abortMessage;
    std::optional<Reason> termination;
    std::optional<Reason> qtFatal;
    std::optional<QByteArray> applicationMessage;
};
std::optional<Reason> mostSpecificReason(const ReasonSources &sources);

// The C++ ABI's name of a type ("St13runtime_error") as C++ spells it
// ("std::runtime_error"); the name itself when it does not demangle.
QString demangledTypeName(const QByteArray &abiName);

// "assertion", "heap-corruption", ...: as the JSON names the kind.
QString reasonKindName(Reason::Kind kind);

// The reason as the text report and the summary show it, filtered:
// "<kind>: <message>", with the exception's type before the message.
QString reasonLine(const Reason &reason);

// The application's own message beside a more specific reason, filtered;
// empty when there is none.
QString applicationMessageLine(const Reason &reason);

} // namespace Pelcor

#endif
