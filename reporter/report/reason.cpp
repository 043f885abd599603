/*
 * Sorts the texts a crashed process leaves behind into one Reason and formats it for display. The
 * reasonFrom functions each classify one source and keep its message bytes unfiltered;
 * mostSpecificReason then picks among the sources by rank and attaches the application's own
 * message. Filtering waits until reasonLine and applicationMessageLine build their text, except
 * for type names, which demangledTypeName filters at once.
 */
#include "reason.h"

#include "textfilter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Pelcor {

namespace {

// What malloc's checks begin their messages with (malloc_printerr's texts):
// the function that found the damage, or what it found.
const char *const heapCheckPrefixes[] = {
    "double free",      "corrupted ",
    "free(): ",         "realloc(): ",
    "malloc(): ",       "calloc(): ",
    "memalign(): ",     "munmap_chunk(): ",
    "mremap_chunk(): ", "malloc_consolidate(): ",
    "_int_malloc(): ",  "_int_free(): ",
    "_int_realloc(): ", "tcache_thread_shutdown(): ",
};

// Matching by prefix lets one entry cover a family of messages: "free(): invalid pointer" is found
// through "free(): ", and "corrupted size vs. prev_size" through "corrupted ".
bool fromHeapCheck(const QByteArray &message)
{
    for (const char *prefix : heapCheckPrefixes) {
        if (message.startsWith(prefix))
            return true;
    }
    return false;
}

// The assertion test searches the whole message, since the program's name stands before the
// marker; the other tests look at the start. A message that matches none of them, an empty one
// included, becomes a plain AbortMessage.
Reason::Kind kindOf(const QByteArray &message)
{
    // "<program>: <file>:<line>: <function>: Assertion `<expression>' failed."
    if (message.contains(": Assertion `"))
        return Reason::Kind::Assertion;
    if (message.startsWith("*** stack smashing detected ***"))
        return Reason::Kind::StackSmashing;
    if (message.startsWith("*** buffer overflow detected ***"))
        return Reason::Kind::BufferOverflow;
    if (fromHeapCheck(message))
        return Reason::Kind::HeapCorruption;
    return Reason::Kind::AbortMessage;
}

} // namespace

Reason reasonFromAbortMessage(const QByteArray &message)
{
    Reason reason;
    reason.kind = kindOf(message);
    reason.message = message;
    return reason;
}

Reason reasonFromQtFatal(const QByteArray &message)
{
    Reason reason;
    // qt_assert's "ASSERT: ..." and qt_assert_x's "ASSERT failure in ...".
    const bool assertion = message.startsWith("ASSERT: ") || message.startsWith("ASSERT failure in ");
    reason.kind = assertion ? Reason::Kind::Assertion : Reason::Kind::QtFatal;
    reason.message = message;
    return reason;
}

Reason reasonFromTermination(const std::optional<QString> &exceptionType, const QByteArray &what)
{
    Reason reason;
    // Without an exception type, what is ignored and the kind is the one an unrecognised glibc
    // message gets.
    if (!exceptionType) {
        reason.kind = Reason::Kind::AbortMessage;
        reason.message = "terminate called without an active exception";
        return reason;
    }
    reason.kind = Reason::Kind::UncaughtException;
    reason.exceptionType = exceptionType;
    reason.message = what;
    return reason;
}

std::optional<Reason> mostSpecificReason(const ReasonSources &sources)
{
    std::optional<Reason> reason = sources.abortMessage;
    if (!reason)
        reason = sources.termination;
    if (!reason)
        reason = sources.qtFatal;
    // An empty application message counts as none: it neither becomes the reason nor is attached
    // to one. With no other source the result is then nullopt.
    if (!sources.applicationMessage || sources.applicationMessage->isEmpty())
        return reason;
    if (reason) {
        reason->applicationMessage = sources.applicationMessage;
        return reason;
    }
    Reason own;
    own.kind = Reason::Kind::ApplicationMessage;
    own.message = *sources.applicationMessage;
    return own;
}

QString demangledTypeName(const QByteArray &abiName)
{
    int status = -1;
    // __cxa_demangle allocates its result with malloc, so free must release it, not delete. On
    // failure it returns null, for which unique_ptr calls no deleter.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(abiName.constData(), nullptr, nullptr, &status), &std::free);
    const QByteArray name = status == 0 && demangled ? QByteArray(demangled.get()) : abiName;
    // Filtered here because reasonLine adds the exception type to its line as it is.
    return QString::fromStdString(printableUtf8(name.toStdString()));
}

QString reasonKindName(Reason::Kind kind)
{
    switch (kind) {
    case Reason::Kind::Assertion:
        return QStringLiteral("assertion");
    case Reason::Kind::HeapCorruption:
        return QStringLiteral("heap-corruption");
    case Reason::Kind::StackSmashing:
        return QStringLiteral("stack-smashing");
    case Reason::Kind::BufferOverflow:
        return QStringLiteral("buffer-overflow");
    case Reason::Kind::UncaughtException:
        return QStringLiteral("uncaught-exception");
    case Reason::Kind::QtFatal:
        return QStringLiteral("qt-fatal");
    case Reason::Kind::ApplicationMessage:
        return QStringLiteral("application-message");
    case Reason::Kind::AbortMessage:
        break;
    }
    return QStringLiteral("abort-message");
}

QString reasonLine(const Reason &reason)
{
    // Byte by byte: what is not UTF-8 becomes '?', not a replacement
    // character that looks like text the process wrote.
    QString line = reasonKindName(reason.kind) + QStringLiteral(": ");
    // The second colon appears only when a message follows: std::runtime_error with "bad" gives
    // "uncaught-exception: std::runtime_error: bad", and with an empty message
    // "uncaught-exception: std::runtime_error".
    if (reason.exceptionType)
        line += *reason.exceptionType + (reason.message.isEmpty() ? QString() : QStringLiteral(": "));
    return line + QString::fromStdString(printableUtf8(reason.message.toStdString()));
}

QString applicationMessageLine(const Reason &reason)
{
    if (!reason.applicationMessage)
        return QString();
    return QString::fromStdString(printableUtf8(reason.applicationMessage->toStdString()));
}

} // namespace Pelcor
