// The reporter's argument vector, built in fixed storage, and its mirror in the
// INI metadata file, both written inside the crash handler. The file is touched
// only with open, write and close.
#ifndef OSTREL_METADATA_P_H
#define OSTREL_METADATA_P_H

#include "contract/metadatalines.h"

#include <QtCore/QByteArray>
#include <QtCore/qglobal.h>

#include <atomic>
#include <cstddef>

#include <sys/types.h>

namespace Ostrel {

class MetadataWriter
{
public:
    enum BoolValue {
        No = 0, // an entry with a value: key and value each take an argument slot
        Yes = 1, // a flag: only the key goes onto the command line
    };

    virtual void add(const char *key, const char *value, BoolValue boolValue) = 0;
    virtual void close() = 0;

protected:
    MetadataWriter() = default;
    virtual ~MetadataWriter() = default;

private:
    Q_DISABLE_COPY_MOVE(MetadataWriter)
};

// Signal context. Collects the argument vector and forwards every entry to at
// most one additional writer, whose own tags say what it does with them. Keeps
// the pointers it is given; copies no text.
class Metadata : public MetadataWriter
{
public:
    // 31 slots hold at most 30 entries and the terminating null.
    static constexpr std::size_t capacity = 31;

    explicit Metadata(const char *cmd);

    // Not owned; attach before adding the entries it should see.
    void setAdditionalWriter(MetadataWriter *writer);
    void add(const char *key, const char *value);
    void addBool(const char *key);
    void close() override;

    const char *argv[capacity];
    std::size_t argc;

private:
    void add(const char *key, const char *value, BoolValue boolValue) override;

    MetadataWriter *m_writer = nullptr;
    Q_DISABLE_COPY_MOVE(Metadata)
};

// The directory that receives the metadata file, opened and checked at set-up
// and held open, so that the crash path writes into exactly that directory
// whatever happens to its path later.
class MetadataDirectory
{
public:
    MetadataDirectory() = default;
    ~MetadataDirectory();

    // Set-up. Opens path, which must be a directory itself (not a link to one),
    // owned by the real user and writable by nobody else. Replaces the directory
    // held so far; on failure keeps it and sets problem.
    bool open(const QByteArray &path, QByteArray *problem);

    // Signal context. The descriptor, or -1 with the reason on standard error
    // when there is none or it no longer refers to the directory opened at
    // set-up (the application closed it and the number was reused).
    int descriptor() const;

    // Signal context. The number held, unchecked and without a message: for
    // keeping it open while other descriptors are closed.
    int heldDescriptor() const { return m_fd.load(); }

private:
    std::atomic<int> m_fd{-1};
    std::atomic<dev_t> m_device{0};
    std::atomic<ino_t> m_inode{0};
    Q_DISABLE_COPY_MOVE(MetadataDirectory)
};

// Appends each entry as "key=value" (the key without its "--") to the metadata
// file, which starts with its header; the file's rules are the reporter's too:
// contract/metadatalines.h. The file is never opened through a symbolic link.
// An entry whose key or value holds a line break is left out, so that every
// entry is exactly one line.
class MetadataINIWriter : public MetadataWriter
{
public:
    // A line and snprintf's NUL.
    static constexpr std::size_t lineBufferSize = Contract::MetadataLines::maxOptionLineBytes + 1;

    explicit MetadataINIWriter(const QByteArray &path);
    // Signal context. The file fileName inside directory; no file when
    // fileName is empty.
    MetadataINIWriter(const MetadataDirectory &directory, const QByteArray &fileName);
    // Does not close the file: close() must be called.
    ~MetadataINIWriter() override = default;

    // Signal context.
    void add(const char *key, const char *value, BoolValue boolValue) override;
    // Signal context. Appends entry ("NAME=value", already encoded so that it
    // holds no line break) as a line of its own, of any length, without
    // echoing it.
    void addEntryLine(const char *entry);
    // Signal context.
    void close() override;
    // Signal context.
    bool isWritable() const;

private:
    void open(int directoryFd, const char *path);

    bool writable = false;
    int fd = -1;
    char iniLine[lineBufferSize] = {};
    Q_DISABLE_COPY_MOVE(MetadataINIWriter)
};

} // namespace Ostrel

#endif // OSTREL_METADATA_P_H
