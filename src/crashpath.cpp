// The default crash handler's sequence, and the trampoline that enters it.
// Signal context throughout (see ostrel.cpp).
#include "ostrel.h"
#include "ostrel_p.h"

#include "crashoutput_p.h"
#include "crashpath_p.h"
#include "descriptors_p.h"
#include "handlerstate_p.h"
#include "metadata_p.h"
#include "aboutdatalink_p.h"
#include "parking_p.h"
#include "pidpath_p.h"
#include "savedcontext_p.h"
#include "spawn_p.h"
#include "contract/metadatalines.h"
#include "contract/reporteroptions.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace Ostrel {

std::atomic<pid_t> s_crashingThread{0};

// Signal context.
pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Signal context.
void unblockSignals(bool withAlarm)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : fatalSignals)
        sigaddset(&mask, sig);
    if (withAlarm)
        sigaddset(&mask, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}

// Signal context.
void unblockFatalSignals()
{
    unblockSignals(false);
}

namespace {

// The handler type carries only the signal number. The library installs a
// trampoline that notes where the signal came from, for the first thread that
// takes one (the one that handles the crash), and calls the handler.
struct SignalOrigin
{
    int signo = 0;
    int code = 0;
    bool unread = false; // noted for an entry of the handler that has not read it yet
};

std::atomic<pid_t> s_notingThread{0};
SignalOrigin s_notedOrigin;
// The thread whose handler asked to run its faulting instruction again.
std::atomic<pid_t> s_faultAgainThread{0};

} // namespace

