#include "metadata_p.h"

#include "crashoutput_p.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// What runs in the crash handler is tagged in metadata_p.h: it touches the file
// only with open, write, writev and close, and writes its diagnostics through
// CrashMessage, and forms its lines by copying bytes into a buffer it owns.

namespace Ostrel {

namespace {

bool isOptionKey(const char *key)
{
    return key && key[0] == '-' && key[1] == '-';
}

// A line break inside a key or value would end its line early and let the rest
// pass for further entries or sections.
bool holdsLineBreak(const char *text)
{
    for (const char *p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r')
            return true;
    }
    return false;
}

// Appends text to the line of length bytes in line[capacity], keeping the
// terminating NUL; false, with the line as it was, when it does not fit.
bool appendToLine(char *line, std::size_t capacity, std::size_t &length, const char *text)
{
    const std::size_t size = strlen(text);
    if (size >= capacity - length)
        return false;
    memcpy(line + length, text, size);
    length += size;
    line[length] = '\0';
    return true;
}

// One write, so that the line and its end are never apart in the file.
void writeLine(int fd, const char *text, std::size_t length)
{
    iovec parts[2] = {{const_cast<char *>(text), length}, {const_cast<char *>("\n"), 1}};
    const ssize_t ignored = ::writev(fd, parts, 2);
    Q_UNUSED(ignored);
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
    add(key, Contract::MetadataLines::flagValue, MetadataWriter::Yes);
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

MetadataDirectory::~MetadataDirectory()
{
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

bool MetadataDirectory::open(const QByteArray &path, QByteArray *problem)
{
    // O_NOFOLLOW: the directory's own name must not be a link that someone else
    // could point elsewhere; the components above it are the user's business.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *problem = "cannot open " + path + ": " + QByteArray(strerror(errno));
        return false;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        *problem = "cannot check " + path + ": " + QByteArray(strerror(errno));
        ::close(fd);
        return false;
    }
    if (info.st_uid != getuid()) {
        *problem = path + " is owned by uid " + QByteArray::number(info.st_uid) + ", not by uid "
            + QByteArray::number(getuid());
        ::close(fd);
        return false;
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *problem = path + " is writable by other users";
        ::close(fd);
        return false;
    }

    // The identity first and the descriptor last: a crash in between finds the
    // old descriptor not matching and writes nothing, never into a wrong place.
    m_device.store(info.st_dev);
    m_inode.store(info.st_ino);
    const int previous = m_fd.exchange(fd);
    if (previous >= 0)
        ::close(previous);
    return true;
}

int MetadataDirectory::descriptor() const
{
    const int fd = m_fd.load();
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != m_device.load()
        || info.st_ino != m_inode.load()) {
        CrashMessage()
            .text("Failed to open metadata file: the descriptor of its directory was "
                  "closed or replaced\n")
            .write();
        return -1;
    }
    return fd;
}

MetadataINIWriter::MetadataINIWriter(const QByteArray &path)
{
    if (path.isEmpty())
        return;
    open(AT_FDCWD, path.constData());
}

MetadataINIWriter::MetadataINIWriter(const MetadataDirectory &directory, const QByteArray &fileName)
{
    if (fileName.isEmpty())
        return;
    const int directoryFd = directory.descriptor();
    if (directoryFd < 0)
        return;
    open(directoryFd, fileName.constData());
}

void MetadataINIWriter::open(int directoryFd, const char *path)
{
    // O_NOFOLLOW: a link planted at the file's name would have the handler
    // truncate and write whatever the link points at.
    fd = ::openat(directoryFd, path,
                  O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1 && errno == ELOOP) {
        CrashMessage()
            .text("Failed to open metadata file: a symbolic link is in its place, "
                  "and links are not followed\n")
            .write();
        return;
    }
    if (fd == -1) {
        CrashMessage().text("Failed to open metadata file: ").errorText(errno).text("\n").write();
        return;
    }
    if (fd < 0) {
        CrashMessage().text("MetadataINIWriter: Unexpected fd ").number(fd).text("\n").write();
        abort();
    }

    writable = true;
    writeLine(fd, Contract::MetadataLines::header, sizeof(Contract::MetadataLines::header) - 1);
}

void MetadataINIWriter::add(const char *key, const char *value, BoolValue boolValue)
{
    Q_UNUSED(boolValue); // the value text alone decides what is written
    Q_ASSERT(isOptionKey(key));
    Q_ASSERT(value);
    if (fd < 0)
        return;

    // A line that does not fit is skipped rather than written cut short. A line
    // break inside the entry is not escaped either: the entry is skipped, so that
    // whatever is written is exactly the bytes given, one entry a line.
    std::size_t length = 0;
    iniLine[0] = '\0';
    const bool fits = appendToLine(iniLine, sizeof(iniLine), length, Contract::MetadataLines::keyOf(key))
        && appendToLine(iniLine, sizeof(iniLine), length, "=")
        && appendToLine(iniLine, sizeof(iniLine), length, value)
        && appendToLine(iniLine, sizeof(iniLine), length, "\n");
    if (!fits || holdsLineBreak(key) || holdsLineBreak(value)) {
        CrashMessage()
            .text("Failed to generate metadata line for '")
            .text(key)
            .text("', '")
            .text(value)
            .text("'\n")
            .write();
        return;
    }

    CrashMessage().number((long long)length).text(" -- ").text(iniLine).write();
    const ssize_t ignored = ::write(fd, iniLine, length);
    Q_UNUSED(ignored);
}

void MetadataINIWriter::addEntryLine(const char *entry)
{
    if (fd < 0 || holdsLineBreak(entry))
        return;
    writeLine(fd, entry, strlen(entry));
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
