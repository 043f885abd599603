// Signal installation and the handler state around it. Every case that installs
// a handler or raises a signal runs in a forked child, so the test process keeps
// the library's initial state and its own dispositions; the parent judges the
// child by its wait status (and by its standard error and what its reporter was
// started with, where it crashes through the default handler).
//
// No application object is constructed here: one would run the library's
// start-up routine and could install the default handler by itself.
#include "coreconfig_p.h"
#include "ostrel.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reported on the child's standard error (which the test output shows); the
// status then tells the parent which check failed.
#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "child check failed, line %d: %s\n", __LINE__, #condition);            \
            _exit(100);                                                                            \
        }                                                                                          \
    } while (false)

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

QString describeStatus(int status)
{
    if (WIFEXITED(status))
        return QStringLiteral("exit %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
    return QStringLiteral("status %1").arg(status);
}

QString expectedSignal(int sig)
{
    return QStringLiteral("signal %1 (%2)").arg(sig).arg(QString::fromLocal8Bit(strsignal(sig)));
}

// Child only: shows the library a core-pattern file of our choosing, through a
// bind mount in a mount namespace of the child's own. Needs root.
bool fakeCorePattern(const char *fixture)
{
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0
        && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && mount(fixture, "/proc/sys/kernel/core_pattern", nullptr, MS_BIND, nullptr) == 0;
}

// Dying children must leave no core files behind, whatever the core pattern.
void makeUndumpable()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

// Qt Test has its own handlers for fatal signals and SIGTERM, on an alternate
// stack of its own; the child drops them so that it starts as a plain process.
void resetSignalHandling()
{
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    sigaltstack(&disabled, nullptr);
}

pid_t forkChild(const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        resetSignalHandling();
        makeUndumpable();
        body();
        _exit(0);
    }
    return pid;
}

// Waits with a generous limit; a child that hangs is killed, so it shows as
// "signal 9".
int waitForChild(pid_t pid, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (timer.elapsed() > timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
    }
    return status;
}

int runInChild(const std::function<void()> &body)
{
    return waitForChild(forkChild(body));
}

void blockFatalSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : fatalSignals)
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
}

volatile sig_atomic_t s_lastSignal = 0;
volatile sig_atomic_t s_deliveries = 0;
volatile sig_atomic_t s_ranOnAlternateStack = 0;

void recordingHandler(int sig)
{
    s_lastSignal = sig;
    ++s_deliveries;
    stack_t stack{};
    if (sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK))
        s_ranOnAlternateStack = 1;
}

void otherHandler(int) { }

// Removes itself from inside the handler and raises the signal again: that must
// end the process with the signal's default action at once.
void removingHandler(int sig)
{
    Ostrel::setCrashHandler(nullptr);
    if (Ostrel::crashHandler())
        _exit(3);
    for (int fatal : fatalSignals) {
        struct sigaction action = {};
        sigaction(fatal, nullptr, &action);
        if (action.sa_handler != SIG_DFL)
            _exit(4);
    }
    raise(sig);
    _exit(5); // the raised signal was not delivered
}

bool catchesSignal(pid_t pid, int sig)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (sig - 1));
    }
    return false;
}

bool pollUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        usleep(1000);
    }
    return true;
}

// Reads until the writers are gone, or gives up after timeoutMs.
QByteArray readUntilEof(int fd, int timeoutMs = 20000)
{
    QByteArray all;
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    while (timer.elapsed() < timeoutMs) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0)
            all.append(buffer, int(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return all;
}

void addFatalSignalRows()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGSEGV") << SIGSEGV;
    QTest::newRow("SIGBUS") << SIGBUS;
    QTest::newRow("SIGFPE") << SIGFPE;
    QTest::newRow("SIGILL") << SIGILL;
    QTest::newRow("SIGABRT") << SIGABRT;
}

} // namespace

class TstSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initialStateIsEmpty();
    void handlerRunsForEachFatalSignal_data() { addFatalSignalRows(); }
    void handlerRunsForEachFatalSignal();
    void otherSignalsKeepTheirDisposition();
    void nullHandlerFromInsideHandlerEndsProcess_data() { addFatalSignalRows(); }
    void nullHandlerFromInsideHandlerEndsProcess();
    void sigTermDuringCrashRaisesCrashSignal();
    void errorMessageStaysInTheProcess_data();
    void errorMessageStaysInTheProcess();
};

// Until something asks for a handler the library catches nothing: a fault ends
// the process as it would without the library.
void TstSignals::initialStateIsEmpty()
{
    const int status = runInChild([] {
        CHILD_CHECK(Ostrel::crashHandler() == nullptr);
        CHILD_CHECK(Ostrel::emergencySaveFunction() == nullptr);
        CHILD_CHECK(!Ostrel::isPelcorEnabled());
        for (int sig : fatalSignals) {
            struct sigaction action = {};
            sigaction(sig, nullptr, &action);
            CHILD_CHECK(!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL);
        }
        raise(SIGSEGV);
        _exit(2); // the signal was caught
    });
    QCOMPARE(describeStatus(status), expectedSignal(SIGSEGV));
}

