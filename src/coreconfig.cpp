#include "coreconfig_p.h"

#include <QtCore/QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// More than the kernel keeps (CORENAME_MAX_SIZE, 128 bytes) and any test file.
constexpr int maximumRead = 64 * 1024;

// The file's first bytes, with plain system calls: QFile would bring its
// buffering and file engine into the start of every core application.
QByteArray readStart(const QString &path)
{
    QByteArray bytes;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || bytes.size() >= maximumRead)
            break;
        bytes.append(chunk, int(count));
    }
    ::close(fd);
    return bytes;
}

} // namespace

// core(5): a pattern whose first character is "|" is the command line of a
// program that receives the core dump on its standard input.
CoreConfig::CoreConfig(const QString &path)
{
    // As a text stream reads it: carriage returns are not characters of the line.
    QByteArray bytes = readStart(path);
    bytes.replace("\r", "");
    if (bytes.isEmpty())
        return;

    m_supported = true;
    m_process = bytes.at(0) == '|';
    // The rest of the line after the first character; a pattern that starts
    // with a line break is followed by the next line.
    const int lineEnd = bytes.indexOf('\n', 1);
    m_coredumpd = bytes.mid(1, lineEnd < 0 ? -1 : lineEnd).contains("systemd-coredump");
}

bool CoreConfig::isProcess() const
{
    return m_supported && m_process;
}

bool CoreConfig::isCoredumpd() const
{
    return m_coredumpd;
}

} // namespace Ostrel
