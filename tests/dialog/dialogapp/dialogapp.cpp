// The application whose crash the end-to-end dialog tests and the dialog
// benchmark show: a GUI application named "Dialog Test App" that crashes at its
// first start and, started again, notes that and exits.
//
//   dialogapp [--safer] [--save] [--core] [--fault-time <file>]
//     --safer              Ostrel::setFlags(SaferDialog)
//     --save               an emergency save function (that saves nothing)
//     --core               a QCoreApplication: no platform, no display
//     --fault-time <file>  write CLOCK_MONOTONIC in ns right before the fault
// Environment:
//   DIALOGAPP_LOG          one line per start: "start marker=<OSTREL_AUTO_RESTARTED>
//                          cwd=<working directory> args=<arguments, each followed by '|'>"
#include <nolvaaboutdata.h>
#include <ostrel.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Returns how many starts the log held before this one.
int noteStart(int argc, char **argv)
{
    QFile log(QFile::decodeName(qgetenv("DIALOGAPP_LOG")));
    if (log.fileName().isEmpty() || !log.open(QIODevice::ReadWrite | QIODevice::Append))
        return 0;
    log.seek(0);
    const int earlier = log.readAll().count('\n');
    QByteArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments += QByteArray(argv[i]) + '|';
    char directory[4096] = {};
    if (!getcwd(directory, sizeof directory))
        directory[0] = '\0';
    log.write("start marker=" + qgetenv("OSTREL_AUTO_RESTARTED") + " cwd=" + QByteArray(directory)
              + " args=" + arguments + '\n');
    return earlier;
}

// Signal context. Returns at once: what the report tells is only that it ran.
void saveNothing(int) { }

void writeFaultTime(const char *path)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE *file = fopen(path, "w")) {
        fprintf(file, "%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
        fclose(file);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    bool safer = false, core = false, save = false;
    const char *faultTime = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--safer") == 0)
            safer = true;
        else if (strcmp(argv[i], "--save") == 0)
            save = true;
        else if (strcmp(argv[i], "--core") == 0)
            core = true;
        else if (strcmp(argv[i], "--fault-time") == 0 && i + 1 < argc)
            faultTime = argv[++i];
    }
    std::unique_ptr<QCoreApplication> app(core ? new QCoreApplication(argc, argv)
                                               : new QGuiApplication(argc, argv));
    NolvaAboutData about;
    about.setProgramName("Dialog Test App");
    about.setVersion("2.0");
    NolvaAboutData::setApplicationData(about);

    if (noteStart(argc, argv) > 0)
        return 0;
    if (safer)
        Ostrel::setFlags(Ostrel::SaferDialog);
    if (save)
        Ostrel::setEmergencySaveFunction(saveNothing);
    if (faultTime)
        writeFaultTime(faultTime);
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    return 1;
}
