// The facts of one crash as plain values. Collection fills it; every rendering
// (JSON, text, the summary) is a pure function of it.
#ifndef PELCOR_MODEL_H
#define PELCOR_MODEL_H

#include <QtCore/QDateTime>
#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <optional>

namespace Pelcor {

// What the kernel saved in a signal frame about the interrupted code (x86-64
// sigcontext). The crash library's handler takes no siginfo, so the kernel
// stores none; the fault's kind and address follow from these registers.
struct SignalContext
{
    quint64 rip = 0;
    quint64 trapNumber = 0;
    quint64 errorCode = 0;
    quint64 faultAddress = 0; // cr2
    quint64 rdi = 0, rsi = 0, rdx = 0; // a system call's first arguments
    quint64 rsp = 0; // the interrupted code's stack pointer
    QByteArray code; // the bytes from rip - 2 on, as far as readable
};

struct Frame
{
    quint64 address = 0; // the pc; for return addresses still the return address
    std::optional<QString> module; // path of the module holding address
    std::optional<quint64> offset; // address relative to the module's load address
    std::optional<QString> function; // demangled
    std::optional<QString> file;
    std::optional<int> line;
    bool inlined = false; // a frame that the compiler folded into the next outer one
    bool handler = false; // the crash handler's own, above the signal frame
    bool tailCall = false; // left by a tail call: rebuilt from call sites, not unwound
    // Collection details that the analysis uses and the JSON leaves out.
    bool signalFrame = false; // the kernel's signal trampoline
    std::optional<SignalContext> signalContext; // read at a signal frame
};

// Where a thread's frames were cut: frames[at] is the first of the outermost
// frames kept, and count frames between it and the one before were left out.
struct FrameGap
{
    int at = 0;
    int count = 0;
};

struct Thread
{
    int id = 0;
    QString name;
    QString state; // field 3 of /proc/PID/task/TID/stat, before it was stopped
    bool crashed = false;
    QVector<Frame> frames; // innermost first
    std::optional<FrameGap> gap; // more frames than the limit: both ends kept
    // Collection detail for the analysis: the system call the thread sat in
    // before it was stopped (/proc/PID/task/TID/syscall), -1 when unknown.
    int syscall = -1;
};

struct Module
{
    QString path;
    quint64 start = 0;
    quint64 end = 0;
    std::optional<QString> buildId; // lowercase hex
};

struct Application
{
    QString name;
    std::optional<QString> executable;
    std::optional<QString> version;
    std::optional<QString> programName;
    std::optional<QString> productName;
    std::optional<QString> bugAddress;
    qint64 pid = 0;
    bool restarted = false;
    bool safer = false;
    std::optional<QString> platform;
    std::optional<QString> display;
    // What the crashed process told pelcor of itself (restartfacts.h). The
    // command line and the working directory are local only: kept in the JSON
    // report for the dialog's Restart, never in the text report, the summary
    // or anything sent.
    bool restartedInstance = false; // it was itself started by a restart
    bool restartAllowed = true; // it may be restarted again
    std::optional<QByteArrayList> commandLine; // program first
    // The command line or LD_PRELOAD reached pelcor cut short (or not at all):
    // a restart from them would not be the application as it ran.
    bool restartFactsCut = false;
    std::optional<QByteArray> workingDirectory;
    std::optional<QString> libraryVersion;
    // The emergency save function ran to its end; unknown from older libraries.
    std::optional<bool> emergencySaveRan;
};

struct Signal
{
    int number = 0;
    QString name;
    std::optional<int> code;
    std::optional<QString> codeName;
    std::optional<quint64> address;
    std::optional<QString> description;
    // A process sent the signal (kill, tgkill, sigqueue; raise and abort are the
    // process itself), rather than the kernel for a fault; the sender's process
    // id where it is known.
    bool sentByProcess = false;
    std::optional<qint64> senderPid;
    bool stackOverflow = false; // the crashed thread ran out of stack
};

// Why the process ended, in its own words: what glibc printed before it
// aborted, the exception nothing caught, Qt's fatal message, or what the
// application itself last said went wrong. Every text is the crashed
// process's, bytes as it wrote them (at most a few KiB), never trusted:
// filtered wherever it is shown.
struct Reason
{
    enum class Kind {
        Assertion, // a failed assert(), Q_ASSERT or Q_ASSERT_X
        HeapCorruption, // one of malloc's integrity checks
        StackSmashing, // the stack protector found its canary overwritten
        BufferOverflow, // a fortified function's bounds check
        UncaughtException, // std::terminate with an exception in flight
        QtFatal, // qFatal()
        AbortMessage, // any other text glibc or the C++ runtime kept before it aborted
        ApplicationMessage, // only the application's own last error message is known
    };
    Kind kind = Kind::AbortMessage;
    QByteArray message;
    // The type of an uncaught exception, demangled, where the crash was one.
    std::optional<QString> exceptionType;
    // The application's own last error message, beside a more specific reason.
    std::optional<QByteArray> applicationMessage;
};

// One of the application's last Qt messages before the crash.
struct LoggedMessage
{
    QDateTime time; // UTC
    QString type; // "debug", "info", "warning", "critical", "fatal"
    QByteArray category;
    QByteArray text;
};

struct System
{
    QString kernel;
    QString os;
    QString qt;
    QString arch;
};

// What came of asking debuginfod servers for the debug files of the modules
// whose frames had no names.
struct SymbolsFetch
{
    enum class State {
        Off, // debuginfod=false, or no server named
        NotNeeded, // every module in the frames has its debug information here
        Fetching, // the first report; a better one follows
        Done,
        NotAllowed, // a privileged crash: nothing of it goes to a server
    };
    struct Fetched
    {
        QString module;
        QString buildId;
        QString server; // without any credentials it was named with
    };
    struct NotFound
    {
        QString module;
        QString buildId;
    };
    State state = State::Off;
    QVector<Fetched> fetched;
    QVector<NotFound> notFound;
};

struct Report
{
    QDateTime time; // UTC
    Application application;
    Signal signal;
    std::optional<int> crashedThread;
    QVector<Thread> threads;
    QVector<Module> modules;
    System system;
    QStringList incomplete;
    // Where systemd-coredump keeps the full core of this crash, once known.
    std::optional<QString> storedCore;
    // How pelcor's snapshot was taken: "ptrace", or where a sandbox refused
    // that, "process_vm_readv" or "socket". Not set for the kernel's cores.
    std::optional<QString> capture;
    // None for a fault, or for an abort() that said nothing.
    std::optional<Reason> reason;
    // The application's last Qt messages, oldest first; empty when none were recorded.
    QVector<LoggedMessage> messages;
    // Set by the analysis of pelcor's own snapshots; not for the kernel's cores.
    std::optional<SymbolsFetch> symbols;
};

} // namespace Pelcor

#endif
