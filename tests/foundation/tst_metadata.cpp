// The argument-vector collector and the INI metadata file it mirrors into:
// argument slots, exact file bytes, and the diagnostics on standard error.
#include "metadata_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Ostrel::Metadata;
using Ostrel::MetadataDirectory;
using Ostrel::MetadataINIWriter;
using Ostrel::MetadataWriter;

// Redirects descriptor 2 into a file while alive; text() stops the capture and
// returns what was written. The chain prints through stdio and plain descriptors
// alike, so the capture sits below both.
class StderrCapture
{
public:
    // Text already buffered in stdio is flushed first, so that it still reaches the real standard
    // error and not the capture. The duplicate in m_saved is what restore() later puts back.
    StderrCapture()
    {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        m_file = tmpfile();
        dup2(fileno(m_file), STDERR_FILENO);
    }
    // A failing QCOMPARE or QVERIFY returns from the test at once, often before text() is called;
    // descriptor 2 is given back here in that case. After text() the restore() call does nothing.
    ~StderrCapture()
    {
        restore();
        fclose(m_file);
    }
    Q_DISABLE_COPY_MOVE(StderrCapture)

    QByteArray text()
    {
        restore();
        QByteArray all;
        // Descriptor 2 and m_file shared one file offset, which the captured output has moved to
        // the end. Without going back to the start, nothing would be read.
        rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), m_file)) > 0)
            all.append(buffer, int(n));
        return all;
    }

private:
    // May be called repeatedly: the first call sets m_saved to -1 and later ones return at once.
    void restore()
    {
        if (m_saved < 0)
            return;
        // Must come before dup2, or text still in the stdio buffer would go to the real standard
        // error and be absent from the capture.
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }

    int m_saved = -1;
    FILE *m_file = nullptr;
};

// Sets the process-wide file mode mask for one scope. umask() returns the mask it replaces, and
// the destructor puts that one back.
class UmaskGuard
{
public:
    explicit UmaskGuard(mode_t mask)
        : m_previous(umask(mask))
    {
    }
    ~UmaskGuard() { umask(m_previous); }
    Q_DISABLE_COPY_MOVE(UmaskGuard)

private:
    mode_t m_previous;
};

// A writer followed by bytes that must stay untouched: formatting a line must
// never run past the writer's own buffer.
struct GuardedWriter
{
    // Differs from a terminating zero and from the ASCII text the tests write, so either of them
    // landing in the canary is noticed.
    static constexpr unsigned char pattern = 0xa5;

    explicit GuardedWriter(const QByteArray &path)
        : writer(path)
    {
        memset(canary, pattern, sizeof(canary));
    }
    bool canaryIntact() const
    {
        for (unsigned char byte : canary) {
            if (byte != pattern)
                return false;
        }
        return true;
    }

    // Has to stay declared before canary: members are laid out in declaration order, so bytes
    // written past the writer's end reach the canary.
    MetadataINIWriter writer;
    // Larger than the longest line tried, 3000 bytes, so that even an unchecked copy of it is
    // caught here and does not run on into the stack.
    unsigned char canary[4096];
};

// A file that cannot be opened reads as empty, so a comparison with non-empty content also proves
// that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// The descriptor this process holds open on path, or -1. The filter is applied
// to what the descriptor refers to (a file by default).
int openDescriptorFor(const QString &path, QDir::Filters kinds = QDir::Files)
{
    // The links in /proc/self/fd show resolved paths, so path is resolved as well before
    // comparing. It has to exist for that.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fdDir(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fdDir.entryList(kinds | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fdDir.filePath(name)).symLinkTarget() == target)
            return name.toInt();
    }
    return -1;
}

} // namespace

class TstMetadata : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row, so every one starts with an empty
    // directory and no file left by an earlier row.
    void init();

    void mirrorsEntriesIntoFile();
    void withoutWriterOnlyBuildsVector();
    void emptyPathIsSilentlyNotWritable();
    void missingDirectoryIsReported();
    void existingFileIsTruncated();
    void newFileIsPrivateNonBlockingAndCloseOnExec();
    void lineLengthLimit_data();
    void lineLengthLimit();
    void thirtyEntriesStillClose();
    void bytesAreCopiedUnchanged_data();
    void bytesAreCopiedUnchanged();
    void lineBreakLeavesEntryOut_data();
    void lineBreakLeavesEntryOut();
    void linkAtFilePathIsNotFollowed();
    void directoryIsChecked_data();
    void directoryIsChecked();
    void directoryIsHeldAcrossRename();
    void replacedDirectoryDescriptorIsRefused();

