// Where the real pelcor puts a crash's report when the places on its way
// belong to someone else, are links planted by someone else, or are the
// user's own links: another user's directories are refused with a line that
// names them, nothing in them (or behind their links) is written or deleted,
// and the report goes to the home the password database names.
#include "pelcortest.h"

#include <QtCore/QDirIterator>
#include <QtTest/QtTest>

#include <csignal>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

namespace {

// Owns no process and no file here: the other user.
constexpr uid_t otherUid = 61924;

using Arrange = std::function<bool(const QString &sandbox)>;

// Only the last directory gets the mode and owner. Parents that mkpath() creates on the way keep
// the test's own uid, so making "/data/ostrel" for the other user leaves "/data" as the test
// user's.
bool makeDirectory(const QString &path, mode_t mode, uid_t owner = 0)
{
    // chmod() after creation sets the exact mode. mkpath() alone would let the umask strip bits,
    // and 0777 would usually lose its group and other write bits.
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0
        && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A failed write returns -1 and a short one a smaller count, so both compare unequal to the
    // size.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Twenty reports of the person's own, with their text and a marker each.
bool fillVictim(const QString &victim)
{
    if (!makeDirectory(victim, 0700))
        return false;
    for (int i = 0; i < 20; ++i) {
        // The number is padded to two digits: i = 7 gives "20200101-000007-mine-1", and the loop
        // ends at "20200101-000019-mine-1".
        const QString base
            = victim + QStringLiteral("/20200101-0000%1-mine-1").arg(i, 2, 10, QLatin1Char('0'));
        if (!writeFile(base + QStringLiteral(".json"), "{}\n")
            || !writeFile(base + QStringLiteral(".txt"), "t\n"))
            return false;
    }
    return true;
}

// Lists the paths below root, relative to it, so that two snapshots can be compared. It sees
// entries added or removed, not changed content, and a missing root gives an empty list.
QStringList treeOf(const QString &root)
{
    QStringList entries;
    // Hidden and System bring in dot files and broken links. Without FollowSymlinks a link is
    // listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next().mid(root.size());
    // The iterator promises no order, so unsorted lists could differ for the same tree.
    entries.sort();
    return entries;
}

} // namespace

// Lets QtTest store an Arrange in a data column and QFETCH it back. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Arrange)

class tst_ReportsDirectory : public QObject
{
    Q_OBJECT

private slots:
    void placeOfTheReport_data();
    void placeOfTheReport();
};

// The rows hold functions rather than ready directories because each run makes its own sandbox,
// whose path is not known here.
void tst_ReportsDirectory::placeOfTheReport_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QByteArray>("config"); // pelcor.conf, empty: none
    QTest::addColumn<QString>("expected"); // where the report lands, under the sandbox
    QTest::addColumn<QString>("refusal"); // the warning's reason, empty: none
    QTest::addColumn<QString>("untouched"); // a tree that must stay as it was

    const QString fallback = QStringLiteral("/home/.local/share/ostrel/reports");
    QTest::newRow("other user's world-writable ostrel, reports a link to the user's own")
        << Arrange([](const QString &s) {
               // lchown() gives the link itself to the other user. A plain chown() would follow it
               // and hand over the victim directory instead.
               return fillVictim(s + "/victim") && makeDirectory(s + "/data/ostrel", 0777, otherUid)
                   && QFile::link(s + "/victim", s + "/data/ostrel/reports")
                   && ::lchown(QFile::encodeName(s + "/data/ostrel/reports").constData(), otherUid,
                               otherUid)
                   == 0;
           })
        << QByteArray() << fallback
        << QStringLiteral("/data/ostrel: is owned by uid 61924, not by uid 0")
        << QStringLiteral("/victim");
    QTest::newRow("other user's world-writable ostrel")
        << Arrange(
               [](const QString &s) { return makeDirectory(s + "/data/ostrel", 0777, otherUid); })
        << QByteArray() << fallback
        << QStringLiteral("/data/ostrel: is owned by uid 61924, not by uid 0")
        << QStringLiteral("/data");
    // Here the data home itself has the wrong owner, so the refusal names "/data" and not the
    // "ostrel" directory below it.
    QTest::newRow("other user's data home")
        << Arrange([](const QString &s) { return makeDirectory(s + "/data", 0755, otherUid); })
        << QByteArray() << fallback
        << QStringLiteral("/data: is owned by uid 61924, neither root nor uid 0")
        << QStringLiteral("/data");
    // The link belongs to the test user and is accepted without a warning, so the report is
    // expected in the directory it points to.
    QTest::newRow("the user's own link as data home") << Arrange([](const QString &s) {
        return makeDirectory(s + "/disk", 0755) && QFile::link(s + "/disk", s + "/data");
    }) << QByteArray() << QStringLiteral("/disk/ostrel/reports")
                                                      << QString() << QString();
    QTest::newRow("configured reportsDirectory")
        << Arrange([](const QString &) { return true; })
        << QByteArray("[General]\nreportsDirectory=%1/crashes\n") << QStringLiteral("/crashes")
        << QString() << QString();
    // The owner is right in this row; the mode 0777 alone causes the refusal.
    QTest::newRow("configured reportsDirectory that others may write")
        << Arrange([](const QString &s) { return makeDirectory(s + "/crashes", 0777); })
        << QByteArray("[General]\nreportsDirectory=%1/crashes\n") << fallback
        << QStringLiteral("/crashes: is writable by group or others") << QStringLiteral("/crashes");
}

