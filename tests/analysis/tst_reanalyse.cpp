// pelcor --reanalyse: real crashes of a program whose debug information was
// split off, through the library and the real pelcor, analysed again by the
// real pelcor later: once the debug file is where it belongs, with nothing
// new, for a report that no longer keeps its snapshot, for paths that are no
// report, and for a report that was sent already.
#include "fakesentry.h"
#include "pelcortest.h"

#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

#include <csignal>
#include <memory>

using namespace CrashTest;
using namespace PelcorTest;

namespace {

// A file that cannot be opened reads as empty, so a comparison of two results cannot tell a
// missing file from an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces whatever the file held and does not create its directory, which has to exist first. A
// short write counts as failure too.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The build's split of framesapp_O2's debug information: the program with its
// symbols but no debug sections, and its debug file by build-id.
QString strippedProgram()
{
    return binDir() + QStringLiteral("/framesapp_nodebug");
}

// Takes the first debug file the iterator meets below .build-id. With none there it returns an
// empty QFileInfo whose exists() is false, which initTestCase() and installDebugFile() test for.
QFileInfo debugFileFixture()
{
    QDirIterator files(binDir() + QStringLiteral("/framesapp_debugdir/.build-id"),
                       {QStringLiteral("*.debug")}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? QFileInfo(files.next()) : QFileInfo();
}

class ReanalyseSandbox : public Sandbox
{
public:
    // The settings are pasted below [General] as they are, so each one brings its own newline, as
    // in "keepSnapshots=1\n".
    explicit ReanalyseSandbox(const QByteArray &settings = QByteArray())
    {
        usePelcor(*this);
        QDir().mkpath(path() + QStringLiteral("/config/ostrel"));
        writeFile(path() + QStringLiteral("/config/ostrel/pelcor.conf"), "[General]\n" + settings);
        // Both XDG variables point into the sandbox, so the configuration of the person or machine
        // running the test cannot change the outcome.
        environment().insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config"));
        environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), path() + QStringLiteral("/none"));
        // A DSN inherited from the caller's environment would give pelcor a server to send to.
        // sentReport() puts its own in, and only after the crash.
        environment().remove(QStringLiteral("SENTRY_DSN"));
    }
    // Where pelcor's analysis looks first, by build-id (the follow-up keeps
    // inflated copies there): the debug file appears as once installed.
    bool installDebugFile() const
    {
        const QFileInfo fixture = debugFileFixture();
        const QString directory = cacheDir() + QStringLiteral("/ostrel/debug");
        // The fixture lies as .build-id/ab/cdef.debug, with the first two digits of the id as the
        // directory. Joining directory and file name gives the flat name abcdef.debug.
        const QString buildId = fixture.dir().dirName() + fixture.fileName();
        // The chain stops at the first step that fails: the directories must exist before their
        // permissions can be narrowed to the owner, and before the copy. QFile::copy() does not
        // overwrite, so a second call in the same sandbox returns false.
        return fixture.exists() && QDir().mkpath(directory)
            && QFile::setPermissions(cacheDir() + QStringLiteral("/ostrel"),
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            && QFile::setPermissions(directory,
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            && QFile::copy(fixture.filePath(), directory + QLatin1Char('/') + buildId);
    }
};

// A fault three inlined levels deep; the report's JSON path once pelcor,
// follow-up included, is done with it.
void crash(ReanalyseSandbox &sandbox, QString *json)
{
    // The sandbox may already hold reports of earlier crashes, so the new one is found as the
    // difference between the lists before and after. A failed check returns from here with *json
    // unset, which is why callers wrap the call in CHECK.
    const QStringList before = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    Result result = sandbox.run({QStringLiteral("inline")}, 60000, strippedProgram());
    QVERIFY2(endedAfterReporter(result, SIGSEGV), result.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, result));
    // The follow-up holds the report until it is done with it.
    QVERIFY2(waitForPelcorWorkDone(sandbox.path(), 60000),
             describePelcorWork(sandbox.path()).constData());
    // Listed only after the follow-up is done, so that the caller gets a report nobody is still
    // changing.
    QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    for (const QString &seen : before)
        reports.removeAll(seen);
    // Exactly one new report: none would mean the crash was not recorded, two that one crash was
    // recorded twice.
    QCOMPARE(reports.size(), 1);
    *json = reports.first();
}

struct Run
{
    // Stays -1 when pelcor had to be killed at the deadline or ended by a signal, so it cannot be
    // taken for one of the exit codes the tests expect.
    int status = -1;
    QByteArray errors;
};

// pelcor run by hand, as the person would; the event loop turns meanwhile, for
// a fake server in this process.
Run reanalyse(Sandbox &sandbox, const QStringList &arguments)
{
    QProcess pelcor;
    pelcor.setProcessEnvironment(sandbox.environment());
    pelcor.start(pelcorPath(), QStringList{QStringLiteral("--reanalyse")} + arguments);
    // Two minutes in milliseconds, for the whole run. Polling with qWait() instead of
    // waitForFinished() keeps events of this process flowing; a blocked FakeSentry could not
    // answer pelcor.
    QDeadlineTimer deadline(120000);
    while (pelcor.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    Run run;
    if (pelcor.state() != QProcess::NotRunning) {
        // The process is reaped before the QProcess goes out of scope. The errors stay empty in
        // this case, and the status -1 fails the caller's comparison.
        pelcor.kill();
        pelcor.waitForFinished();
        return run;
    }
    run.errors = pelcor.readAllStandardError();
    run.status = pelcor.exitStatus() == QProcess::NormalExit ? pelcor.exitCode() : -1;
    return run;
}

QString textOf(const QString &json)
{
    // sizeof(".json") counts the closing zero byte, hence 6 - 1 = 5 characters cut: "x.json"
    // becomes "x.txt". The path must end in .json, as nothing here checks it.
    return json.chopped(int(sizeof(".json") - 1)) + QStringLiteral(".txt");
}

// "function file:line" of each frame in the stripped program, on the crashed thread.
QStringList framesInTheProgram(const QJsonObject &report)
{
    QStringList described;
    // crashedThread holds a thread's id, not a position in the list, so the thread is looked up by
    // it.
    const QJsonArray frames
        = threadById(report, report.value(QStringLiteral("crashedThread")).toInt())
              .value(QStringLiteral("frames"))
              .toArray();
    for (const QJsonValue &frame : frames) {
        // Frames of other modules, such as the C library, are left out, since the debug file under
        // test says nothing about them.
        if (!frame[QLatin1String("module")].toString().endsWith(
                QLatin1String("/framesapp_nodebug")))
            continue;
        // Only the last part of the source path is kept, so the result does not depend on where
        // the build tree lies. A frame without file and line comes out as "name :0", which the
        // [1-9] in the pattern of analysedAgain() turns down.
        described << frame[QLatin1String("function")].toString() + QLatin1Char(' ')
                + frame[QLatin1String("file")].toString().section(QLatin1Char('/'), -1)
                + QLatin1Char(':') + QString::number(frame[QLatin1String("line")].toInt());
    }
    return described;
}

// Takes the object by value, so the caller's report keeps its "qt" entry; only the copy used for
// comparing loses it.
QJsonObject withoutQtVersion(QJsonObject system)
{
    system.remove(QStringLiteral("qt"));
    return system;
}

} // namespace

// The refused() rows share one crash, because a refusal must leave the reports directory as it
// was. The other two tests change their reports or settings and so make a sandbox for each row.
class tst_Reanalyse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void analysedAgain_data();
    void analysedAgain();
    void refused_data();
    void refused();
    void sentReport_data();
    void sentReport();

private:
    // One crash whose report the refused paths stand beside.
    std::unique_ptr<ReanalyseSandbox> m_shared;
    QString m_sharedReport;
};

