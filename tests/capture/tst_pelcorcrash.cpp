// Real crashes of a test application through the library, with the real pelcor
// as its reporter: what the report on disk says, what standard error shows,
// and that the crashed process always ends.
#include "pelcortest.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

// Crashes a real process in a sandbox, with pelcor as its reporter, and compares the JSON report,
// the text file and standard error with what the application logged about itself. A test typically
// creates a Sandbox, installs pelcor, sets the environment or places older files, and only then
// runs the application, since the reporter starts during that run. crash() runs it, waits for the
// analysis and loads the report, and verifyCompleteCrash() makes the checks that complete reports
// share. Tests that need root, strace or a permissive ptrace setting skip themselves without it.
class tst_PelcorCrash : public QObject
{
    Q_OBJECT

private slots:
    void reportOfACrash_data();
    void reportOfACrash();
    void twoThreadsFaultAtOnce();
    void garbageStack();
    void everyThreadOfALargeProcess();
    void threadStartedInTheCrashPath();
    void namesSetJustBeforeTheCrash();
    void badCommandLine_data();
    void badCommandLine();
    void unwritableReportsDirectory();
    void reportsDirectoryCannotTakeTheSnapshot_data();
    void reportsDirectoryCannotTakeTheSnapshot();
    void severalProcessesAtOnce();
    void retention();
    void snapshotRetention_data();
    void snapshotRetention();
    void snapshotOfARunningAnalysisKept();
    void killedCaptureLeavesNothing();
    void unprivilegedUser_data();
    void unprivilegedUser();
    void byHandBesideTheReporter();
    void followUp();
};

namespace {

// A user id that owns no process and no file.
constexpr uid_t unusedUid = 61918;

// What one run left behind. jsonPath and report are set only when exactly one JSON report was
// found; jsonPaths holds all that were found, so that a test can tell no report from several.
struct Crash
{
    Result result;
    QJsonObject report; // the one report, empty when there is not exactly one
    QString jsonPath;
    QStringList jsonPaths;
};

// A core pattern that names a file keeps the kernel from piping the core to a program of the
// system, which would change how the crashed process ends. Where the pattern cannot be faked the
// system's own stays, so checks on the ending have to allow for both.
void useFilePatternWherePossible(Sandbox &sandbox)
{
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
}

// Runs the program to its end and collects its report. Preparations such as environment variables
// or older reports must be in place before the call. A test that needs the analysis still running
// afterwards has to call sandbox.run() itself, because this waits for it.
Crash crash(Sandbox &sandbox, const QStringList &arguments, const QString &program = reportApp())
{
    Crash crash;
    crash.result = sandbox.run(arguments, 60000, program);
    // The report is written by an analysis that may outlast the crashed process, so the directory
    // is listed only after this wait. A wait that fails shows up as an empty report in the
    // callers' checks.
    waitForAnalysis(sandbox, crash.result);
    crash.jsonPaths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    // With none or with two reports the path and the object stay empty, so a check for a non-empty
    // report also rejects a duplicate.
    if (crash.jsonPaths.size() == 1) {
        crash.jsonPath = crash.jsonPaths.first();
        crash.report = readJson(crash.jsonPath);
    }
    return crash;
}

// Picks either the frames marked as the crash handler's or the ordinary ones, in the report's
// order, so the first ordinary frame is the innermost. A frame without the mark counts as
// ordinary, because a missing value converts to false.
QList<QJsonObject> frames(const QJsonObject &thread, bool handler)
{
    QList<QJsonObject> list;
    for (const QJsonValue &frame : thread.value(QStringLiteral("frames")).toArray()) {
        if (frame.toObject().value(QStringLiteral("handler")).toBool() == handler)
            list << frame.toObject();
    }
    return list;
}

// Looks for a part of the name, not the whole, so a function matches with its namespace or
// parameters around it. An empty list gives false.
bool hasFunction(const QList<QJsonObject> &frames, const QString &function)
{
    for (const QJsonObject &frame : frames) {
        if (frame.value(QStringLiteral("function")).toString().contains(function))
            return true;
    }
    return false;
}

// The handler's frames come first and only first: none follows an ordinary one.
bool handlerFramesFirst(const QJsonObject &thread)
{
    // Set at the first ordinary frame and kept from then on: handler, handler, ordinary passes,
    // while handler, ordinary, handler fails at the third frame. A thread without handler frames
    // passes too, so the presence of the handler has to be checked separately.
    bool ordinarySeen = false;
    for (const QJsonValue &frame : thread.value(QStringLiteral("frames")).toArray()) {
        const bool handler = frame.toObject().value(QStringLiteral("handler")).toBool();
        if (handler && ordinarySeen)
            return false;
        ordinarySeen = ordinarySeen || !handler;
    }
    return true;
}

// The capture (pelcor, a child of the crashed process) once it has a file in
// directory open; 0 when none does within the bound.
qint64 captureWritingInto(qint64 crashedPid, const QString &directory)
{
    // Looks again and again because the capture is started during the crash and may have no file
    // open yet. The whole search ends after 30 seconds.
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            // Entries of /proc that are no process have no such file, and a process may end
            // between the listing and the open; both are passed over.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The name in parentheses may itself hold spaces or parentheses, so the fields are
            // counted from the last closing one. From "812 (pelcor) S 800 1", skipping two
            // characters leaves "S 800 1": field 0 is the state and field 1 the parent's id, 800.
            const int end = text.lastIndexOf(')');
            const QByteArrayList fields = text.mid(end + 2).split(' ');
            if (!text.contains("(pelcor)") || fields.size() < 2
                || fields.at(1).toLongLong() != crashedPid)
                continue;
            const QString fds = QStringLiteral("/proc/%1/fd").arg(entry);
            // The links in fd lead to the open files. A link whose target has no name in the file
            // system is listed only with the System filter, yet its text still begins with the
            // directory, so a file without a name is found as well.
            for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::Files)) {
                if (QFile::symLinkTarget(fds + QLatin1Char('/') + fd).startsWith(directory))
                    return entry.toLongLong();
            }
        }
        QThread::msleep(20);
    }
    return 0;
}

// A file of the reports directory, with its modification time so many
// seconds ago and size bytes (a hole, so that large ones cost nothing).
bool placeFile(const QString &path, qint64 size, int secondsAgo)
{
    QFile file(path);
    // The time is set last, because a write after it would make the file new again. Size 2 leaves
    // just the two bytes written; 4096 adds a hole of 4094 bytes. Any step that fails makes the
    // result false.
    return file.open(QIODevice::WriteOnly) && file.write("{}") == 2 && file.resize(size)
        && file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo),
                            QFileDevice::FileModificationTime);
}

QStringList filesNamed(const QString &directory, const QString &part)
{
    // Hidden files are listed too, so a temporary whose name begins with a dot cannot go
    // unnoticed. The part may stand anywhere in the name, and the result is sorted by name, as the
    // comparisons with whole lists need.
    return QDir(directory).entryList(QDir::Files | QDir::Hidden, QDir::Name).filter(part);
}

// Counts over all threads, so a report that marks two threads as crashed is told from one that
// marks the right thread only.
int crashedThreadCount(const QJsonObject &report)
{
    int count = 0;
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray())
        count += thread.toObject().value(QStringLiteral("crashed")).toBool() ? 1 : 0;
    return count;
}

