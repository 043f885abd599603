// A core application (QCoreApplication, linked against Qt Core and the library
// only) that logs every shared object it has mapped and then crashes.
//
// Environment:
//   CRASHAPP_LOG              file that receives "mapped <path>" lines and "crashing"
#include <ostrel.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <sys/resource.h>

namespace {

void logLines(const QByteArrayList &lines)
{
    QFile log(QFile::decodeName(qgetenv("CRASHAPP_LOG")));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    for (const QByteArray &line : lines)
        log.write(line + '\n');
}

QByteArrayList mappedObjects()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {"mapped unreadable"};
    QSet<QByteArray> seen;
    QByteArrayList lines;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QByteArray path = line.mid(slash);
        if (path.contains(".so") && !seen.contains(path)) {
            seen.insert(path);
            lines << "mapped " + path;
        }
    }
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    // Also keeps the linker from dropping the library, which nothing else calls.
    const QByteArray handler = Ostrel::crashHandler() ? "installed" : "none";
    logLines(mappedObjects() << "handler " + handler << "crashing");
    *static_cast<volatile int *>(nullptr) = 1;
    return 99;
}
