// Helper of tst_crashhooks: an application that links the library and ends or
// logs in one of a few ways, printing on standard output what the library's
// crash facts block holds.
//
//   hooks_app <mode>
//
// Terminating modes (runtime-error, foreign, noexcept, worker, bare, long-what,
// alloc-terminate): a terminate handler installed before the library's set-up
// is the one the library's calls afterwards; it prints
//   termination <sequence> <hasException> <hasWhat> <type hex> <what hex> <timeMs>
// and hands on to the C++ runtime's handler, which prints its own text and
// aborts. alloc-terminate also counts, with the preloaded counting allocator,
// what the library's handler allocates ("allocations <n> <frees>").
//
// Logging modes: messages (a handler of the application's before set-up and
// one after it, then one that does not chain and calls recordMessage: each
// prints "<handler> <type> <category> <text hex>", then the ring is printed as
// "ring ..." lines), pattern (the messages through Qt's own output only),
// old-handler (Qt 5: a qInstallMsgHandler handler, "old <type> <text hex>"),
// alloc-message (what recordMessage allocates). Each prints
// "recorded <messagesRecorded> <nextMessage>" at its end.
#include "ostrel.h"

#include "contract/crashfacts.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>

extern "C" Ostrel::Contract::CrashFacts::Block ostrel_crash_facts;

namespace CrashFacts = Ostrel::Contract::CrashFacts;

namespace Faults {
struct Stuck
{
    int code;
};
} // namespace Faults

namespace {

Q_LOGGING_CATEGORY(lcStorage, "hooks.storage")

std::terminate_handler s_runtimeTerminate = nullptr;
std::terminate_handler s_libraryTerminate = nullptr;
QtMessageHandler s_libraryMessageHandler = nullptr;

using Disarm = void (*)(int *, int *);

void arm()
{
    if (auto armCounter = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "alloccount_arm")))
        armCounter();
}

void printAllocations()
{
    auto disarm = reinterpret_cast<Disarm>(dlsym(RTLD_DEFAULT, "alloccount_disarm"));
    int allocations = -1;
    int frees = -1;
    if (disarm)
        disarm(&allocations, &frees);
    printf("allocations %d %d\n", allocations, frees);
}

std::string hex(const char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = size == 0 ? "-" : "";
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string hex(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return hex(utf8.constData(), std::size_t(utf8.size()));
}

void printTermination()
{
    const CrashFacts::Termination &record = ostrel_crash_facts.termination;
    printf("termination %llu %u %u %s %s %lld\n", static_cast<unsigned long long>(record.sequence),
           record.hasException, record.hasWhat, hex(record.type, record.typeSize).c_str(),
           hex(record.what, record.whatSize).c_str(), static_cast<long long>(record.timeMs));
}

void printRecorded()
{
    printf("recorded %u %llu\n", ostrel_crash_facts.messagesRecorded,
           static_cast<unsigned long long>(ostrel_crash_facts.nextMessage));
    printf("symbol %s\n",
           dlsym(RTLD_DEFAULT, CrashFacts::crashFactsSymbol) == &ostrel_crash_facts ? "exported"
                                                                                    : "missing");
}

void printRing()
{
    std::vector<const CrashFacts::Message *> complete;
    for (const CrashFacts::Message &message : ostrel_crash_facts.messages) {
        if (CrashFacts::isComplete(message.sequence))
            complete.push_back(&message);
    }
    std::sort(complete.begin(), complete.end(),
              [](auto *a, auto *b) { return a->sequence < b->sequence; });
    for (const CrashFacts::Message *message : complete)
        printf("ring %d %s %s\n", message->type, message->category,
               hex(message->text, message->textSize).c_str());
}

// Called after the library's handler, which had it as the one before it.
void reportingTerminate()
{
    if (s_libraryTerminate)
        printAllocations();
    printTermination();
    fflush(stdout);
    s_runtimeTerminate();
}

void armingTerminate()
{
    arm();
    s_libraryTerminate();
}

void printMessage(const char *handler, QtMsgType type, const QMessageLogContext &context,
                  const QString &message)
{
    printf("%s %d %s %s\n", handler, int(type), context.category ? context.category : "(null)",
           hex(message).c_str());
    fflush(stdout);
}

void earlierHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printMessage("earlier", type, context, message);
}

void laterHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printMessage("later", type, context, message);
    s_libraryMessageHandler(type, context, message);
}

void ownHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printMessage("own", type, context, message);
    Ostrel::recordMessage(type, context, message);
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void oldHandler(QtMsgType type, const char *message)
{
    printf("old %d %s\n", int(type), hex(message, strlen(message)).c_str());
    fflush(stdout);
}
#endif

// What the logging modes say, in this order; tst_crashhooks expects the same.
void logMessages()
{
    qDebug("plain debug");
    qInfo() << "info with" << 42;
    qCWarning(lcStorage) << "disk nearly full";
    qCCritical(lcStorage, "%s",
               "gr\xC3\xBC\xC3\x9F"
               "e \xF0\x9D\x84\x9E");
}

void throwFromWorker()
{
    std::thread worker([] { throw std::out_of_range("worker gone"); });
    worker.join();
}

__attribute__((noinline)) void throwLogicError()
{
    throw std::logic_error("broken promise");
}

__attribute__((noinline)) void promiseNotToThrow() noexcept
{
    throwLogicError();
}

int terminate(const QByteArray &mode)
{
    if (mode == "runtime-error" || mode == "alloc-terminate")
        throw std::runtime_error("disk on fire");
    if (mode == "foreign")
        throw Faults::Stuck{7};
    if (mode == "noexcept")
        promiseNotToThrow();
    if (mode == "worker")
        throwFromWorker();
    if (mode == "bare")
        std::terminate();
    if (mode == "long-what")
        throw std::runtime_error(std::string(1023, 'w') + "\xC3\xA9" + std::string(100, 'v'));
    return 2;
}

bool isTerminating(const QByteArray &mode)
{
    for (const char *terminating : {"runtime-error", "foreign", "noexcept", "worker", "bare",
                                    "long-what", "alloc-terminate"}) {
        if (mode == terminating)
            return true;
    }
    return false;
}

void recordWithoutAllocating()
{
    const QString text = QString(300, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9D\x84\x9E")
        + QString(QChar(0xD800)) + QString(400, QLatin1Char('y'));
    const QMessageLogContext context("file.cpp", 1, "function", "hooks.storage");
    arm();
    Ostrel::recordMessage(QtWarningMsg, context, text);
    printAllocations();
}

} // namespace

int main(int argc, char **argv)
{
    // An abort here is expected; no core is wanted.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc < 2)
        return 2;
    const QByteArray mode = argv[1];
    if (isTerminating(mode))
        s_runtimeTerminate = std::set_terminate(reportingTerminate);
    if (mode == "messages")
        qInstallMessageHandler(earlierHandler);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    if (mode == "old-handler")
        qInstallMsgHandler(oldHandler);
    QT_WARNING_POP
#endif

    QCoreApplication app(argc, argv);

    if (isTerminating(mode)) {
        if (mode == "alloc-terminate")
            s_libraryTerminate = std::set_terminate(armingTerminate);
        return terminate(mode);
    }
    if (mode == "messages") {
        s_libraryMessageHandler = qInstallMessageHandler(laterHandler);
        logMessages();
        qInstallMessageHandler(ownHandler);
        qWarning("after an own handler");
        qInstallMessageHandler(s_libraryMessageHandler);
        printRing();
    } else if (mode == "pattern" || mode == "old-handler") {
        // What the old handler got before this came from the library's set-up.
        if (mode == "old-handler") {
            printf("logging\n");
            fflush(stdout);
        }
        logMessages();
    } else if (mode == "alloc-message") {
        recordWithoutAllocating();
    } else {
        return 2;
    }
    printRecorded();
    return 0;
}