// The checks every complete report of a reportapp crash passes.
void verifyCompleteCrash(const Crash &crash, int signal, const QString &faultingName)
{
    // Qt's check macros return only from the function they stand in, which is why the tests put
    // their calls to this one inside CHECK. How the process ended comes first: without a proper
    // ending the later checks would say little.
    VERIFY_CRASH(endedAfterReporter(crash.result, signal), crash);
    QVERIFY(!crash.result.sanitizerReport);
    VERIFY_CRASH(!crash.report.isEmpty(), crash);
    QCOMPARE(reportFiles(QFileInfo(crash.jsonPath).path(), QStringLiteral(".txt")).size(), 1);
    const QString errors = schemaErrors({crash.jsonPath});
    QVERIFY2(errors.isEmpty(), qPrintable(errors));

    // The crashed thread is the one that faulted (one of them, when two did).
    QList<qint64> faultingTids;
    // A "fault" entry of the application's log holds the function, the line and the thread id in
    // fields 1 to 3, and for some faults an address in field 4. The loop collects the ids until an
    // index has no entry, so it takes in one fault or two.
    for (int i = 0; logEntry(crash.result, "fault", i).size() >= 4; ++i)
        faultingTids << logEntry(crash.result, "fault", i).at(3).toLongLong();
    const qint64 crashedTid
        = crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong();
    VERIFY_CRASH(faultingTids.contains(crashedTid), crash);
    const QJsonObject crashed = threadById(crash.report, crashedTid);
    QCOMPARE(crashed.value(QStringLiteral("name")).toString(), faultingName);
    QVERIFY(crashed.value(QStringLiteral("crashed")).toBool());
    // One thread alone is marked, even when two faulted and both sit in the handler.
    QCOMPARE(crashedThreadCount(crash.report), 1);
    // The handler has to be found among the frames marked as its own. Together with the order
    // check after it, this shows that its frames were recognised and set apart from the
    // application's.
    VERIFY_CRASH(hasFunction(frames(crashed, true), QStringLiteral("Ostrel::defaultCrashHandler")),
                 crash);
    VERIFY_CRASH(handlerFramesFirst(crashed), crash);
    const QJsonObject application = crash.report.value(QStringLiteral("application")).toObject();
    QCOMPARE(application.value(QStringLiteral("pid")).toVariant().toLongLong(), crash.result.pid);
    QCOMPARE(application.value(QStringLiteral("name")).toString(), QStringLiteral("reportapp"));
    QCOMPARE(crash.report.value(QStringLiteral("signal"))
                 .toObject()
                 .value(QStringLiteral("number"))
                 .toInt(),
             signal);
}

} // namespace

void tst_PelcorCrash::reportOfACrash_data()
{
    QTest::addColumn<QString>("signalName");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("codeName");
    QTest::addColumn<QString>("onThread");

    struct Row
    {
        const char *name;
        int number;
        const char *code;
    };
    // The code tells how the signal came about. abort() sends its signal to its own thread, so
    // SIGABRT carries SI_TKILL, where the other rows carry the code of a hardware fault.
    const Row rows[] = {{"SEGV", SIGSEGV, "SEGV_MAPERR"},
                        {"BUS", SIGBUS, "BUS_ADRERR"},
                        {"FPE", SIGFPE, "FPE_INTDIV"},
                        {"ILL", SIGILL, "ILL_ILLOPN"},
                        {"ABRT", SIGABRT, "SI_TKILL"}};
    for (const Row &row : rows) {
        // Five signals on two threads each make ten rows, named like "SEGV on main thread".
        for (const char *thread : {"main", "worker"}) {
            QTest::addRow("%s on %s thread", row.name, thread)
                << QString::fromLatin1(row.name) << row.number << QString::fromLatin1(row.code)
                << QString::fromLatin1(thread);
        }
    }
}

