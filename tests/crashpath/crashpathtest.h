// What the crash tests of this folder share on top of CrashTest::Sandbox.
#ifndef OSTREL_TESTS_CRASHPATHTEST_H
#define OSTREL_TESTS_CRASHPATHTEST_H

#include "crashtest.h"
#include "descriptorlimit.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace CrashPath {

// Exit status of a crash that reached the reporter and ended after it.
constexpr int reporterDoneStatus = 253;

inline bool machineCorePatternIsPiped()
{
    QFile file(QStringLiteral("/proc/sys/kernel/core_pattern"));
    return file.open(QIODevice::ReadOnly) && file.read(1) == "|";
}

// Most cases expect the end by status 253, which needs a core pattern that is
// not piped. Fakes one where the machine pipes its cores and that is possible.
inline bool usePlainCorePattern(CrashTest::Sandbox &sandbox)
{
    if (!machineCorePatternIsPiped())
        return true;
    if (!CrashTest::canFakeCorePattern())
        return false;
    sandbox.setCorePattern("core\n");
    return true;
}

inline QByteArray canonicalBinDir()
{
    return QFile::encodeName(QFileInfo(CrashTest::crashApp()).canonicalPath());
}

inline QByteArray pelcorPath(const CrashTest::Sandbox &sandbox)
{
    return QFile::encodeName(sandbox.libexecDir() + QStringLiteral("/pelcor"));
}

// Expands "@PELCOR@", "@PID@" and "@BIN@" in an expected argument vector.
inline QByteArrayList expand(const QByteArrayList &pattern, const CrashTest::Sandbox &sandbox,
                             qint64 pid)
{
    QByteArrayList expanded;
    for (QByteArray element : pattern) {
        element.replace("@PELCOR@", pelcorPath(sandbox));
        element.replace("@PID@", QByteArray::number(pid));
        element.replace("@BIN@", canonicalBinDir());
        expanded << element;
    }
    return expanded;
}

inline bool socketFileExists(const CrashTest::Sandbox &sandbox, qint64 pid)
{
    return QFileInfo::exists(sandbox.runtimeDir() + QStringLiteral("/ostrel_%1").arg(pid));
}

// The log of the restarted instance arrives after the crashed process ended.
inline QByteArray waitForLogLineStartingWith(CrashTest::Sandbox &sandbox, CrashTest::Result &result,
                                             const QByteArray &prefix, int timeoutMs = 15000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        sandbox.reread(result);
        for (const QByteArray &line : result.log) {
            if (line.startsWith(prefix))
                return line;
        }
        if (timer.elapsed() > timeoutMs)
            return QByteArray();
        QThread::msleep(50);
    }
}

} // namespace CrashPath

// The run ended with status 253 after the reporter.
#define CRASHPATH_VERIFY_REPORTER_DONE(result)                                                     \
    do {                                                                                           \
        QVERIFY2((result).finished, (result).standardError.constData());                           \
        QVERIFY2(!(result).crashed, (result).standardError.constData());                           \
        QCOMPARE((result).exitCode, CrashPath::reporterDoneStatus);                                \
    } while (false)

#define CRASHPATH_REQUIRE_PLAIN_CORE_PATTERN(sandbox)                                              \
    do {                                                                                           \
        if (!CrashPath::usePlainCorePattern(sandbox))                                              \
            QSKIP("cores are piped to a program here and no plain pattern can be faked (needs "    \
                  "root)");                                                                        \
    } while (false)

#endif
