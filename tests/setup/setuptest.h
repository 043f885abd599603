// Runs setup_probe in a sandbox, reads what it prints and what its crash shows.
#ifndef OSTREL_TESTS_SETUPTEST_H
#define OSTREL_TESTS_SETUPTEST_H

#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QMap>
#include <QtCore/QThread>

#include <csignal>

namespace SetupTest {

// Canonical, as the application's own path and directory are.
inline QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}
inline QString probe()
{
    return canonical(CrashTest::binDir() + QStringLiteral("/setup_probe"));
}
inline QString probeDir()
{
    return QFileInfo(probe()).path();
}
// Where the library looks for the pelcor installed with it, for a library file
// in libraryDir (the probe links the library statically: its own directory).
inline QString ownReporterDir(const QString &libraryDir)
{
    const QString place = QStringLiteral(OSTREL_TEST_PELCOR_FROM_LIBRARY);
    return place.startsWith(QLatin1Char('/')) ? place
                                               : QDir::cleanPath(libraryDir + QLatin1Char('/') + place);
}
inline QString qtLibexecDir()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath);
#else
    return QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath);
#endif
}
// The search list after LIBEXEC_PATH's entries. The probe links the library
// statically: the library's file is the program.
inline QStringList fixedEntries(const QString &applicationDir)
{
    return {applicationDir, ownReporterDir(applicationDir), qtLibexecDir(),
            QStringLiteral("/usr/lib/libexec")};
}
// Qt's debug notation of a string list, as the not-found message shows it.
inline QByteArray listNotation(const QStringList &entries)
{
    QByteArrayList quoted;
    for (const QString &entry : entries)
        quoted << '"' + entry.toLocal8Bit() + '"';
    return '(' + quoted.join(", ") + ')';
}
inline QString loader()
{
    return CrashTest::binDir() + QStringLiteral("/setup_loader");
}

struct ProbeRun
{
    CrashTest::Result result;
    QByteArrayList lines; // of standard output
    QMap<QByteArray, QByteArray> state; // "<label>.<key>" -> value

    QByteArray value(const char *label, const char *key) const
    {
        return state.value(QByteArray(label) + '.' + key, QByteArray("(missing)"));
    }
    int errorCount(const QByteArray &text) const { return result.standardError.count(text); }
    // Exited normally with status 0: every step ran.
    bool ok() const { return result.finished && !result.crashed && result.exitCode == 0; }
    QByteArray diagnostics() const
    {
        return result.standardOutput + "\n--- stderr:\n" + result.standardError;
    }
};

inline ProbeRun parseProbeOutput(const CrashTest::Result &result)
{
    ProbeRun run;
    run.result = result;
    run.lines = result.standardOutput.split('\n');
    for (const QByteArray &line : run.lines) {
        const int space = line.indexOf(' ');
        if (space > 0 && line.left(space).contains('.'))
            run.state.insert(line.left(space), line.mid(space + 1));
    }
    return run;
}

inline ProbeRun runProbe(CrashTest::Sandbox &sandbox, const QStringList &steps,
                         const QString &program = probe())
{
    return parseProbeOutput(sandbox.run(steps, 30000, program));
}

// A directory of the sandbox, created on demand.
inline QString sandboxDir(const CrashTest::Sandbox &sandbox, const QString &name)
{
    const QString path = sandbox.path() + QLatin1Char('/') + name;
    QDir().mkpath(path);
    return path;
}

// Places a "pelcor" in directory: the stand-in reporter, which records what it
// was started with, or a file that is not executable.
inline QString placeReporter(const QString &directory, bool executable = true)
{
    const QString path = directory + QStringLiteral("/pelcor");
    if (executable) {
        QFile::link(CrashTest::standinReporter(), path);
        return path;
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

// A copy of the probe in a directory of its own, so that the application's
// directory is one that the test controls.
inline QString copyProbe(const QString &directory)
{
    const QString path = directory + QStringLiteral("/setup_probe");
    QFile::copy(probe(), path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// For the crash at the end of a case: a core pattern that lets the process end
// after the reporter, where one can be faked.
inline void prepareCrash(CrashTest::Sandbox &sandbox)
{
    if (CrashTest::canFakeCorePattern())
        sandbox.setCorePattern("core\n");
}

inline QByteArray optionValue(const QByteArrayList &arguments, const char *name)
{
    const int at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QByteArray("(missing)");
}

inline QByteArray channelEntry(const CrashTest::Result &result, const QByteArray &name)
{
    for (const QByteArray &entry : result.reporterEnvironment()) {
        if (entry.startsWith(name + '='))
            return entry.mid(name.size() + 1);
    }
    return "(missing)";
}

// What the crashed process told the reporter to start again, decoded as pelcor
// decodes it, joined by '|'.
inline QByteArray commandLineToRestart(const CrashTest::Result &result)
{
    QByteArrayList arguments;
    for (const QByteArray &argument : channelEntry(result, "OSTREL_APP_COMMAND_LINE").split(' '))
        arguments << QByteArray::fromPercentEncoding(argument);
    return arguments.join('|');
}

// The crash at the end of the steps reached the reporter, which ran to its end.
inline bool reachedReporter(CrashTest::Sandbox &sandbox, ProbeRun &run)
{
    return run.result.finished && run.result.reporterStarted()
        && sandbox.waitForReport(run.result, "done");
}

// The crash met no handler: the process ended by the fault itself.
inline bool endedByTheFault(const ProbeRun &run)
{
    return run.result.finished && run.result.crashed && run.result.exitCode == SIGSEGV
        && !run.result.reporterStarted() && !run.result.standardError.contains("' crashing...");
}

// The library's handler took the crash and, with no reporter to start, let the
// fault end the process.
inline bool endedByTheLibraryWithoutReporter(const ProbeRun &run, const QByteArray &appName)
{
    return run.result.finished && run.result.crashed && run.result.exitCode == SIGSEGV
        && !run.result.reporterStarted()
        && run.result.standardError.contains("Ostrel: Application '" + appName + "' crashing...");
}

// The application's own handler took the crash (setup_probe's ends with 42).
inline bool endedByOwnHandler(const ProbeRun &run)
{
    return run.result.finished && !run.result.crashed && run.result.exitCode == 42
        && !run.result.reporterStarted();
}

// A program for setApplicationFilePath that writes the command line it was
// started with, '|' after each argument, into the sandbox's file "restarted"
// (whole once it is there).
inline QString placeRestartRecorder(const CrashTest::Sandbox &sandbox)
{
    const QString program = sandboxDir(sandbox, QStringLiteral("bin")) + QStringLiteral("/app");
    QFile script(program);
    script.open(QIODevice::WriteOnly);
    const QByteArray file = QFile::encodeName(sandbox.path()) + "/restarted";
    script.write("#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + file + ".part' && mv '" + file
                 + ".part' '" + file + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return program;
}

// What the restart recorder wrote; empty when it wrote nothing within timeoutMs.
inline QByteArray waitForRestart(const CrashTest::Sandbox &sandbox, int timeoutMs = 15000)
{
    QFile written(sandbox.path() + QStringLiteral("/restarted"));
    QElapsedTimer timer;
    timer.start();
    while (!written.exists() && timer.elapsed() < timeoutMs)
        QThread::msleep(50);
    return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
}

} // namespace SetupTest

#endif