// Takes the application's own log as the truth: the function, line and thread it noted just before
// faulting must come back in the report, in the text file and in the summary on standard error.
// Beyond the common checks it holds the report to the exact set of threads and the files to their
// permissions.
void tst_PelcorCrash::reportOfACrash()
{
    QFETCH(QString, signalName);
    QFETCH(int, signal);
    QFETCH(QString, codeName);
    QFETCH(QString, onThread);

    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // The variable hides the function of the same name, hence the leading colons.
    const Crash crash = ::crash(sandbox,
                                {QStringLiteral("--signal"), signalName, QStringLiteral("--on"),
                                 onThread, QStringLiteral("--threads"), QStringLiteral("2")});
    const bool onWorker = onThread == QLatin1String("worker");
    // A worker that faults is named "faulter", while the main thread bears the program's name.
    CHECK(verifyCompleteCrash(crash, signal,
                              onWorker ? QStringLiteral("faulter") : QStringLiteral("reportapp")));
    VERIFY_CRASH(crash.report.value(QStringLiteral("incomplete")).toArray().isEmpty(), crash);

    // The trace begins at the faulting function, at the faulting line; for
    // abort() the C library's frames come first, then the function that called it.
    const QByteArrayList fault = logEntry(crash.result, "fault");
    const QJsonObject crashed = threadById(crash.report, fault.at(3).toLongLong());
    const QList<QJsonObject> trace = frames(crashed, false);
    QVERIFY(!trace.isEmpty());
    QJsonObject first = trace.first();
    // Takes the outermost C library frames off, in effect: the first frame whose module is the
    // application is the one that called abort(). If there were none, first would stay in the C
    // library and the function check below would fail.
    if (signal == SIGABRT) {
        for (const QJsonObject &frame : trace) {
            if (frame.value(QStringLiteral("module"))
                    .toString()
                    .endsWith(QLatin1String("/reportapp"))) {
                first = frame;
                break;
            }
        }
    }
    VERIFY_CRASH(first.value(QStringLiteral("function"))
                     .toString()
                     .contains(QString::fromLatin1(fault.at(1))),
                 crash);
    QVERIFY(
        first.value(QStringLiteral("file")).toString().endsWith(QLatin1String("/reportapp.cpp")));
    QCOMPARE(first.value(QStringLiteral("line")).toInt(), fault.at(2).toInt());
    QVERIFY(first.value(QStringLiteral("module")).toString().endsWith(QLatin1String("/reportapp")));

    // Every thread with its name, each sitting in its known function.
    QStringList expectedThreads{QStringLiteral("reportapp"), QStringLiteral("sleeper-1"),
                                QStringLiteral("sleeper-2")};
    if (onWorker)
        expectedThreads << QStringLiteral("faulter");
    // The count rules out extra threads and the loop after it missing ones. On the main thread
    // three are expected: reportapp and two sleepers; a faulting worker makes four.
    QCOMPARE(crash.report.value(QStringLiteral("threads")).toArray().size(),
             expectedThreads.size());
    for (const QString &name : expectedThreads)
        VERIFY_CRASH(!threadByName(crash.report, name).isEmpty(), crash);
    for (const char *sleeper : {"sleeper-1", "sleeper-2"})
        VERIFY_CRASH(
            hasFunction(frames(threadByName(crash.report, QString::fromLatin1(sleeper)), false),
                        QStringLiteral("sleeperSleeps")),
            crash);

    // What the signal frame tells.
    const QJsonObject signalObject = crash.report.value(QStringLiteral("signal")).toObject();
    QCOMPARE(signalObject.value(QStringLiteral("name")).toString(),
             QStringLiteral("SIG") + signalName);
    QCOMPARE(signalObject.value(QStringLiteral("codeName")).toString(), codeName);
    const QString address = signalObject.value(QStringLiteral("address")).toString();
    // Three cases: an address the application logged must be reported as it is; abort() has no
    // address, so the report holds null; for the remaining faults the signal's address is that of
    // the faulting instruction, which is also the address of the first frame.
    if (fault.size() > 4)
        QCOMPARE(address, QString::fromLatin1(fault.at(4)));
    else if (signal == SIGABRT)
        QVERIFY(signalObject.value(QStringLiteral("address")).isNull());
    else
        QCOMPARE(address, first.value(QStringLiteral("address")).toString()); // the instruction

    // The text rendering and the summary: the faulting frame first, no handler frames.
    QFile text(crash.jsonPath.chopped(5) + QStringLiteral(".txt"));
    QVERIFY(text.open(QIODevice::ReadOnly));
    const QByteArray rendered = text.readAll();
    const QByteArray location = "reportapp.cpp:" + fault.at(2);
    QVERIFY2(rendered.contains(location), rendered.constData());
    // The JSON report keeps the handler's frames and marks them; the text for people leaves them
    // out.
    QVERIFY(!rendered.contains("defaultCrashHandler"));
    const QByteArray &errors = crash.result.standardError;
    QVERIFY2(errors.contains("pelcor: reportapp (pid " + QByteArray::number(crash.result.pid)
                             + ") crashed: SIG" + signalName.toLatin1()),
             errors.constData());
    QVERIFY2(errors.contains(location), errors.constData());
    QVERIFY(
        errors.contains("pelcor: report written to " + QFile::encodeName(crash.jsonPath) + '\n'));
    QVERIFY(!errors.contains("Warning:"));

    // Private files in a private directory.
    QCOMPARE(QFileInfo(reportsDir(sandbox)).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                 | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // Read with stat() so that the mask 07777 also covers the set-id and sticky bits: nothing but
    // reading and writing by the owner may be set.
    for (const QString &path : {crash.jsonPath, text.fileName()}) {
        struct stat status;
        QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    }
}

// Two threads fault together, and either may be the one the report is about. The test therefore
// reads from the report which of them it was and expects the other to be an ordinary thread that
// merely sits in the handler.
void tst_PelcorCrash::twoThreadsFaultAtOnce()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const Crash crash = ::crash(sandbox, {QStringLiteral("--two-faults")});
    // Two faults in one process still make a single report.
    VERIFY_CRASH(crash.jsonPaths.size() == 1, crash);
    const qint64 crashedTid
        = crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong();
    const QJsonObject a = threadByName(crash.report, QStringLiteral("faulter-a"));
    const QJsonObject b = threadByName(crash.report, QStringLiteral("faulter-b"));
    VERIFY_CRASH(crashedTid == a.value(QStringLiteral("id")).toVariant().toLongLong()
                     || crashedTid == b.value(QStringLiteral("id")).toVariant().toLongLong(),
                 crash);
    // The name to expect is taken from the report, since it depends on which thread came first;
    // the check before has already tied the id to one of the two.
    CHECK(verifyCompleteCrash(
        crash, SIGSEGV,
        threadById(crash.report, crashedTid).value(QStringLiteral("name")).toString()));
    // The other faulting thread waits in the handler; its handler frames are set apart too.
    const QJsonObject other
        = crashedTid == a.value(QStringLiteral("id")).toVariant().toLongLong() ? b : a;
    // Having entered the handler does not make a thread the crashed one. Its frames still divide
    // into the handler's and its own, which lead to the function that faulted.
    QVERIFY(!other.value(QStringLiteral("crashed")).toBool());
    VERIFY_CRASH(hasFunction(frames(other, true), QStringLiteral("Ostrel::defaultCrashHandler")),
                 crash);
    VERIFY_CRASH(hasFunction(frames(other, false), QStringLiteral("faultWithSegv")), crash);
}

// A stack that cannot be followed must not cost the report. The faulting function is still the
// first ordinary frame, as it comes from the saved registers and not from the stack, and the
// report says which thread's trace is not complete.
void tst_PelcorCrash::garbageStack()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const Crash crash = ::crash(sandbox, {QStringLiteral("--garbage-stack")});
    CHECK(verifyCompleteCrash(crash, SIGSEGV, QStringLiteral("reportapp")));
    const QJsonArray incomplete = crash.report.value(QStringLiteral("incomplete")).toArray();
    VERIFY_CRASH(!incomplete.isEmpty(), crash);
    const QString tid = QString::number(
        crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong());
    // The note begins with the id of the thread it concerns, which has to be the crashed one.
    VERIFY_CRASH(incomplete.first().toString().startsWith(QStringLiteral("thread ") + tid), crash);
    const QJsonObject crashed = threadById(crash.report, tid.toLongLong());
    VERIFY_CRASH(frames(crashed, false)
                     .first()
                     .value(QStringLiteral("function"))
                     .toString()
                     .contains(QStringLiteral("faultOnGarbageStack")),
                 crash);
}

// With 1999 sleepers and the main thread the process has 2000 threads. The fault is on the main
// thread, whose thread id on Linux equals the process id, so the crashed thread can be compared
// with the pid.
void tst_PelcorCrash::everyThreadOfALargeProcess()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    constexpr int sleepers = 1999;
    const Crash crash = ::crash(sandbox, {QStringLiteral("--threads"), QString::number(sleepers)});
    // Not checked against the schema: that takes a minute at this size.
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    VERIFY_CRASH(!crash.report.isEmpty(), crash);
    const qint64 crashedTid
        = crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong();
    VERIFY_CRASH(crashedTid == crash.result.pid, crash);

    // The crashed thread first, then every other one under its own name,
    // each unwound to where it sleeps.
    const QJsonArray threads = crash.report.value(QStringLiteral("threads")).toArray();
    VERIFY_CRASH(threads.first().toObject().value(QStringLiteral("crashed")).toBool(), crash);
    VERIFY_CRASH(threads.first().toObject().value(QStringLiteral("id")).toVariant().toLongLong()
                     == crashedTid,
                 crash);
    // Keyed by thread id, so a thread reported twice would overwrite itself and leave the map
    // smaller than the array, which the size check catches.
    QMap<qint64, QJsonObject> reported;
    for (const QJsonValue &thread : threads)
        reported.insert(thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong(),
                        thread.toObject());
    VERIFY_CRASH(reported.size() == threads.size(), crash);
    // Gathered, not checked one by one: describing the crash takes long at this size.
    int sleepersFound = 0;
    QStringList wrong;
    // A "thread" entry of the log is the word, the name and the thread id. An id that the report
    // lacks yields an empty object, whose empty name differs from the logged one, so missing
    // threads land in the list as well.
    for (const QByteArray &line : crash.result.log) {
        const QByteArrayList entry = line.split(' ');
        if (entry.size() < 3 || entry.at(0) != "thread")
            continue;
        const QJsonObject thread = reported.value(entry.at(2).toLongLong());
        if (thread.value(QStringLiteral("name")).toString() != QLatin1String(entry.at(1)))
            wrong << QStringLiteral("%1 is not named %2")
                         .arg(QLatin1String(entry.at(2)), QLatin1String(entry.at(1)));
        // Other threads in the log have their names checked but not their stacks, since only the
        // sleepers are known to sit in sleeperSleeps.
        if (!entry.at(1).startsWith("sleeper-"))
            continue;
        ++sleepersFound;
        if (!hasFunction(frames(thread, false), QStringLiteral("sleeperSleeps")))
            wrong << QLatin1String(entry.at(1)) + QLatin1String(" is not in sleeperSleeps");
    }
    // Other notes are accepted at this size. These two kinds are not, because they would mean that
    // threads were left out or that the table of saved contexts fell short.
    for (const QJsonValue &line : crash.report.value(QStringLiteral("incomplete")).toArray()) {
        if (line.toString().contains(QLatin1String("threads cut"))
            || line.toString().contains(QLatin1String("saved context")))
            wrong << line.toString();
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    // Guards against a log that lists too few threads: the loop would then find nothing wrong
    // without having looked at all 1999.
    QCOMPARE(sleepersFound, sleepers);
}

