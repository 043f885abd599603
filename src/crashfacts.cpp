#include "crashfacts_p.h"

#include "legacyhandler_p.h"
#include "ostrel_p.h"

#include <QtCore/QDebug>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <time.h>

// Zero-initialised, so that the pages of the ring that no message reached cost
// no memory. Outside the namespace and unmangled: a reader of a core finds it
// by this name alone.
extern "C" {
__attribute__((visibility("default"))) Ostrel::Contract::CrashFacts::Block ostrel_crash_facts;
}

namespace Ostrel {

namespace {

constexpr bool sameText(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
static_assert(sameText(CrashFacts::crashFactsSymbol, "ostrel_crash_facts"),
              "the block's C name is the one readers look up");

static_assert(QtDebugMsg == CrashFacts::MessageType::debug
                  && QtWarningMsg == CrashFacts::MessageType::warning
                  && QtCriticalMsg == CrashFacts::MessageType::critical
                  && QtFatalMsg == CrashFacts::MessageType::fatal
                  && QtInfoMsg == CrashFacts::MessageType::info,
              "a message's type is stored as Qt numbers it");

bool isUtf8Continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

bool isHighSurrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::size_t utf8Length(char32_t character)
{
    return character < 0x80 ? 1 : character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
}

void encodeUtf8(char32_t character, std::size_t length, char *out)
{
    if (length == 1) {
        out[0] = char(character);
        return;
    }
    static constexpr unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = length - 1; i > 0; --i) {
        out[i] = char(0x80 | (character & 0x3F));
        character >>= 6;
    }
    out[0] = char(leads[length] | character);
}

// The message handler's previous one is known only once ours is in place, so
// a message on another thread may come first; it waits the few instructions
// until the store below.
std::atomic<QtMessageHandler> s_previousMessageHandler{nullptr};

// Qt's message handlers never return null, even for the default one; this
// only stands in for it if one did.
void writeFormattedToStandardError(QtMsgType type, const QMessageLogContext &context,
                                   const QString &message)
{
    fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    fflush(stderr);
}

// Recorded first, so that a qFatal, which the previous handler ends the
// program on, is in the ring.
void chainedMessageHandler(QtMsgType type, const QMessageLogContext &context,
                           const QString &message)
{
    recordQtMessage(type, context, message);
    QtMessageHandler previous = s_previousMessageHandler.load(std::memory_order_acquire);
    while (!previous) {
        sched_yield();
        previous = s_previousMessageHandler.load(std::memory_order_acquire);
    }
    previous(type, context, message);
}

void installMessageHandler()
{
    if (applicationUsesOldMessageHandler()) {
        qCDebug(LOG_OSTREL) << "The application's Qt messages are not recorded: it set its "
                               "handler with qInstallMsgHandler, which any other handler "
                               "would silence";
        return;
    }
    QtMessageHandler previous = qInstallMessageHandler(chainedMessageHandler);
    if (!previous)
        previous = writeFormattedToStandardError;
    s_previousMessageHandler.store(previous, std::memory_order_release);
    __atomic_store_n(&crashFactsBlock().messagesRecorded, 1, __ATOMIC_RELEASE);
}

void writeCategory(char *out, const char *category)
{
    if (!category)
        category = "default";
    const std::size_t kept = cutBeforeCharacter(
        category, strnlen(category, CrashFacts::categoryBytes), CrashFacts::categoryBytes - 1);
    std::memcpy(out, category, kept);
    out[kept] = '\0';
}

std::mutex s_applicationMessageLock;
std::uint64_t s_applicationMessagesSet = 0; // under the lock

} // namespace

CrashFacts::Block &crashFactsBlock()
{
    return ostrel_crash_facts;
}

void prepareCrashFactsBlock()
{
    CrashFacts::Block &block = crashFactsBlock();
    if (__atomic_load_n(&block.magic, __ATOMIC_ACQUIRE) == CrashFacts::magic)
        return;
    block.version = CrashFacts::version;
    block.blockBytes = std::uint32_t(sizeof(CrashFacts::Block));
    __atomic_store_n(&block.magic, CrashFacts::magic, __ATOMIC_RELEASE);
}

void installCrashFactsHooks()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    prepareCrashFactsBlock();
    installTerminateHandler();
    installMessageHandler();
}