void TstSignals::handlerRunsForEachFatalSignal()
{
    QFETCH(int, sig);
    const int status = runInChild([sig] {
        // Blocked beforehand, so a delivery proves that the installation unblocks.
        blockFatalSignals();
        stack_t none{};
        CHILD_CHECK(sigaltstack(nullptr, &none) == 0 && (none.ss_flags & SS_DISABLE));
        Ostrel::setCrashHandler(recordingHandler);
        CHILD_CHECK(Ostrel::crashHandler() == recordingHandler);

        stack_t stack{};
        CHILD_CHECK(sigaltstack(nullptr, &stack) == 0);
        CHILD_CHECK(!(stack.ss_flags & SS_DISABLE));
        CHILD_CHECK(stack.ss_size >= std::size_t(MINSIGSTKSZ));

        raise(sig);
        CHILD_CHECK(s_lastSignal == sig);
        CHILD_CHECK(s_ranOnAlternateStack);
        // The disposition survives its first delivery.
        raise(sig);
        CHILD_CHECK(s_deliveries == 2);
    });
    QCOMPARE(describeStatus(status), QStringLiteral("exit 0"));
}

void TstSignals::otherSignalsKeepTheirDisposition()
{
    const int status = runInChild([] {
        signal(SIGTERM, otherHandler);
        signal(SIGUSR1, SIG_IGN);
        struct sigaction before[NSIG] = {};
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, nullptr, &before[sig]);

        Ostrel::setCrashHandler(recordingHandler);
        Ostrel::setCrashHandler(nullptr);

        for (int sig = 1; sig < NSIG; ++sig) {
            if (std::find(std::begin(fatalSignals), std::end(fatalSignals), sig)
                != std::end(fatalSignals))
                continue;
            struct sigaction after = {};
            sigaction(sig, nullptr, &after);
            if (after.sa_handler != before[sig].sa_handler) {
                fprintf(stderr, "disposition of signal %d changed\n", sig);
                _exit(100);
            }
        }
        CHILD_CHECK(Ostrel::crashHandler() == nullptr);
    });
    QCOMPARE(describeStatus(status), QStringLiteral("exit 0"));
}

void TstSignals::nullHandlerFromInsideHandlerEndsProcess()
{
    QFETCH(int, sig);
    const int status = runInChild([sig] {
        Ostrel::setCrashHandler(removingHandler);
        raise(sig);
        _exit(2); // the handler returned
    });
    QCOMPARE(describeStatus(status), expectedSignal(sig));
}

// A SIGTERM that arrives while the default handler deals with a crash must end
// the process as the crash would, not as a plain termination. The child's
// reporter is a script that never ends, so the handler waits for it with its
// SIGTERM handler in place; the parent then sends SIGTERM.
void TstSignals::sigTermDuringCrashRaisesCrashSignal()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fixture = QFile::encodeName(dir.filePath(QStringLiteral("core_pattern")));
    QFile pattern(QFile::decodeName(fixture));
    QVERIFY(pattern.open(QIODevice::WriteOnly));
    pattern.write("|/bin/false %p\n");
    pattern.close();
    const QString reporterPidFile = dir.filePath(QStringLiteral("reporter.pid"));
    QFile reporter(dir.filePath(QStringLiteral("pelcor")));
    QVERIFY(reporter.open(QIODevice::WriteOnly));
    reporter.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(reporterPidFile)
                   + "'\nexec sleep 30\n");
    reporter.close();
    QVERIFY(reporter.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray libexec = QFile::encodeName(dir.path());

    int output[2];
    int ready[2];
    QVERIFY(pipe(output) == 0);
    QVERIFY(pipe(ready) == 0);
    const pid_t pid = forkChild([&output, &ready, &fixture, &libexec] {
        // With cores piped to a program the handler ends by re-raising the
        // signal it recorded, which makes that signal visible to the parent.
        const char mode = fakeCorePattern(fixture.constData()) ? 'p' : 'n';
        close(output[0]);
        close(ready[0]);
        dup2(output[1], STDERR_FILENO);
        setenv("LIBEXEC_PATH", libexec.constData(), 1);
        Ostrel::setPelcorEnabled(true);
        CHILD_CHECK(Ostrel::isPelcorEnabled());
        // From here on only the crash handler can give SIGTERM a handler.
        CHILD_CHECK(write(ready[1], &mode, 1) == 1);
        close(ready[1]);
        raise(SIGBUS);
        _exit(2);
    });
    close(output[1]);
    close(ready[1]);
    char mode = 0;
    const bool started = read(ready[0], &mode, 1) == 1;
    close(ready[0]);

    const auto killReporter = [&reporterPidFile] {
        QFile file(reporterPidFile);
        if (file.open(QIODevice::ReadOnly))
            kill(pid_t(file.readAll().trimmed().toLongLong()), SIGKILL);
    };
    if (!started || !pollUntil([pid] { return catchesSignal(pid, SIGTERM); }, 2500)) {
        kill(pid, SIGKILL);
        close(output[0]);
        killReporter();
        QFAIL(qPrintable(QStringLiteral("the crash handler installed no SIGTERM handler; child: %1")
                             .arg(describeStatus(waitForChild(pid)))));
    }
    // The wait for the reporter has begun once the reporter wrote its id.
    QVERIFY(pollUntil([&reporterPidFile] { return QFileInfo(reporterPidFile).size() > 0; }, 10000));
    QCOMPARE(kill(pid, SIGTERM), 0);
    const int status = waitForChild(pid);
    // The reporter holds the other end of standard error.
    killReporter();
    const QByteArray standardError = readUntilEof(output[0]);
    close(output[0]);

    // The re-raised SIGBUS enters the handler again, which then skips straight
    // to its end: a re-raise when cores are piped, else status 255. The
    // reporter had started, so nothing claims it could not be.
    QVERIFY2(!standardError.contains("Unable to start Pelcor"),
             standardError.right(200).constData());
    const bool piped = mode == 'p' || Ostrel::CoreConfig().isProcess();
    if (mode != 'p')
        qWarning("core pattern not faked (needs root): the recorded signal is not told apart from "
                 "others");
    QCOMPARE(describeStatus(status), piped ? expectedSignal(SIGBUS) : QStringLiteral("exit 255"));
}

