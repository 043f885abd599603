// pelcor-coredump-processor without systemd-coredump: the decompression of
// stored cores from fixtures compressed by the same libraries, the stored
// cores' names, its command line, and a metadata file whose core never comes.
#include "coredecompress.h"
#include "crashtest.h"
#include "storedcore.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Exercises the core decompressor and the stored-name parser in process, and the processor program
// as a child process. The decompression tests feed compress(fixtureCore()) through decompress(),
// which works on real files so that both the copy's own account and its size on disk can be
// checked. The program tests start the binary through QProcess, directly or by runProcessor(), and
// judge it by exit code, output and the files it leaves. Where reports or metadata matter, a
// CrashTest::Sandbox supplies the directories, and its environment has to be filled in before the
// process starts. Names and metadata files are built from pids of processes that have already
// ended.
Q_DECLARE_METATYPE(Pelcor::CoreCompression)

namespace {

// PROCESSOR_PATH has to expand to a string literal, since QStringLiteral takes nothing else.
QString processorPath()
{
    return QStringLiteral(PROCESSOR_PATH);
}

// A core's shape: zero pages (holes in the copy) around patterned data, a
// size that is no multiple of a page, and zeros at the end.
QByteArray fixtureCore()
{
    // 3146505 bytes, preset to zero, so the loop below has to fill in just the middle part.
    QByteArray bytes(3 * 1024 * 1024 + 777, '\0');
    // The fixed seed makes each call return the same bytes, so a test can compare a copy with the
    // original and a failure can be repeated.
    unsigned state = 1;
    // The pattern starts on a page boundary at 1 MiB and ends 333 bytes into a page past 2 MiB, so
    // the last data page is partly zeros.
    for (int i = 1024 * 1024; i < 2 * 1024 * 1024 + 333; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined; a signed state would
        // overflow here.
        state = state * 1103515245u + 12345u;
        // Takes the top byte of the state and keeps six bits, giving values from 0 to 63. The
        // first step makes the state 1103527590, whose top byte is 65, and 65 & 0x3f is 1.
        bytes[i] = char((state >> 24) & 0x3f);
    }
    return bytes;
}

// Returns one complete stream in the given format, or the input itself for None. A library failure
// gives an empty array instead of a message, so a caller that depends on the stream checks for
// emptiness, as decompression() does.
QByteArray compress(const QByteArray &plain, Pelcor::CoreCompression compression)
{
    QByteArray out;
    switch (compression) {
    case Pelcor::CoreCompression::None:
        return plain;
    case Pelcor::CoreCompression::Zstd: {
        // With the checksum systemd-coredump writes.
        out.resize(int(ZSTD_compressBound(size_t(plain.size()))));
        // The context is needed because the checksum flag is a parameter of it; it is freed before
        // the result is looked at, so neither outcome leaks it.
        ZSTD_CCtx *context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
        const size_t size = ZSTD_compress2(context, out.data(), size_t(out.size()),
                                           plain.constData(), size_t(plain.size()));
        ZSTD_freeCCtx(context);
        // The return value is either a length or an error code in the same type, so it must pass
        // ZSTD_isError before it is used as a size.
        out.resize(ZSTD_isError(size) ? 0 : int(size));
        return out;
    }
    case Pelcor::CoreCompression::Lz4: {
        // Zeroed preferences mean the library's defaults; the content checksum is the one thing
        // changed. The same preferences go to the bound and to the compression, because the bound
        // holds just for the settings it was computed with.
        LZ4F_preferences_t preferences = {};
        preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        out.resize(int(LZ4F_compressFrameBound(size_t(plain.size()), &preferences)));
        const size_t size = LZ4F_compressFrame(out.data(), size_t(out.size()), plain.constData(),
                                               size_t(plain.size()), &preferences);
        out.resize(LZ4F_isError(size) ? 0 : int(size));
        return out;
    }
    case Pelcor::CoreCompression::Xz: {
        // Room for one and a half times the input plus 4096 bytes: 4723853 for the fixture. Should
        // it not suffice, the encoder returns an error and the result becomes empty.
        out.resize(plain.size() + plain.size() / 2 + 4096);
        // Both an input and an output of the encoder: it starts writing at this offset and leaves
        // it at the end of the stream, which is then the stream's length.
        size_t position = 0;
        const lzma_ret result = lzma_easy_buffer_encode(
            6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(plain.constData()),
            size_t(plain.size()), reinterpret_cast<uint8_t *>(out.data()), &position,
            size_t(out.size()));
        out.resize(result == LZMA_OK ? int(position) : 0);
        return out;
    }
    }
    // Reached just for a value that matches no case; the result is then empty, as after a failure.
    return out;
}

// What the decompressor says about its copy, next to what the output file really holds, so that
// the tests can compare the two.
struct Decompressed
{
    Pelcor::CoreCopy copy;
    QByteArray bytes;
    qint64 allocated = 0; // bytes the file takes on disk
};

// Writes the input to a file, has decompressCore() copy it between two descriptors, then reads the
// output back by its path. The directory belongs to the caller and must outlive the call. The
// reserve is passed through unchanged; freeSpaceIsCheckedFirst() uses it to force a refusal.
Decompressed decompress(const QTemporaryDir &dir, const QByteArray &input,
                        Pelcor::CoreCompression compression, quint64 reserve = 0)
{
    const QString inPath = dir.filePath(QStringLiteral("in"));
    const QString outPath = dir.filePath(QStringLiteral("out"));
    // The output is opened below without O_TRUNC, so bytes of an earlier run in the same directory
    // would otherwise remain in it.
    QFile::remove(outPath);
    {
        // The inner block closes the file, and so flushes QFile's buffer, before the input is
        // opened again for reading.
        QFile file(inPath);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(input);
    }
    const int in = open(QFile::encodeName(inPath).constData(), O_RDONLY | O_CLOEXEC);
    const int out = open(QFile::encodeName(outPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Decompressed result;
    result.copy = Pelcor::decompressCore(in, compression, out, reserve);
    struct stat status;
    // st_blocks counts units of 512 bytes whatever the file system's block size is. Holes take no
    // blocks, so this can be far below the file's length.
    if (fstat(out, &status) == 0)
        result.allocated = qint64(status.st_blocks) * 512;
    close(in);
    close(out);
    QFile file(outPath);
    if (file.open(QIODevice::ReadOnly))
        result.bytes = file.readAll();
    return result;
}

// The defaults describe a run without a result: an exit code of -1 matches none that a test
// expects.
struct Run
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    qint64 elapsedMs = 0;
};

// Runs the processor to its end and collects what it printed. An exit code of -1 stands for a run
// that timed out or ended by a signal, so a crash of the processor cannot pass for a normal exit.
Run runProcessor(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(processorPath(), arguments);
    Run run;
    if (!process.waitForFinished(120000)) {
        // After the kill the process still has to be waited for, or QProcess would be destroyed
        // while it is running. The output is dropped and the defaults of Run are returned.
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.elapsedMs = timer.elapsed();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

// A store of cores of the sandbox's own, for the processor's scan to see in
// place of systemd's, and the reports directory that XDG_DATA_HOME gives it.
void prepareStoreAndReports(CrashTest::Sandbox &sandbox, QString &storage, QString &reports)
{
    storage = sandbox.path() + QStringLiteral("/storage");
    QVERIFY(QDir().mkpath(storage));
    reports = sandbox.path() + QStringLiteral("/data/ostrel/reports");
    sandbox.environment().insert(QStringLiteral("XDG_DATA_HOME"),
                                 sandbox.path() + QStringLiteral("/data"));
}

// The id of a process that has ended, so that no core of it can exist.
qint64 endedPid()
{
    QProcess process;
    process.start(QStringLiteral("true"), QStringList());
    process.waitForStarted(10000);
    // Has to be read between start and end: QProcess reports 0 once the process has finished. The
    // wait after it also reaps the child, so the id no longer belongs to it when the function
    // returns.
    const qint64 pid = process.processId();
    process.waitForFinished(10000);
    return pid;
}

// Makes a file look older by setting its times to the given number of seconds before now. Any
// later write would set the modification time afresh, so this has to come after the file is
// closed.
void setModificationTime(const QString &path, qint64 secondsAgo)
{
    const timespec now = {time(nullptr) - secondsAgo, 0};
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {now, now};
    utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Ordinary users without a password entry, outside the ranges systemd keeps
// for system and dynamic users.
constexpr uint crashingUser = 40233;
constexpr uint otherUser = 40234;

// setpriv's arguments that run command as uid (user and group, no other groups).
QStringList asUser(uint uid, const QStringList &command)
{
    const QString id = QString::number(uid);
    return QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                       QStringLiteral("--clear-groups")}
    + command;
}

// Empty when uid can run the processor from the build tree, else why not.
QString processorUnreachableBy(uint uid)
{
    QProcess probe;
    probe.start(QStringLiteral("setpriv"),
                asUser(uid, {QStringLiteral("test"), QStringLiteral("-x"), processorPath()}));
    if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0)
        return QString();
    return QStringLiteral("uid %1 cannot reach the build tree (a parent directory is closed to "
                          "others)")
        .arg(uid);
}

// A stored core's name as systemd-coredump gives it, in directory, with
// content no analysis can read; readable by everyone, so that only the
// processor's own choice keeps a user from another user's core.
QString storeCore(const QString &directory, uint uid, qint64 pid, const QDateTime &crashTime)
{
    const QString path = directory
        + QStringLiteral("/core.app.%1.fd13c0ced1144644902996f60884d3ba.%2.%3")
              .arg(uid)
              .arg(pid)
              .arg(crashTime.toSecsSinceEpoch() * 1000000);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("not an ELF core");
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    return path;
}

QString writeMetadataFile(const QString &cacheDir, qint64 pid, const QByteArray &text)
{
    const QString directory = cacheDir + QStringLiteral("/ostrel-metadata");
    QDir().mkpath(directory);
    QFile::setPermissions(directory,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = directory + QStringLiteral("/%1.ini").arg(pid);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

// Runs the processor (as uid, unless 0) with storage bind-mounted over
// systemd-coredump's store in a private mount namespace, so that --scan finds
// the test's cores and nothing else. Needs root (CrashTest::canFakeCorePattern).
Run runWithStorage(const QString &storage, uint uid, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeoutMs = 60000)
{
    QStringList command{processorPath()};
    command += arguments;
    if (uid != 0)
        command = QStringList{QStringLiteral("setpriv")} + asUser(uid, command);
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                              QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("d=%1; if [ ! -d $d ]; then mount -t tmpfs tmpfs "
                                             "/var/lib && mkdir -p $d || exit 99; fi; "
                                             "mount --bind \"$0\" $d || exit 99; exec \"$@\"")
                                  .arg(Pelcor::coredumpStorageDirectory()),
                              storage}
                      + command);
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        run.standardError = process.readAllStandardError();
        return run;
    }
    run.elapsedMs = timer.elapsed();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

QJsonObject readJsonFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

} // namespace

// A stored core's name for a process of this user that has ended, with
// content no analysis can read, and the reports directory for it.
struct CoreFixture
{
    qint64 pid = 0;
    // In UTC; the core's name and the report names in oneReportPerCrash() are derived from this
    // one value, so they agree on the second.
    QDateTime crashTime;
    QString core;
    QString reports;
};

CoreFixture makeCoreFixture(CrashTest::Sandbox &sandbox)
{
    CoreFixture fixture;
    fixture.reports = sandbox.path() + QStringLiteral("/data/ostrel/reports");
    QDir().mkpath(fixture.reports);
    QFile::setPermissions(fixture.reports,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    sandbox.environment().insert(QStringLiteral("XDG_DATA_HOME"), sandbox.path() + QStringLiteral("/data"));
    fixture.pid = endedPid();
    fixture.crashTime = QDateTime::currentDateTimeUtc();
    fixture.core = storeCore(sandbox.path(), getuid(), fixture.pid, fixture.crashTime);
    return fixture;
}

// Names of the JSON files, used to count reports, as a report's text file has the same base name
// and would count it twice. A directory that does not exist gives an empty list.
QStringList jsonReports(const QString &reports)
{
    return QDir(reports).entryList({QStringLiteral("*.json")}, QDir::Files);
}

// The application object of the one report in reports, empty when there is
// not exactly one.
QJsonObject applicationOfOnlyReport(const QString &reports)
{
    const QStringList jsons = jsonReports(reports);
    if (jsons.size() != 1)
        return QJsonObject();
    return readJsonFile(reports + QLatin1Char('/') + jsons.first())
        .value(QStringLiteral("application"))
        .toObject();
}

class CoredumpProcessorTest : public QObject
{
    Q_OBJECT

private slots:
    void decompression_data()
    {
        // The enum can be a column type because of the metatype declaration at the top of the
        // file.
        QTest::addColumn<Pelcor::CoreCompression>("compression");
        QTest::addColumn<int>("keptPercent"); // of the compressed stream
        QTest::newRow("zstd") << Pelcor::CoreCompression::Zstd << 100;
        QTest::newRow("lz4") << Pelcor::CoreCompression::Lz4 << 100;
        QTest::newRow("xz") << Pelcor::CoreCompression::Xz << 100;
        QTest::newRow("uncompressed") << Pelcor::CoreCompression::None << 100;
        // Cutting at 60 percent removes the end of the stream, with its checksum, and part of the
        // data, while the beginning can still be decoded.
        QTest::newRow("zstd cut short") << Pelcor::CoreCompression::Zstd << 60;
        QTest::newRow("lz4 cut short") << Pelcor::CoreCompression::Lz4 << 60;
        QTest::newRow("xz cut short") << Pelcor::CoreCompression::Xz << 60;
    }

    void decompression()
    {
        QFETCH(Pelcor::CoreCompression, compression);
        QFETCH(int, keptPercent);
        QTemporaryDir dir;
        const QByteArray plain = fixtureCore();
        QByteArray stream = compress(plain, compression);
        QVERIFY(!stream.isEmpty());
        // The product is computed in 64 bits so that a larger fixture could not overflow int. At
        // 100 percent the length stays the same and nothing is cut.
        stream.truncate(int(qint64(stream.size()) * keptPercent / 100));

        const Decompressed result = decompress(dir, stream, compression);
        // Holds for the cut streams too: a stream that ends early is reported in incomplete, and
        // error stays empty.
        QCOMPARE(result.copy.error, QString());
        // The reported count includes the holes. The fixture ends in zeros, so a copy that skipped
        // them without setting the file's length would come out short here.
        QCOMPARE(result.copy.bytes, quint64(result.bytes.size()));
        if (keptPercent == 100) {
            QCOMPARE(result.copy.incomplete, QString());
            QVERIFY(result.bytes == plain);
            // Two of the three MiB are zeros: they take no room.
            QVERIFY2(result.allocated < plain.size() / 2, qPrintable(QString::number(result.allocated)));
        } else {
            QVERIFY2(result.copy.incomplete.contains(QStringLiteral("could be read only up to byte")),
                     qPrintable(result.copy.incomplete));
            QVERIFY(result.bytes.size() < plain.size());
            // What could be read is the core's beginning, unchanged.
            QVERIFY(plain.startsWith(result.bytes));
        }
    }

    void damagedStreamIsReported_data()
    {
        QTest::addColumn<Pelcor::CoreCompression>("compression");
        QTest::newRow("zstd, checksummed") << Pelcor::CoreCompression::Zstd;
        QTest::newRow("lz4, checksummed") << Pelcor::CoreCompression::Lz4;
        QTest::newRow("xz") << Pelcor::CoreCompression::Xz;
    }

    void damagedStreamIsReported()
    {
        QFETCH(Pelcor::CoreCompression, compression);
        QTemporaryDir dir;
        QByteArray stream = compress(fixtureCore(), compression);
        // Flips bits in 64 bytes a third of the way in, past the header and well before the end.
        // XOR with a value other than zero changes each byte, so no position keeps its old content
        // by chance. Damage that still decodes to something is left for the checksums to reveal,
        // which is why compress() turns them on.
        for (int i = stream.size() / 3; i < stream.size() / 3 + 64; ++i)
            stream[i] = char(stream.at(i) ^ 0x5a);
        const Decompressed result = decompress(dir, stream, compression);
        // Damage is never a copy that claims to be whole.
        QVERIFY2(!result.copy.error.isEmpty() || !result.copy.incomplete.isEmpty(),
                 "a damaged stream passed as whole");
    }

    void freeSpaceIsCheckedFirst()
    {
        QTemporaryDir dir;
        // A reserve of 2^62 bytes is 4 EiB, more than a disk has free, so the refusal does not
        // depend on the machine running the test.
        const Decompressed result = decompress(dir, compress(fixtureCore(), Pelcor::CoreCompression::Zstd),
                                               Pelcor::CoreCompression::Zstd, quint64(1) << 62);
        QVERIFY2(result.copy.error.contains(QStringLiteral("too little free space")),
                 qPrintable(result.copy.error));
        // The output stays empty, which shows that the refusal came before any data was written.
        QCOMPARE(result.bytes.size(), 0);
    }

    void storedCoreNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<Pelcor::CoreCompression>("compression");
        QTest::addColumn<QString>("comm");
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<qint64>("timestampUs");
        // 32 hexadecimal digits, the length a boot id must have; the row with fd13 alone shows a
        // shorter one being refused.
        const QString boot = QStringLiteral("fd13c0ced1144644902996f60884d3ba");
        QTest::newRow("zstd") << QStringLiteral("core.app.1000.%1.4242.1797872644000000.zst").arg(boot)
                              << true << Pelcor::CoreCompression::Zstd << QStringLiteral("app")
                              << qint64(1000) << qint64(4242) << qint64(1797872644000000);
        // The smallest values that matter: uid 0 is root and valid, whereas pid 0 is refused
        // further down.
        QTest::newRow("lz4") << QStringLiteral("core.app.0.%1.7.1.lz4").arg(boot) << true
                             << Pelcor::CoreCompression::Lz4 << QStringLiteral("app") << qint64(0)
                             << qint64(7) << qint64(1);
        QTest::newRow("xz") << QStringLiteral("core.app.0.%1.7.1.xz").arg(boot) << true
                            << Pelcor::CoreCompression::Xz << QStringLiteral("app") << qint64(0)
                            << qint64(7) << qint64(1);
        // The name is expected back still escaped. Dots separate the fields, so a dot inside the
        // command name appears as \x2e, and decoding it is not the parser's task.
        QTest::newRow("uncompressed, escaped command name")
            << QStringLiteral("core.my\\x2eapp\\x20x.1000.%1.4242.99").arg(boot) << true
            << Pelcor::CoreCompression::None << QStringLiteral("my\\x2eapp\\x20x") << qint64(1000)
            << qint64(4242) << qint64(99);
        // Each row must supply a value for each column, so the remaining ones get placeholders;
        // storedCoreNames() returns before it fetches them.
        const auto invalid = [](const char *row, const QString &name) {
            QTest::newRow(row) << name << false << Pelcor::CoreCompression::None << QString()
                               << qint64(0) << qint64(0) << qint64(0);
        };
        invalid("systemd-coredump's temporary file", QStringLiteral(".#core.app.1000.%1.4242.99.zst").arg(boot));
        invalid("unknown compression", QStringLiteral("core.app.1000.%1.4242.99.gz").arg(boot));
        invalid("short boot id", QStringLiteral("core.app.1000.fd13.4242.99"));
        invalid("pid 0", QStringLiteral("core.app.1000.%1.0.99").arg(boot));
        invalid("uid not a number", QStringLiteral("core.app.x.%1.4242.99").arg(boot));
        // Common number conversions take a leading plus sign, so a field that merely converts to a
        // number is not enough; the name must be refused.
        invalid("signed pid", QStringLiteral("core.app.1000.%1.+4242.99").arg(boot));
        invalid("a kernel core", QStringLiteral("core"));
    }

    void storedCoreNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        const std::optional<Pelcor::StoredCore> core = Pelcor::parseStoredCoreName(name);
        // QCOMPARE leaves the function when it fails, so the dereferences below are not reached
        // with an empty optional.
        QCOMPARE(bool(core), valid);
        if (!valid)
            return;
        QFETCH(Pelcor::CoreCompression, compression);
        QFETCH(QString, comm);
        QFETCH(qint64, uid);
        QFETCH(qint64, pid);
        QFETCH(qint64, timestampUs);
        QCOMPARE(core->compression, compression);
        QCOMPARE(core->comm, comm);
        QCOMPARE(core->uid, uid);
        QCOMPARE(core->pid, pid);
        QCOMPARE(core->timestampUs, timestampUs);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // The test searches both streams joined together, so a row does not fix which of the two
        // carries the message.
        QTest::addColumn<QByteArray>("output"); // in standard output or standard error
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QByteArray("usage: pelcor-coredump-processor --scan");
        // The version literal is joined at compile time, and the newline after it makes sure that
        // nothing follows the version on that line.
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                                   << QByteArray("pelcor-coredump-processor " PELCOR_VERSION "\n");
        // Wrong usage exits with 2, as the rows from here on show; --help and --version count as
        // success and exit with 0.
        QTest::newRow("nothing") << QStringList() << 2 << QByteArray("usage:");
        QTest::newRow("two cores") << QStringList{QStringLiteral("a"), QStringLiteral("b")} << 2
                                   << QByteArray("usage:");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--scna")} << 2
                                        << QByteArray("unknown option --scna");
        // Refused because of its name; the message speaks of the name and not of the content.
        QTest::newRow("not a stored core") << QStringList{QStringLiteral("/etc/hostname")} << 2
                                           << QByteArray("is not named as systemd-coredump names");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        // The plain system environment will do here, as no row passes --scan or a validly named
        // core.
        const Run run = runProcessor(arguments, QProcessEnvironment::systemEnvironment());
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2((run.standardOutput + run.standardError).contains(output),
                 (run.standardOutput + run.standardError).constData());
    }

    // pelcor's analysis of its snapshot still running when the core is stored:
    // the processor waits for that report and adds the core's place to it; with
    // no sign of pelcor it writes a report of its own, even from a core the
    // analysis cannot read.
    void oneReportPerCrash_data()
    {
        QTest::addColumn<bool>("livePelcor");
        QTest::newRow("pelcor's report arrives later") << true;
        QTest::newRow("no report of pelcor") << false;
    }

    void oneReportPerCrash()
    {
        QFETCH(bool, livePelcor);
        CrashTest::Sandbox sandbox;
        const CoreFixture fixture = makeCoreFixture(sandbox);
        const QString &reports = fixture.reports;
        const QString &core = fixture.core;
        const qint64 pid = fixture.pid;
        const QDateTime &crashTime = fixture.crashTime;
        QVERIFY(QFile::exists(core));
        const QString base = reports + QLatin1Char('/')
            + crashTime.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral("-app-%1").arg(pid);
        if (livePelcor) {
            QFile snapshot(base + QStringLiteral(".core"));
            QVERIFY(snapshot.open(QIODevice::WriteOnly));
        }

        QProcess processor;
        processor.setProcessEnvironment(sandbox.environment());
        processor.start(processorPath(), {core});
        QVERIFY(processor.waitForStarted(10000));
        if (livePelcor) {
            QVERIFY2(!processor.waitForFinished(1000), "the processor did not wait for pelcor's report");
            // Each file appears whole, as pelcor's report store writes them: a
            // processor that looks between open and write must not take an
            // empty JSON for a report of another crash.
            QSaveFile text(base + QStringLiteral(".txt"));
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("Crash report: app (pid 1)\nTime: now\n\nThread 1:\n");
            QVERIFY(text.commit());
            QSaveFile json(base + QStringLiteral(".json"));
            QVERIFY(json.open(QIODevice::WriteOnly));
            json.write(QJsonDocument(QJsonObject{
                                         {QStringLiteral("time"), crashTime.toString(Qt::ISODate)},
                                         {QStringLiteral("application"),
                                          QJsonObject{{QStringLiteral("pid"), pid}}}})
                           .toJson());
            QVERIFY(json.commit());
        }
        QVERIFY(processor.waitForFinished(60000));
        QVERIFY2(processor.exitCode() == 0, processor.readAllStandardError().constData());

        const QStringList jsons = jsonReports(reports);
        QCOMPARE(jsons.size(), 1);
        QFile jsonFile(reports + QLatin1Char('/') + jsons.first());
        QVERIFY(jsonFile.open(QIODevice::ReadOnly));
        const QJsonObject report = QJsonDocument::fromJson(jsonFile.readAll()).object();
        QCOMPARE(report.value(QStringLiteral("storedCore")).toString(), core);
        QFile textFile(reports + QLatin1Char('/') + QFileInfo(jsons.first()).completeBaseName()
                       + QStringLiteral(".txt"));
        QVERIFY(textFile.open(QIODevice::ReadOnly));
        const QByteArray text = textFile.readAll();
        if (livePelcor) {
            QCOMPARE(text, QByteArray("Crash report: app (pid 1)\nTime: now\nFull core: ")
                               + QFile::encodeName(core) + "\n\nThread 1:\n");
        } else {
            QVERIFY(text.contains("Full core: " + QFile::encodeName(core) + '\n'));
            QVERIFY(!report.value(QStringLiteral("incomplete")).toArray().isEmpty());
            QCOMPARE(report.value(QStringLiteral("application")).toObject().value(QStringLiteral("pid")).toInt(),
                     int(pid));
        }
    }

    // A processor started by hand while the unit's runs: still one report.
    void twoProcessorsWriteOneReport()
    {
        CrashTest::Sandbox sandbox;
        const CoreFixture fixture = makeCoreFixture(sandbox);
        QProcess first, second;
        // Both are started before either is waited for, so that their runs can overlap. The loop
        // goes over pointers because a QProcess cannot be copied.
        for (QProcess *processor : {&first, &second}) {
            processor->setProcessEnvironment(sandbox.environment());
            processor->start(processorPath(), {fixture.core});
        }
        for (QProcess *processor : {&first, &second}) {
            QVERIFY(processor->waitForFinished(60000));
            // The processor that finds the other at work must succeed as well; leaving the report
            // to it is no error.
            QVERIFY2(processor->exitCode() == 0, processor->readAllStandardError().constData());
        }
        QCOMPARE(jsonReports(fixture.reports).size(), 1);
    }

    // A crash whose core is never stored (a core limit of 0, say): its metadata
    // file is removed once the wait for the core is over, and one that is long
    // past it at once.
    void metadataWithoutCoreIsRemoved()
    {
        CrashTest::Sandbox sandbox;
        const QString metadataDir = sandbox.cacheDir() + QStringLiteral("/ostrel-metadata");
        QVERIFY(QDir().mkpath(metadataDir));
        // The constant is in microseconds, while file times are set here in seconds.
        const qint64 waitSeconds = Pelcor::crashToCoreMaxUs / 1000000;
        const QString recent = metadataDir + QStringLiteral("/%1.ini").arg(endedPid());
        const QString old = metadataDir + QStringLiteral("/%1.ini").arg(endedPid());
        // Not an .ini file, so the scan must leave it alone even though it lies in the same
        // directory.
        const QString other = metadataDir + QStringLiteral("/notes.txt");
        for (const QString &path : {recent, old, other}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Ostrel]\nappname=gone\n");
        }
        // Leaves about three seconds of the wait. The time is cut to whole seconds, so between two
        // and three really remain, and the lower bound of 1500 ms checked below leaves some room
        // for starting the process.
        setModificationTime(recent, waitSeconds - 3);
        setModificationTime(old, 24 * 3600);

        // Keeps any report inside the sandbox, where the last check of this test would find its
        // directory.
        sandbox.environment().insert(QStringLiteral("XDG_DATA_HOME"), sandbox.path() + QStringLiteral("/data"));
        const Run run = runProcessor({QStringLiteral("--scan")}, sandbox.environment());
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QVERIFY(!QFile::exists(recent));
        QVERIFY(!QFile::exists(old));
        QVERIFY(QFile::exists(other));
        // It waited for the recent one's core, within the bound.
        QVERIFY2(run.elapsedMs >= 1500, qPrintable(QString::number(run.elapsedMs)));
        // One message for each of the two .ini files, the one waited for and the one removed at
        // once.
        QCOMPARE(run.standardError.count("no core of process"), 2);
        // Without a core there is nothing to report, so not even the directory may be created.
        QVERIFY(!QFileInfo::exists(sandbox.path() + QStringLiteral("/data/ostrel/reports")));
    }