std::int64_t realtimeMs()
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::size_t cutBeforeCharacter(const char *text, std::size_t size, std::size_t capacity)
{
    if (size <= capacity)
        return size;
    std::size_t kept = capacity;
    // A continuation byte right after the cut means the cut splits a character.
    while (kept > 0 && isUtf8Continuation(static_cast<unsigned char>(text[kept])))
        --kept;
    return kept;
}

std::size_t writeUtf8(const char16_t *text, std::size_t size, char *out, std::size_t capacity)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < size;) {
        char32_t character = text[i++];
        if (isHighSurrogate(character) && i < size && isLowSurrogate(text[i]))
            character = 0x10000 + ((character - 0xD800) << 10) + (char32_t(text[i++]) - 0xDC00);
        else if (isHighSurrogate(character) || isLowSurrogate(character))
            character = 0xFFFD;
        const std::size_t length = utf8Length(character);
        if (used + length > capacity)
            break;
        encodeUtf8(character, length, out + used);
        used += length;
    }
    return used;
}

void recordQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    CrashFacts::Block &block = crashFactsBlock();
    const std::uint64_t n = __atomic_fetch_add(&block.nextMessage, 1, __ATOMIC_RELAXED);
    CrashFacts::Message &slot = block.messages[n % CrashFacts::messageCount];
    const std::uint64_t writing = 2 * n + 1;
    std::uint64_t found = __atomic_load_n(&slot.sequence, __ATOMIC_RELAXED);
    // An odd word: another writer is in the slot. A later one than ours: a
    // writer that claimed after this one was faster, and its message is newer.
    if (found % 2 == 1 || found > writing)
        return;
    if (!__atomic_compare_exchange_n(&slot.sequence, &found, writing, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return;
    slot.timeMs = realtimeMs();
    slot.type = std::int32_t(type);
    writeCategory(slot.category, context.category);
    slot.textSize = std::uint32_t(writeUtf8(reinterpret_cast<const char16_t *>(message.constData()),
                                            std::size_t(message.size()), slot.text,
                                            CrashFacts::messageTextBytes));
    __atomic_store_n(&slot.sequence, 2 * (n + 1), __ATOMIC_RELEASE);
}

void publishApplicationMessage(const QString &text)
{
    const std::lock_guard<std::mutex> lock(s_applicationMessageLock);
    prepareCrashFactsBlock();
    CrashFacts::Block &block = crashFactsBlock();
    // A crash while this one is filled still finds the other, published one.
    const std::uint32_t target
        = 1 - __atomic_load_n(&block.publishedApplicationMessage, __ATOMIC_RELAXED);
    CrashFacts::ApplicationMessage &slot = block.applicationMessages[target];
    const std::uint64_t set = ++s_applicationMessagesSet;
    __atomic_store_n(&slot.sequence, 2 * set - 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    slot.textSize = std::uint32_t(writeUtf8(reinterpret_cast<const char16_t *>(text.constData()),
                                            std::size_t(text.size()), slot.text,
                                            CrashFacts::applicationMessageBytes));
    __atomic_store_n(&slot.sequence, 2 * set, __ATOMIC_RELEASE);
    __atomic_store_n(&block.publishedApplicationMessage, target, __ATOMIC_RELEASE);
}

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    prepareCrashFactsBlock();
    // The application passes its messages on itself: the ring receives them.
    if (__atomic_load_n(&crashFactsBlock().messagesRecorded, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&crashFactsBlock().messagesRecorded, 1, __ATOMIC_RELEASE);
    recordQtMessage(type, context, message);
}

} // namespace Ostrel