void tst_Reanalyse::initTestCase()
{
    // Checked first because every test rests on these two build products; a failure in
    // initTestCase() keeps QtTest from running the others.
    QVERIFY2(QFile::exists(strippedProgram()) && debugFileFixture().exists(),
             "the build's framesapp_split makes the stripped program and its debug file");
    m_shared = std::make_unique<ReanalyseSandbox>();
    CHECK(crash(*m_shared, &m_sharedReport));
}

void tst_Reanalyse::analysedAgain_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("crashes"); // the first one's report is analysed again
    QTest::addColumn<bool>("installDebugFile"); // after the crashes
    QTest::addColumn<int>("status");
    // A piece of a regular expression, not plain text: literal parentheses are escaped in the
    // rows, and counts are given as [1-9]\d* so that zero does not pass.
    QTest::addColumn<QString>("said"); // after "pelcor: <report>: "
    QTest::addColumn<bool>("replaced");

    QTest::newRow("debug file installed since")
        << QByteArray() << 1 << true << 0
        << QStringLiteral("[1-9]\\d* more frames named, [1-9]\\d* more with a source line; "
                          "report replaced")
        << true;
    // Without the debug file the second analysis knows no more than the first. That counts as
    // success, status 0, but the report stays.
    QTest::newRow("nothing new") << QByteArray() << 1 << false << 0
                                 << QStringLiteral("no more frames named than before; report kept")
                                 << false;
    // With keepSnapshots=1 the second crash takes the only place and the first report loses its
    // snapshot. The debug file is installed all the same, so the missing snapshot is the only
    // thing that stands in the way, and the status is 3.
    QTest::newRow("snapshot gone to a newer report")
        << QByteArray("keepSnapshots=1\n") << 2 << true << 3
        << QStringLiteral("no snapshot is kept for this report \\(only the newest 1 keep one\\); "
                          "nothing to analyse again")
        << false;
}

