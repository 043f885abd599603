// The rules for pelcor's own directories and the files in them, and writing
// to a standard error whose reader is gone or stuck.
#include "securedir.h"
#include "stderrwriter.h"
#include "textfilter.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Pelcor;

namespace {

// Owns no process and no file here.
constexpr uid_t unusedUid = 61927;

// Turns a path into the bytes that system calls take. The result is a temporary, so a constData()
// pointer taken from it is good only within the same expression.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The chmod makes the mode exact whatever the umask is, and can set the sticky bit too. Only the
// last directory gets it; parents made on the way keep the default mode. A directory that already
// exists is no failure.
bool makeDirectory(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(native(path).constData(), mode) == 0;
}

// Replaces any earlier content and counts a short write as failure. The file is closed on return,
// before the code under test looks at it.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits. On failure the result is a value that no
// masked mode can equal, so a comparison fails.
mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(native(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

using Arrange = std::function<bool(const QString &root)>;
} // namespace
Q_DECLARE_METATYPE(Arrange)
namespace {

// Runs f with the umask set to mask.
template<typename F>
auto withUmask(mode_t mask, F f)
{
    // The mask belongs to the whole process, so files made by anything else during f are affected
    // as well. The call returns the former mask, which is kept for putting back.
    const mode_t old = ::umask(mask);
    // The result is held while the mask is restored, so f has to return a value.
    auto result = f();
    ::umask(old);
    return result;
}

// Environment variables set for one test and restored afterwards.
class EnvironmentGuard
{
public:
    // Has to be built before the first variable is changed, and names must list each variable the
    // test touches, since others are not restored.
    explicit EnvironmentGuard(const QList<QByteArray> &names)
    {
        for (const QByteArray &name : names)
            m_saved.append(
                {name, qgetenv(name.constData()), qEnvironmentVariableIsSet(name.constData())});
    }
    // Runs also when a failed QVERIFY returns early from the test, so one failing row does not
    // alter the environment of the next.
    ~EnvironmentGuard()
    {
        for (const Saved &saved : m_saved) {
            if (saved.set)
                qputenv(saved.name.constData(), saved.value);
            else
                qunsetenv(saved.name.constData());
        }
    }

private:
    struct Saved
    {
        QByteArray name, value;
        // Tells a variable set to an empty value from one that is unset; qgetenv returns an empty
        // array for both.
        bool set;
    };
    QList<Saved> m_saved;
};

} // namespace

// Follows pelcor's files from opening a directory through the calls that work on its descriptor to
// the choice of the reports directory, then checks the standard error writer and the text filter.
// Tests that touch files make a fresh temporary root each. The umask and the environment are
// shared by the whole process, so tests change them only through withUmask and EnvironmentGuard.
class tst_SecureDir : public QObject
{
    Q_OBJECT

private slots:
    void openOwnedDirectory_data();
    void openOwnedDirectory();
    void createdPrivateWhateverTheUmask();
    void worksThroughTheDescriptor();
    void readFileAt_data();
    void readFileAt();
    void atomicWriteAndExclusiveCreate();
    void candidates_data();
    void candidates();
    void deadStandardError_data();
    void deadStandardError();
    void writesEverythingToALiveReader();
    void textFilter_data();
    void textFilter();
};

void tst_SecureDir::openOwnedDirectory_data()
{
    QTest::addColumn<bool>("needsRoot");
    // A function and not a ready directory, because rows are built before the test creates its
    // root.
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("path"); // under the test's root
    // How many components at the end of the path must be the user's own private directories; those
    // before them only have to pass the looser rules for ancestors. With "data/ostrel/reports" and
    // 2, ostrel and reports are owned and data is an ancestor.
    QTest::addColumn<int>("owned");
    QTest::addColumn<QString>("refusal"); // empty: opened

    QTest::newRow("fresh data home") << false << Arrange([](const QString &) { return true; })
                                     << "data/ostrel/reports" << 2 << QString();
    QTest::newRow("existing private") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/data/ostrel/reports", 0700);
    }) << "data/ostrel/reports" << 2 << QString();
    // The target is the user's own and has mode 0700, so it would pass by itself. The link is
    // refused because it stands at an owned component.
    QTest::newRow("planted link as reports") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/elsewhere", 0700)
            && makeDirectory(root + "/data/ostrel", 0700)
            && QFile::link(root + "/elsewhere", root + "/data/ostrel/reports");
    }) << "data/ostrel/reports" << 2 << "is a symbolic link, not a directory";
    QTest::newRow("link as ostrel") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/elsewhere", 0700) && makeDirectory(root + "/data", 0700)
            && QFile::link(root + "/elsewhere", root + "/data/ostrel");
    }) << "data/ostrel/reports" << 2 << "is a symbolic link, not a directory";
    QTest::newRow("group-writable reports") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/data/ostrel/reports", 0770);
    }) << "data/ostrel/reports" << 2 << "reports: is writable by group or others";
    QTest::newRow("world-writable ancestor")
        << false << Arrange([](const QString &root) { return makeDirectory(root + "/data", 0777); })
        << "data/ostrel/reports" << 2 << "data: is writable by group or others and not sticky";
    // In a sticky directory, as /tmp is, other users cannot rename or remove entries that are not
    // theirs, so what lies below can be relied on once its own owner and mode are checked.
    QTest::newRow("sticky world-writable ancestor") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/data", 01777);
    }) << "data/ostrel/reports" << 2 << QString();
    // A data home on another disk, reached by the user's own link.
    QTest::newRow("the user's own link as data home") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/disk/share", 0755)
            && QFile::link(root + "/disk/share", root + "/data");
    }) << "data/ostrel/reports" << 2 << QString();
    // The target is resolved from the directory that holds the link: disk/./share/../share comes
    // to disk/share. Dots are thus followed inside a link on the way, though not as an owned
    // component.
    QTest::newRow("relative link on the way") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/disk/share", 0755)
            && QFile::link(QStringLiteral("disk/./share/../share"), root + "/data");
    }) << "data/ostrel/reports" << 2 << QString();
    // a leads to b and b back to a, so following links needs a limit. The expected text is the
    // system's own message for that error.
    QTest::newRow("link loop") << false << Arrange([](const QString &root) {
        return QFile::link(root + "/b", root + "/a") && QFile::link(root + "/a", root + "/b");
    }) << "a/ostrel/reports" << 2
                               << "Too many levels of symbolic links";
    QTest::newRow("a file on the way")
        << false << Arrange([](const QString &root) { return writeFile(root + "/data", "x"); })
        << "data/ostrel/reports" << 2 << "data: is a regular file, not a directory";
    QTest::newRow("FIFO as reports") << false << Arrange([](const QString &root) {
        return makeDirectory(root + "/data/ostrel", 0700)
            && ::mkfifo(native(root + "/data/ostrel/reports").constData(), 0600) == 0;
    }) << "data/ostrel/reports" << 2 << "is a FIFO, not a directory";
    // With one owned component the dot-dot itself is the owned one. It names the parent of data,
    // not a directory that could be created under that name.
    QTest::newRow("dot-dot as an owned component")
        << false << Arrange([](const QString &) { return true; }) << "data/.." << 1
        << "cannot be a directory";

    // Another user's directories: refused even where they are shaped right.
    QTest::newRow("other user's world-writable ostrel") << true << Arrange([](const QString &root) {
        // Both the owner and the mode are wrong here. The expected message shows that the owner is
        // reported before the mode.
        return makeDirectory(root + "/data/ostrel", 0777)
            && ::chown(native(root + "/data/ostrel").constData(), unusedUid, unusedUid) == 0;
    }) << "data/ostrel/reports" << 2 << "ostrel: is owned by uid 61927";
    // Mode 0755 keeps group and others from writing, but the owner could still swap whatever lies
    // inside, so an ancestor has to belong to root or to the user.
    QTest::newRow("other user's ancestor") << true << Arrange([](const QString &root) {
        return makeDirectory(root + "/data", 0755)
            && ::chown(native(root + "/data").constData(), unusedUid, unusedUid) == 0;
    }) << "data/ostrel/reports" << 2 << "data: is owned by uid 61927, neither root";
    // lchown changes the link itself, where chown would follow it and give away disk. The target
    // stays the user's own, so it is the link's owner that gets the path refused.
    QTest::newRow("other user's link") << true << Arrange([](const QString &root) {
        return makeDirectory(root + "/disk", 0755) && QFile::link(root + "/disk", root + "/data")
            && ::lchown(native(root + "/data").constData(), unusedUid, unusedUid) == 0;
    }) << "data/ostrel/reports" << 2 << "data: is a symbolic link owned by uid 61927";
    // The mode is right and the test runs as root, which could enter the directory anyway, so
    // nothing but the owner check can refuse it.
    QTest::newRow("other user's private reports") << true << Arrange([](const QString &root) {
        return makeDirectory(root + "/data/ostrel/reports", 0700)
            && ::chown(native(root + "/data/ostrel/reports").constData(), unusedUid, unusedUid)
            == 0;
    }) << "data/ostrel/reports" << 2 << "reports: is owned by uid 61927, not by uid";
}