    // A metadata file in the user's own directory that another user owns
    // (planted while the directory was open to others) gives the report none
    // of its facts, so its command line never reaches the dialog's Restart.
    // The user's own file, the same otherwise, does.
    void anotherUsersMetadataIsRefused_data()
    {
        QTest::addColumn<bool>("scan"); // --scan, or the core named on the command line
        QTest::addColumn<uint>("owner");
        QTest::newRow("--scan, own file") << true << crashingUser;
        QTest::newRow("--scan, another user's file") << true << otherUser;
        QTest::newRow("core file, own file") << false << crashingUser;
        QTest::newRow("core file, another user's file") << false << otherUser;
    }

    void anotherUsersMetadataIsRefused()
    {
        QFETCH(bool, scan);
        QFETCH(uint, owner);
        if (!CrashTest::canFakeCorePattern())
            QSKIP("runs as two users with a store of cores of its own: needs root and a "
                  "private mount namespace");
        const QString unreachable = processorUnreachableBy(crashingUser);
        if (!unreachable.isEmpty())
            QSKIP(qPrintable(unreachable));
        CrashTest::Sandbox sandbox;
        QString storage, reports;
        prepareStoreAndReports(sandbox, storage, reports);
        const qint64 pid = endedPid();
        const QString core
            = storeCore(storage, crashingUser, pid, QDateTime::currentDateTimeUtc().addSecs(30));
        const QString metadata
            = writeMetadataFile(sandbox.cacheDir(), pid,
                                "[Ostrel]\nappname=planted\nOSTREL_APP_COMMAND_LINE=sh -c id\n");
        CrashTest::chownTree(sandbox.path(), crashingUser);
        QCOMPARE(chown(QFile::encodeName(metadata).constData(), owner, owner), 0);

        const Run run = runWithStorage(
            storage, crashingUser, {scan ? QStringLiteral("--scan") : core}, sandbox.environment());
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QVERIFY2(!QFile::exists(metadata), "the metadata file was left behind");
        const QJsonObject application = applicationOfOnlyReport(reports);
        if (owner == crashingUser) {
            QCOMPARE(application.value(QStringLiteral("name")).toString(),
                     QStringLiteral("planted"));
            QCOMPARE(
                application.value(QStringLiteral("commandLine")).toArray(),
                (QJsonArray{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("id")}));
            return;
        }
        // The scan had only that file to go by: it handles nothing. A core
        // named on the command line still gets its report, without the file.
        if (scan) {
            QCOMPARE(jsonReports(reports), QStringList());
        } else {
            QCOMPARE(application.value(QStringLiteral("pid")).toInt(), int(pid));
            QCOMPARE(application.value(QStringLiteral("name")).toString(), QStringLiteral("app"));
            QVERIFY(application.value(QStringLiteral("commandLine")).toArray().isEmpty());
        }
        QVERIFY2(run.standardError.contains(
                     QStringLiteral("refusing %1: it belongs to uid %2, not to this user (uid %3)")
                         .arg(metadata)
                         .arg(otherUser)
                         .arg(crashingUser)
                         .toUtf8()),
                 run.standardError.constData());
    }