// A thread that appears only while the crash is being handled belongs in the report too. It has to
// be there under its own name, unwound to where it sleeps, and without the mark of the crashed
// thread.
void tst_PelcorCrash::threadStartedInTheCrashPath()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const Crash crash = ::crash(
        sandbox,
        {QStringLiteral("--start-in-save"), QStringLiteral("--threads"), QStringLiteral("2")});
    CHECK(verifyCompleteCrash(crash, SIGSEGV, QStringLiteral("reportapp")));
    const QJsonObject late = threadByName(crash.report, QStringLiteral("crash-started"));
    VERIFY_CRASH(!late.isEmpty(), crash);
    VERIFY_CRASH(!late.value(QStringLiteral("crashed")).toBool(), crash);
    VERIFY_CRASH(hasFunction(frames(late, false), QStringLiteral("startedInCrashSleeps")), crash);
}

// Threads change their names shortly before the fault, and the report must show the new ones. The
// common checks cover the crashed thread by being given its new name; the sleeper is covered
// separately below.
void tst_PelcorCrash::namesSetJustBeforeTheCrash()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const Crash crash = ::crash(sandbox,
                                {QStringLiteral("--rename-before-crash"),
                                 QStringLiteral("--threads"), QStringLiteral("2")});
    // The crashed thread's name, and a parked one's, as they were at the fault.
    CHECK(verifyCompleteCrash(crash, SIGSEGV, QStringLiteral("renamed-main")));
    qint64 firstSleeper = 0;
    // The log noted the sleeper under its earlier name, so that name leads to its thread id and
    // the id to its entry in the report. The loop ends at the first index without an entry.
    for (int i = 0; logEntry(crash.result, "thread", i).size() >= 3; ++i) {
        if (logEntry(crash.result, "thread", i).at(1) == "sleeper-1")
            firstSleeper = logEntry(crash.result, "thread", i).at(2).toLongLong();
    }
    // Zero is no thread id: it means that the log never listed the sleeper, and the lookup after
    // this would have nothing to go by.
    VERIFY_CRASH(firstSleeper != 0, crash);
    VERIFY_CRASH(threadById(crash.report, firstSleeper).value(QStringLiteral("name")).toString()
                     == QLatin1String("renamed-sleeper"),
                 crash);
}

void tst_PelcorCrash::badCommandLine_data()
{
    // Replaces "--pid <pid>": "-" drops it, "keep" keeps it.
    QTest::addColumn<QString>("pidArguments");
    QTest::addColumn<bool>("asOtherUser"); // pelcor runs as another user than the application
    // The exit status pelcor ends with: 2 for a command line it cannot use, 3 for a process it is
    // not allowed to trace.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("--pid missing")
        << QStringLiteral("-") << false << 2
        << QByteArray("pelcor: error: --pid is required: the id of the crashed process\n");
    QTest::newRow("--pid not a number")
        << QStringLiteral("--pid 12ab") << false << 2
        << QByteArray("pelcor: error: --pid 12ab is not a process id\n");
    QTest::newRow("--pid negative") << QStringLiteral("--pid -5") << false << 2
                                    << QByteArray("pelcor: error: --pid -5 is not a process id\n");
    // The largest value of a 32-bit signed integer is well formed as an id but above the highest
    // one that Linux hands out, so it passes the parsing and fails at the lookup.
    QTest::newRow("--pid not a process")
        << QStringLiteral("--pid 2147483647") << false << 2
        << QByteArray("pelcor: error: no running process has the id 2147483647\n");
    QTest::newRow("--pid without value") << QStringLiteral("--pid") << false << 2
                                         << QByteArray("pelcor: error: --pid needs a value\n");
    // The expected text stops before the process id, which is not known until the application
    // runs; the test looks for it as a part of standard error.
    QTest::newRow("--pid of a process pelcor may not trace")
        << QStringLiteral("keep") << true << 3
        << QByteArray("pelcor: error: cannot trace process ");
}

// The library builds pelcor's command line itself, so a wrapper has to spoil it on the way. Each
// row must give its one error line and exit status while the crashed process still ends as it
// should.
void tst_PelcorCrash::badCommandLine()
{
    QFETCH(QString, pidArguments);
    QFETCH(bool, asOtherUser);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    if (asOtherUser && geteuid() != 0)
        QSKIP("Needs root to run pelcor as another user");

    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // A wrapper in pelcor's place changes the library's command line, runs the
    // real pelcor (a copy, which another user can reach) and notes how it ended.
    const QString wrapper = sandbox.libexecDir() + QStringLiteral("/pelcor");
    // Removed first, so that opening for writing creates a new file and does not write into
    // whatever stands there.
    QFile::remove(wrapper);
    QFile script(wrapper);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The loop takes each argument off the front and puts it, or its replacement, at the back, so
    // after n steps the order is as before. i counts --pid and its value as two. With
    // PID_ARGUMENTS "--pid -5", the line "--pid 812 --signal 11" turns into "--pid -5 --signal
    // 11". PID_ARGUMENTS stands unquoted there because it has to split into words.
    script.write("#!/bin/sh\n"
                 "n=$#; i=0\n"
                 "while [ $i -lt $n ]; do\n"
                 "    a=$1; shift; i=$((i + 1))\n"
                 "    if [ \"$a\" = --pid ] && [ \"$PID_ARGUMENTS\" != keep ]; then\n"
                 "        shift; i=$((i + 1))\n"
                 "        [ \"$PID_ARGUMENTS\" = - ] || set -- \"$@\" $PID_ARGUMENTS\n"
                 "    else\n"
                 "        set -- \"$@\" \"$a\"\n"
                 "    fi\n"
                 "done\n"
                 "if [ -n \"$AS_USER\" ]; then\n"
                 "    set -- setpriv --reuid=\"$AS_USER\" --regid=\"$AS_USER\" --clear-groups "
                 "\"$PELCOR\" --unknown-newer-option value \"$@\"\n"
                 "else\n"
                 "    set -- \"$PELCOR\" --unknown-newer-option value \"$@\"\n"
                 "fi\n"
                 "\"$@\"\n"
                 "echo \"status $?\" >> \"$STANDIN_REPORT\"\n");
    // Closed before the application runs, as the text may still be in the file's buffer until
    // then.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString copy = sandbox.libexecDir() + QStringLiteral("/pelcor-real");
    QVERIFY(QFile::copy(pelcorPath(), copy));
    QVERIFY(QFile::copy(analysePath(), sandbox.libexecDir() + QStringLiteral("/pelcor-analyse")));
    sandbox.environment().insert(QStringLiteral("PELCOR"), copy);
    sandbox.environment().insert(QStringLiteral("PID_ARGUMENTS"), pidArguments);
    // Comes after the files are in place, because one created later would still belong to root.
    // Just pelcor changes its user, through setpriv in the wrapper; the application stays root,
    // and that is what forbids pelcor to trace it.
    if (asOtherUser) {
        sandbox.environment().insert(QStringLiteral("AS_USER"), QString::number(unusedUid));
        chownTree(sandbox.path(), unusedUid);
    }

    Crash crash = ::crash(sandbox, {});
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    // The wrapper's last line notes pelcor's exit status, which may happen after the crashed
    // process has ended.
    QVERIFY(sandbox.waitForReport(crash.result, "status " + QByteArray::number(status)));
    const QByteArray &errors = crash.result.standardError;
    QVERIFY2(errors.contains(error), errors.constData());
    // The wrapper puts an option that pelcor does not know in front of the others. It has to be
    // skipped with a warning, together with its value, and must not hide the actual error.
    QVERIFY2(errors.contains("pelcor: warning: ignoring unknown option --unknown-newer-option\n"),
             errors.constData());
    // One line of its own and nothing else from pelcor: no summary, no report.
    QCOMPARE(errors.count("pelcor: error:"), 1);
    QVERIFY(!errors.contains("crashed:"));
    // Errors like these are found before pelcor would create its directory.
    QVERIFY(!QFileInfo::exists(reportsDir(sandbox)));
}

