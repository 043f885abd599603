// The per-user cache of inflated debug files: what goes in, what comes out,
// what is refused and what is evicted; the copies inflated at pelcor-analyse's
// start for the first crash; and two real crashes in a row, the first
// symbolised from those copies, the second from the cache.
#include "debugcache.h"
#include "earlyinflation.h"
#include "pelcortest.h"

#include <gelf.h>
#include <libelf.h>

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;
using Pelcor::DebugCache;

class tst_DebugCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storedEntryIsInflated();
    void whatIsNotStored_data();
    void whatIsNotStored();
    void damagedEntryIsIgnoredAndReplaced_data();
    void damagedEntryIsIgnoredAndReplaced();
    void leastRecentlyUsedGoFirst();
    void earlyCopyReadsAsLibelfInflatesIt();
    void whatIsNotCopiedEarly_data();
    void whatIsNotCopiedEarly();
    void secondCrashFromTheCache_data();
    void secondCrashFromTheCache();

private:
    // ELF files with compressed debug sections, distinct build-ids.
    QStringList m_compressed;
    QTemporaryDir m_fixtures;
};

namespace {

std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

DebugCache cacheIn(const QTemporaryDir &dir, quint64 limit = Pelcor::defaultDebugCacheLimit)
{
    Pelcor::DirectoryOpening opening
        = Pelcor::openOwnedDirectory(local(dir.path() + QStringLiteral("/debug")), 1, true);
    return DebugCache(std::move(opening.directory), limit);
}

QString entryPath(const QTemporaryDir &dir, const std::string &buildId)
{
    return dir.path() + QStringLiteral("/debug/") + QString::fromStdString(buildId)
        + QStringLiteral(".debug");
}

bool readsBack(const DebugCache &cache, const std::string &buildId)
{
    std::string path;
    const int fd = cache.open(buildId, &path);
    if (fd < 0)
        return false;
    close(fd);
    return Pelcor::buildIdOfFile(path) == buildId;
}

// True while a follow-up of this sandbox's crashes runs (its arguments name the sandbox).
bool followupRunning(const Sandbox &sandbox)
{
    const QByteArray needle = QFile::encodeName(sandbox.path());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(needle))
            return true;
    }
    return false;
}

// Every section of the ELF file at fd as libelf gives it, compressed ones
// inflated: flags without SHF_COMPRESSED, and the bytes.
QList<QPair<quint64, QByteArray>> inflatedSections(int fd)
{
    QList<QPair<quint64, QByteArray>> sections;
    elf_version(EV_CURRENT);
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    for (Elf_Scn *section = elf ? elf_nextscn(elf, nullptr) : nullptr; section;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header))
            break;
        if (header.sh_flags & SHF_COMPRESSED) {
            if (elf_compress(section, 0, 0) < 0)
                break;
            gelf_getshdr(section, &header);
        }
        const Elf_Data *data
            = header.sh_type == SHT_NOBITS ? nullptr : elf_getdata(section, nullptr);
        sections << qMakePair(
            quint64(header.sh_flags),
            data ? QByteArray(static_cast<const char *>(data->d_buf), int(data->d_size))
                 : QByteArray());
    }
    elf_end(elf);
    return sections;
}

} // namespace

void tst_DebugCache::initTestCase()
{
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        QSKIP("objcopy (binutils) is needed to make compressed fixtures");
    for (const char *program : {"framesapp_O0", "framesapp_O2", "reportapp"}) {
        const QString target = m_fixtures.filePath(QString::fromLatin1(program) + ".debug");
        QCOMPARE(QProcess::execute(objcopy, {QStringLiteral("--compress-debug-sections=zlib"),
                                             binDir() + QLatin1Char('/') + QLatin1String(program),
                                             target}),
                 0);
        m_compressed << target;
    }
}

