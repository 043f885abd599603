// The log line of the crash tests' applications: one line per event, appended
// to the file CRASHAPP_LOG names. Plain system calls, so that it may also run
// inside the crash handler (an emergency save function).
#ifndef OSTREL_TESTS_APPLOG_H
#define OSTREL_TESTS_APPLOG_H

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <fcntl.h>
#include <unistd.h>

inline void logLine(const QByteArray &line)
{
    const QByteArray path = qgetenv("CRASHAPP_LOG");
    if (path.isEmpty())
        return;
    const int fd = open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const QByteArray text = line + '\n';
    const ssize_t ignored = write(fd, text.constData(), size_t(text.size()));
    Q_UNUSED(ignored);
    close(fd);
}

#endif