void tst_Reanalyse::analysedAgain()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, crashes);
    QFETCH(bool, installDebugFile);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(bool, replaced);

    ReanalyseSandbox sandbox(settings);
    QString json;
    CHECK(crash(sandbox, &json));
    // Starts at 1 because the crash above was the first: crashes = 2 adds one more. Its report is
    // not looked at; it only pushes the first one back.
    for (int i = 1; i < crashes; ++i) {
        QString later;
        CHECK(crash(sandbox, &later));
    }
    // Must follow the crashes. Installed earlier, the file would already serve the first analysis
    // and leave nothing to improve.
    if (installDebugFile)
        QVERIFY(sandbox.installDebugFile());
    // Content and time are taken right before the run, so that a difference found afterwards comes
    // from --reanalyse and not from the crashes.
    const QByteArray firstJson = readFile(json);
    const QByteArray firstText = readFile(textOf(json));
    const QDateTime firstModified = QFileInfo(json).lastModified();
    const QJsonObject first = QJsonDocument::fromJson(firstJson).object();
    // Guards the next check, which an empty list of frames would pass without proving anything.
    QVERIFY(!framesInTheProgram(first).isEmpty());
    QVERIFY2(
        !framesInTheProgram(first).join(QLatin1Char('\n')).contains(QLatin1String("innermost")),
        "the first report named the inlined levels without their debug file");

    const Run run = reanalyse(sandbox, {json});
    QCOMPARE(run.status, status);
    // The report's path is escaped, as its dots would otherwise match any character. Without
    // MultilineOption the anchors stand for the whole output, so a further message before or after
    // this one fails the test.
    const QRegularExpression line(QStringLiteral("^pelcor: ") + QRegularExpression::escape(json)
                                  + QStringLiteral(": ") + said + QStringLiteral("\n$"));
    QVERIFY2(line.match(QString::fromLocal8Bit(run.errors)).hasMatch(), run.errors.constData());
    // Whatever happened, retention orders the report by its crash.
    QCOMPARE(QFileInfo(json).lastModified(), firstModified);
    if (!replaced) {
        // Kept means byte for byte: even the same findings written anew in another layout would
        // fail.
        QCOMPARE(readFile(json), firstJson);
        QCOMPARE(readFile(textOf(json)), firstText);
        return;
    }

    const QJsonObject again = readJson(json);
    // The replaced report has to satisfy the same schema as a fresh one.
    QCOMPARE(schemaErrors({json}), QString());
    // Four neighbouring lines, innermost level first, each with a real line number, such as
    // "outer() framesapp.cpp:42". The three inlined levels come from the debug file, and
    // physicalFault is the function they were inlined into.
    static const QRegularExpression inlinedLevels(
        QStringLiteral("^[^\n]*innermost[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                       "[^\n]*middle[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                       "[^\n]*outer[^\n]* framesapp\\.cpp:[1-9]\\d*\n"
                       "[^\n]*physicalFault[^\n]* framesapp\\.cpp:[1-9]\\d*(\n|$)"),
        // A sanitizer build's program holds the sanitizer's own frames first.
        QRegularExpression::MultilineOption);
    const QString frames = framesInTheProgram(again).join(QLatin1Char('\n'));
    QVERIFY2(inlinedLevels.match(frames).hasMatch(), qPrintable(frames));
    // The text beside the JSON has to be replaced along with it, or the two would tell different
    // stories.
    QVERIFY(readFile(textOf(json)).contains("innermost"));
    // What the snapshot cannot tell stays as the first report had it.
    for (const char *kept : {"time", "application", "signal", "crashedThread", "capture"})
        QVERIFY2(again.value(QLatin1String(kept)) == first.value(QLatin1String(kept)), kept);
    QCOMPARE(withoutQtVersion(again.value(QStringLiteral("system")).toObject()),
             withoutQtVersion(first.value(QStringLiteral("system")).toObject()));
    // The second analysis adds names to frames; the list of loaded modules must come through
    // unchanged.
    QCOMPARE(again.value(QStringLiteral("modules")), first.value(QStringLiteral("modules")));
}

