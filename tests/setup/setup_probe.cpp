// Runs a sequence of set-up steps in a fresh process, prints what the public
// calls show after them and, with a last "crash" step, lets the crash show the
// rest. The handler state, the start-up routine's flag and the reporter search
// list are process-wide, so every case of the set-up tests needs a process of
// its own; this program is that process.
//
//   setup_probe <step>...
//
// Steps, carried out in order:
//   app | app=<a,b,...>     construct the application object; with "=" its argv is
//                           the comma-separated list (empty after "=": no arguments)
//   quit-app                destroy the application object
//   thread-app              construct and destroy an application object on a
//                           thread other than the main one
//   init                    Ostrel::initialize()
//   enable | disable        Ostrel::setPelcorEnabled(true | false)
//   own-handler             install a handler of the application's own
//   own-handler-after=<ms>  the same from a timer of the event loop
//   clear-handler           Ostrel::setCrashHandler(nullptr)
//   flags=<n>               Ostrel::setFlags(n)
//   save | save-null        Ostrel::setEmergencySaveFunction(function | nullptr); the
//                           function writes "emergency save" to standard output
//   filepath=<path>         Ostrel::setApplicationFilePath(path)
//   setenv=<name>=<value> | unsetenv=<name>
//   rm=<path>               remove a file
//   calls=<label>           print what the public calls and sigaction show, one
//                           "<label>.<key> <value>" a line
//   crash                   a null-pointer write
//   loop=<ms>               run the event loop for <ms>
//   rules=<rule>            QLoggingCategory::setFilterRules(rule)
//
// Also printed: "preroutine ..." each time Qt runs its start-up routines, with
// what the library's own routine sees at that moment.
#include "ostrel_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {


void print(const QByteArray &line)
{
    fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void ownHandler(int)
{
    _exit(42);
}

// Signal context: write(2) only.
void saveFunction(int)
{
    static constexpr char line[] = "emergency save\n";
    const ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
    Q_UNUSED(ignored);
}

int *volatile s_nullPointer = nullptr;

// A real fault, with no sanitizer check to report the write before it faults.
#if defined(__clang__)
[[gnu::noinline]] __attribute__((no_sanitize("undefined", "address")))
#else
[[gnu::noinline]]
#endif
void faultByNullWrite()
{
    *s_nullPointer = 1;
}

QByteArray handlerName(Ostrel::HandlerType handler)
{
    if (!handler)
        return "none";
    if (handler == Ostrel::defaultCrashHandler)
        return "default";
    if (handler == ownHandler)
        return "own";
    return "other";
}

// What any caller can learn without the library's internals.
void printCalls(const QByteArray &label)
{
    struct sigaction segv = {};
    sigaction(SIGSEGV, nullptr, &segv);
    const bool caught
        = (segv.sa_flags & SA_SIGINFO) ? segv.sa_sigaction != nullptr : segv.sa_handler != SIG_DFL;
    const QList<QPair<const char *, QByteArray>> values = {
        {"pid", QByteArray::number(qint64(getpid()))},
        {"enabled", Ostrel::isPelcorEnabled() ? "yes" : "no"},
        {"handler", handlerName(Ostrel::crashHandler())},
        {"save", Ostrel::emergencySaveFunction() ? "set" : "none"},
        {"sigsegv", caught ? "caught" : "default"},
    };
    for (const auto &value : values)
        print(label + '.' + value.first + ' ' + value.second);
}

void reportPreRoutine()
{
    print(QByteArray("preroutine instance=") + (QCoreApplication::instance() ? "yes" : "no")
          + " starting=" + (QCoreApplication::startingUp() ? "yes" : "no")
          + " dispatcher=" + (QCoreApplication::eventDispatcher() ? "yes" : "no"));
}

// The application object with an argument vector that outlives it.
class Application
{
public:
    explicit Application(const QByteArrayList &arguments)
        : m_storage(arguments)
    {
        for (QByteArray &argument : m_storage)
            m_argv.push_back(argument.data());
        m_argv.push_back(nullptr);
        m_argc = int(m_storage.size());
        m_app = std::make_unique<QCoreApplication>(m_argc, m_argv.data());
    }

private:
    QByteArrayList m_storage;
    std::vector<char *> m_argv;
    int m_argc = 0;
    std::unique_ptr<QCoreApplication> m_app;
};

// Runs the event loop for ms.
void runLoop(int ms)
{
    QTimer::singleShot(ms, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}

QByteArrayList applicationArguments(const QByteArray &step, const char *self)
{
    if (step == "app")
        return {self};
    const QByteArray list = step.mid(4);
    return list.isEmpty() ? QByteArrayList() : list.split(',');
}

} // namespace

int main(int argc, char **argv)
{
    // Makes this thread Qt's main thread before anything else touches Qt's
    // per-thread data, so that thread-app really builds its object elsewhere.
    QThread::currentThread();
    qAddPreRoutine(reportPreRoutine);

    std::unique_ptr<Application> app;
    for (int i = 1; i < argc; ++i) {
        const QByteArray step = argv[i];
        const int equals = step.indexOf('=');
        const QByteArray value = equals < 0 ? QByteArray() : step.mid(equals + 1);

        if (step == "app" || step.startsWith("app=")) {
            app = std::make_unique<Application>(applicationArguments(step, argv[0]));
        } else if (step == "quit-app") {
            app.reset();
        } else if (step == "thread-app") {
            std::thread([self = argv[0]] { Application other({self}); }).join();
        } else if (step == "init") {
            Ostrel::initialize();
        } else if (step == "enable" || step == "disable") {
            Ostrel::setPelcorEnabled(step == "enable");
        } else if (step == "own-handler") {
            Ostrel::setCrashHandler(ownHandler);
        } else if (step.startsWith("own-handler-after=")) {
            QTimer::singleShot(value.toInt(), [] { Ostrel::setCrashHandler(ownHandler); });
        } else if (step == "clear-handler") {
            Ostrel::setCrashHandler(nullptr);
        } else if (step.startsWith("flags=")) {
            Ostrel::setFlags(Ostrel::CrashFlags(value.toInt()));
        } else if (step == "save" || step == "save-null") {
            Ostrel::setEmergencySaveFunction(step == "save" ? saveFunction : nullptr);
        } else if (step.startsWith("filepath=")) {
            Ostrel::setApplicationFilePath(QString::fromLocal8Bit(value));
        } else if (step.startsWith("setenv=")) {
            const int split = value.indexOf('=');
            qputenv(value.left(split).constData(), value.mid(split + 1));
        } else if (step.startsWith("unsetenv=")) {
            qunsetenv(value.constData());
        } else if (step.startsWith("rm=")) {
            QFile::remove(QString::fromLocal8Bit(value));
        } else if (step.startsWith("calls=")) {
            printCalls(value);
        } else if (step == "crash") {
            faultByNullWrite();
        } else if (step.startsWith("loop=")) {
            runLoop(value.toInt());
        } else if (step.startsWith("rules=")) {
            QLoggingCategory::setFilterRules(QString::fromUtf8(value));
        } else {
            fprintf(stderr, "setup_probe: unknown step %s\n", step.constData());
            return 2;
        }
    }
    return 0;
}