private:
    QString iniPath() const { return m_dir->filePath(QStringLiteral("123.ini")); }

    // A QTemporaryDir cannot be assigned to, hence the pointer: reset() swaps in a new directory,
    // and destroying the old object removes its files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TstMetadata::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TstMetadata::mirrorsEntriesIntoFile()
{
    // Named arrays give each string a known address, which the pointer comparisons below rely on.
    static const char command[] = "BEFEHL";
    static const char key[] = "--ABC";
    static const char value[] = "FOO";
    static const char flag[] = "--Meow";

    StderrCapture capture;
    Metadata data(command);
    MetadataINIWriter writer(QFile::encodeName(iniPath()));
    QVERIFY(writer.isWritable());
    // Comes before the first add(), so that each entry reaches the file as well as the vector.
    data.setAdditionalWriter(&writer);
    data.add(key, value);
    data.addBool(flag);
    data.close();
    const QByteArray printed = capture.text();

    // The command, a key with its value and a flag: 1 + 2 + 1 slots. A flag takes one slot,
    // although the file gets "=true" for it. The slot after the last entry is null, which exec
    // needs to find the end.
    QCOMPARE(data.argc, std::size_t(4));
    // The vector holds the callers' own pointers, not copies.
    QVERIFY(data.argv[0] == command);
    QVERIFY(data.argv[1] == key);
    QVERIFY(data.argv[2] == value);
    QVERIFY(data.argv[3] == flag);
    QVERIFY(!data.argv[4]);

    // Only data was closed, so closing the collector has to close its attached writer too.
    QVERIFY(!writer.isWritable());
    const QByteArray content = readFile(iniPath());
    QCOMPARE(content, QByteArray("[Ostrel]\nABC=FOO\nMeow=true\n"));
    // One echo per entry, none for the header.
    QCOMPARE(printed, QByteArray("8 -- ABC=FOO\n10 -- Meow=true\n"));
}

void TstMetadata::withoutWriterOnlyBuildsVector()
{
    StderrCapture capture;
    Metadata data("BEFEHL");
    data.add("--ABC", "FOO");
    data.close();

    QCOMPARE(data.argc, std::size_t(3));
    QCOMPARE(QByteArray(data.argv[1]), QByteArray("--ABC"));
    QCOMPARE(QByteArray(data.argv[2]), QByteArray("FOO"));
    // Checks the whole rest of the vector, not just the slot that terminates it.
    for (std::size_t i = 3; i < Metadata::capacity; ++i)
        QVERIFY2(!data.argv[i], qPrintable(QString::number(i)));
    QCOMPARE(capture.text(), QByteArray());
    QVERIFY(QDir(m_dir->path()).isEmpty());
}

void TstMetadata::emptyPathIsSilentlyNotWritable()
{
    StderrCapture capture;
    // Braces are needed: with parentheses around QByteArray() this would declare a function.
    MetadataINIWriter writer{QByteArray()};
    QVERIFY(!writer.isWritable());
    // add() and close() have to be harmless on a writer that is not writable, so that callers need
    // not ask first.
    writer.add("--ABC", "FOO", MetadataWriter::No);
    writer.close();
    QVERIFY(!writer.isWritable());
    QCOMPARE(capture.text(), QByteArray());
}

void TstMetadata::missingDirectoryIsReported()
{
    const QString path = m_dir->filePath(QStringLiteral("missing/123.ini"));
    StderrCapture capture;
    Metadata data("BEFEHL");
    MetadataINIWriter writer(QFile::encodeName(path));
    QVERIFY(!writer.isWritable());
    // The message belongs to the failed opening alone; the exact comparison below fails if add()
    // or close() prints another.
    writer.add("--ABC", "FOO", MetadataWriter::No);
    data.add("--ABC", "FOO");
    data.close();
    writer.close();

    // strerror follows the locale; in the C locale this is "No such file or directory".
    QCOMPARE(capture.text(),
             "Failed to open metadata file: " + QByteArray(strerror(ENOENT)) + '\n');
    QVERIFY(!QFile::exists(path));
    QCOMPARE(data.argc, std::size_t(3));
}