void tst_SecureDir::openOwnedDirectory()
{
    QFETCH(bool, needsRoot);
    QFETCH(Arrange, arrange);
    QFETCH(QString, path);
    QFETCH(int, owned);
    QFETCH(QString, refusal);
    // Only root may give files away with chown, so without it these rows cannot be arranged and
    // are skipped.
    if (needsRoot && ::getuid() != 0)
        QSKIP("Needs root to give a directory to another user");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(arrange(root.path()));
    const QString full = root.path() + QLatin1Char('/') + path;
    const QDir before(root.path());
    // In rows that make no "elsewhere" the list is empty both before and after, so the comparison
    // below holds for them too.
    const QStringList elsewhereBefore
        = QDir(root.path() + "/elsewhere").entryList(QDir::AllEntries);

    const DirectoryOpening opening = Pelcor::openOwnedDirectory(native(full).toStdString(), owned);
    const QString error = QString::fromStdString(opening.error);
    if (refusal.isEmpty()) {
        QVERIFY2(opening.directory.isOpen(), qPrintable(error));
        QVERIFY(error.isEmpty());
        struct stat opened = {}, named = {};
        QCOMPARE(::fstat(opening.directory.fd(), &opened), 0);
        QCOMPARE(::stat(native(full).constData(), &named), 0);
        // The descriptor and the path must lead to the same inode. fstat asks about what was
        // opened, and stat walks the path again, following the links on the way.
        QCOMPARE(opened.st_ino, named.st_ino);
        // Holds for created and for existing directories alike: each row that expects success
        // either lets the call make reports or arranges it with 0700.
        QCOMPARE(opened.st_mode & 07777, mode_t(0700));
    } else {
        QVERIFY(!opening.directory.isOpen());
        // Rows give only a fragment, because the full message also holds the random name of the
        // temporary root.
        QVERIFY2(error.contains(refusal), qPrintable(error));
        // The message names the directory.
        QVERIFY2(error.startsWith(root.path()), qPrintable(error));
        // A planted link's target is left alone.
        QCOMPARE(QDir(root.path() + "/elsewhere").entryList(QDir::AllEntries), elsewhereBefore);
    }
}