void tst_DebugCache::storedEntryIsInflated()
{
    QTemporaryDir dir;
    const DebugCache cache = cacheIn(dir);
    const std::string id = Pelcor::buildIdOfFile(local(m_compressed.first()));
    QVERIFY(Pelcor::isBuildIdHex(id));
    QVERIFY(cache.open(id) < 0); // a miss before

    QCOMPARE(int(cache.store(id, local(m_compressed.first()))), int(DebugCache::Stored::Added));
    QVERIFY(readsBack(cache, id));
    const QFileInfo entry(entryPath(dir, id));
    QCOMPARE(entry.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY2(entry.size() > QFileInfo(m_compressed.first()).size(),
             "the entry should be the inflated file");
    // Nothing of the writing is left beside it.
    QCOMPARE(QDir(dir.path() + QStringLiteral("/debug")).entryList(QDir::Files | QDir::Hidden),
             QStringList{entry.fileName()});
    QCOMPARE(int(cache.store(id, local(m_compressed.first()))), int(DebugCache::Stored::Present));
}

void tst_DebugCache::whatIsNotStored_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("buildIdOfTheFile");
    QTest::addColumn<int>("stored");
    QTest::newRow("uncompressed already") << binDir() + QStringLiteral("/framesapp_O0") << true
                                          << int(DebugCache::Stored::NotCompressed);
    QTest::newRow("another build-id's file") << QString() << false
                                             << int(DebugCache::Stored::Failed);
    QTest::newRow("no such file") << QStringLiteral("/nonexistent.debug") << false
                                  << int(DebugCache::Stored::Failed);
}

void tst_DebugCache::whatIsNotStored()
{
    QFETCH(QString, file);
    QFETCH(bool, buildIdOfTheFile);
    QFETCH(int, stored);
    if (file.isEmpty())
        file = m_compressed.at(1);
    QTemporaryDir dir;
    const DebugCache cache = cacheIn(dir);
    const std::string id = buildIdOfTheFile ? Pelcor::buildIdOfFile(local(file))
                                            : Pelcor::buildIdOfFile(local(m_compressed.first()));
    QCOMPARE(int(cache.store(id, local(file))), stored);
    QVERIFY(cache.open(id) < 0);
    QCOMPARE(QDir(dir.path() + QStringLiteral("/debug")).entryList(QDir::Files | QDir::Hidden),
             QStringList());
}

void tst_DebugCache::damagedEntryIsIgnoredAndReplaced_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("garbage") << QStringLiteral("garbage");
    QTest::newRow("cut short") << QStringLiteral("truncated");
    QTest::newRow("another build-id's file") << QStringLiteral("other");
    QTest::newRow("a link to a good entry") << QStringLiteral("link");
}

void tst_DebugCache::damagedEntryIsIgnoredAndReplaced()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    const DebugCache cache = cacheIn(dir);
    const std::string id = Pelcor::buildIdOfFile(local(m_compressed.first()));
    const QString entry = entryPath(dir, id);
    QVERIFY(cache.store(id, local(m_compressed.first())) == DebugCache::Stored::Added);
    if (damage == QLatin1String("garbage")) {
        QFile file(entry);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not an ELF file at all");
    } else if (damage == QLatin1String("truncated")) {
        QVERIFY(QFile::resize(entry, 64));
    } else if (damage == QLatin1String("other")) {
        QVERIFY(QFile::remove(entry));
        QVERIFY(QFile::copy(m_compressed.at(1), entry));
    } else {
        const QString good = dir.filePath(QStringLiteral("good.debug"));
        QVERIFY(QFile::rename(entry, good));
        QVERIFY(QFile::link(good, entry));
    }
    QVERIFY(cache.open(id) < 0);
    QCOMPARE(int(cache.store(id, local(m_compressed.first()))), int(DebugCache::Stored::Added));
    QVERIFY(readsBack(cache, id));
    QVERIFY(!QFileInfo(entry).isSymLink());
}