// pelcor tries the directory from the environment and then the one under the home in the password
// database. With both blocked there is no report, but the summary with the frames must still reach
// standard error.
void tst_PelcorCrash::unwritableReportsDirectory()
{
    if (!canFakePasswordDatabase())
        QSKIP("Needs root, to keep pelcor's last resort (the home in the password database) in "
              "the sandbox");
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // A file where the directory would go stops even root, here and in the
    // home that the password database names.
    QDir().mkpath(dataHome(sandbox));
    const QString home = sandbox.path() + QStringLiteral("/home");
    // Each blocked path causes a warning of its own below, naming the file in the way. If one of
    // the two stayed free, the report would be saved there.
    for (const QString &blocked : {dataHome(sandbox) + QStringLiteral("/ostrel"), home}) {
        QFile blocker(blocked);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

    Crash crash;
    // Run so that the password database names the sandbox's home; otherwise the second attempt
    // would go to the real one.
    crash.result = runWithPasswordHome(sandbox, home, {});
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    const QByteArray &errors = crash.result.standardError;
    QVERIFY2(errors.contains("pelcor: warning: not using the reports directory "
                             + QFile::encodeName(reportsDir(sandbox))
                             + " (from XDG_DATA_HOME): " + QFile::encodeName(dataHome(sandbox))
                             + "/ostrel: is a regular file, not a directory\n"),
             errors.constData());
    QVERIFY2(errors.contains("pelcor: warning: not using the reports directory "
                             + QFile::encodeName(home)
                             + "/.local/share/ostrel/reports (from the password database): "
                             + QFile::encodeName(home) + ": is a regular file, not a directory\n"),
             errors.constData());
    QVERIFY2(errors.contains(
                 "pelcor: error: the report was not saved: no reports directory can be used\n"),
             errors.constData());
    QVERIFY2(errors.contains("pelcor: reportapp (pid " + QByteArray::number(crash.result.pid)
                             + ") crashed: SIGSEGV at 0xdead (SEGV_MAPERR)\n"),
             errors.constData());
    // The frames still, from a snapshot that left nothing behind.
    QVERIFY(errors.contains("faultWithSegv"));
    QVERIFY(!errors.contains("report written"));
    // Searches the whole sandbox, hidden files included, since a snapshot without a reports
    // directory might have been put anywhere in it.
    QDirIterator files(sandbox.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        QVERIFY2(!files.next().contains(QLatin1String(".core")), qPrintable(files.filePath()));
}

void tst_PelcorCrash::reportsDirectoryCannotTakeTheSnapshot_data()
{
    QTest::addColumn<QString>("mount"); // run with the reports directory as $0
    QTest::addColumn<QByteArray>("reason"); // after "the report was not saved: ", %1 the directory
    // 64 KiB leave room to create the snapshot but not to hold it, so writing is what fails. The
    // read-only row fails one step earlier, at creating the file.
    QTest::newRow("full") << QStringLiteral("mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\"")
                          << QByteArray("cannot write %1/*.core: No space left on device");
    // Two steps, because the read-only flag takes effect on a bind mount only when it is mounted
    // again.
    QTest::newRow("read-only") << QStringLiteral(
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"")
                               << QByteArray("cannot create %1/*.core: Read-only file system");
}

// The directory exists and looks right, and fails only when the snapshot is written into it. The
// summary has to name the reason and show the frames all the same, and no half-written file may be
// left.
void tst_PelcorCrash::reportsDirectoryCannotTakeTheSnapshot()
{
    QFETCH(QString, mount);
    QFETCH(QByteArray, reason);
    if (!canFakeCorePattern())
        QSKIP("Needs root, to mount over the reports directory in a private mount namespace");
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // Made beforehand, as a mount needs an existing directory, and with the permissions of a
    // private one.
    QVERIFY(QDir().mkpath(reportsDir(sandbox)));
    QVERIFY(QFile::setPermissions(reportsDir(sandbox),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner));

    Crash crash;
    // The shell takes the first argument after its script as $0, here the directory, and the rest
    // as "$@", the application with its options. unshare and the shell each hand over by exec, so
    // the process id stays the same and the result's pid is the application's. The mount exists
    // only in this namespace, for the application and the processes it starts.
    crash.result = sandbox.run(
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                    mount + QStringLiteral(" && exec \"$@\""), reportsDir(sandbox), reportApp(),
                    QStringLiteral("--threads"), QStringLiteral("1")},
        60000, QStringLiteral("unshare"));
    waitForAnalysis(sandbox, crash.result);
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    QVERIFY(!crash.result.sanitizerReport);
    const QByteArray &errors = crash.result.standardError;
    const QByteArray lost = "pelcor: error: the report was not saved: ";
    const int at = errors.indexOf(lost);
    QVERIFY2(at >= 0, errors.constData());
    // The rest of the line after the prefix. The prefix is 41 characters long: if it begins at 100
    // and the line ends at 180, the text is the 180 - 100 - 41 = 39 characters from 141 on.
    const QByteArray line
        = errors.mid(at + lost.size(), errors.indexOf('\n', at) - at - lost.size());
    // The star stands for the snapshot's name, which holds the time and the process id. The
    // pattern has to match the whole text, and a star does not cross a slash, so the file must lie
    // directly in the directory.
    QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                    QString::fromLatin1(reason).arg(reportsDir(sandbox))))
                 .match(QString::fromLocal8Bit(line))
                 .hasMatch(),
             errors.constData());
    QVERIFY2(line.startsWith("cannot ") && line.contains("-reportapp-"), line.constData());
    QVERIFY2(errors.contains("pelcor: reportapp (pid " + QByteArray::number(crash.result.pid)
                             + ") crashed: SIGSEGV at 0xdead (SEGV_MAPERR)\n"),
             errors.constData());
    // The frames of every thread the summary shows, from a snapshot without a name.
    QVERIFY2(errors.contains("faultWithSegv"), errors.constData());
    QVERIFY(!errors.contains("report written"));
    QVERIFY(!errors.contains("report to follow"));
    QVERIFY(QDir(reportsDir(sandbox))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());
}