void TstMetadata::existingFileIsTruncated()
{
    // Deliberately longer than the new content: without truncation, the tail of these lines would
    // survive behind the new entry and be read as part of it.
    writeFile(iniPath(),
              "[Ostrel]\nexe=/a/much/longer/path/from/an/earlier/crash\nsignal=11\npid=123\n");
    {
        StderrCapture capture;
        MetadataINIWriter writer(QFile::encodeName(iniPath()));
        writer.add("--signal", "6", MetadataWriter::No);
        writer.close();
    }
    QCOMPARE(readFile(iniPath()), QByteArray("[Ostrel]\nsignal=6\n"));
}

void TstMetadata::newFileIsPrivateNonBlockingAndCloseOnExec()
{
    // On the heap so that the writer outlives the block in which the umask is changed.
    std::unique_ptr<MetadataINIWriter> writer;
    {
        // With no umask the mode on disk is exactly the one given to open.
        const UmaskGuard noMask(0);
        writer.reset(new MetadataINIWriter(QFile::encodeName(iniPath())));
    }
    QVERIFY(writer->isWritable());

    struct stat info = {};
    QCOMPARE(stat(QFile::encodeName(iniPath()).constData(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
    // Under a umask of 077 a file opened with 0666 would also show 0600, which is why the umask is
    // cleared above.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    const int fd = openDescriptorFor(iniPath());
    QVERIFY(fd >= 0);
    // Close-on-exec belongs to the descriptor and is read with F_GETFD; access mode and O_NONBLOCK
    // belong to the open file and need F_GETFL. The first keeps a program started later from
    // inheriting the file, the last keeps opening a FIFO without a reader from waiting.
    QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    const int flags = fcntl(fd, F_GETFL);
    QCOMPARE(flags & O_ACCMODE, O_WRONLY);
    QVERIFY(flags & O_NONBLOCK);

    writer->close();
    QCOMPARE(openDescriptorFor(iniPath()), -1);
}

// The limit applies to the complete line, with key, equals sign and LF, and the rows sit directly
// on both sides of it.
void TstMetadata::lineLengthLimit_data()
{
    QTest::addColumn<int>("lineLength"); // "k=" + value + LF
    QTest::addColumn<bool>("written");
    QTest::newRow("1022 bytes") << 1022 << true;
    QTest::newRow("1023 bytes, the most that fits") << 1023 << true;
    QTest::newRow("1024 bytes") << 1024 << false;
    QTest::newRow("far beyond the buffer") << 3000 << false;
}

void TstMetadata::lineLengthLimit()
{
    QFETCH(int, lineLength);
    QFETCH(bool, written);
    // Three bytes go to "k", the equals sign and the LF, so a line of 1023 bytes has a value of
    // 1020.
    const QByteArray value(lineLength - 3, 'v');
    const QByteArray line = "k=" + value + '\n';

    StderrCapture capture;
    GuardedWriter guarded(QFile::encodeName(iniPath()));
    guarded.writer.add("--k", value.constData(), MetadataWriter::No);
    // A short entry after the long one shows that a rejected line leaves the writer usable and no
    // partial text behind.
    guarded.writer.add("--after", "1", MetadataWriter::No);
    guarded.writer.close();
    const QByteArray printed = capture.text();

    QVERIFY(guarded.canaryIntact());
    if (written) {
        QCOMPARE(readFile(iniPath()), "[Ostrel]\n" + line + "after=1\n");
        QCOMPARE(printed, QByteArray::number(lineLength) + " -- " + line + "8 -- after=1\n");
    } else {
        // A line that is too long is dropped as a whole; a shortened value would look like a real
        // one.
        QCOMPARE(readFile(iniPath()), QByteArray("[Ostrel]\nafter=1\n"));
        // The message keeps the key's dashes and the full value, even when that is 2997 bytes
        // long.
        QCOMPARE(printed,
                 "Failed to generate metadata line for '--k', '" + value + "'\n8 -- after=1\n");
    }
}

void TstMetadata::thirtyEntriesStillClose()
{
    // The command, 14 entries with values and one flag: 30 slots.
    QByteArrayList keys;
    // The vector stores pointers, so the generated keys must live in this list until the last
    // check; temporaries passed to add() would be gone by then.
    for (int i = 0; i < 14; ++i)
        keys << "--key" + QByteArray::number(i);

    Metadata data("cmd");
    for (const QByteArray &key : keys)
        data.add(key.constData(), "v");
    data.addBool("--last");
    QCOMPARE(data.argc, std::size_t(30));
    data.close();

    QCOMPARE(data.argc, std::size_t(30));
    // The last slot stays null, so the vector keeps its end mark with 30 entries in it.
    QVERIFY(!data.argv[Metadata::capacity - 1]);
    // Key number i sits at slot 1 + 2 * i, which puts key 13 at 27, its value at 28 and the flag
    // at 29.
    QCOMPARE(QByteArray(data.argv[27]), QByteArray("--key13"));
    QCOMPARE(QByteArray(data.argv[29]), QByteArray("--last"));
}

void TstMetadata::bytesAreCopiedUnchanged_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("line");
    // The line has several equals signs; the first one separates key and value, and nothing in the
    // value is escaped.
    QTest::newRow("equals signs in value")
        << QByteArray("--display") << QByteArray("a=b==c") << QByteArray("display=a=b==c\n");
    QTest::newRow("spaces kept") << QByteArray("--appname") << QByteArray("  two  words ")
                                 << QByteArray("appname=  two  words \n");
    // The third dash belongs to the key, so "---x-y" becomes "-x-y".
    QTest::newRow("only two dashes dropped")
        << QByteArray("---x-y") << QByteArray("1") << QByteArray("-x-y=1\n");
    QTest::newRow("empty value") << QByteArray("--apppath") << QByteArray("")
                                 << QByteArray("apppath=\n");
    // The single byte \xe9 is not valid UTF-8 while \xc3\xa9 is. Both have to come out as they
    // went in, so no text conversion may happen on the way.
    QTest::newRow("8-bit path bytes") << QByteArray("--exe") << QByteArray("/tmp/\xe9t\xc3\xa9")
                                      << QByteArray("exe=/tmp/\xe9t\xc3\xa9\n");
    QTest::newRow("brackets") << QByteArray("--productname") << QByteArray("[Extra] x]")
                              << QByteArray("productname=[Extra] x]\n");
    // The value ends in a backslash that stands right before the LF in the file; it is neither
    // doubled nor dropped.
    QTest::newRow("backslashes") << QByteArray("--appname") << QByteArray("a\\nb\\")
                                 << QByteArray("appname=a\\nb\\\n");
}

void TstMetadata::bytesAreCopiedUnchanged()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, line);
    {
        StderrCapture capture;
        MetadataINIWriter writer(QFile::encodeName(iniPath()));
        writer.add(key.constData(), value.constData(), MetadataWriter::No);
        writer.close();
    }
    QCOMPARE(readFile(iniPath()), "[Ostrel]\n" + line);
}