void tst_SecureDir::createdPrivateWhateverTheUmask()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const std::string path = native(root.path() + "/new/ostrel/reports").toStdString();
    // A mask of 0 removes nothing from a requested mode, so 0700 can only come from the call
    // itself.
    const bool opened
        = withUmask(0, [&] { return Pelcor::openOwnedDirectory(path, 2).directory.isOpen(); });
    QVERIFY(opened);
    // "/new" lies above the two owned components, yet it is private as well because the call had
    // to create it.
    for (const char *made : {"/new", "/new/ostrel", "/new/ostrel/reports"})
        QCOMPARE(modeOf(root.path() + QLatin1String(made)), mode_t(0700));
    // A umask that leaves the owner without rights does not lock the owner out.
    const std::string second = native(root.path() + "/other/reports").toStdString();
    // Under a mask of 0777 a new directory starts with mode 0, whatever mode is requested. The
    // rights have to be set in a step of their own before reports can be made inside other.
    QVERIFY(
        withUmask(0777, [&] { return Pelcor::openOwnedDirectory(second, 1).directory.isOpen(); }));
    QCOMPARE(modeOf(root.path() + "/other/reports"), mode_t(0700));
    // Without create nothing is made.
    const std::string missing = native(root.path() + "/absent/reports").toStdString();
    // The third argument is the create flag. The check after it looks at the parent, which would
    // show a half-finished creation too.
    QVERIFY(!Pelcor::openOwnedDirectory(missing, 1, false).directory.isOpen());
    QVERIFY(!QFileInfo::exists(root.path() + "/absent"));
}