// Four processes crash together and share one reports directory. Every one must get a report of
// its own that holds its own threads, with none lost or overwritten.
void tst_PelcorCrash::severalProcessesAtOnce()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // Every instance waits for the same file, so that all crash together.
    const QString go = sandbox.path() + QStringLiteral("/go");
    constexpr int count = 4;
    std::vector<std::unique_ptr<QProcess>> processes;
    QSet<qint64> pids;
    for (int i = 0; i < count; ++i) {
        processes.emplace_back(new QProcess);
        processes.back()->setProcessEnvironment(sandbox.environment());
        processes.back()->setWorkingDirectory(sandbox.path());
        // The processes start one to four sleepers, so with the main thread they have two to five
        // threads.
        processes.back()->start(reportApp(),
                                {QStringLiteral("--threads"), QString::number(i + 1),
                                 QStringLiteral("--wait-for"), go});
        QVERIFY(processes.back()->waitForStarted());
        pids.insert(processes.back()->processId());
    }
    // Gives the processes time to start their threads and reach the wait before the file appears.
    QTest::qWait(300);
    // Creating the file, empty as it is, is the signal to crash.
    QFile(go).open(QIODevice::WriteOnly);
    for (auto &process : processes) {
        QVERIFY(process->waitForFinished(60000));
        // 253 after the reporter; the signal again where cores are piped.
        QVERIFY(process->exitStatus() == QProcess::CrashExit || process->exitCode() == 253);
    }
    // The processes were not started through sandbox.run(), so there is no result of theirs to
    // pass on.
    Result analysed;
    QVERIFY(waitForAnalysis(sandbox, analysed));
    const QStringList paths = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(paths.size(), count);
    const QString errors = schemaErrors(paths);
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    QSet<qint64> reported;
    for (const QString &path : paths) {
        const QJsonObject report = readJson(path);
        const qint64 pid = report.value(QStringLiteral("application"))
                               .toObject()
                               .value(QStringLiteral("pid"))
                               .toVariant()
                               .toLongLong();
        reported.insert(pid);
        // The process id in the name is what keeps reports of the same program and the same second
        // apart.
        QVERIFY(path.endsWith(QStringLiteral("-reportapp-%1.json").arg(pid)));
        // Its own threads, no one else's: the sleepers it started and the main thread.
        const QJsonArray threads = report.value(QStringLiteral("threads")).toArray();
        QVERIFY(threads.size() >= 2 && threads.size() <= count + 1);
        QCOMPARE(threadById(report, pid).value(QStringLiteral("name")).toString(),
                 QStringLiteral("reportapp"));
        // The fault is on the main thread, so the crashed thread's id is the process id.
        QCOMPARE(report.value(QStringLiteral("crashedThread")).toVariant().toLongLong(), pid);
        QVERIFY(report.value(QStringLiteral("incomplete")).toArray().isEmpty());
    }
    // As many reports as processes and the same set of ids: each process was reported once.
    QCOMPARE(reported, pids);
}

void tst_PelcorCrash::retention()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // Two reports in all, so next to the new one there is room for one older report.
    sandbox.environment().insert(QStringLiteral("OSTREL_KEEP_REPORTS"), QStringLiteral("2"));
    // Three older reports: the oldest has a pending delivery, the middle one a sent marker.
    const QString dir = reportsDir(sandbox);
    QDir().mkpath(dir);
    const QStringList old{QStringLiteral("20200101-000000-old-1"),
                          QStringLiteral("20200101-000000-old-2"),
                          QStringLiteral("20200101-000000-old-3")};
    // The three are 10, 9 and 8 days old, so old-1 is the oldest and old-3 the newest.
    for (int i = 0; i < old.size(); ++i) {
        for (const char *suffix : {".json", ".txt", ".core"}) {
            QFile file(dir + QLatin1Char('/') + old.at(i) + QLatin1String(suffix));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}");
            // Written out before the time is set; flushing the buffer at the close would otherwise
            // give the file the present time.
            file.flush();
            file.setFileTime(QDateTime::currentDateTime().addDays(-10 + i),
                             QFileDevice::FileModificationTime);
        }
    }
    QFile(dir + QLatin1Char('/') + old.at(0) + QStringLiteral(".pending"))
        .open(QIODevice::WriteOnly);
    QFile(dir + QLatin1Char('/') + old.at(1) + QStringLiteral(".sent")).open(QIODevice::WriteOnly);

    Result result = sandbox.run({}, 60000, reportApp());
    QVERIFY(endedAfterReporter(result, SIGSEGV));
    QVERIFY(waitForAnalysis(sandbox, result));
    const QString fresh = QStringLiteral("-reportapp-%1").arg(result.pid);
    // .json, .txt and the snapshot, once the follow-up has let go of its
    // ".sending" marker.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(dir).entryList(QDir::Files).filter(fresh).size(), 3, 60000);
    QStringList left = QDir(dir).entryList(QDir::Files);
    // The listing is sorted by name, so the expected files stand in the order .core, .json,
    // .pending, .txt.
    left = left.filter(QStringLiteral("old"));
    // Kept: the pending one whatever its age, and the newest old one. Gone: the
    // middle one with its marker and its snapshot.
    QCOMPARE(
        left,
        QStringList({old.at(0) + QStringLiteral(".core"), old.at(0) + QStringLiteral(".json"),
                     old.at(0) + QStringLiteral(".pending"), old.at(0) + QStringLiteral(".txt"),
                     old.at(2) + QStringLiteral(".core"), old.at(2) + QStringLiteral(".json"),
                     old.at(2) + QStringLiteral(".txt")}));
}

// Of the reports kept, only the newest keep their snapshots: by count and by
// their bytes together, the defaults or pelcor.conf's; the reports themselves
// stay. A snapshot whose report never came goes once it is older than an
// analysis may take, and so does a capture's leftover temporary.
void tst_PelcorCrash::snapshotRetention_data()
{
    QTest::addColumn<QByteArray>("config"); // pelcor.conf's [General], empty: none
    QTest::addColumn<int>("olds"); // older reports with a snapshot each, newest first
    QTest::addColumn<qint64>("oldSize"); // of each of their snapshots
    QTest::addColumn<int>("keptOlds"); // how many of them keep theirs

    QTest::newRow("default count: 10 with the new one") << QByteArray() << 11 << qint64(4096) << 9;
    // The new snapshot counts along. One old one of 300 MiB still fits under 512 MiB, while two
    // make 600, so a single old snapshot stays.
    QTest::newRow("default bytes: 512 MiB") << QByteArray() << 3 << (qint64(300) << 20) << 1;
    // A limit of three is the new snapshot and the two newest old ones.
    QTest::newRow("keepSnapshots") << QByteArray("keepSnapshots=3\n") << 4 << qint64(4096) << 2;
    // Two old snapshots take 80 MiB and leave 20 for the new one; a third would bring the old ones
    // alone to 120.
    QTest::newRow("keepSnapshotMiB")
        << QByteArray("keepSnapshotMiB=100\n") << 3 << (qint64(40) << 20) << 2;
    QTest::newRow("keepSnapshots=0") << QByteArray("keepSnapshots=0\n") << 2 << qint64(4096) << 0;
}