void tst_DebugCache::leastRecentlyUsedGoFirst()
{
    QTemporaryDir dir;
    std::vector<std::string> ids;
    qint64 largest = 0, total = 0;
    {
        const DebugCache unbounded = cacheIn(dir);
        for (const QString &file : m_compressed) {
            ids.push_back(Pelcor::buildIdOfFile(local(file)));
            QVERIFY(unbounded.store(ids.back(), local(file)) == DebugCache::Stored::Added);
            const qint64 size = QFileInfo(entryPath(dir, ids.back())).size();
            largest = std::max(largest, size);
            total += size;
        }
        for (const std::string &id : ids)
            QVERIFY(QFile::remove(entryPath(dir, id)));
    }
    // Room for all but one byte of them: the third store must evict.
    Q_UNUSED(largest);
    const DebugCache cache = cacheIn(dir, quint64(total - 1));
    QVERIFY(cache.store(ids[0], local(m_compressed[0])) == DebugCache::Stored::Added);
    QThread::msleep(20);
    QVERIFY(cache.store(ids[1], local(m_compressed[1])) == DebugCache::Stored::Added);
    QThread::msleep(20);
    QVERIFY(readsBack(cache, ids[0])); // used again: now the second is the oldest
    QThread::msleep(20);
    QVERIFY(cache.store(ids[2], local(m_compressed[2])) == DebugCache::Stored::Added);
    QVERIFY(QFile::exists(entryPath(dir, ids[0])));
    QVERIFY(!QFile::exists(entryPath(dir, ids[1])));
    QVERIFY(QFile::exists(entryPath(dir, ids[2])));
}

// Two crashes in a row: the first leaves the C library's inflated debug file
// in the cache, the second is symbolised from it with the same frames.
void tst_DebugCache::earlyCopyReadsAsLibelfInflatesIt()
{
    QTemporaryDir cacheHome;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    const std::string file = local(m_compressed.first());
    const std::string id = Pelcor::buildIdOfFile(file);
    const Pelcor::EarlyInflation inflation({{id, file}}, quint64(1) << 30,
                                           std::chrono::seconds(60));
    QVERIFY(inflation.started());
    std::string path;
    const int copy = Pelcor::openEarlyInflated(id, &path, std::chrono::milliseconds(30000));
    QVERIFY(copy >= 0);
    QCOMPARE(path, file);
    QCOMPARE(Pelcor::inflatedSizeOf(copy), std::uint64_t(0));
    QVERIFY(Pelcor::buildIdOfFile("/proc/self/fd/" + std::to_string(copy)) == id);
    const int original = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(original >= 0);
    const QList<QPair<quint64, QByteArray>> expected = inflatedSections(original);
    close(original);
    QVERIFY(expected.size() > 10);
    QCOMPARE(inflatedSections(copy), expected);
    // A copy that cannot change under the analysis that reads it.
    QVERIFY(write(copy, "x", 1) < 0);
    close(copy);
    qunsetenv("XDG_CACHE_HOME");
}

void tst_DebugCache::whatIsNotCopiedEarly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("buildIdOfTheFile");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<quint64>("inflateLimit");
    const quint64 ample = quint64(1) << 30;
    QTest::newRow("uncompressed already")
        << binDir() + QStringLiteral("/framesapp_O0") << true << false << ample;
    QTest::newRow("another build-id's file") << QString() << false << false << ample;
    QTest::newRow("in the cache") << QString() << true << true << ample;
    QTest::newRow("larger inflated than the analysis allows")
        << QString() << true << false << quint64(4096);
}

void tst_DebugCache::whatIsNotCopiedEarly()
{
    QFETCH(QString, file);
    QFETCH(bool, buildIdOfTheFile);
    QFETCH(bool, cached);
    QFETCH(quint64, inflateLimit);
    if (file.isEmpty())
        file = m_compressed.at(1);
    QTemporaryDir cacheHome;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    const std::string id = buildIdOfTheFile ? Pelcor::buildIdOfFile(local(file))
                                            : Pelcor::buildIdOfFile(local(m_compressed.first()));
    if (cached)
        QVERIFY(DebugCache::openDefault(true).store(id, local(file)) == DebugCache::Stored::Added);
    {
        const Pelcor::EarlyInflation inflation({{id, local(file)}}, inflateLimit,
                                               std::chrono::seconds(60));
        // What the cache holds is not even started: the analysis reads the cache first.
        QCOMPARE(inflation.started(), !cached);
        std::string path;
        QCOMPARE(Pelcor::openEarlyInflated(id, &path, std::chrono::milliseconds(30000)), -1);
        QVERIFY(path.empty());
    }
    qunsetenv("XDG_CACHE_HOME");
    // Nor is anything waited for where no copy was started.
    QCOMPARE(Pelcor::openEarlyInflated(id, nullptr, std::chrono::milliseconds(30000)), -1);
}

