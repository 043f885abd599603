// A small application that links the library, configures it from its command
// line and then crashes. Its restarted instance (OSTREL_AUTO_RESTARTED set)
// records how it was started and exits with status 0.
//
//   crashapp [options]
//     --gui                   use a QGuiApplication (platform name, X display)
//     --flags <n>             Ostrel::setFlags(n)
//     --save                  an emergency save function that notes its calls
//     --save-crash            an emergency save function that faults
//     --about v,p,b,n         about data (an empty item is left unset)
//     --nolvainit             set loadedByNolvainit
//     --signal <name>         SEGV (a real fault), BUS, FPE, ILL, ABRT (abort())
//     --open-fds <n>          open n extra descriptors before crashing
//     --fork-handler-hang     register a fork handler that never returns
//     --ignore-sigchld        set SIGCHLD to SIG_IGN
//     --hang-in-save          an emergency save function that never returns
//     --env-fill <n>          pad the environment to exactly n entries
//     --init                  call Ostrel::initialize() again before crashing
//     --no-app                crash without constructing an application object
//     --no-core               (always on) core limit 0, so no core files are left
// Environment:
//   CRASHAPP_LOG              file that receives one line per event
#include <ostrel.h>
#include <nolvaaboutdata.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void logLine(const QByteArray &line)
{
    const QByteArray path = qgetenv("CRASHAPP_LOG");
    if (path.isEmpty())
        return;
    // Plain system calls: this also runs inside the crash handler.
    const int fd = open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const QByteArray text = line + '\n';
    const ssize_t ignored = write(fd, text.constData(), size_t(text.size()));
    Q_UNUSED(ignored);
    close(fd);
}

QByteArray blockedSignals()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:"))
            return line.mid(7).trimmed();
    }
    return "?";
}

void saveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
}

void crashingSaveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
    *static_cast<volatile int *>(nullptr) = 1;
}

void hangingSaveFunction(int sig)
{
    logLine("save " + QByteArray::number(sig));
    for (;;)
        pause();
}

void hangingForkHandler()
{
    for (;;)
        pause();
}

void padEnvironment(int entries)
{
    int count = 0;
    for (char **e = environ; e && *e; ++e)
        ++count;
    for (int i = count; i < entries; ++i) {
        const QByteArray name = "CRASHAPP_PAD_" + QByteArray::number(i);
        setenv(name.constData(), "x", 1);
    }
}

[[noreturn]] void crash(const QByteArray &name)
{
    logLine("crashing");
    if (name == "ABRT")
        abort();
    if (name == "BUS")
        raise(SIGBUS);
    else if (name == "FPE")
        raise(SIGFPE);
    else if (name == "ILL")
        raise(SIGILL);
    else
        *static_cast<volatile int *>(nullptr) = 1;
    _exit(99);
}

} // namespace

int main(int argc, char **argv)
{
    // No core files from the tests' crashes.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QByteArray signalName = "SEGV";
    bool gui = false, noApp = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gui") == 0)
            gui = true;
        else if (strcmp(argv[i], "--no-app") == 0)
            noApp = true;
        else if (strcmp(argv[i], "--env-fill") == 0 && i + 1 < argc)
            padEnvironment(atoi(argv[i + 1]));
    }

    std::unique_ptr<QCoreApplication> app;
    if (!noApp)
        app.reset(gui ? new QGuiApplication(argc, argv) : new QCoreApplication(argc, argv));

    if (!qEnvironmentVariableIsEmpty("OSTREL_AUTO_RESTARTED")) {
        QByteArray line = "restarted sigblk=" + blockedSignals() + " args=";
        for (int i = 1; i < argc; ++i)
            line += QByteArray(argv[i]) + (i + 1 < argc ? " " : "");
        logLine(line);
        return 0;
    }

    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const QByteArray next = i + 1 < argc ? QByteArray(argv[i + 1]) : QByteArray();
        if (arg == "--flags")
            Ostrel::setFlags(Ostrel::CrashFlags(next.toInt()));
        else if (arg == "--save")
            Ostrel::setEmergencySaveFunction(saveFunction);
        else if (arg == "--save-crash")
            Ostrel::setEmergencySaveFunction(crashingSaveFunction);
        else if (arg == "--hang-in-save")
            Ostrel::setEmergencySaveFunction(hangingSaveFunction);
        else if (arg == "--nolvainit")
            Ostrel::loadedByNolvainit = true;
        else if (arg == "--signal")
            signalName = next;
        else if (arg == "--about") {
            const QList<QByteArray> items = next.split(',');
            NolvaAboutData about;
            if (!items.value(0).isEmpty())
                about.setVersion(items.value(0));
            if (!items.value(1).isEmpty())
                about.setProgramName(items.value(1));
            if (!items.value(2).isEmpty())
                about.setBugAddress(items.value(2));
            if (!items.value(3).isEmpty())
                about.setProductName(items.value(3));
            NolvaAboutData::setApplicationData(about);
        } else if (arg == "--open-fds") {
            for (int n = 0; n < next.toInt(); ++n)
                open("/dev/null", O_RDONLY);
        } else if (arg == "--fork-handler-hang") {
            pthread_atfork(hangingForkHandler, nullptr, nullptr);
        } else if (arg == "--ignore-sigchld") {
            signal(SIGCHLD, SIG_IGN);
        } else if (arg == "--init") {
            Ostrel::initialize();
        }
    }

    logLine("handler " + QByteArray(Ostrel::crashHandler() ? "installed" : "none"));
    crash(signalName);
}
