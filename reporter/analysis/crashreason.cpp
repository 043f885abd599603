/*
 * Turns what a core's memory holds into the report's reason and messages. addCrashReason opens the
 * core, looks for glibc's abort message and the crash facts, and passes both to addReasonFrom.
 * That function turns each source it was given into a candidate in ReasonSources, appends the
 * recorded messages to the report, and leaves the choice among the candidates to
 * mostSpecificReason.
 */
#include "crashreason.h"

#include "corefile.h"
#include "crashfactsreader.h"
#include "glibcabortmessage.h"
#include "nativepath.h"
#include "reason.h"

#include "contract/crashfacts.h"
#include "contract/uniquefd.h"

#include <csignal>

#include <fcntl.h>

namespace Pelcor {

namespace {

namespace MessageType = Ostrel::Contract::CrashFacts::MessageType;

QString messageTypeName(int type)
{
    switch (type) {
    case MessageType::debug:
        return QStringLiteral("debug");
    case MessageType::info:
        return QStringLiteral("info");
    case MessageType::warning:
        return QStringLiteral("warning");
    case MessageType::critical:
        return QStringLiteral("critical");
    case MessageType::fatal:
        return QStringLiteral("fatal");
    default:
        return QStringLiteral("unknown");
    }
}

LoggedMessage loggedMessage(const RecordedMessage &recorded)
{
    LoggedMessage message;
    // The recorded time is in milliseconds and stays in UTC, so the report does not depend on the
    // local time zone: 1500 is 1.5 s after the epoch.
    message.time = QDateTime::fromMSecsSinceEpoch(recorded.timeMs, Qt::UTC);
    message.type = messageTypeName(recorded.type);
    message.category = QByteArray::fromStdString(recorded.category);
    message.text = QByteArray::fromStdString(recorded.text);
    return message;
}

std::optional<Reason> terminationReason(const RecordedCrashFacts &facts)
{
    if (!facts.termination)
        return std::nullopt;
    const RecordedTermination &termination = *facts.termination;
    // Termination without an exception is still a reason: it goes on without a type or text,
    // unlike the nullopt above, which means nothing was recorded.
    if (!termination.hasException)
        return reasonFromTermination(std::nullopt, QByteArray());
    return reasonFromTermination(demangledTypeName(QByteArray::fromStdString(termination.type)),
                                 QByteArray::fromStdString(termination.what));
}

// Qt aborts right after a fatal message: only the last one can be the reason.
std::optional<Reason> qtFatalReason(const RecordedCrashFacts &facts)
{
    // The emptiness test must come first, as back() on an empty vector is undefined. Warning then
    // fatal gives a reason; fatal then warning gives none.
    if (facts.messages.empty() || facts.messages.back().type != MessageType::fatal)
        return std::nullopt;
    return reasonFromQtFatal(QByteArray::fromStdString(facts.messages.back().text));
}

} // namespace

void addReasonFrom(const std::optional<QByteArray> &abortMessage,
                   const std::optional<RecordedCrashFacts> &facts, Report &report)
{
    ReasonSources sources;
    if (abortMessage)
        sources.abortMessage = reasonFromAbortMessage(*abortMessage);
    if (facts) {
        sources.termination = terminationReason(*facts);
        sources.qtFatal = qtFatalReason(*facts);
        if (facts->applicationMessage)
            sources.applicationMessage = QByteArray::fromStdString(*facts->applicationMessage);
        for (const RecordedMessage &message : facts->messages)
            report.messages << loggedMessage(message);
    }
    report.reason = mostSpecificReason(sources);
}

void addCrashReason(const QString &corePath, const CoreFile &core, Report &report)
{
    const Ostrel::Contract::UniqueFd fd(open(toNative(corePath).c_str(), O_RDONLY | O_CLOEXEC));
    // When the core cannot be opened, the report keeps the reason and messages it came with.
    if (!fd)
        return;
    const CoreMemory memory(fd.get(), core);
    std::optional<QByteArray> abortMessage;
    // For other signals no abort message is looked for, but the facts block is still read.
    if (report.signal.number == SIGABRT) {
        if (const std::optional<std::string> text = abortMessageInCore(core, memory))
            abortMessage = QByteArray::fromStdString(*text);
    }
    addReasonFrom(abortMessage, crashFactsInCore(core, memory), report);
}

} // namespace Pelcor