void tst_PelcorCrash::snapshotRetention()
{
    QFETCH(QByteArray, config);
    QFETCH(int, olds);
    QFETCH(qint64, oldSize);
    QFETCH(int, keptOlds);

    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // Both places for settings lie in the sandbox, so that a pelcor.conf of the user or the system
    // cannot change the limits.
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_HOME"),
                                 sandbox.path() + QStringLiteral("/config"));
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_DIRS"),
                                 sandbox.path() + QStringLiteral("/config-dirs"));
    if (!config.isEmpty()) {
        QVERIFY(QDir().mkpath(sandbox.path() + QStringLiteral("/config/ostrel")));
        QFile conf(sandbox.path() + QStringLiteral("/config/ostrel/pelcor.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\n" + config);
    }
    const QString dir = reportsDir(sandbox);
    QVERIFY(QDir().mkpath(dir));
    QStringList bases;
    for (int i = 0; i < olds; ++i) {
        // Index 0 is the newest by name and by time: of 11 reports it gets "20200101-000011-old-1"
        // and an age of 3600 seconds, the last one "20200101-000001-old-1" and 3610. Both orders
        // agree, so the outcome does not depend on which one retention sorts by.
        bases << QStringLiteral("20200101-0000%1-old-1").arg(olds - i, 2, 10, QLatin1Char('0'));
        for (const char *suffix : {".json", ".txt"})
            QVERIFY(placeFile(dir + QLatin1Char('/') + bases.last() + QLatin1String(suffix), 2,
                              3600 + i));
        QVERIFY(placeFile(dir + QLatin1Char('/') + bases.last() + QStringLiteral(".core"), oldSize,
                          3600 + i));
    }
    // Left by pelcors that died: a snapshot without its report, a capture's
    // temporary; and a snapshot that is still being analysed.
    QVERIFY(placeFile(dir + QStringLiteral("/20200101-000000-gone-2.core"), 4096, 120));
    QVERIFY(placeFile(dir + QStringLiteral("/.20200101-000000-gone-3.core.tmp.77"), 4096, 120));
    // Age 0 against the 120 seconds of the two before it: age alone decides between a leftover and
    // a snapshot whose report is still to come.
    QVERIFY(placeFile(dir + QStringLiteral("/20200101-000000-fresh-4.core"), 4096, 0));

    Result result = sandbox.run({}, 60000, reportApp());
    QVERIFY(endedAfterReporter(result, SIGSEGV));
    QVERIFY(waitForAnalysis(sandbox, result));
    // The files are compared only when no pelcor process is at work any more, since until then
    // some may still come or go.
    QVERIFY(waitForPelcorWorkDone(sandbox.path()));
    const QString fresh = QStringLiteral("-reportapp-%1").arg(result.pid);
    QCOMPARE(filesNamed(dir, fresh + QStringLiteral(".json")).size(), 1);
    // Of the rows, only keepSnapshots=0 contains "=0" ("keepSnapshotMiB=100" has "=1"); there even
    // the new report loses its snapshot.
    QCOMPARE(filesNamed(dir, fresh + QStringLiteral(".core")).size(),
             config.contains("=0") ? 0 : 1);
    QStringList expected;
    for (int i = 0; i < olds; ++i) {
        expected << bases.at(i) + QStringLiteral(".json") << bases.at(i) + QStringLiteral(".txt");
        // The reports are listed newest first, so the first keptOlds of them are the ones to keep
        // their snapshots.
        if (i < keptOlds)
            expected << bases.at(i) + QStringLiteral(".core");
    }
    expected.sort();
    QCOMPARE(filesNamed(dir, QStringLiteral("-old-")), expected);
    QCOMPARE(filesNamed(dir, QStringLiteral("-gone-")), QStringList());
    QCOMPARE(filesNamed(dir, QStringLiteral("-fresh-")),
             QStringList{QStringLiteral("20200101-000000-fresh-4.core")});
}

// A snapshot whose analysis still runs stays, however old it looks, when
// another crash applies retention meanwhile; its report then comes beside it.
void tst_PelcorCrash::snapshotOfARunningAnalysisKept()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const QString dir = reportsDir(sandbox);
    // Holds the first analysis back for ten seconds, long enough for a second crash to come and go
    // meanwhile.
    sandbox.environment().insert(QStringLiteral("PELCOR_ANALYSE_DELAY_MS"),
                                 QStringLiteral("10000"));
    // Not crash(), which would wait for the very analysis that has to be running still.
    Result slow = sandbox.run({}, 60000, reportApp());
    QVERIFY(endedAfterReporter(slow, SIGSEGV));
    const QString slowBase = QStringLiteral("-reportapp-%1").arg(slow.pid);
    const QStringList cores = filesNamed(dir, slowBase + QStringLiteral(".core"));
    QCOMPARE(cores.size(), 1);
    const QString slowCore = dir + QLatin1Char('/') + cores.first();
    // A leftover that retention must remove. Its disappearance later proves that the second crash
    // did apply retention, without which the surviving snapshot would show nothing.
    QVERIFY(placeFile(dir + QStringLiteral("/20200101-000000-gone-2.core"), 4096, 120));
    {
        QFile core(slowCore);
        // Opened for reading and writing, as opening for writing alone would empty the snapshot.
        // The age then matches the leftover's, so only the running analysis tells the two apart.
        QVERIFY(core.open(QIODevice::ReadWrite));
        QVERIFY(core.setFileTime(QDateTime::currentDateTime().addSecs(-120),
                                 QFileDevice::FileModificationTime));
    }

    // The second crash must be analysed without the delay, to be done before the first.
    sandbox.environment().remove(QStringLiteral("PELCOR_ANALYSE_DELAY_MS"));
    Result quick = sandbox.run({}, 60000, reportApp());
    QVERIFY(endedAfterReporter(quick, SIGSEGV));
    // Its summary comes after its retention.
    const QByteArray written = "report written to " + QFile::encodeName(dir) + '/';
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The summary is written after the crashed process has ended, so standard error is
            // read afresh at each attempt.
            sandbox.reread(quick);
            return quick.standardError.contains(QByteArray::number(quick.pid) + ".json")
                && quick.standardError.contains(written);
        }(),
        60000);
    QVERIFY(filesNamed(dir, QStringLiteral("-gone-")).isEmpty());
    // The first report must still be missing here; if it were there, its snapshot would be kept
    // for the report's sake.
    QVERIFY2(filesNamed(dir, slowBase + QStringLiteral(".json")).isEmpty(),
             "the slow analysis ended before the other crash's retention: nothing was shown");
    QVERIFY(QFileInfo::exists(slowCore));

    QVERIFY(waitForAnalysis(sandbox, slow));
    // Taking the five characters of ".core" off gives the name that the report and its text share
    // with the snapshot.
    QCOMPARE(filesNamed(dir, slowBase),
             QStringList({cores.first(), cores.first().chopped(5) + ".json",
                          cores.first().chopped(5) + ".txt"}));
}