void TstSignals::errorMessageStaysInTheProcess_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("replaced") << QStringLiteral("first-message-x")
                              << QStringLiteral("second-message-y");
    QTest::newRow("emptied") << QStringLiteral("first-message-x") << QString();
    QTest::newRow("UTF-8") << QStringLiteral("first-message-x")
                           << QStringLiteral("Gr\u00fc\u00dfe-second-message");
}

// The message is the application's own: a crash through the default handler
// hands neither the first nor the latest to the reporter, on its command line
// or in its environment, nor writes them to standard error.
void TstSignals::errorMessageStaysInTheProcess()
{
    QFETCH(QString, first);
    QFETCH(QString, second);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString started = dir.filePath(QStringLiteral("started"));
    QFile reporter(dir.filePath(QStringLiteral("pelcor")));
    QVERIFY(reporter.open(QIODevice::WriteOnly));
    reporter.write("#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; env; } > '"
                   + QFile::encodeName(started) + "'\n");
    reporter.close();
    QVERIFY(reporter.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray libexec = QFile::encodeName(dir.path());
    const QByteArray errorPath = QFile::encodeName(dir.filePath(QStringLiteral("stderr")));

    const int status = runInChild([&first, &second, &libexec, &errorPath] {
        const int errors = open(errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHILD_CHECK(errors >= 0 && dup2(errors, STDERR_FILENO) == STDERR_FILENO);
        setenv("LIBEXEC_PATH", libexec.constData(), 1);
        // Copies: the library must not keep the caller's strings.
        Ostrel::setErrorMessage(QString(first));
        Ostrel::setErrorMessage(QString(second));
        Ostrel::setPelcorEnabled(true);
        CHILD_CHECK(Ostrel::isPelcorEnabled());
        raise(SIGSEGV);
        _exit(2);
    });
    // After the reporter: status 253, or the signal again where cores are piped.
    const QString end = describeStatus(status);
    QVERIFY2(end == QStringLiteral("exit 253") || end == expectedSignal(SIGSEGV), qPrintable(end));

    QFile startedFile(started);
    QVERIFY2(startedFile.open(QIODevice::ReadOnly), "the reporter was not started");
    const QByteArray reporterSaw = startedFile.readAll();
    QVERIFY(reporterSaw.startsWith(libexec + "/pelcor\n"));
    QVERIFY(reporterSaw.contains("\n--signal\n" + QByteArray::number(SIGSEGV) + '\n'));
    QFile errorFile(QFile::decodeName(errorPath));
    QVERIFY(errorFile.open(QIODevice::ReadOnly));
    const QByteArray standardError = errorFile.readAll();
    QVERIFY2(standardError.contains("crashing..."), standardError.constData());
    for (const QString &message : {first, second}) {
        if (message.isEmpty())
            continue;
        QVERIFY2(!reporterSaw.contains(message.toUtf8()), reporterSaw.constData());
        QVERIFY2(!standardError.contains(message.toUtf8()), standardError.constData());
    }
}

QTEST_APPLESS_MAIN(TstSignals)

#include "tst_signals.moc"
