#include "metadata_p.h"

#include "crashoutput_p.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// Signal context: only open/write/close on the file, snprintf into fixed
// buffers, and diagnostics on standard error through CrashMessage.

namespace Ostrel {

namespace {

bool isOptionKey(const char *key)
{
    return key && key[0] == '-' && key[1] == '-';
}

} // namespace

Metadata::Metadata(const char *cmd)
    : argv{}
    , argc(0)
{
    argv[argc++] = cmd;
}

void Metadata::setAdditionalWriter(MetadataWriter *writer)
{
    Q_ASSERT(!m_writer);
    Q_ASSERT(writer);
    m_writer = writer;
}

void Metadata::add(const char *key, const char *value)
{
    add(key, value, MetadataWriter::No);
}

void Metadata::addBool(const char *key)
{
    add(key, "true", MetadataWriter::Yes);
}

void Metadata::add(const char *key, const char *value, BoolValue boolValue)
{
    Q_ASSERT(isOptionKey(key));
    Q_ASSERT(value);
    // The last slot is reserved for the terminating null written by close().
    const std::size_t needed = boolValue == MetadataWriter::No ? 2 : 1;
    Q_ASSERT(argc + needed < capacity);
    if (argc + needed >= capacity)
        return;

    argv[argc++] = key;
    if (boolValue == MetadataWriter::No)
        argv[argc++] = value;

    if (m_writer)
        m_writer->add(key, value, boolValue);
}

void Metadata::close()
{
    Q_ASSERT(argc < capacity);
    if (argc < capacity)
        argv[argc] = nullptr;
    if (m_writer)
        m_writer->close();
}

MetadataINIWriter::MetadataINIWriter(const QByteArray &path)
{
    if (path.isEmpty())
        return;

    fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd == -1) {
        CrashMessage().text("Failed to open metadata file: ").errorText(errno).text("\n").write();
        return;
    }
    if (fd < 0) {
        CrashMessage().text("MetadataINIWriter: Unexpected fd ").number(fd).text("\n").write();
        abort();
    }

    writable = true;
    static const char header[] = "[Ostrel]\n";
    const ssize_t ignored = ::write(fd, header, sizeof(header) - 1);
    Q_UNUSED(ignored);
}

void MetadataINIWriter::add(const char *key, const char *value, BoolValue boolValue)
{
    Q_UNUSED(boolValue); // the value text alone decides what is written
    Q_ASSERT(isOptionKey(key));
    Q_ASSERT(value);
    if (fd < 0)
        return;

    const int length = snprintf(iniLine, sizeof(iniLine), "%s=%s\n", key + 2, value);
    // snprintf reports the length the line would have had; a line that does not
    // fit is skipped rather than written cut short.
    if (length < 0 || std::size_t(length) >= sizeof(iniLine)) {
        CrashMessage()
            .text("Failed to generate metadata line for '")
            .text(key)
            .text("', '")
            .text(value)
            .text("'\n")
            .write();
        return;
    }

    CrashMessage().number(length).text(" -- ").text(iniLine).write();
    const ssize_t ignored = ::write(fd, iniLine, std::size_t(length));
    Q_UNUSED(ignored);
}

void MetadataINIWriter::close()
{
    if (fd >= 0 && ::close(fd) != 0)
        CrashMessage().text("Failed to close metadata file: ").errorText(errno).text("\n").write();
    fd = -1;
    writable = false;
}

bool MetadataINIWriter::isWritable() const
{
    return writable;
}

} // namespace Ostrel