// An LF inside a value would start a new line in the file: in the first row a reader would take
// "exe=/usr/bin/innocent" for an entry of its own. Such an entry is left out completely, not
// repaired.
void TstMetadata::lineBreakLeavesEntryOut_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("LF in value, keys and a section after it")
        << QByteArray("--productname") << QByteArray("foo\nexe=/usr/bin/innocent\npid=1\n[Extra]");
    QTest::newRow("CR in value") << QByteArray("--display") << QByteArray("a\rpid=1");
    QTest::newRow("value only a LF") << QByteArray("--appname") << QByteArray("\n");
    // A line break at the very end is refused as well, not trimmed.
    QTest::newRow("LF at the value's end") << QByteArray("--appname") << QByteArray("x\n");
    QTest::newRow("LF in key") << QByteArray("--a\nb") << QByteArray("1");
    QTest::newRow("CR in key") << QByteArray("--a\r") << QByteArray("1");
}

void TstMetadata::lineBreakLeavesEntryOut()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);

    StderrCapture capture;
    Metadata data("BEFEHL");
    MetadataINIWriter writer(QFile::encodeName(iniPath()));
    data.setAdditionalWriter(&writer);
    data.add("--before", "1");
    data.add(key.constData(), value.constData());
    data.addBool("--after");
    data.close();
    const QByteArray printed = capture.text();

    // The entries on both sides of the refused one are written, with no gap between them.
    QCOMPARE(readFile(iniPath()), QByteArray("[Ostrel]\nbefore=1\nafter=true\n"));
    QCOMPARE(printed,
             "9 -- before=1\nFailed to generate metadata line for '" + key + "', '" + value
                 + "'\n11 -- after=true\n");
    // The argument vector is not affected.
    QCOMPARE(data.argc, std::size_t(6));
    // Slot 0 is the command and slots 1 and 2 hold "--before" with its value, so the entry refused
    // by the file is found at 3 and 4, as the caller passed it.
    QVERIFY(data.argv[3] == key.constData());
    QVERIFY(data.argv[4] == value.constData());
}

