// What the summary on standard error shows, by pelcor.conf's summaryFrames and
// summaryThreads and by the CI variable, through a real crash with the real
// pelcor. The test sets or clears CI itself, so that it behaves the same in CI
// and on a desktop.
#include "pelcortest.h"

#include <QtCore/QDir>
#include <QtTest/QtTest>

using namespace CrashTest;
using namespace PelcorTest;

namespace {

// One thread's block in the summary text, as the parser below rebuilds it. frames counts only the
// frame lines printed, so with cut set the thread has more frames than that.
struct SummaryThread
{
    bool crashed = false;
    int frames = 0;
    bool cut = false; // "    ..." after the frames shown
};

// The threads of a summary, in its order.
QList<SummaryThread> summaryThreads(const QByteArray &standardError)
{
    QList<SummaryThread> threads;
    // True between a thread's header line and the next other "pelcor: " line. It is set only after
    // an append, so threads.last() below has an element whenever it is reached.
    bool inThread = false;
    for (const QByteArray &line : standardError.split('\n')) {
        if (line.startsWith("pelcor: Thread ")) {
            SummaryThread thread;
            thread.crashed = line.endsWith(" (crashed):");
            threads << thread;
            inThread = true;
        } else if (line.startsWith("pelcor: ")) {
            // Any other line of pelcor's own ends the block, so that later lines that merely look
            // like frames are not counted for the last thread.
            inThread = false;
        } else if (inThread && line.startsWith("    #")) {
            ++threads.last().frames;
        } else if (inThread && line == "    ...") {
            threads.last().cut = true;
        }
    }
    return threads;
}

} // namespace

// QtTest calls summary() once for each row of summary_data(), so every row has a sandbox, a
// configuration file and a crash of its own.
class tst_SummarySettings : public QObject
{
    Q_OBJECT

private slots:
    void summary_data();
    void summary();
};

void tst_SummarySettings::summary_data()
{
    // Null and empty differ here: summary() tests isNull(), so only a default-constructed
    // QByteArray removes the variable.
    QTest::addColumn<QByteArray>("ci"); // the CI variable; null: not set
    QTest::addColumn<QByteArray>("config"); // pelcor.conf
    QTest::addColumn<int>("crashedFrames"); // shown; -1: every frame, nothing cut
    QTest::addColumn<int>("otherFrames"); // at most, per other thread; -1: no other thread
    QTest::addColumn<QByteArray>("warning");

    // The values of a row are streamed in the order of the addColumn calls and must have exactly
    // those types.
    QTest::newRow("defaults outside CI") << QByteArray() << QByteArray() << 6 << -1 << QByteArray();
    QTest::newRow("CI: the whole crashed thread, the others' first frames")
        << QByteArray("true") << QByteArray() << -1 << 6 << QByteArray();
    QTest::newRow("CI=false is no CI")
        << QByteArray("false") << QByteArray() << 6 << -1 << QByteArray();
    // summaryFrames limits the other threads too, hence 2 for both counts.
    QTest::newRow("summaryFrames and summaryThreads in [General]")
        << QByteArray() << QByteArray("[General]\nsummaryFrames=2\nsummaryThreads=all\n") << 2 << 2
        << QByteArray();
    // Both keys must win over something: summaryFrames=all over the 2 in [General], and
    // summaryThreads=crashed over the other threads that CI=true alone would show.
    QTest::newRow("[reportapp] before [General], over the CI defaults")
        << QByteArray("true")
        << QByteArray("[General]\nsummaryFrames=2\n[reportapp]\nsummaryFrames=all\n"
                      "summaryThreads=crashed\n")
        << -1 << -1 << QByteArray();
    QTest::newRow("unusable values: a warning and the defaults")
        << QByteArray() << QByteArray("[General]\nsummaryFrames=0\n") << 6 << -1
        << QByteArray("pelcor: warning: summaryFrames=0 is neither a positive number nor \"all\"");
    QTest::newRow("unusable summaryThreads")
        << QByteArray() << QByteArray("[General]\nsummaryThreads=some\n") << 6 << -1
        << QByteArray("pelcor: warning: summaryThreads=some is neither \"all\" nor \"crashed\"");
}