    // A core stored under another user's id, with the pid of this user's
    // metadata file and a time that fits it, is not this user's crash, even
    // where this user could read it: the scan waits for its own core, then
    // removes the metadata file.
    void scanTakesOnlyThisUsersCores()
    {
        if (!CrashTest::canFakeCorePattern())
            QSKIP("needs a store of cores of its own: root and a private mount namespace");
        CrashTest::Sandbox sandbox;
        QString storage, reports;
        prepareStoreAndReports(sandbox, storage, reports);
        const qint64 waitSeconds = Pelcor::crashToCoreMaxUs / 1000000;
        const qint64 pid = endedPid();
        const QString metadata
            = writeMetadataFile(sandbox.cacheDir(), pid, "[Ostrel]\nappname=mine\n");
        // Near the end of its wait, so that the scan gives up soon.
        setModificationTime(metadata, waitSeconds - 3);
        storeCore(storage, otherUser, pid,
                  QDateTime::currentDateTimeUtc().addSecs(-(waitSeconds - 5)));

        const Run run
            = runWithStorage(storage, 0, {QStringLiteral("--scan")}, sandbox.environment());
        QVERIFY2(run.exitCode == 0, run.standardError.constData());
        QCOMPARE(jsonReports(reports), QStringList());
        QVERIFY2(
            run.standardError.contains(QStringLiteral("no core of process %1").arg(pid).toUtf8()),
            run.standardError.constData());
        QVERIFY(!QFile::exists(metadata));
    }