void tst_ReportsDirectory::placeOfTheReport()
{
    QFETCH(Arrange, arrange);
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    QFETCH(QString, refusal);
    QFETCH(QString, untouched);
    if (!canFakePasswordDatabase())
        QSKIP("Needs root: to give directories to another user, and to keep pelcor's last resort "
              "(the home in the password database) in the sandbox");

    Sandbox sandbox;
    usePelcor(sandbox);
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    sandbox.environment().insert(QStringLiteral("OSTREL_KEEP_REPORTS"), QStringLiteral("1"));
    // Both variables point into the sandbox, so that no pelcor.conf of the machine or of the
    // person running the test can decide the place.
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_HOME"),
                                 sandbox.path() + QStringLiteral("/config"));
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_DIRS"),
                                 sandbox.path() + QStringLiteral("/config-dirs"));
    if (!config.isEmpty()) {
        QVERIFY(QDir().mkpath(sandbox.path() + QStringLiteral("/config/ostrel")));
        // The %1 in the row's text becomes the sandbox path, as in
        // "reportsDirectory=<sandbox>/crashes".
        QVERIFY(writeFile(sandbox.path() + QStringLiteral("/config/ostrel/pelcor.conf"),
                          QString::fromLatin1(config).arg(sandbox.path()).toLocal8Bit()));
    }
    // The order matters: arrange first, then take the snapshot, then crash. A snapshot taken
    // earlier would count the arranged entries as changes.
    QVERIFY(arrange(sandbox.path()));
    const QStringList before
        = untouched.isEmpty() ? QStringList() : treeOf(sandbox.path() + untouched);

    const Result result
        = runWithPasswordHome(sandbox, sandbox.path() + QStringLiteral("/home"), {});
    QVERIFY2(endedAfterReporter(result, SIGSEGV), result.standardError.constData());
    const QByteArray &errors = result.standardError;
    const QString place = sandbox.path() + expected;
    // Polls for up to 30 seconds, so a report that appears only after the run has returned still
    // counts.
    QTRY_COMPARE_WITH_TIMEOUT(reportFiles(place, QStringLiteral(".json")).size(), 1, 30000);
    // Only the sandbox prefix is compared, so a path through the link "/data" passes as well as
    // one through "/disk".
    QVERIFY2(errors.contains("report written to " + QFile::encodeName(sandbox.path())),
             errors.constData());
    if (refusal.isEmpty()) {
        QVERIFY2(!errors.contains("not using the reports directory"), errors.constData());
    } else {
        // One line that names the directory and says why.
        QCOMPARE(errors.count("pelcor: warning: not using the reports directory "), 1);
        // The leading ": " and the closing newline pin the whole end of the line, so a longer path
        // or extra text after the reason does not match.
        QVERIFY2(errors.contains(QFile::encodeName(": " + sandbox.path() + refusal + '\n')),
                 errors.constData());
    }
    if (!untouched.isEmpty())
        QCOMPARE(treeOf(sandbox.path() + untouched), before);
}

QTEST_GUILESS_MAIN(tst_ReportsDirectory)
#include "tst_reportsdirectory.moc"
