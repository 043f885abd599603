// faultdemo [flag]
//
// Configures the crash handler according to flag, appends "starting <flag>" to
// "ostreltest_log" in the current directory and crashes by deleting a pointer that
// was never allocated. The instance that the library restarts appends
// "autorestarted <flag>" instead and exits with status 0.
//
//   AR    auto-restart
//   ARD   auto-restart, always directly
//   ES    an emergency save function that appends "saveFunction called"
//   other flags, or none: the library keeps its automatic configuration
//
// Exit status 1 when the log cannot be opened.
#include <ostrel.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtWidgets/QApplication>

#include <cerrno>
#include <cstring>

#include <sys/resource.h>

namespace {

// Shared with saveFunction, which writes through it from inside the crash handler.
QFile output;

void saveFunction(int)
{
    output.write("saveFunction called\n");
    // The process dies by its signal right after this; nothing would flush later.
    output.flush();
}

QByteArray flagFrom(const QStringList &arguments)
{
    return arguments.size() > 1 ? arguments.at(1).toLatin1() : QByteArray();
}

void applyFlag(const QByteArray &flag)
{
    if (flag == "AR")
        Ostrel::setFlags(Ostrel::AutoRestart);
    else if (flag == "ARD")
        Ostrel::setFlags(Ostrel::AutoRestart | Ostrel::AlwaysDirectly);
    else if (flag == "ES")
        Ostrel::setEmergencySaveFunction(saveFunction);
}

void disableCoreFiles()
{
    const rlimit noCore = {0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0)
        qDebug("%s", strerror(errno));
}

// Asked before the application object exists: setting the library up removes
// the marker from the environment.
bool isRestartedInstance()
{
    return !qEnvironmentVariableIsEmpty("OSTREL_AUTO_RESTARTED");
}

void writeLine(const char *text, const QByteArray &flag)
{
    output.write(text);
    output.write(flag);
    output.write("\n");
}

void crash()
{
    // volatile keeps the compiler from seeing (and warning about) a delete of
    // something that is plainly not a heap object; the allocator must see it.
    char *volatile never = reinterpret_cast<char *>(0xdead);
    delete never;
}

} // namespace

int main(int argc, char **argv)
{
    const bool restarted = isRestartedInstance();
    QApplication app(argc, argv);
    const QByteArray flag = flagFrom(QCoreApplication::arguments());
    applyFlag(flag);
    disableCoreFiles();

    output.setFileName(QStringLiteral("ostreltest_log"));
    if (!output.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;

    if (!restarted) {
        writeLine("starting ", flag);
        output.flush();
        crash();
        return 0;
    }

    writeLine("autorestarted ", flag);
    output.close();
    return 0;
}
