// Runs setup_probe in a sandbox and reads the state it prints.
#ifndef OSTREL_TESTS_SETUPTEST_H
#define OSTREL_TESTS_SETUPTEST_H

#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>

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

// Places a stand-in reporter named "pelcor" in directory, executable or not.
inline QString placeReporter(const QString &directory, bool executable = true)
{
    const QString path = directory + QStringLiteral("/pelcor");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    file.setPermissions(permissions);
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

} // namespace SetupTest

#endif