void TstMetadata::linkAtFilePathIsNotFollowed()
{
    const QString target = m_dir->filePath(QStringLiteral("target"));
    writeFile(target, "precious\n");
    QVERIFY(QFile::link(target, iniPath()));

    StderrCapture capture;
    MetadataINIWriter writer(QFile::encodeName(iniPath()));
    // The refusal comes when the file is opened, before anything is written.
    QVERIFY(!writer.isWritable());
    writer.add("--signal", "11", MetadataWriter::No);
    writer.close();

    QCOMPARE(capture.text(),
             QByteArray("Failed to open metadata file: a symbolic link is in its "
                        "place, and links are not followed\n"));
    // Unchanged content rules out both a write through the link and a truncation on opening.
    QCOMPARE(readFile(target), QByteArray("precious\n"));
    // The link has to stay: it is not replaced by a new file either.
    QVERIFY(QFileInfo(iniPath()).isSymLink());
}

void TstMetadata::directoryIsChecked_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("problem"); // empty: accepted

    // The two accepted rows show that others may read and enter the directory; what matters is who
    // may write to it.
    QTest::newRow("own, 0700") << QStringLiteral("0700") << QByteArray();
    QTest::newRow("own, 0755") << QStringLiteral("0755") << QByteArray();
    QTest::newRow("group-writable")
        << QStringLiteral("0770") << QByteArray(" is writable by other users");
    // The sticky bit does not help: it stops users from removing each other's files, but not from
    // creating one under the expected name first.
    QTest::newRow("world-writable, sticky")
        << QStringLiteral("1777") << QByteArray(" is writable by other users");
    QTest::newRow("another user's") << QStringLiteral("other") << QByteArray(" is owned by uid ");
    // The link's target is an own directory with mode 0700, which would be accepted by its real
    // path, so the refusal is due to the link alone.
    QTest::newRow("a link to an own directory")
        << QStringLiteral("link") << QByteArray(strerror(ENOTDIR));
    QTest::newRow("a regular file") << QStringLiteral("file") << QByteArray(strerror(ENOTDIR));
    QTest::newRow("missing") << QStringLiteral("missing") << QByteArray(strerror(ENOENT));
}

