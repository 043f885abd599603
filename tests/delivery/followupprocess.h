// Whether pelcor's detached follow-up for a test's crash still runs.
#ifndef OSTREL_TESTS_FOLLOWUPPROCESS_H
#define OSTREL_TESTS_FOLLOWUPPROCESS_H

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

// The process id of a follow-up pelcor of this sandbox that runs now (its report
// path names the sandbox), or 0.
inline qint64 runningFollowup(const QString &sandboxPath)
{
    const QByteArray needle = sandboxPath.toLocal8Bit();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        const QByteArray commandLine
            = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (commandLine.contains("--followup") && commandLine.contains(needle))
            return entry.toLongLong();
    }
    return 0;
}

inline bool followupRunning(const QString &sandboxPath)
{
    return runningFollowup(sandboxPath) != 0;
}

#endif