void tst_Reanalyse::refused_data()
{
    QTest::addColumn<QString>("path"); // %r: the reports directory, %b: the report's base name
    QTest::addColumn<QString>("why");

    QTest::newRow("its text") << QStringLiteral("%r/%b.txt")
                              << QStringLiteral("not the JSON file of a report");
    QTest::newRow("a copy outside the reports directory")
        << QStringLiteral("copy/%b.json") << QStringLiteral("not in the reports directory");
    // The link has a report's form of name and lies in the right directory, so neither name nor
    // place gives a reason to refuse it.
    QTest::newRow("a link to it in the reports directory")
        << QStringLiteral("%r/20990101-000000-link-1.json") << QString();
    QTest::newRow("a JSON file that is no report")
        << QStringLiteral("%r/20990101-000000-other-2.json")
        << QStringLiteral("not a report of this version of pelcor");
    QTest::newRow("no such report")
        << QStringLiteral("%r/20990101-000000-none-3.json") << QString();
    QTest::newRow("not named like a report")
        << QStringLiteral("%r/notes.json") << QStringLiteral("not the JSON file of a report");
}

void tst_Reanalyse::refused()
{
    QFETCH(QString, path);
    QFETCH(QString, why);
    QVERIFY(m_shared);
    ReanalyseSandbox &sandbox = *m_shared;
    const QString reports = reportsDir(sandbox);
    const QString base = QFileInfo(m_sharedReport).completeBaseName();
    // A row without %r, such as "copy/%b.json", is still relative after this and is then placed in
    // the sandbox, outside the reports directory.
    path.replace(QLatin1String("%r"), reports).replace(QLatin1String("%b"), base);
    if (!path.startsWith(QLatin1Char('/')))
        path = sandbox.path() + QLatin1Char('/') + path;
    QFile::remove(path);
    if (path.contains(QLatin1String("/copy/"))) {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::copy(m_sharedReport, path));
        // The .core file goes along with the copy, so that the place is the reason for refusing
        // and not a missing snapshot.
        QFile::copy(reports + QLatin1Char('/') + base + QStringLiteral(".core"),
                    QFileInfo(path).absolutePath() + QLatin1Char('/') + base
                        + QStringLiteral(".core"));
    } else if (path.contains(QLatin1String("-link-"))) {
        QVERIFY(QFile::link(m_sharedReport, path));
    } else if (path.contains(QLatin1String("-other-"))
               || path.endsWith(QLatin1String("notes.json"))) {
        // Valid JSON, so parsing alone does not turn it down. It gets a .core file of its own name
        // as well; chopped(5) takes off ".json".
        QVERIFY(writeFile(path, "{\"hello\": \"world\"}\n"));
        QFile::copy(reports + QLatin1Char('/') + base + QStringLiteral(".core"),
                    path.chopped(5) + QStringLiteral(".core"));
    }
    // Taken after the row's own files are in place, so they and the leftovers of earlier rows are
    // in both pictures. Hidden and system entries count too, which also shows a temporary file
    // left behind or a dangling link.
    QDir directory(reports);
    QHash<QString, QByteArray> files;
    for (const QString &name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System))
        files.insert(name, readFile(directory.filePath(name)));

    const Run run = reanalyse(sandbox, {path});
    // A refused path ends with 2, unlike the 3 of a true report whose snapshot is gone.
    QCOMPARE(run.status, 2);
    const QString errors = QString::fromLocal8Bit(run.errors);
    QVERIFY2(errors.startsWith(QStringLiteral("pelcor: error: ") + path
                               + QStringLiteral(": not analysed again: ")),
             qPrintable(errors));
    QVERIFY2(errors.contains(why), qPrintable(errors));
    // One newline means one line: a refusal is told once, with nothing after it.
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    QHash<QString, QByteArray> after;
    for (const QString &name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System))
        after.insert(name, readFile(directory.filePath(name)));
    QCOMPARE(after, files);
}