// A capture killed before its snapshot is in place leaves nothing in the
// reports directory, and the crashed process still ends.
void tst_PelcorCrash::killedCaptureLeavesNothing()
{
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const QString dir = reportsDir(sandbox);
    // Keeps the capture for eight seconds between writing the snapshot and putting it in place, so
    // that it can be found and killed in that state.
    sandbox.environment().insert(QStringLiteral("PELCOR_CAPTURE_COMMIT_DELAY_MS"),
                                 QStringLiteral("8000"));
    qint64 capture = 0;
    // Called with the application's process id while the run is under way; the result stays in
    // capture for the check after it.
    sandbox.setOnStarted([&](qint64 pid) {
        capture = captureWritingInto(pid, dir);
        // Zero means that no capture was found, and kill() with zero would hit this test's own
        // process group.
        if (capture > 0)
            ::kill(pid_t(capture), SIGKILL);
    });
    Result result
        = sandbox.run({QStringLiteral("--threads"), QStringLiteral("4")}, 60000, reportApp());
    QVERIFY2(capture > 0, "no capture had a file in the reports directory open");
    QVERIFY2(endedAfterReporter(result, SIGSEGV), result.standardError.constData());
    QVERIFY(waitForPelcorWorkDone(sandbox.path()));
    // Hidden and special entries are listed as well, so a temporary left behind would show.
    QCOMPARE(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
}

void tst_PelcorCrash::unprivilegedUser_data()
{
    QTest::addColumn<QString>("signalName");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("onThread");
    QTest::newRow("SEGV on main thread")
        << QStringLiteral("SEGV") << int(SIGSEGV) << QStringLiteral("main");
    QTest::newRow("ABRT on worker thread")
        << QStringLiteral("ABRT") << int(SIGABRT) << QStringLiteral("worker");
}

void tst_PelcorCrash::unprivilegedUser()
{
    QFETCH(QString, signalName);
    QFETCH(int, signal);
    QFETCH(QString, onThread);
    if (geteuid() != 0)
        QSKIP("Needs root to run the application and pelcor as another user");

    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    // The programs are copied into the sandbox before it changes hands, so that the other user can
    // reach them and owns the copies too.
    const QString app = copyProgramsFor(sandbox);
    chownTree(sandbox.path(), unusedUid);
    // The program started is setpriv, which becomes the application under the other user id;
    // pelcor, started by the crashed process, then runs as that user as well.
    const Crash crash
        = ::crash(sandbox,
                  asUser(unusedUid, app,
                         {QStringLiteral("--signal"), signalName, QStringLiteral("--on"), onThread,
                          QStringLiteral("--threads"), QStringLiteral("1")}),
                  QStringLiteral("setpriv"));
    CHECK(verifyCompleteCrash(crash, signal,
                              onThread == QLatin1String("worker") ? QStringLiteral("faulter")
                                                                  : QStringLiteral("reportapp")));
    VERIFY_CRASH(crash.report.value(QStringLiteral("incomplete")).toArray().isEmpty(), crash);
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(crash.jsonPath).constData(), &status), 0);
    // The owner shows that the report was written with the other user's rights and not with
    // root's.
    QCOMPARE(status.st_uid, unusedUid);
}

void tst_PelcorCrash::byHandBesideTheReporter()
{
    QFile yama(QStringLiteral("/proc/sys/kernel/yama/ptrace_scope"));
    // Without the file there is no Yama and nothing in the way. With any value but 0 a process
    // that is not the designated tracer may be refused.
    if (yama.open(QIODevice::ReadOnly) && yama.readAll().trimmed() != "0")
        QSKIP("Yama lets only the crashed process's own reporter trace it");
    // The stand-in is the crashed process's reporter; pelcor, started by hand
    // meanwhile, reports on the process but leaves the library's socket to the
    // stand-in, which is still served afterwards.
    Sandbox sandbox;
    usePelcor(sandbox);
    QFile::remove(sandbox.libexecDir() + QStringLiteral("/pelcor"));
    sandbox.installReporter();
    // Time enough for pelcor by hand; then a request over the socket.
    sandbox.setReporterActions("sleep=3000,grant=self");
    QByteArray byHand;
    sandbox.setOnStarted([&](qint64 pid) {
        Result waiting;
        if (!sandbox.waitForReport(waiting, "arg --pid"))
            return;
        byHand = standardErrorOfPelcorByHand(sandbox, pid);
    });
    const Crash crash = ::crash(sandbox, {});
    QVERIFY2(byHand.contains("pelcor: report written to "), byHand.constData());
    VERIFY_CRASH(crash.report.value(QStringLiteral("crashedThread")).toVariant().toLongLong()
                     == crash.result.pid,
                 crash);
    Result result = crash.result;
    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY2(result.values("reply ").size() == 1, result.report.join('\n').constData());
    QVERIFY(!result.standardError.contains("Warning: peer pid does not match"));
}

void tst_PelcorCrash::followUp()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace is not installed (build.sh installs it)");
    // pelcor under strace, which records the programs it starts.
    Sandbox sandbox;
    usePelcor(sandbox);
    useFilePatternWherePossible(sandbox);
    const QString wrapper = sandbox.libexecDir() + QStringLiteral("/pelcor");
    const QString trace = sandbox.path() + QStringLiteral("/trace");
    QFile::remove(wrapper);
    QFile script(wrapper);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // -f follows the child processes, as the follow-up may be started by one of them. -s 4096
    // keeps long paths from being cut, which would break the comparison. With exec, strace takes
    // the place of the shell, so no extra process stands between.
    script.write(
        "#!/bin/sh\nexec strace -f -qq -s 4096 -e trace=execve -o \"$TRACE\" \"$PELCOR\" \"$@\"\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    sandbox.environment().insert(QStringLiteral("PELCOR"), pelcorPath());
    sandbox.environment().insert(QStringLiteral("TRACE"), trace);

    const Crash crash = ::crash(sandbox, {QStringLiteral("--threads"), QStringLiteral("1")});
    VERIFY_CRASH(endedAfterReporter(crash.result, SIGSEGV), crash);
    VERIFY_CRASH(!crash.jsonPath.isEmpty(), crash);
    // The follow-up: the follow-up program next to pelcor's real executable, with
    // the report and the library's options.
    const QByteArray expected = "execve(\"" + QFile::encodeName(followupPath()) + "\", [\""
        + QFile::encodeName(followupPath()) + "\", \"--followup\", \""
        + QFile::encodeName(crash.jsonPath)
        + "\", \"--platform\", \"offscreen\", \"--appname\", \"reportapp\", \"--apppath\", ";
    // Declared outside the lambda so that the checks after the wait see the last state read.
    QByteArray traced;
    // The follow-up starts once the report is written, possibly after crash() has returned, so the
    // trace is read again until the call appears.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile file(trace);
            traced = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            return traced.contains(expected);
        }(),
        15000);
    // The end of the same argument list: signal 11 is SIGSEGV, and the bracket shows that nothing
    // follows the process id.
    QVERIFY2(traced.contains("\"--signal\", \"11\", \"--pid\", \""
                             + QByteArray::number(crash.result.pid) + "\"]"),
             traced.constData());
    // Once: the follow-up starts nothing further.
    QCOMPARE(traced.count("\"--followup\""), 1);
}

// A core application is enough, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_PelcorCrash)
#include "tst_pelcorcrash.moc"