// What is done through the descriptor stays in the directory that was checked,
// even when the path is swapped for a link afterwards.
void tst_SecureDir::worksThroughTheDescriptor()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString reports = root.path() + "/reports";
    const DirectoryOpening opening = Pelcor::openOwnedDirectory(native(reports).toStdString(), 1);
    QVERIFY(opening.directory.isOpen());
    // A rename keeps the inode, so the open descriptor now refers to "moved", while the old name
    // is free for the link.
    QVERIFY(QDir().rename(reports, root.path() + "/moved"));
    QVERIFY(makeDirectory(root.path() + "/victim", 0700));
    QVERIFY(QFile::link(root.path() + "/victim", reports));

    // An empty string reports success. A write that went by path would follow the link and land in
    // victim, which is checked to be empty below.
    QCOMPARE(writeFileAtomicallyAt(opening.directory.fd(), "a.json", "{}\n"), std::string());
    QVERIFY(QFileInfo::exists(root.path() + "/moved/a.json"));
    QVERIFY(QDir(root.path() + "/victim").isEmpty());
    QVERIFY(removeFileAt(opening.directory.fd(), "a.json"));
    QVERIFY(!QFileInfo::exists(root.path() + "/moved/a.json"));
}

void tst_SecureDir::readFileAt_data()
{
    QTest::addColumn<Arrange>("arrange"); // makes "x.json" in the directory
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    QTest::newRow("regular") << Arrange(
        [](const QString &dir) { return writeFile(dir + "/x.json", "{}"); })
                             << int(FileReading::Read) << QByteArray("{}") << QString();
    QTest::newRow("empty") << Arrange(
        [](const QString &dir) { return writeFile(dir + "/x.json", ""); })
                           << int(FileReading::Read) << QByteArray() << QString();
    QTest::newRow("missing") << Arrange([](const QString &) { return true; })
                             << int(FileReading::Missing) << QByteArray() << "No such file";
    // Would block for ever when opened for reading without O_NONBLOCK.
    QTest::newRow("FIFO") << Arrange(
        [](const QString &dir) { return ::mkfifo(native(dir + "/x.json").constData(), 0600) == 0; })
                          << int(FileReading::NotRegular) << QByteArray() << "x.json is a FIFO";
    // Would read for ever.
    QTest::newRow("link to /dev/zero") << Arrange([](const QString &dir) {
        return QFile::link(QStringLiteral("/dev/zero"), dir + "/x.json");
    }) << int(FileReading::NotRegular) << QByteArray()
                                       << "x.json is a symbolic link";
    // Refused although the target is a regular file in the same directory: the entry itself has to
    // be regular. "real" lacks the .json suffix, so it does not add to the listings counted in the
    // test.
    QTest::newRow("link to a regular file") << Arrange([](const QString &dir) {
        return writeFile(dir + "/real", "{}") && QFile::link(dir + "/real", dir + "/x.json");
    }) << int(FileReading::NotRegular) << QByteArray()
                                            << "x.json is a symbolic link";
    QTest::newRow("directory") << Arrange([](const QString &dir) {
        return QDir(dir).mkdir("x.json");
    }) << int(FileReading::NotRegular)
                               << QByteArray() << "x.json is a directory";
    // One byte more than the bound of 1024 that the test passes. Such a file yields no bytes at
    // all, not its first 1024.
    QTest::newRow("beyond the bound") << Arrange([](const QString &dir) {
        return writeFile(dir + "/x.json", QByteArray(1025, 'a'));
    }) << int(FileReading::TooLarge) << QByteArray()
                                      << "larger than 1024 bytes";
    // The bound is inclusive: exactly 1024 bytes are read in full.
    QTest::newRow("at the bound") << Arrange(
        [](const QString &dir) { return writeFile(dir + "/x.json", QByteArray(1024, 'a')); })
                                  << int(FileReading::Read) << QByteArray(1024, 'a') << QString();
}