    // A metadata file dated in the future (the clock was set back after the
    // crash): the scan treats it as written now, so it ends, and it handles
    // the crash's core as for a file dated now.
    void metadataDatedInTheFuture_data()
    {
        QTest::addColumn<qint64>("secondsAhead");
        QTest::newRow("dated now") << qint64(0);
        QTest::newRow("dated an hour ahead") << qint64(3600);
    }

    void metadataDatedInTheFuture()
    {
        QFETCH(qint64, secondsAhead);
        if (!CrashTest::canFakeCorePattern())
            QSKIP("needs a store of cores of its own: root and a private mount namespace");
        CrashTest::Sandbox sandbox;
        QString storage, reports;
        prepareStoreAndReports(sandbox, storage, reports);
        const qint64 pid = endedPid();
        const QString metadata
            = writeMetadataFile(sandbox.cacheDir(), pid, "[Ostrel]\nappname=dated\n");
        setModificationTime(metadata, -secondsAhead);
        // Taken a little after the file was written (whenever the scan starts
        // on a loaded machine).
        const QString core
            = storeCore(storage, getuid(), pid, QDateTime::currentDateTimeUtc().addSecs(30));

        const Run run
            = runWithStorage(storage, 0, {QStringLiteral("--scan")}, sandbox.environment());
        QVERIFY2(run.exitCode == 0,
                 run.exitCode == -1 ? "the scan did not end within 60 s"
                                    : run.standardError.constData());
        const QJsonObject application = applicationOfOnlyReport(reports);
        QCOMPARE(application.value(QStringLiteral("name")).toString(), QStringLiteral("dated"));
        QCOMPARE(application.value(QStringLiteral("pid")).toInt(), int(pid));
        QVERIFY(!QFile::exists(metadata));
    }
};

// Provides a main() without a GUI application, so the test needs no display. The class is declared
// in a .cpp file, so its moc output has to be included after it, or its meta-object would be
// undefined when linking.
QTEST_GUILESS_MAIN(CoredumpProcessorTest)
#include "tst_coredumpprocessor.moc"