// Signal context.
void crashSignalTrampoline(int sig, siginfo_t *info, void *context)
{
    const pid_t self = currentThreadId();
    pid_t noting = 0;
    const bool outermost = s_notingThread.compare_exchange_strong(noting, self);
    const bool notes = outermost || noting == self;
    // The context of the crash itself, or of a thread that faults while another
    // handles a crash (it waits in the handler from now on); not the contexts
    // of faults inside the handler.
    if (outermost || !notes)
        recordSavedContext(self, context, info, outermost);
    if (notes) {
        s_notedOrigin.signo = sig;
        s_notedOrigin.code = info ? info->si_code : SI_USER;
        s_notedOrigin.unread = true;
    }

    const HandlerType target = s_signalTarget.load();
    if (!target) {
        // Only while setCrashHandler(nullptr) is between its two stores.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    target(sig);

    if (s_faultAgainThread.load() == self) {
        // The default action is back in place: on return the instruction faults
        // again and the kernel ends the process with the fault's own signal
        // information, in a core whose first frame is the faulting function.
        auto *interrupted = static_cast<ucontext_t *>(context);
        sigdelset(&interrupted->uc_sigmask, sig);
        sigdelset(&interrupted->uc_sigmask, SIGALRM);
        return;
    }
    if (outermost) {
        s_notedOrigin.unread = false;
        s_notingThread.store(0);
    }
}

namespace {

// Signal context.
void crashOnSigTerm(int)
{
    // The crash signal must reach the handler on the thread that is handling the
    // crash: on any other thread it would only wait there (defaultCrashHandler).
    const pid_t handling = s_crashingThread.load();
    if (handling != 0 && handling != currentThreadId()) {
        syscall(SYS_tgkill, getpid(), handling, SIGTERM);
        return;
    }
    raise(s_originalSignal);
}

// A restarted instance that crashes sooner than this after its start is
// reported like any other, but not restarted again: a program that crashes
// soon after every start comes back once, not for ever.
constexpr long long restartGuardMs = 60000;

// A restarted instance that crashes within its first minute would otherwise
// restart for ever. Decided once, at the first entry, so that the restart, the
// reporter's command line and its environment agree.
int s_restartAllowedAtCrash = -1;

// Signal context.
bool restartAllowed()
{
    if (s_restartAllowedAtCrash < 0) {
        timespec now = {0, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - s_loadTime.tv_sec) * 1000LL
            + (now.tv_nsec - s_loadTime.tv_nsec) / 1000000;
        s_restartAllowedAtCrash = !s_restartedInstance || elapsedMs >= restartGuardMs ? 1 : 0;
    }
    return s_restartAllowedAtCrash == 1;
}

namespace ReporterOption = Contract::ReporterOption;

// Signal context.
void addReporterOptions(Metadata &data, char *sigText, std::size_t sigTextSize, char *pidText,
                        std::size_t pidTextSize, int sig)
{
    if (!s_platformName.isEmpty())
        data.add(ReporterOption::platform, s_platformName.constData());
    if (s_platformName == "xcb") {
        // An option never gets an empty value: without any display name it is left out.
        const char *display
            = s_displayName.isEmpty() ? getenv("DISPLAY") : s_displayName.constData();
        if (display)
            data.add(ReporterOption::display, display);
    }

    data.add(ReporterOption::appName, s_appName ? s_appName.get() : "<unknown>");
    if (loadedByNolvainit)
        data.addBool(ReporterOption::nolvaInit);
    if (s_appPath && s_appPath[0])
        data.add(ReporterOption::appPath, s_appPath.get());

    formatDecimal(sigText, sigTextSize, sig, "");
    data.add(ReporterOption::signalNumber, sigText);
    formatDecimal(pidText, pidTextSize, QCoreApplication::applicationPid(), "");
    data.add(ReporterOption::pid, pidText);

    if (const NolvaAboutData *about = applicationAboutData()) {
        if (about->internalVersion())
            data.add(ReporterOption::appVersion, about->internalVersion());
        if (about->internalProgramName())
            data.add(ReporterOption::programName, about->internalProgramName());
        if (about->internalBugAddress())
            data.add(ReporterOption::bugAddress, about->internalBugAddress());
        if (about->internalProductName())
            data.add(ReporterOption::productName, about->internalProductName());
    }

    if (s_flags & SaferDialog)
        data.addBool(ReporterOption::safer);
    if ((s_flags & AutoRestart) && s_autoRestartCommandLine && restartAllowed())
        data.addBool(ReporterOption::restarted);
}

// Signal context. True when the current entry of the handler was caused by an
// instruction of this thread that the kernel stopped, not by a signal that a
// process sent (kill, raise, abort: si_code <= 0).
bool enteredByFault(int sig)
{
    if (s_notingThread.load() != currentThreadId() || !s_notedOrigin.unread
        || s_notedOrigin.signo != sig)
        return false;
    s_notedOrigin.unread = false;
    const bool faultSignal = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    return faultSignal && s_notedOrigin.code > 0;
}

// Signal context. The last guard: should the instruction not fault again (the
// page was mapped or the file extended meanwhile, or the "fault" was queued by
// the process itself), the process still ends by the signal of the crash.
void endByCrashSignal(int)
{
    setCrashHandler(nullptr);
    raise(s_originalSignal);
    _exit(255);
}

// Signal context. Called with the default actions restored. For a fault, asks
// the trampoline to return to the faulting instruction, so that the kernel ends
// the process with the fault's own signal information; otherwise the caller
// re-raises.
bool returnToFaultAgain(bool fault)
{
    if (!fault)
        return false;
    struct sigaction guard = {};
    guard.sa_handler = endByCrashSignal;
    sigemptyset(&guard.sa_mask);
    guard.sa_flags = SA_ONSTACK;
    sigaction(SIGALRM, &guard, nullptr);
    alarm(1);
    s_faultAgainThread.store(currentThreadId());
    return true;
}

} // namespace

// Signal context.
void defaultCrashHandler(int sig)
{
    // Counts entries, plus one after the first-entry stage, so that every stage
    // runs at most once when the handler itself faults.
    static int crashRecursionCounter = 0;

    // A crash on a second thread while another thread handles one waits here
    // for the process to end. Run concurrently, the stages would start two
    // reporters, write the metadata file twice at once, or end the process
    // under the first thread's reporter. Re-entries on the handling thread
    // itself go on and are sorted out by the counter.
    const pid_t self = currentThreadId();
    pid_t handling = 0;
    if (!s_crashingThread.compare_exchange_strong(handling, self) && handling != self) {
        for (;;)
            pause();
    }

    const bool fault = enteredByFault(sig);
    ++crashRecursionCounter;
    s_originalSignal = sig;

    // The kernel blocks sig while its handler runs, and a fault under a blocked
    // signal kills the process outright. Unblocked, a fault in one of the stages
    // below (or the crash signal raised by crashOnSigTerm) enters the handler
    // again, and the counter decides what that entry still does. The alarm must
    // come through even where the application blocks SIGALRM.
    unblockSignals(true);
    takeLateSignals();

    signal(SIGALRM, SIG_DFL);
    alarm(3);

    if (crashRecursionCounter < 2) {
        if (s_emergencySaveFunction) {
            s_emergencySaveFunction(sig);
            // Not reached when the save function faults: the handler's next
            // entry goes on without it, and the entry keeps saying "0".
            s_channel.noteEmergencySaveRan();
        }
        parkOtherThreads();
        if ((s_flags & AutoRestart) && s_autoRestartCommandLine && restartAllowed()) {
            // The pause gives the bus daemon and the X server time to notice.
            releaseDescriptors(s_metadataDirectory.heldDescriptor());
            QThread::sleep(1);
            startProcess(s_autoRestartCommandLine.argc,
                         const_cast<const char **>(s_autoRestartCommandLine.argv), false);
        }
        ++crashRecursionCounter;
    }

    if (crashRecursionCounter <= 2) {
        parkOtherThreads();
        signal(SIGTERM, crashOnSigTerm);

        // Room for every value of the types, minus sign included.
        char sigText[12];
        char pidText[21];

        Metadata data(s_pelcorPath.get());
        MetadataINIWriter writer(s_metadataDirectory, metadataFileNameOfThisProcess());
        if (writer.isWritable()) {
            writer.add(Contract::MetadataLines::executableEntry, s_appFilePath ? s_appFilePath.get() : "", MetadataWriter::No);
            data.setAdditionalWriter(&writer);
        }
        addReporterOptions(data, sigText, sizeof(sigText), pidText, sizeof(pidText), sig);
        const char *const *channel
            = s_channel.entriesAtCrash(restartAllowed(), socketPathOfThisProcess());
        for (const char *const *entry = channel; *entry; ++entry)
            writer.addEntryLine(*entry);
        data.close();

        CrashMessage()
            .text("Ostrel: Application '")
            .text(s_appName ? s_appName.get() : "<unknown>")
            .text("' crashing...\n")
            .write();

        if (s_launchPelcor != 1 && s_reporterMissingLine)
            CrashMessage().text(s_reporterMissingLine.get()).write();

        releaseDescriptors(-1);

        if (s_launchPelcor != 1) {
            setCrashHandler(nullptr);
            if (returnToFaultAgain(fault))
                return;
            raise(sig);
            s_crashingThread.store(0);
            return;
        }
        startProcess(int(data.argc), data.argv, true, channel,
                     s_channel.smallEntriesAtCrash(restartAllowed(), socketPathOfThisProcess()));
    }

    // A SIGTERM during the wait for the reporter ends up here.
    removeSocketFile();

    if (crashRecursionCounter < 4 && !s_reporterStarted)
        CrashMessage().text("Unable to start Pelcor\n").write();

    if (endsBySignalAfterReporter()) {
        CrashMessage()
            .text(coreConfig()->isProcess() ? "Re-raising signal for core dump handling.\n"
                                            : "Re-raising signal for CI (CI is set).\n")
            .write();
        setCrashHandler(nullptr);
        if (returnToFaultAgain(fault))
            return;
        raise(sig);
    }
    _exit(255);
}

} // namespace Ostrel
