// pelcor-coredump-processor: crash reports from the cores that systemd-coredump
// stores, for crashes whose report pelcor did not write while the process was
// still there (OSTREL_DUMP_ONLY, pelcor missing or failing).
//
//   pelcor-coredump-processor --scan
//       Handles every metadata file of the crash library that waits in this
//       user's metadata directory: waits, bounded, for the crash's core to be
//       stored, then handles it; a metadata file whose core does not arrive in
//       time is removed, and so is one of another user's, unread. The systemd
//       user path unit runs this.
//   pelcor-coredump-processor <core file>
//       Handles one stored core.
//   pelcor-coredump-processor --help | --version
//
// Exit status: 0 when everything was handled, 1 when a report could not be
// written or a core could not be read, 2 for a wrong command line.
#include "coredumpjob.h"
#include "messages.h"
#include "render.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

constexpr char programName[] = "pelcor-coredump-processor";

void say(const QString &line)
{
    Pelcor::printLine(QLatin1String(programName) + QStringLiteral(": ") + line);
}

void printUsage(FILE *stream)
{
    fprintf(stream,
            "usage: %s --scan | <core file> | --help | --version\n"
            "Turns the cores that systemd-coredump stored for this user's crashes into\n"
            "crash reports, with the facts the crash library left in its metadata files.\n"
            "  --scan       handle every pending metadata file (waits up to %d s for\n"
            "               each crash's core to be stored)\n"
            "  <core file>  handle one core from %s\n",
            programName, int(Pelcor::crashToCoreMaxUs / 1000000),
            Pelcor::coredumpStorageDirectory().toLocal8Bit().constData());
}

qint64 nowUs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

int scan()
{
    bool failed = false;
    QSet<QString> keep; // could not be handled: left for a later run
    Pelcor::PendingMetadata pending;
    for (;;) {
        Pelcor::removeForeignMetadataFiles();
        bool waiting = false;
        for (const Pelcor::MetadataFile &metadata : pending.list()) {
            if (keep.contains(metadata.path))
                continue;
            if (const auto core = Pelcor::storedCoreFor(metadata)) {
                if (Pelcor::processStoredCore(*core, metadata) == Pelcor::JobResult::Failed) {
                    failed = true;
                    keep.insert(metadata.path);
                }
                continue;
            }
            if (nowUs() - metadata.writtenUs > Pelcor::crashToCoreMaxUs) {
                say(QStringLiteral("no core of process %1 was stored within %2 s of its crash "
                                   "(is its core limit 0?); removing %3")
                        .arg(metadata.pid)
                        .arg(Pelcor::crashToCoreMaxUs / 1000000)
                        .arg(Pelcor::printable(metadata.path)));
                Pelcor::removeMetadataFile(metadata);
                continue;
            }
            waiting = true;
        }
        if (!waiting)
            return failed ? 1 : 0;
        QThread::msleep(250);
    }
}

int handleOne(const QString &path)
{
    const std::optional<Pelcor::StoredCore> core
        = Pelcor::readStoredCore(QFileInfo(path).absoluteFilePath());
    if (!core) {
        say(QStringLiteral("%1 is not named as systemd-coredump names the cores it stores "
                           "(core.<command>.<uid>.<boot id>.<pid>.<time>[.zst|.lz4|.xz])")
                .arg(Pelcor::printable(path)));
        return 2;
    }
    Pelcor::removeForeignMetadataFiles();
    const Pelcor::JobResult result
        = Pelcor::processStoredCore(*core, Pelcor::metadataFileFor(*core));
    return result == Pelcor::JobResult::ReportWritten
            || result == Pelcor::JobResult::AddedToLiveReport
        ? 0
        : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Debug information comes from this machine only.
    unsetenv("DEBUGINFOD_URLS");
    const QStringList arguments = Pelcor::argumentsOf(argc, argv);
    if (arguments.size() != 1) {
        printUsage(stderr);
        return 2;
    }
    const QString &argument = arguments.first();
    if (argument == QLatin1String("--help")) {
        printUsage(stdout);
        return 0;
    }
    if (argument == QLatin1String("--version")) {
        printf("%s %s\n", programName, PELCOR_VERSION);
        return 0;
    }
    const Pelcor::ProcessorLock onlyProcessor;
    if (argument == QLatin1String("--scan"))
        return scan();
    if (argument.startsWith(QLatin1Char('-'))) {
        say(QStringLiteral("unknown option %1").arg(Pelcor::printable(argument)));
        printUsage(stderr);
        return 2;
    }
    return handleOne(argument);
}