void tst_Reanalyse::sentReport_data()
{
    QTest::addColumn<bool>("send");
    QTest::newRow("without --send") << false;
    QTest::newRow("with --send") << true;
}

// The report was replaced with better names either way; it goes to the server
// again only when asked, although the settings would send a new one unasked.
void tst_Reanalyse::sentReport()
{
    QFETCH(bool, send);
    FakeSentry server;
    QVERIFY(server.listen());
    // autoSubmit is on, but the sandbox has no DSN yet, so the crash itself is sent nowhere; the
    // check for no requests below confirms it.
    ReanalyseSandbox sandbox("autoSubmit=true\n");
    QString json;
    CHECK(crash(sandbox, &json));
    QVERIFY(server.requests().isEmpty());
    const QString sent = json.chopped(int(sizeof(".json") - 1)) + QStringLiteral(".sent");
    // Stands in for the event id of an earlier sending: 32 hex digits and a newline. Its presence
    // beside the report marks it as sent.
    const QByteArray firstEvent = "0123456789abcdef0123456789abcdef\n";
    QVERIFY(writeFile(sent, firstEvent));
    // Gives the new analysis something to find. Otherwise the report would be kept, and the check
    // for "report replaced" would fail.
    QVERIFY(sandbox.installDebugFile());
    // Only now does pelcor learn of the server, after the crash and its follow-up are over, so a
    // request that arrives can only come from the run below.
    sandbox.environment().insert(QStringLiteral("SENTRY_DSN"),
                                 QStringLiteral("http://key@127.0.0.1:%1/1").arg(server.port()));

    const Run run = reanalyse(
        sandbox, send ? QStringList{json, QStringLiteral("--send")} : QStringList{json});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.errors.contains("; report replaced\n"), run.errors.constData());
    if (!send) {
        // Instead of sending, pelcor tells the person how to do it. The old event id must survive,
        // since the server still knows the report by it.
        QVERIFY2(run.errors.contains("--send\" sends this one"), run.errors.constData());
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(readFile(sent), firstEvent);
        return;
    }
    QCOMPARE(server.requests().size(), 1);
    // The better report is the one sent.
    QVERIFY(server.requests().first().body.contains("innermost"));
    // The file ends in a newline, which is trimmed for the pattern and put back below to compare
    // with firstEvent. A second sending has to bring a new id.
    const QByteArray event = readFile(sent).trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                 .match(QString::fromLatin1(event))
                 .hasMatch(),
             event.constData());
    QVERIFY(event + '\n' != firstEvent);
    QVERIFY2(run.errors.contains(" sent to "), run.errors.constData());
}

// A QCoreApplication is enough: the tests need an event loop for qWait() and the fake server, but
// no display.
QTEST_GUILESS_MAIN(tst_Reanalyse)
#include "tst_reanalyse.moc"
