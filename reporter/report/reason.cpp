#include "reason.h"

#include "textfilter.h"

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

bool fromHeapCheck(const QByteArray &message)
{
    for (const char *prefix : heapCheckPrefixes) {
        if (message.startsWith(prefix))
            return true;
    }
    return false;
}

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
    case Reason::Kind::AbortMessage:
        break;
    }
    return QStringLiteral("abort-message");
}

QString reasonLine(const Reason &reason)
{
    // Byte by byte: what is not UTF-8 becomes '?', not a replacement
    // character that looks like text the process wrote.
    return reasonKindName(reason.kind) + QStringLiteral(": ")
        + QString::fromStdString(printableUtf8(reason.message.toStdString()));
}

} // namespace Pelcor