void tst_SummarySettings::summary()
{
    QFETCH(QByteArray, ci);
    QFETCH(QByteArray, config);
    QFETCH(int, crashedFrames);
    QFETCH(int, otherFrames);
    QFETCH(QByteArray, warning);

    Sandbox sandbox;
    usePelcor(sandbox);
    // A reference, so the changes below act on the sandbox's own environment; they have to be made
    // before run().
    QProcessEnvironment &environment = sandbox.environment();
    if (ci.isNull())
        environment.remove(QStringLiteral("CI"));
    else
        environment.insert(QStringLiteral("CI"), QString::fromLatin1(ci));
    const QString configHome = sandbox.path() + QStringLiteral("/config");
    // QFile::open() creates the file but not its directories.
    QVERIFY(QDir().mkpath(configHome + QStringLiteral("/ostrel")));
    QFile file(configHome + QStringLiteral("/ostrel/pelcor.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    // Closing flushes the buffered text, so the configuration is on disk before the crash.
    file.close();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    // The test creates nothing at this path, so no pelcor.conf of the system can add settings to
    // the row's.
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), sandbox.path() + QStringLiteral("/none"));
    environment.remove(QStringLiteral("SENTRY_DSN"));

    Result result = sandbox.run({QStringLiteral("--threads"), QStringLiteral("2"),
                                       QStringLiteral("--on"), QStringLiteral("worker")},
                                      60000, reportApp());
    // This rereads standard error once the analysis has ended, so it must come before every check
    // of result.standardError.
    QVERIFY(waitForAnalysis(sandbox, result));
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.standardError.contains("pelcor: report written to "),
             result.standardError.constData());
    const QList<SummaryThread> threads = summaryThreads(result.standardError);
    QVERIFY2(!threads.isEmpty() && threads.first().crashed, result.standardError.constData());

    // The crashed thread, first: its frames in the report, handler's left out.
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    const QJsonObject report = readJson(reports.first());
    // The JSON report is the yardstick for the summary: with 9 frames of which 2 are marked
    // handler, the summary in full must show 7.
    int reportFrames = 0;
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (!thread.toObject().value(QStringLiteral("crashed")).toBool())
            continue;
        for (const QJsonValue &frame : thread.toObject().value(QStringLiteral("frames")).toArray())
            reportFrames += frame.toObject().value(QStringLiteral("handler")).toBool() ? 0 : 1;
    }
    // With 6 frames or fewer, the default would cut nothing, and the rows that expect 6 frames and
    // a cut could not hold.
    QVERIFY2(reportFrames > 6, "the crashed thread needs more frames than the default shows");
    const SummaryThread &crashed = threads.first();
    if (crashedFrames < 0) {
        QCOMPARE(crashed.frames, reportFrames);
        QVERIFY(!crashed.cut);
    } else {
        QCOMPARE(crashed.frames, crashedFrames);
        QVERIFY(crashed.cut);
    }

    // The other threads: every one the report has (two sleepers at least), or none.
    const QList<SummaryThread> others = threads.mid(1);
    if (otherFrames < 0) {
        QVERIFY2(others.isEmpty(), result.standardError.constData());
    } else {
        // Less one for the crashed thread: 4 threads in the report mean 3 others in the summary.
        QCOMPARE(others.size(), report.value(QStringLiteral("threads")).toArray().size() - 1);
        QVERIFY(others.size() >= 2);
        for (const SummaryThread &thread : others) {
            QVERIFY(!thread.crashed);
            // A range, not an exact count, since a thread may have fewer frames than the limit.
            QVERIFY2(thread.frames >= 1 && thread.frames <= otherFrames,
                     result.standardError.constData());
        }
    }

    // A row without a warning accepts none at all, whatever its text.
    if (warning.isEmpty())
        QVERIFY2(!result.standardError.contains("pelcor: warning:"),
                 result.standardError.constData());
    else
        QVERIFY2(result.standardError.contains(warning), result.standardError.constData());
}

QTEST_GUILESS_MAIN(tst_SummarySettings)
#include "tst_summarysettings.moc"
