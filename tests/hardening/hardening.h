// What the hardening tests share beyond the crash sandbox.
#ifndef OSTREL_TESTS_HARDENING_H
#define OSTREL_TESTS_HARDENING_H

#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

namespace Hardening {

// Makes the run see a core pattern that is not piped, so that the crashed process
// ends with its own exit status. False when that cannot be arranged: the
// machine's pattern is piped and it cannot be replaced for the run.
inline bool useFilePattern(CrashTest::Sandbox &sandbox)
{
    if (CrashTest::canFakeCorePattern()) {
        sandbox.setCorePattern("core\n");
        return true;
    }
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return pattern.open(QIODevice::ReadOnly) && !pattern.read(1).startsWith('|');
}

// A pattern piped to systemd-coredump: with the core-dump processor installed the
// run writes a metadata file, and the crashed process re-raises its signal at the
// end. Needs CrashTest::canFakeCorePattern().
inline void useCoredumpd(CrashTest::Sandbox &sandbox)
{
    sandbox.installCoredumpProcessor();
    sandbox.setCorePattern("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
}

// The value that follows option in the reporter's argument vector.
inline QByteArray reporterOption(const CrashTest::Result &result, const QByteArray &option)
{
    const QByteArrayList arguments = result.reporterArguments();
    const int at = arguments.indexOf(option);
    return at < 0 ? QByteArray() : arguments.value(at + 1);
}

// Copies the test application and the build's libraries into dir, so that a
// user other than the build's owner can run it even when the checkout itself is
// out of that user's reach (a clone under a private temporary directory).
// Returns the copied application; LD_LIBRARY_PATH must name dir + "/lib".
inline QString copyApplicationInto(const QString &dir)
{
    const QString bin = dir + QStringLiteral("/bin");
    const QString lib = dir + QStringLiteral("/lib");
    QDir().mkpath(bin);
    CrashTest::copyBuildLibraries(lib);
    const QString app = bin + QStringLiteral("/crashapp");
    QFile::copy(CrashTest::crashApp(), app);
    return app;
}

} // namespace Hardening

#endif