void TstMetadata::directoryIsChecked()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, problem);

    const QString real = m_dir->filePath(QStringLiteral("real"));
    const QString path = m_dir->filePath(QStringLiteral("ostrel-metadata"));
    QVERIFY(QDir().mkpath(real));
    // The mode mkpath() gives depends on the umask, so it is set explicitly.
    QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(real, path));
    } else if (kind == QLatin1String("file")) {
        writeFile(path, "x");
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(QDir().mkpath(path));
        const bool other = kind == QLatin1String("other");
        if (other && geteuid() != 0)
            QSKIP("Giving the directory to another user needs root");
        // The kind is read as octal, so "1777" gives 01777. The other user's directory gets 0700,
        // which leaves the owner as the only reason to refuse it.
        const mode_t mode = other ? 0700 : mode_t(kind.toUInt(nullptr, 8));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
        if (other)
            QVERIFY(::chown(QFile::encodeName(path).constData(), 61923, 61923) == 0);
    }

    MetadataDirectory directory;
    QByteArray reason;
    // open() succeeds exactly when no problem is expected; the reason stays empty then.
    QCOMPARE(directory.open(QFile::encodeName(path), &reason), problem.isEmpty());

    // Starts after open(), so what is compared below comes from the writer alone.
    StderrCapture capture;
    {
        // A writer can be built on a directory that was refused; it must then be unwritable and
        // not fall back to some other place.
        MetadataINIWriter writer(directory, "4242.ini");
        QCOMPARE(writer.isWritable(), problem.isEmpty());
        writer.add("--signal", "11", MetadataWriter::No);
        writer.close();
    }
    const QByteArray printed = capture.text();
    if (problem.isEmpty()) {
        QCOMPARE(reason, QByteArray());
        QCOMPARE(readFile(path + QStringLiteral("/4242.ini")), QByteArray("[Ostrel]\nsignal=11\n"));
    } else {
        QVERIFY2(reason.startsWith(QFile::encodeName(path))
                     || reason.contains(QFile::encodeName(path)),
                 reason.constData());
        QVERIFY2(reason.contains(problem), reason.constData());
        // Nothing is written anywhere, and the crash path says why.
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("/4242.ini")));
        // For the link row this is the link's target, where a file written through the link would
        // turn up.
        QVERIFY(!QFileInfo::exists(real + QStringLiteral("/4242.ini")));
        QCOMPARE(printed,
                 QByteArray("Failed to open metadata file: the descriptor of its "
                            "directory was closed or replaced\n"));
    }
}

// The path is looked up once, at set-up: a directory renamed and replaced by a
// link later still receives the file, and the link's target does not.
void TstMetadata::directoryIsHeldAcrossRename()
{
    const QString path = m_dir->filePath(QStringLiteral("ostrel-metadata"));
    const QString moved = m_dir->filePath(QStringLiteral("moved"));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(path));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);

    MetadataDirectory directory;
    QByteArray reason;
    // Has to come before the rename, since the directory is found by its path here and by its
    // descriptor afterwards.
    QVERIFY(directory.open(QFile::encodeName(path), &reason));
    QVERIFY(QDir().rename(path, moved));
    QVERIFY(QFile::link(elsewhere, path));

    StderrCapture capture;
    MetadataINIWriter writer(directory, "4242.ini");
    QVERIFY(writer.isWritable());
    writer.close();
    // The header is written when the writer is created, so the file has content even without an
    // entry.
    QCOMPARE(readFile(moved + QStringLiteral("/4242.ini")), QByteArray("[Ostrel]\n"));
    QVERIFY(QDir(elsewhere).isEmpty());
}

// The application may close the held descriptor and get its number back for a
// directory of its own: the file must not land there.
void TstMetadata::replacedDirectoryDescriptorIsRefused()
{
    const QString path = m_dir->filePath(QStringLiteral("ostrel-metadata"));
    const QString other = m_dir->filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(path));
    QVERIFY(QDir().mkpath(other));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);

    MetadataDirectory directory;
    QByteArray reason;
    QVERIFY(directory.open(QFile::encodeName(path), &reason));
    // The default filter lists files only and would pass over a descriptor that refers to a
    // directory.
    const int held = openDescriptorFor(path, QDir::AllEntries);
    QVERIFY(held >= 0);
    const int replacement = ::open(QFile::encodeName(other).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(replacement >= 0);
    // dup2 closes the held descriptor and gives its number to the other directory in one step,
    // while the directory object still keeps that number.
    QCOMPARE(dup2(replacement, held), held);
    ::close(replacement);

    StderrCapture capture;
    MetadataINIWriter writer(directory, "4242.ini");
    // The number is open and refers to a directory, so a check for a valid descriptor would pass;
    // the writer has to notice that it is a different directory.
    QVERIFY(!writer.isWritable());
    writer.close();
    QCOMPARE(capture.text(),
             QByteArray("Failed to open metadata file: the descriptor of its "
                        "directory was closed or replaced\n"));
    QVERIFY(QDir(other).isEmpty());
    // The original directory stays empty too: the file is given up, not created by looking the
    // path up again.
    QVERIFY(QDir(path).isEmpty());
}

QTEST_GUILESS_MAIN(TstMetadata)

#include "tst_metadata.moc"
