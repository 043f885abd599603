#include "handlerframes.h"

#include "processinfo.h"
#include "render.h"
#include "signalnames.h"

#include <algorithm>
#include <csignal>
#include <utility>

#include <sys/syscall.h>

namespace Pelcor {

const char crashHandlerFunction[] = "Ostrel::defaultCrashHandler(int)";

namespace {

bool isCrashHandler(const Frame &frame)
{
    return frame.function && *frame.function == QLatin1String(crashHandlerFunction);
}

// The module of the crash library: the one holding its handler.
std::optional<QString> libraryModule(const Report &report)
{
    for (const Thread &thread : report.threads) {
        for (const Frame &frame : thread.frames) {
            if (isCrashHandler(frame) && frame.module)
                return frame.module;
        }
    }
    return std::nullopt;
}

struct HandlerSpan
{
    int signalFrame = -1; // index of the trampoline that entered the library's handler
    bool crashHandler = false; // that handler is the crash handler (not a parking one)
};

// The outermost signal frame whose handler belongs to the crash library. Frames
// inside it (towards index 0) are the library's; the one after it faulted or
// was interrupted. The library enters its crash handler through a small
// function of its own, so the crash handler is any frame inside the span.
HandlerSpan handlerSpan(const Thread &thread, const std::optional<QString> &library)
{
    HandlerSpan span;
    if (!library)
        return span;
    bool crashHandlerInside = false;
    for (int i = 1; i < thread.frames.size(); ++i) {
        const Frame &frame = thread.frames.at(i);
        const Frame &entry = thread.frames.at(i - 1);
        crashHandlerInside = crashHandlerInside || isCrashHandler(entry);
        if (frame.signalFrame && entry.module == library) {
            span.signalFrame = i;
            span.crashHandler = crashHandlerInside;
        }
    }
    return span;
}

// A thread that faulted while another one handled the crash waits in the
// handler for the process to end.
bool waitsForTheEnd(const Thread &thread)
{
    return thread.syscall == SYS_pause || thread.syscall == SYS_rt_sigsuspend;
}

// x86 exception vectors (the kernel's trap_nr).
enum Trap : quint64 {
    DivideError = 0,
    InvalidOpcode = 6,
    StackSegment = 12,
    GeneralProtection = 13,
    PageFault = 14
};
constexpr quint64 pageFaultProtection = 1; // X86_PF_PROT: the page was there
constexpr quint64 pageFaultProtectionKey = 0x20; // X86_PF_PK

bool isDivision(const QByteArray &instruction)
{
    int i = 0;
    auto byte = [&](int at) { return at < instruction.size() ? quint8(instruction.at(at)) : 0; };
    while (i < instruction.size()) {
        const quint8 b = byte(i);
        const bool prefix = b == 0x66 || b == 0x67 || b == 0xf2 || b == 0xf3 || b == 0x2e
            || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65
            || (b >= 0x40 && b <= 0x4f);
        if (!prefix)
            break;
        ++i;
    }
    const quint8 opcode = byte(i);
    const quint8 reg = (byte(i + 1) >> 3) & 7;
    return (opcode == 0xf6 || opcode == 0xf7) && (reg == 6 || reg == 7);
}

struct SignalDetails
{
    bool known = false; // code (and address, where it has one) are facts
    bool sent = false; // by a system call, not by a fault
    std::optional<int> code;
    std::optional<quint64> address;
    std::optional<qint64> senderPid; // of a sent signal, where known
};

// The kernel's fault handling records the exception, its error code and cr2
// for the thread; a signal sent by kill/tgkill interrupts a system call
// instruction and leaves those fields stale, so that case is told apart first.
SignalDetails classify(int number, const SignalContext &context, qint64 pid, int tid)
{
    SignalDetails details;
    const bool afterSystemCall = context.code.size() >= 2 && quint8(context.code.at(0)) == 0x0f
        && quint8(context.code.at(1)) == 0x05;
    if (afterSystemCall) {
        details.sent = true;
        if (context.rdi == quint64(pid) && context.rsi == quint64(tid)
            && context.rdx == quint64(number)) {
            details.known = true; // tgkill(pid, own tid, signal): raise() or abort()
            details.code = SI_TKILL;
            details.senderPid = pid;
        }
        return details;
    }
    const QByteArray instruction = context.code.mid(2);
    auto fault = [&](int code, std::optional<quint64> address) {
        details.known = true;
        details.code = code;
        details.address = address;
    };
    switch (number) {
    case SIGSEGV:
        if (context.trapNumber == PageFault) {
            const bool protection = context.errorCode & pageFaultProtection;
            const bool key = context.errorCode & pageFaultProtectionKey;
            fault(protection ? (key ? 4 /* SEGV_PKUERR */ : SEGV_ACCERR) : SEGV_MAPERR,
                  context.faultAddress);
        } else if (context.trapNumber == GeneralProtection || context.trapNumber == StackSegment) {
            fault(SI_KERNEL, std::nullopt);
        }
        break;
    case SIGBUS:
        if (context.trapNumber == PageFault)
            fault(BUS_ADRERR, context.faultAddress);
        break;
    case SIGFPE:
        if (context.trapNumber == DivideError && isDivision(instruction))
            fault(FPE_INTDIV, context.rip);
        break;
    case SIGILL:
        if (context.trapNumber == InvalidOpcode)
            fault(ILL_ILLOPN, context.rip);
        break;
    default:
        break;
    }
    return details;
}

// The signal frame of the crash and the frame it interrupted.
std::pair<const Frame *, const Frame *> crashSignalFrames(const Thread &thread,
                                                          const std::optional<QString> &library)
{
    const HandlerSpan span = handlerSpan(thread, library);
    if (span.signalFrame < 0 || span.signalFrame + 1 >= thread.frames.size())
        return {nullptr, nullptr};
    return {&thread.frames.at(span.signalFrame), &thread.frames.at(span.signalFrame + 1)};
}

// A siginfo's code and address as the details of the signal.
SignalDetails fromSignalInfo(int number, const CrashFacts &facts)
{
    SignalDetails details;
    if (!facts.signalCode)
        return details;
    details.known = true;
    details.code = facts.signalCode;
    // SI_USER, SI_TKILL and the other codes <= 0: sent, not a fault.
    details.sent = *facts.signalCode <= 0;
    if (details.sent)
        details.senderPid = facts.signalSender;
    const bool fault = number == SIGSEGV || number == SIGBUS || number == SIGFPE
        || number == SIGILL || number == SIGTRAP;
    if (fault && !details.sent)
        details.address = facts.signalAddress;
    return details;
}

void fillSignal(Report &report, const Thread *crashed, const std::optional<QString> &library,
                const CrashFacts &facts = {})
{
    Signal &signal = report.signal;
    if (signal.number > 0)
        signal.name = signalName(signal.number);
    else
        signal.name = QStringLiteral("unknown");
    SignalDetails details;
    if (facts.signalInfoFirst)
        details = fromSignalInfo(signal.number, facts);
    if (!details.known && crashed && signal.number > 0) {
        const auto [signalFrame, interrupted] = crashSignalFrames(*crashed, library);
        // The saved rip must be where the walk found the interrupted frame, or
        // the frame was not read right.
        if (signalFrame && signalFrame->signalContext
            && signalFrame->signalContext->rip == interrupted->address)
            details = classify(signal.number, *signalFrame->signalContext, report.application.pid,
                               crashed->id);
    }
    if (!details.known && !facts.signalInfoFirst && facts.signalCode)
        details = fromSignalInfo(signal.number, facts);
    if (details.sent) {
        signal.sentByProcess = true;
        signal.senderPid = details.senderPid;
    }
    if (details.known) {
        signal.code = details.code;
        signal.codeName = signalCodeName(signal.number, *details.code);
        signal.address = details.address;
        signal.description = describeSignal(signal);
    } else if (details.sent) {
        signal.description = signal.name + QStringLiteral(" (sent by a process)");
    } else {
        signal.description = describeSignal(signal);
        report.incomplete << QStringLiteral(
            "signal code and address not readable from the signal frame");
    }
}

} // namespace

const Frame *crashSignalFrame(const Thread &thread)
{
    for (const Frame &frame : thread.frames) {
        if (frame.handler && frame.signalFrame && frame.signalContext)
            return &frame;
    }
    return nullptr;
}

QString describeSignal(const Signal &signal)
{
    QString text = signal.number > 0 ? signal.name : QStringLiteral("unknown signal");
    if (signal.address)
        text += QStringLiteral(" at ") + hexAddress(*signal.address);
    if (signal.codeName)
        text += QStringLiteral(" (%1)").arg(*signal.codeName);
    else if (signal.code)
        text += QStringLiteral(" (code %1)").arg(*signal.code);
    else
        text += QStringLiteral(" (code and address unknown)");
    return text;
}

void analyse(Report &report)
{
    analyse(report, CrashFacts());
}

void analyse(Report &report, const CrashFacts &facts)
{
    report.system.qt = qtVersionOfModules(report.modules);
    const std::optional<QString> library = libraryModule(report);
    QVector<int> candidates;
    for (int t = 0; t < report.threads.size(); ++t) {
        Thread &thread = report.threads[t];
        const HandlerSpan span = handlerSpan(thread, library);
        for (int i = 0; i <= span.signalFrame; ++i)
            thread.frames[i].handler = true;
        if (span.crashHandler)
            candidates << t;
    }

    // Of several threads in the crash handler, the one handling it is not
    // waiting for the end.
    if (candidates.size() > 1 && !facts.crashedThread) {
        QVector<int> handling;
        for (int t : candidates) {
            if (!waitsForTheEnd(report.threads.at(t)))
                handling << t;
        }
        if (handling.size() != 1)
            report.incomplete
                << QStringLiteral(
                       "%1 threads are in the crash handler; the crashed thread is a guess")
                       .arg(candidates.size());
        if (!handling.isEmpty())
            candidates = handling;
    }

    Thread *crashed = nullptr;
    const auto named = std::find_if(report.threads.begin(), report.threads.end(),
                                    [&](const Thread &thread) {
                                        return facts.crashedThread
                                            && thread.id == *facts.crashedThread;
                                    });
    if (named != report.threads.end()) {
        crashed = &*named;
        crashed->crashed = true;
        report.crashedThread = crashed->id;
    } else if (!candidates.isEmpty()) {
        crashed = &report.threads[candidates.first()];
        crashed->crashed = true;
        report.crashedThread = crashed->id;
    } else {
        report.incomplete << QStringLiteral("no thread is in the crash handler");
    }
    fillSignal(report, crashed, library, facts);
}

} // namespace Pelcor