void tst_DebugCache::secondCrashFromTheCache_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("libcLine");
    QTest::newRow("abort") << QStringLiteral("abort") << SIGABRT
                           << QStringLiteral("__GI_abort ./stdlib/abort.c:");
    QTest::newRow("another thread waits")
        << QStringLiteral("waiting") << SIGSEGV << QStringLiteral("./nptl/pthread_cond_wait.c:");
}

void tst_DebugCache::secondCrashFromTheCache()
{
    QFETCH(QString, shape);
    QFETCH(int, signal);
    QFETCH(QString, libcLine);
    QString libc;
    for (const QString &candidate : {QStringLiteral("/lib/x86_64-linux-gnu/libc.so.6"),
                                     QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6")}) {
        if (QFile::exists(candidate)) {
            libc = candidate;
            break;
        }
    }
    const std::string libcId = libc.isEmpty() ? std::string() : Pelcor::buildIdOfFile(local(libc));
    const QString debugFile = QString::fromStdString(Pelcor::systemDebugFile(libcId));
    if (debugFile.isEmpty() || !QFile::exists(debugFile))
        QSKIP("The C library's debug file is not installed");
    if (Pelcor::buildIdOfFile(local(debugFile)).empty())
        QSKIP("The C library's debug file has no build-id");

    Sandbox sandbox;
    usePelcor(sandbox);
    const QString program = binDir() + QStringLiteral("/framesapp_O2");
    const QString entry = sandbox.cacheDir() + QStringLiteral("/ostrel/debug/")
        + QString::fromStdString(libcId) + QStringLiteral(".debug");
    // Each run's threads, the crashed one first.
    QList<QList<QJsonArray>> threadFrames;
    QStringList seenReports;
    for (int run = 0; run < 2; ++run) {
        Result result = sandbox.run({shape}, 60000, program);
        QVERIFY2(endedAfterReporter(result, signal), result.standardError.constData());
        QVERIFY(waitForAnalysis(sandbox, result));
        QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
        for (const QString &seen : std::as_const(seenReports))
            reports.removeAll(seen);
        QCOMPARE(reports.size(), 1);
        seenReports << reports.first();
        const QJsonObject report = readJson(reports.first());
        QList<QJsonArray> frames;
        for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray())
            frames << thread.toObject().value(QStringLiteral("frames")).toArray();
        threadFrames << frames;
        if (run == 0) {
            // The follow-up fills the cache after the report.
            QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(entry), result.standardError.constData(), 30000);
            QVERIFY(Pelcor::buildIdOfFile(local(entry)) == libcId);
            // Marked long unused: only a lookup marks it used again.
            QTRY_VERIFY_WITH_TIMEOUT(!followupRunning(sandbox), 30000);
            QFile file(entry);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(946684800),
                                     QFileDevice::FileModificationTime));
        }
    }
    QCOMPARE(threadFrames.size(), 2);
    QVERIFY2(QFileInfo(entry).lastModified().toSecsSinceEpoch() > 946684800,
             "the second crash did not read the C library's debug information from the cache");
    // Addresses differ between runs; functions, files and lines may not. The
    // crash handler's own frames depend on where in its wait the capture found
    // the thread, so only the frames below the signal frame are compared.
    const auto located = [](const QJsonArray &frames) {
        QStringList lines;
        for (const QJsonValue &frame : frames) {
            if (frame[QLatin1String("handler")].toBool())
                continue;
            lines << frame[QLatin1String("function")].toString() + QLatin1Char(' ')
                    + frame[QLatin1String("file")].toString() + QLatin1Char(':')
                    + QString::number(frame[QLatin1String("line")].toInt());
        }
        return lines;
    };
    // The first crash's lines come from the copies inflated at the start, the
    // second's from the cache: the same, and the C library's among them.
    QCOMPARE(threadFrames.at(0).size(), threadFrames.at(1).size());
    QStringList everyLine;
    for (int thread = 0; thread < threadFrames.at(0).size(); ++thread) {
        QCOMPARE(located(threadFrames.at(0).at(thread)), located(threadFrames.at(1).at(thread)));
        everyLine << located(threadFrames.at(0).at(thread));
    }
    QVERIFY2(everyLine.join(QLatin1Char('\n')).contains(libcLine),
             qPrintable(everyLine.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_DebugCache)
#include "tst_debugcache.moc"