void tst_SecureDir::readFileAt()
{
    QFETCH(Arrange, arrange);
    QFETCH(int, status);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(arrange(root.path()));
    const int dir = ::open(native(root.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(dir >= 0);

    const FileReading reading = Pelcor::readFileAt(dir, "x.json", 1024);
    QCOMPARE(int(reading.status), status);
    QCOMPARE(QByteArray::fromStdString(reading.bytes), content);
    QVERIFY2(QString::fromStdString(reading.error).contains(error), reading.error.c_str());
    // A file that is too large still exists as a regular file, so existence is wider than what can
    // be read.
    QCOMPARE(regularFileExistsAt(dir, "x.json"),
             status == FileReading::Read || status == FileReading::TooLarge);
    // Listing leaves out what reading refuses, and names it for a warning.
    const std::vector<DirectoryEntry> listed = regularFilesAt(dir, ".json");
    const std::vector<std::string> irregular = irregularEntriesAt(dir, ".json");
    // A regular entry counts in the first list only and an irregular one in the second only. For a
    // missing file both are empty.
    QCOMPARE(int(listed.size()), regularFileExistsAt(dir, "x.json") ? 1 : 0);
    QCOMPARE(int(irregular.size()), status == FileReading::NotRegular ? 1 : 0);
    ::close(dir);
}

void tst_SecureDir::atomicWriteAndExclusiveCreate()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const int dir = ::open(native(root.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(dir >= 0);
    // A link planted at the name is replaced, not written through.
    QVERIFY(writeFile(root.path() + "/target", "precious"));
    // From here on the directory holds two names, target and m.sent, which is the count the
    // listing below expects.
    QVERIFY(QFile::link(root.path() + "/target", root.path() + "/m.sent"));
    // With the mask at 0 the mode 0600 has to come from the write itself.
    QCOMPARE(withUmask(0, [&] { return writeFileAtomicallyAt(dir, "m.sent", "id\n"); }),
             std::string());
    QCOMPARE(modeOf(root.path() + "/m.sent"), mode_t(0600));
    QCOMPARE(Pelcor::readFileAt(dir, "m.sent").bytes, std::string("id\n"));
    QCOMPARE(Pelcor::readFileAt(dir, "target").bytes, std::string("precious"));
    // No temporary file stays behind.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    std::string error;
    QVERIFY(createFileExclusivelyAt(dir, "m.sending", "1\n", &error));
    // The second attempt fails because the name is taken, and it must leave the first content
    // alone, so of several claimants just one succeeds.
    QVERIFY(!createFileExclusivelyAt(dir, "m.sending", "2\n", &error));
    QVERIFY2(QString::fromStdString(error).contains("File exists"), error.c_str());
    QCOMPARE(Pelcor::readFileAt(dir, "m.sending").bytes, std::string("1\n"));
    // The name has to stay inside the directory. "../escape" would land next to the root, which is
    // where the next line looks.
    QVERIFY(!createFileExclusivelyAt(dir, "../escape", "x", &error));
    QVERIFY(!QFileInfo::exists(QFileInfo(root.path()).path() + "/escape"));
    ::close(dir);
}

void tst_SecureDir::candidates_data()
{
    QTest::addColumn<QByteArray>("config"); // pelcor.conf in XDG_CONFIG_HOME, empty: none
    QTest::addColumn<QByteArray>("systemConfig"); // the same in XDG_CONFIG_DIRS
    // %1 stands for the test's root. An empty value means that the variable is unset.
    QTest::addColumn<QByteArray>("dataHome"); // XDG_DATA_HOME
    QTest::addColumn<QString>("first"); // %1: the test's root
    // 2 where the path is built from a data home, since ostrel and reports below it are both
    // pelcor's own; 1 where the path is configured, since then only its last component is.
    QTest::addColumn<int>("owned");
    QTest::addColumn<QString>("warning");

    // Read only where the user's own file has no reportsDirectory.
    const QByteArray systemWide("[General]\nreportsDirectory=/system\n");
    QTest::newRow("system-wide") << QByteArray() << systemWide << QByteArray("%1/data") << "/system"
                                 << 1 << QString();
    QTest::newRow("XDG_DATA_HOME") << QByteArray() << QByteArray() << QByteArray("%1/data")
                                   << "%1/data/ostrel/reports" << 2 << QString();
    QTest::newRow("HOME when XDG_DATA_HOME is unset")
        << QByteArray() << QByteArray() << QByteArray() << "%1/home/.local/share/ostrel/reports"
        << 2 << QString();
    // A relative value is passed over without a warning, and the choice falls back to HOME.
    QTest::newRow("relative XDG_DATA_HOME is ignored")
        << QByteArray() << QByteArray() << QByteArray("data")
        << "%1/home/.local/share/ostrel/reports" << 2 << QString();
    // The user's file wins over the system-wide one, and the trailing slash is dropped from the
    // result.
    QTest::newRow("configured") << QByteArray("[General]\nreportsDirectory=/var/tmp/crashes/\n")
                                << systemWide << QByteArray("%1/data") << "/var/tmp/crashes" << 1
                                << QString();
    // A key before the first section counts as one in [General]. The spaces around the equals
    // sign, the quotes and the carriage return go; the space inside the quotes stays.
    QTest::newRow("configured before any section, quoted")
        << QByteArray("reportsDirectory = \"/srv/my reports\"\r\n[x]\ndsn=1\n") << QByteArray()
        << QByteArray("%1/data") << "/srv/my reports" << 1 << QString();
    QTest::newRow("configured in an application's section only")
        << QByteArray("[General]\ndsn=x\n[myapp]\nreportsDirectory=/elsewhere\n") << QByteArray()
        << QByteArray("%1/data") << "%1/data/ostrel/reports" << 2 << "is read from [General] only";
    // An unusable value in the user's file does not let the system-wide one take its place:
    // /system is set here, and the data home is still chosen.
    QTest::newRow("configured relative")
        << QByteArray("[General]\nreportsDirectory=reports\n") << systemWide
        << QByteArray("%1/data") << "%1/data/ostrel/reports" << 2
        << "is not an absolute path (reports)";
    QTest::newRow("configured, UTF-8")
        << QByteArray("[General]\nreportsDirectory=/tmp/Fehlerberichte-\xc3\xbc\n") << QByteArray()
        << QByteArray() << "/tmp/Fehlerberichte-\xc3\xbc" << 1 << QString();
}

void tst_SecureDir::candidates()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, systemConfig);
    QFETCH(QByteArray, dataHome);
    QFETCH(QString, first);
    QFETCH(int, owned);
    QFETCH(QString, warning);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Built before the first qputenv, so it saves the values the process started with.
    const EnvironmentGuard guard({"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "HOME"});
    qputenv("XDG_CONFIG_HOME", native(root.path() + "/config"));
    qputenv("XDG_CONFIG_DIRS", native(root.path() + "/system"));
    qputenv("HOME", native(root.path() + "/home"));
    if (dataHome.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", dataHome.replace("%1", native(root.path())));
    if (!systemConfig.isEmpty()) {
        QVERIFY(makeDirectory(root.path() + "/system/ostrel", 0755));
        QVERIFY(writeFile(root.path() + "/system/ostrel/pelcor.conf", systemConfig));
    }
    if (!config.isEmpty()) {
        QVERIFY(makeDirectory(root.path() + "/config/ostrel", 0700));
        QVERIFY(writeFile(root.path() + "/config/ostrel/pelcor.conf", config));
    }
    // arg() complains when a string has no placeholder, so paths such as /system are left as they
    // are.
    if (first.contains(QLatin1String("%1")))
        first = first.arg(root.path());

    std::vector<std::string> warnings;
    const std::vector<ReportsDirectoryChoice> found = reportsDirectoryCandidates(&warnings);
    // front() and back() below are undefined on an empty list, so this check has to come first.
    QVERIFY(!found.empty());
    QCOMPARE(QString::fromStdString(found.front().path), first);
    QCOMPARE(found.front().ownedComponents, owned);
    QString said;
    for (const std::string &line : warnings)
        said += QString::fromStdString(line) + QLatin1Char('\n');
    if (warning.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(warning), qPrintable(said));
    // The last resort comes from the password database, not from HOME.
    QVERIFY(!QString::fromStdString(found.back().path).startsWith(root.path()));
    QVERIFY(QString::fromStdString(found.back().path).endsWith("/.local/share/ostrel/reports"));
}

// A child with standard error on a pipe nobody reads, or whose reader is
// gone: the writes fail within the deadline and the child lives on.
void tst_SecureDir::deadStandardError_data()
{
    QTest::addColumn<bool>("readerGone");
    QTest::newRow("reader gone") << true;
    QTest::newRow("reader stuck") << false;
}

void tst_SecureDir::deadStandardError()
{
    QFETCH(bool, readerGone);
    int pipeFds[2];
    QCOMPARE(::pipe(pipeFds), 0);
    // Closed before the fork, so that the child does not inherit it. A child holding its own copy
    // of the read end would never find the reader gone.
    if (readerGone)
        ::close(pipeFds[0]);
    QElapsedTimer timer;
    timer.start();
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child leaves through _exit, so it neither returns into Qt Test nor runs the parent's
    // cleanup a second time.
    if (child == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        // Otherwise the first write to a pipe without a reader would end the child by SIGPIPE, and
        // WIFEXITED would be false in the parent.
        ignoreBrokenPipes();
        const std::string line(1000, 'x');
        // A stuck reader fills the pipe and then the deadline runs out once.
        int written = 0;
        // Each line is 1001 bytes, so 200 of them make 200200, well beyond the usual 65536 of a
        // Linux pipe. The loop stops at the first failed write.
        for (int i = 0; i < 200 && writeStandardError(line + '\n'); ++i)
            ++written;
        // Once given up, further writes have to fail too. The child exits with 3 if the writer has
        // not given up or this write succeeds, with 4 if all 200 lines were accepted, and with 0
        // otherwise.
        const bool later = writeStandardError("later\n");
        ::_exit(!standardErrorGivenUp() || later ? 3 : written >= 200 ? 4 : 0);
    }
    ::close(pipeFds[1]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The read end stays open until the child has ended. Closing it sooner would turn a stuck
    // reader into one that is gone.
    if (!readerGone)
        ::close(pipeFds[0]);
    QVERIFY2(WIFEXITED(status),
             qPrintable(QString("child ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
    // One deadline, not one per line (generous for a loaded machine).
    QVERIFY2(timer.elapsed() < 4 * standardErrorDeadline.count(),
             qPrintable(QString::number(timer.elapsed())));
}

void tst_SecureDir::writesEverythingToALiveReader()
{
    int pipeFds[2];
    QCOMPARE(::pipe(pipeFds), 0);
    // Longer than PIPE_BUF, so the kernel may take it in pieces and the writer has to continue
    // after a partial write. With a PIPE_BUF of 4096 it is 20501 bytes, and the "end" shows that
    // the tail arrived.
    const std::string message = std::string(5 * PIPE_BUF + 17, 'm') + "end\n";
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        ::_exit(
            writeWithDeadline(pipeFds[1], message.data(), message.size(), std::chrono::seconds(30))
                ? 0
                : 1);
    }
    ::close(pipeFds[1]);
    std::string received;
    char buffer[1024];
    ssize_t got;
    // read returns 0 only when no write end is open any more, so the parent has to close its own
    // copy before this loop or it would wait for ever.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        received.append(buffer, std::size_t(got));
    ::close(pipeFds[0]);
    int status = 0;
    // Waits only after the pipe is drained, so the child has a live reader for the whole of its
    // write.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(received.size(), message.size());
    QVERIFY(received == message);
}

void tst_SecureDir::textFilter_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("keepLineBreaks");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("plain, accents, CJK, emoji")
        << QByteArray("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80") << false
        << QByteArray("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80");
    // Only the control characters are replaced, ESC and BEL here. The rest of each sequence stays
    // as harmless visible text.
    QTest::newRow("terminal title and clear screen")
        << QByteArray("\x1b]0;owned\x07\x1b[2J") << false << QByteArray("?]0;owned??[2J");
    // The two bytes are the single character U+009B, which some terminals take for ESC and a
    // bracket, so they give one question mark. The literal is split because \x9b would otherwise
    // swallow the digits after it.
    QTest::newRow("C1 CSI") << QByteArray("a\xc2\x9b"
                                          "31m")
                            << false << QByteArray("a?31m");
    QTest::newRow("bidi override and isolate") << QByteArray("a\xe2\x80\xae"
                                                             "b\xe2\x81\xa6"
                                                             "c")
                                               << false << QByteArray("a?b?c");
    // U+2028 and U+2029 are replaced even where line breaks are kept; the line feed is the break
    // that stays.
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                 "b\xe2\x80\xa9"
                                                                 "c")
                                                   << true << QByteArray("a?b?c");
    QTest::newRow("line feed in one-line text")
        << QByteArray("a\nFAKE\r") << false << QByteArray("a?FAKE?");
    // Keeping line breaks spares the line feed and the tab, but not the carriage return, which
    // could move back and overwrite a line on a terminal.
    QTest::newRow("line feed and tab kept in text")
        << QByteArray("a\n\tb\r") << true << QByteArray("a\n\tb?");
    QTest::newRow("soft hyphen, zero width, BOM") << QByteArray("a\xc2\xad"
                                                                "b\xe2\x80\x8b"
                                                                "c\xef\xbb\xbf")
                                                  << false << QByteArray("a?b?c?");
    // Four bytes form the one invisible character U+E0041, so a single question mark replaces
    // them.
    QTest::newRow("tag characters") << QByteArray("a\xf3\xa0\x81\x81") << false << QByteArray("a?");
    // Invalid input gives one question mark for each byte, not for each sequence: one for the
    // stray byte, two for the overlong form, three for the surrogate and two for the character cut
    // short at the end.
    QTest::newRow("invalid UTF-8: stray, overlong, surrogate, cut")
        << QByteArray("a\x80"
                      "b\xc0\xaf"
                      "c\xed\xa0\x80"
                      "d\xe6\x97")
        << false << QByteArray("a?b??c???d??");
}

void tst_SecureDir::textFilter()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, keepLineBreaks);
    QFETCH(QByteArray, output);
    const std::string filtered = printableUtf8(
        input.toStdString(), keepLineBreaks ? LineBreaks::Keep : LineBreaks::Replace);
    QCOMPARE(QByteArray::fromStdString(filtered), output);
}

QTEST_GUILESS_MAIN(tst_SecureDir)
#include "tst_securedir.moc"
