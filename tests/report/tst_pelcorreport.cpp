// pelcor's parts that need no crash, from fixtures: the command line, the
// analysis of a collected process, the renderings and the report store.
#include "commandline.h"
#include "crashfactsreader.h"
#include "crashreason.h"
#include "handlerframes.h"
#include "pelcortest.h"
#include "processinfo.h"
#include "reason.h"
#include "render.h"
#include "reportfiles.h"
#include "reportstore.h"
#include "signalnames.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

using namespace Pelcor;

Q_DECLARE_METATYPE(Pelcor::SignalContext)

class tst_PelcorReport : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void pid_data();
    void pid();
    void analysisOfTheSignal_data();
    void analysisOfTheSignal();
    void analysisPicksTheHandlingThread();
    void analysisWithoutTheHandler();
    void json();
    void schemaRejects_data();
    void schemaRejects();
    void text();
    void summaryLines();
    void baseName_data();
    void baseName();
    void summaryOfWhatIsIncomplete_data();
    void summaryOfWhatIsIncomplete();
    void writeReport();
    void writeReportRefusesAFileInTheWay();
    void writeReportNamesTheFileItCouldNotWrite_data();
    void writeReportNamesTheFileItCouldNotWrite();
    void retention();
    void retentionSparesReportsInHand();
    void outsideTextNeutralised_data();
    void outsideTextNeutralised();
    void reasonOfAnAbortMessage_data();
    void reasonOfAnAbortMessage();
    void reasonFromWhatIsKnown_data();
    void reasonFromWhatIsKnown();
    void lastMessagesShown();
    void summaryBoundsTheOtherThreads();
    void qtVersionOfTheApplication_data();
    void qtVersionOfTheApplication();
    void qtVersionThroughTheLink();
    void nameAndVersion_data();
    void nameAndVersion();
    void metadata_data();
    void metadata();
};

namespace {

constexpr qint64 fixturePid = 4242;
constexpr int mainTid = 4242;
constexpr int workerTid = 4243;
const QString app = QStringLiteral("/opt/editor/bin/editor");
const QString library = QStringLiteral("/opt/editor/lib/libOstrel.so.0");
const QString libc = QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6");

Frame frame(quint64 address, const QString &module, const QString &function,
            const QString &file = QString(), int line = 0)
{
    Frame f;
    f.address = address;
    f.module = module;
    f.offset = address & 0xffff;
    f.function = function;
    if (!file.isEmpty())
        f.file = file;
    if (line > 0)
        f.line = line;
    return f;
}

Frame trampoline(const SignalContext &context)
{
    Frame f = frame(0x7f0000001050, libc, QStringLiteral("__restore_rt"));
    f.signalFrame = true;
    f.signalContext = context;
    return f;
}

// The saved state of a page fault at 0xdead while executing 0x401000.
SignalContext pageFault(quint64 errorCode = 6)
{
    SignalContext context;
    context.rip = 0x401000;
    context.trapNumber = 14;
    context.errorCode = errorCode;
    context.faultAddress = 0xdead;
    context.code = QByteArray::fromHex("4889c7c70001000000"); // not after a syscall
    return context;
}

// A thread that faulted at 0x401000 in faultHere() and is in the crash handler.
Thread crashedThread(int tid, const SignalContext &context, int syscall = SYS_poll)
{
    Thread thread;
    thread.id = tid;
    thread.name = QStringLiteral("worker");
    thread.state = QStringLiteral("S");
    thread.syscall = syscall;
    thread.frames << frame(0x7f0000002000, libc, QStringLiteral("__poll"))
                  << frame(0x7f1000000100, library,
                           QStringLiteral("Ostrel::startProcess(int, char const**, bool)"))
                  << frame(0x7f1000000200, library, QString::fromLatin1(crashHandlerFunction))
                  << trampoline(context)
                  << frame(0x401000, app, QStringLiteral("faultHere()"),
                           QStringLiteral("/src/editor.cpp"), 42)
                  << frame(0x401100, app, QStringLiteral("main"), QStringLiteral("/src/editor.cpp"),
                           90);
    return thread;
}

Thread sleepingThread(int tid, const QString &name)
{
    Thread thread;
    thread.id = tid;
    thread.name = name;
    thread.state = QStringLiteral("S");
    thread.frames << frame(0x7f0000003000, libc, QStringLiteral("__futex_abstimed_wait_common"))
                  << frame(0x401200, app, QStringLiteral("waitForWork()"),
                           QStringLiteral("/src/pool.cpp"), 7);
    return thread;
}

Report fixtureReport()
{
    Report report;
    report.time = QDateTime(QDate(2026, 12, 21), QTime(12, 0, 0), Qt::UTC);
    report.application.name = QStringLiteral("editor");
    report.application.executable = app;
    report.application.version = QStringLiteral("1.4.2");
    report.application.pid = fixturePid;
    report.application.platform = QStringLiteral("offscreen");
    report.application.restarted = true;
    report.signal.number = SIGSEGV;
    report.threads << sleepingThread(mainTid, QStringLiteral("editor"))
                   << crashedThread(workerTid, pageFault());
    report.modules << Module{app, 0x400000, 0x402000, QStringLiteral("0a1b2c")}
                   << Module{libc, 0x7f0000000000, 0x7f0000100000, std::nullopt};
    report.system = {QStringLiteral("6.1.0"), QStringLiteral("Debian GNU/Linux 12 (bookworm)"),
                     QStringLiteral("5.15.8"), QStringLiteral("x86_64")};
    return report;
}

Report analysedFixture()
{
    Report report = fixtureReport();
    analyse(report);
    return report;
}

QString writeJson(const QTemporaryDir &dir, const QJsonObject &object, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(object).toJson());
    return path;
}

void touch(const QString &path, int daysAgo)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    file.flush();
    file.setFileTime(QDateTime::currentDateTime().addDays(-daysAgo),
                     QFileDevice::FileModificationTime);
}

} // namespace

void tst_PelcorReport::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<bool>("safer");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("the library's order")
        << QStringList{QStringLiteral("--platform"), QStringLiteral("xcb"),
                       QStringLiteral("--appname"),  QStringLiteral("editor"),
                       QStringLiteral("--signal"),   QStringLiteral("11"),
                       QStringLiteral("--pid"),      QStringLiteral("77"),
                       QStringLiteral("--safer")}
        << QStringLiteral("77") << QStringLiteral("editor") << true << QStringList()
        << QStringList();
    QTest::newRow("any order") << QStringList{QStringLiteral("--safer"), QStringLiteral("--pid"),
                                              QStringLiteral("77"), QStringLiteral("--appname"),
                                              QStringLiteral("editor")}
                               << QStringLiteral("77") << QStringLiteral("editor") << true
                               << QStringList() << QStringList();
    QTest::newRow("a value that looks like an option")
        << QStringList{QStringLiteral("--appname"), QStringLiteral("--pid"),
                       QStringLiteral("--pid"), QStringLiteral("5")}
        << QStringLiteral("5") << QStringLiteral("--pid") << false << QStringList()
        << QStringList();
    QTest::newRow("unknown options are skipped with their value")
        << QStringList{QStringLiteral("--future"),
                       QStringLiteral("x"),
                       QStringLiteral("--pid"),
                       QStringLiteral("9"),
                       QStringLiteral("--flag-of-tomorrow"),
                       QStringLiteral("stray")}
        << QStringLiteral("9") << QString() << false
        << QStringList{QStringLiteral("ignoring unknown option --future"),
                       QStringLiteral("ignoring unknown option --flag-of-tomorrow")}
        << QStringList();
    QTest::newRow("a value missing at the end")
        << QStringList{QStringLiteral("--appname"), QStringLiteral("editor"),
                       QStringLiteral("--pid")}
        << QString() << QStringLiteral("editor") << false << QStringList()
        << QStringList{QStringLiteral("--pid needs a value")};
}

void tst_PelcorReport::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, pid);
    QFETCH(QString, appName);
    QFETCH(bool, safer);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, errors);

    const CommandLine parsed = parseCommandLine(arguments);
    QCOMPARE(parsed.pid.value_or(QString()), pid);
    QCOMPARE(parsed.appName.value_or(QString()), appName);
    QCOMPARE(parsed.safer, safer);
    QCOMPARE(parsed.warnings, warnings);
    QCOMPARE(parsed.errors, errors);
    // The follow-up gets the library's options again, without unknown ones.
    for (const QString &argument : parsed.reporterArguments)
        QVERIFY(!argument.startsWith(QLatin1String("--f")));
}

void tst_PelcorReport::pid_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("pid"); // 0: refused
    QTest::newRow("a pid") << QStringLiteral("1234") << qint64(1234);
    QTest::newRow("the largest") << QStringLiteral("2147483647") << qint64(2147483647);
    QTest::newRow("too large") << QStringLiteral("2147483648") << qint64(0);
    QTest::newRow("zero") << QStringLiteral("0") << qint64(0);
    QTest::newRow("negative") << QStringLiteral("-1") << qint64(0);
    QTest::newRow("signed") << QStringLiteral("+5") << qint64(0);
    QTest::newRow("trailing garbage") << QStringLiteral("12ab") << qint64(0);
    QTest::newRow("white space") << QStringLiteral(" 12") << qint64(0);
    QTest::newRow("empty") << QString() << qint64(0);
}

void tst_PelcorReport::pid()
{
    QFETCH(QString, text);
    QFETCH(qint64, pid);
    QCOMPARE(parsePid(text).value_or(0), pid);
}

void tst_PelcorReport::analysisOfTheSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<SignalContext>("context");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("sender"); // "": the kernel; "self"; "unknown": another process

    QTest::newRow("SIGSEGV, page not mapped")
        << int(SIGSEGV) << pageFault(6) << QStringLiteral("SIGSEGV at 0xdead (SEGV_MAPERR)") << true
        << QString();
    QTest::newRow("SIGSEGV, page protected")
        << int(SIGSEGV) << pageFault(7) << QStringLiteral("SIGSEGV at 0xdead (SEGV_ACCERR)") << true
        << QString();
    SignalContext generalProtection = pageFault();
    generalProtection.trapNumber = 13;
    QTest::newRow("SIGSEGV, general protection")
        << int(SIGSEGV) << generalProtection << QStringLiteral("SIGSEGV (SI_KERNEL)") << true
        << QString();
    QTest::newRow("SIGBUS") << int(SIGBUS) << pageFault()
                            << QStringLiteral("SIGBUS at 0xdead (BUS_ADRERR)") << true << QString();
    SignalContext division = pageFault();
    division.trapNumber = 0;
    division.code = QByteArray::fromHex("89c2f77dfc"); // mov, then idiv
    division.code = QByteArray::fromHex("0000f77dfc");
    QTest::newRow("SIGFPE, division")
        << int(SIGFPE) << division << QStringLiteral("SIGFPE at 0x401000 (FPE_INTDIV)") << true
        << QString();
    SignalContext notDivision = division;
    notDivision.code = QByteArray::fromHex("00004889c7");
    QTest::newRow("SIGFPE, stale trap at another instruction")
        << int(SIGFPE) << notDivision << QStringLiteral("SIGFPE (code and address unknown)")
        << false << QString();
    SignalContext invalid = pageFault();
    invalid.trapNumber = 6;
    invalid.code = QByteArray::fromHex("00000f0b");
    QTest::newRow("SIGILL") << int(SIGILL) << invalid
                            << QStringLiteral("SIGILL at 0x401000 (ILL_ILLOPN)") << true
                            << QString();
    // abort(): tgkill(pid, own tid, SIGABRT) has just returned.
    SignalContext tgkill = pageFault();
    tgkill.code = QByteArray::fromHex("0f0589c3");
    tgkill.rdi = quint64(fixturePid);
    tgkill.rsi = quint64(workerTid);
    tgkill.rdx = SIGABRT;
    QTest::newRow("SIGABRT by abort()")
        << int(SIGABRT) << tgkill << QStringLiteral("SIGABRT (SI_TKILL)") << true
        << QStringLiteral("self");
    SignalContext kill = tgkill;
    kill.rsi = SIGABRT;
    kill.rdx = 0;
    QTest::newRow("SIGABRT by kill()")
        << int(SIGABRT) << kill << QStringLiteral("SIGABRT (sent by a process)") << true
        << QStringLiteral("unknown");
    SignalContext moved = pageFault();
    moved.rip = 0x401004;
    QTest::newRow("the frame read wrong")
        << int(SIGSEGV) << moved << QStringLiteral("SIGSEGV (code and address unknown)") << false
        << QString();
}

void tst_PelcorReport::analysisOfTheSignal()
{
    QFETCH(int, signal);
    QFETCH(SignalContext, context);
    QFETCH(QString, description);
    QFETCH(bool, complete);
    QFETCH(QString, sender);

    Report report = fixtureReport();
    report.signal.number = signal;
    report.threads[1] = crashedThread(workerTid, context);
    analyse(report);
    QCOMPARE(report.signal.description.value_or(QString()), description);
    QCOMPARE(report.incomplete.isEmpty(), complete);
    QCOMPARE(report.signal.name, signalName(signal));
    QCOMPARE(report.signal.sentByProcess, !sender.isEmpty());
    QCOMPARE(report.signal.senderPid,
             sender == QLatin1String("self") ? std::optional<qint64>(report.application.pid)
                                             : std::nullopt);
}

void tst_PelcorReport::analysisPicksTheHandlingThread()
{
    Report report = fixtureReport();
    // A second thread faulted too and waits in the handler (pause); it comes first.
    Thread waiting = crashedThread(4250, pageFault(), SYS_pause);
    waiting.frames.remove(0, 2);
    waiting.frames.prepend(frame(0x7f0000004000, libc, QStringLiteral("pause")));
    report.threads.prepend(waiting);
    analyse(report);

    QCOMPARE(report.crashedThread.value_or(0), workerTid);
    QVERIFY(report.incomplete.isEmpty());
    for (const Thread &thread : report.threads) {
        QCOMPARE(thread.crashed, thread.id == workerTid);
        // Handler frames: through the trampoline, on both threads in the handler.
        int handlerFrames = 0;
        for (const Frame &f : thread.frames)
            handlerFrames += f.handler ? 1 : 0;
        QCOMPARE(handlerFrames, thread.id == mainTid ? 0 : (thread.id == workerTid ? 4 : 3));
    }
    QCOMPARE(report.signal.address.value_or(0), quint64(0xdead));
}

void tst_PelcorReport::analysisWithoutTheHandler()
{
    Report report = fixtureReport();
    report.threads[1] = sleepingThread(workerTid, QStringLiteral("worker"));
    analyse(report);
    QVERIFY(!report.crashedThread);
    QVERIFY(report.incomplete.contains(QStringLiteral("no thread is in the crash handler")));
    QCOMPARE(report.signal.description.value_or(QString()),
             QStringLiteral("SIGSEGV (code and address unknown)"));
}

void tst_PelcorReport::json()
{
    const QJsonObject json = toJson(analysedFixture());
    QCOMPARE(json.value(QStringLiteral("version")).toInt(), 1);
    QCOMPARE(json.value(QStringLiteral("time")).toString(), QStringLiteral("2026-12-21T12:00:00Z"));
    QCOMPARE(json.value(QStringLiteral("crashedThread")).toInt(), workerTid);
    const QJsonObject application = json.value(QStringLiteral("application")).toObject();
    QCOMPARE(application.value(QStringLiteral("executable")).toString(), app);
    QVERIFY(application.value(QStringLiteral("bugAddress")).isNull());
    QCOMPARE(application.value(QStringLiteral("restarted")).toBool(), true);
    QCOMPARE(application.value(QStringLiteral("pid")).toVariant().toLongLong(), fixturePid);
    const QJsonObject signal = json.value(QStringLiteral("signal")).toObject();
    QCOMPARE(signal.value(QStringLiteral("address")).toString(), QStringLiteral("0xdead"));
    QCOMPARE(signal.value(QStringLiteral("code")).toInt(), SEGV_MAPERR);
    QCOMPARE(signal.value(QStringLiteral("codeName")).toString(), QStringLiteral("SEGV_MAPERR"));
    const QJsonArray threads = json.value(QStringLiteral("threads")).toArray();
    QCOMPARE(threads.size(), 2);
    const QJsonObject faulting
        = threads.at(1).toObject().value(QStringLiteral("frames")).toArray().at(4).toObject();
    QCOMPARE(faulting.value(QStringLiteral("address")).toString(), QStringLiteral("0x401000"));
    QCOMPARE(faulting.value(QStringLiteral("offset")).toString(), QStringLiteral("0x1000"));
    QCOMPARE(faulting.value(QStringLiteral("function")).toString(), QStringLiteral("faultHere()"));
    QCOMPARE(faulting.value(QStringLiteral("line")).toInt(), 42);
    QCOMPARE(faulting.value(QStringLiteral("handler")).toBool(), false);
    QCOMPARE(faulting.value(QStringLiteral("inlined")).toBool(), false);
    const QJsonArray modules = json.value(QStringLiteral("modules")).toArray();
    QCOMPARE(modules.at(0).toObject().value(QStringLiteral("buildId")).toString(),
             QStringLiteral("0a1b2c"));
    QVERIFY(modules.at(1).toObject().value(QStringLiteral("buildId")).isNull());
    QCOMPARE(json.value(QStringLiteral("system")).toObject().value(QStringLiteral("os")).toString(),
             QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    QVERIFY(json.value(QStringLiteral("incomplete")).toArray().isEmpty());
    // Bytes and object agree.
    QCOMPARE(QJsonDocument::fromJson(toJsonBytes(analysedFixture())).object(), json);

    QTemporaryDir dir;
    const QString errors
        = PelcorTest::schemaErrors({writeJson(dir, json, QStringLiteral("r.json"))});
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
}

void tst_PelcorReport::schemaRejects_data()
{
    QTest::addColumn<QString>("path"); // "signal/address"
    QTest::addColumn<QJsonValue>("value"); // undefined: remove the key
    QTest::newRow("version 2") << QStringLiteral("version") << QJsonValue(2);
    QTest::newRow("address in decimal")
        << QStringLiteral("signal/address") << QJsonValue(QStringLiteral("57005"));
    QTest::newRow("uppercase hex")
        << QStringLiteral("signal/address") << QJsonValue(QStringLiteral("0xDEAD"));
    QTest::newRow("no application name")
        << QStringLiteral("application/name") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("an extra field")
        << QStringLiteral("environment") << QJsonValue(QStringLiteral("HOME=/root"));
    QTest::newRow("time not in UTC")
        << QStringLiteral("time") << QJsonValue(QStringLiteral("2026-12-21T13:00:00+01:00"));
}

void tst_PelcorReport::schemaRejects()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    QJsonObject json = toJson(analysedFixture());
    const QStringList keys = path.split(QLatin1Char('/'));
    if (keys.size() == 1) {
        if (value.isUndefined())
            json.remove(keys.at(0));
        else
            json.insert(keys.at(0), value);
    } else {
        QJsonObject inner = json.value(keys.at(0)).toObject();
        if (value.isUndefined())
            inner.remove(keys.at(1));
        else
            inner.insert(keys.at(1), value);
        json.insert(keys.at(0), inner);
    }
    QTemporaryDir dir;
    // Refused by the schema, not for any other reason.
    const QString errors
        = PelcorTest::schemaErrors({writeJson(dir, json, QStringLiteral("r.json"))});
    QVERIFY2(errors.contains(QLatin1String("ValidationError")), qPrintable(errors));
}

void tst_PelcorReport::text()
{
    Report report = analysedFixture();
    report.threads[0].name = QStringLiteral("ed\x1b[31mitor");
    Frame inlined
        = frame(0x401000, app, QStringLiteral("inlineHelper()"), QStringLiteral("/src/inl.h"), 3);
    inlined.inlined = true;
    report.threads[1].frames.insert(4, inlined);
    const QString text = toText(report);

    QVERIFY2(text.startsWith(QStringLiteral("Crash report: editor (pid 4242)\n")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Signal: SIGSEGV at 0xdead (SEGV_MAPERR)\n")));
    QVERIFY(text.contains(QStringLiteral("Version: 1.4.2\n")));
    QVERIFY(!text.contains(QStringLiteral("Report bugs to")));
    // The crashed thread first, its trace at the faulting frame, without the handler.
    const int crashed = text.indexOf(QStringLiteral("Thread 4243 \"worker\" (crashed):\n"));
    const int other = text.indexOf(QStringLiteral("Thread 4242 \"ed?[31mitor\" (state S):\n"));
    QVERIFY(crashed > 0 && other > crashed);
    QVERIFY2(
        text.contains(QStringLiteral(
            "    #0                      in inlineHelper() at /src/inl.h:3 (editor) [inlined]\n"
            "    #1   0x0000000000401000 in faultHere() at /src/editor.cpp:42 (editor)\n"
            "    #2   0x0000000000401100 in main at /src/editor.cpp:90 (editor)\n")),
        qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("defaultCrashHandler")));
    QVERIFY(!text.contains(QStringLiteral("__restore_rt")));
    QVERIFY(!text.contains(QLatin1Char('\x1b')));
    QVERIFY(text.contains(
        QStringLiteral("    0x400000-0x402000 /opt/editor/bin/editor (build-id 0a1b2c)\n")));
}

void tst_PelcorReport::summaryLines()
{
    const Report report = analysedFixture();
    QCOMPARE(
        summary(report, QStringLiteral("/r/x.json"), 1),
        QStringLiteral("pelcor: editor (pid 4242) crashed: SIGSEGV at 0xdead (SEGV_MAPERR)\n"
                       "pelcor: Thread 4243 \"worker\" (crashed):\n"
                       "    #0   0x0000000000401000 in faultHere() at /src/editor.cpp:42 (editor)\n"
                       "    ...\n"
                       "pelcor: report written to /r/x.json\n"));
    Report unknown = fixtureReport();
    unknown.threads.removeLast();
    analyse(unknown);
    const QString text = summary(unknown, QString());
    QVERIFY(text.contains(QStringLiteral("pelcor: the crashed thread is not known\n")));
    QVERIFY(text.contains(QStringLiteral("pelcor: incomplete: ")));
    QVERIFY(!text.contains(QStringLiteral("report written")));
}

void tst_PelcorReport::summaryOfWhatIsIncomplete_data()
{
    QTest::addColumn<QStringList>("incomplete");
    QTest::addColumn<QStringList>("lines"); // the summary's incomplete lines

    QStringList walks;
    for (int tid = 1000; tid < 1500; ++tid)
        walks << QStringLiteral("thread %1: walk stopped after %2 frames: out of time (3000 ms)")
                     .arg(tid)
                     .arg(tid % 40);
    QStringList unsaved;
    for (int tid = 2000; tid < 2300; ++tid)
        unsaved << QStringLiteral("thread %1: no saved context (it blocks the parking signal, "
                                  "or the table was full)")
                       .arg(tid);
    QTest::newRow("800 threads, two kinds")
        << QStringList(walks + unsaved + QStringList{QStringLiteral("threads cut at 256 of 801")})
        << QStringList{
               QStringLiteral("thread 1000: walk stopped after 0 frames: out of time (3000 ms) "
                              "(and 499 more like it)"),
               QStringLiteral("thread 2000: no saved context (it blocks the parking signal, or "
                              "the table was full) (and 299 more like it)"),
               QStringLiteral("threads cut at 256 of 801")};

    QStringList modules;
    for (int i = 0; i < 50; ++i)
        modules
            << QStringLiteral("symbols of /usr/lib/lib%1.so not looked up: out of memory").arg(i);
    QTest::newRow("modules, one kind")
        << modules
        << QStringList{QStringLiteral("symbols of /usr/lib/lib0.so not looked up: out of memory "
                                      "(and 49 more like it)")};

    const QString longReason = QStringLiteral("the table of saved contexts at 0x")
        + QString(2000, QLatin1Char('f')) + QStringLiteral(" is not readable");
    QTest::newRow("one long reason")
        << QStringList{longReason} << QStringList{longReason.left(157) + QStringLiteral("...")};

    QStringList kinds;
    QStringList firstKinds;
    for (char kind = 'a'; kind < 'a' + 12; ++kind) {
        kinds << QStringLiteral("gap of kind %1").arg(QLatin1Char(kind));
        if (firstKinds.size() < 8)
            firstKinds << kinds.last();
    }
    QTest::newRow("more kinds than lines")
        << kinds << firstKinds + QStringList{QStringLiteral("4 more kinds of gaps, in the report")};
}

// However much is missing, standard error gets a few short lines; the report
// has every reason.
void tst_PelcorReport::summaryOfWhatIsIncomplete()
{
    QFETCH(QStringList, incomplete);
    QFETCH(QStringList, lines);
    Report report = analysedFixture();
    report.incomplete = incomplete;

    QStringList printed;
    for (const QString &line :
         summary(report, QStringLiteral("/r/x.json"), 1).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("pelcor: incomplete: ")))
            printed << line.mid(20);
    }
    QCOMPARE(printed, lines);

    const QString text = toText(report);
    for (const QString &reason : incomplete)
        QVERIFY2(text.contains(QStringLiteral("Incomplete: ") + reason + QLatin1Char('\n')),
                 qPrintable(reason.left(80)));
    QCOMPARE(toJson(report).value(QStringLiteral("incomplete")).toArray().size(),
             incomplete.size());
}

void tst_PelcorReport::baseName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("base");
    QTest::newRow("plain") << QStringLiteral("editor")
                           << QStringLiteral("20261221-120000-editor-4242");
    QTest::newRow("path characters") << QStringLiteral("../../etc/passwd")
                                     << QStringLiteral("20261221-120000-.._.._etc_passwd-4242");
    QTest::newRow("spaces and unicode") << QStringLiteral("My Édit0r v1.2")
                                        << QStringLiteral("20261221-120000-My__dit0r_v1.2-4242");
    QTest::newRow("empty") << QString() << QStringLiteral("20261221-120000-unknown-4242");
    QTest::newRow("long") << QString(100, QLatin1Char('a'))
                          << QStringLiteral("20261221-120000-") + QString(64, QLatin1Char('a'))
            + QStringLiteral("-4242");
}

void tst_PelcorReport::baseName()
{
    QFETCH(QString, name);
    QFETCH(QString, base);
    Report report = fixtureReport();
    report.application.name = name;
    QCOMPARE(reportBaseName(report), base);
}

void tst_PelcorReport::writeReport()
{
    QTemporaryDir root;
    const QString directory = root.filePath(QStringLiteral("share/ostrel/reports"));
    const WrittenReport first
        = Pelcor::writeReport(directory, QStringLiteral("b"), "{}\n", "text\n");
    QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
    QCOMPARE(first.jsonPath, directory + QStringLiteral("/b.json"));
    QCOMPARE(first.textPath, directory + QStringLiteral("/b.txt"));
    // A snapshot core alone does not take a name: the report goes beside it.
    touch(directory + QStringLiteral("/c.core"), 0);
    QCOMPARE(Pelcor::writeReport(directory, QStringLiteral("c"), "{}\n", "text\n").jsonPath,
             directory + QStringLiteral("/c.json"));
    // The same base again gets a new name rather than replacing the first.
    const WrittenReport second
        = Pelcor::writeReport(directory, QStringLiteral("b"), "{}\n", "text\n");
    QCOMPARE(second.jsonPath, directory + QStringLiteral("/b-2.json"));
    for (const QString &path : {directory, root.filePath(QStringLiteral("share/ostrel"))}) {
        struct stat status;
        QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
    }
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(first.jsonPath).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    // No temporary files are left; each report waits for its follow-up.
    QCOMPARE(QDir(directory).entryList(QDir::Files | QDir::Hidden),
             QStringList({QStringLiteral("b-2.json"), QStringLiteral("b-2.sending"),
                          QStringLiteral("b-2.txt"), QStringLiteral("b.json"),
                          QStringLiteral("b.sending"), QStringLiteral("b.txt"),
                          QStringLiteral("c.core"), QStringLiteral("c.json"),
                          QStringLiteral("c.sending"), QStringLiteral("c.txt")}));
}

void tst_PelcorReport::writeReportRefusesAFileInTheWay()
{
    QTemporaryDir root;
    touch(root.filePath(QStringLiteral("ostrel")), 0);
    const WrittenReport written = Pelcor::writeReport(
        root.filePath(QStringLiteral("ostrel/reports")), QStringLiteral("b"), "{}", "t");
    QVERIFY(written.jsonPath.isEmpty());
    QCOMPARE(written.error,
             QStringLiteral("%1: is a regular file, not a directory")
                 .arg(root.filePath(QStringLiteral("ostrel"))));
}

void tst_PelcorReport::writeReportNamesTheFileItCouldNotWrite_data()
{
    QTest::addColumn<bool>("markerInTheWay"); // else a file size limit below the text's size
    QTest::addColumn<QString>("error"); // %1 is the reports directory
    QTest::newRow("marker in the way")
        << true << QStringLiteral("cannot create %1/b.sending: File exists");
    QTest::newRow("file too large")
        << false << QStringLiteral("cannot write %1/b.txt: File too large");
}

void tst_PelcorReport::writeReportNamesTheFileItCouldNotWrite()
{
    QFETCH(bool, markerInTheWay);
    QFETCH(QString, error);
    QTemporaryDir root;
    const QString directory = root.filePath(QStringLiteral("reports"));
    QVERIFY(QDir().mkpath(directory + QStringLiteral("/b.sending")));
    QVERIFY(QFile::setPermissions(
        directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    if (!markerInTheWay)
        QVERIFY(QDir(directory).rmdir(QStringLiteral("b.sending")));

    struct rlimit original = {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = original;
    small.rlim_cur = markerInTheWay ? original.rlim_cur : 4;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const WrittenReport written
        = Pelcor::writeReport(directory, QStringLiteral("b"), "{}\n", "a longer text\n");
    setrlimit(RLIMIT_FSIZE, &original);
    signal(SIGXFSZ, previousHandler);

    QVERIFY(written.jsonPath.isEmpty());
    QCOMPARE(written.error, error.arg(directory));
}

void tst_PelcorReport::retention()
{
    QTemporaryDir dir;
    // ...000000 is the newest; ...000004 the oldest, with a pending delivery.
    for (int i = 0; i < 5; ++i) {
        const QString base = dir.filePath(QStringLiteral("20200101-00000%1-app-7").arg(i));
        touch(base + QStringLiteral(".json"), i);
        touch(base + QStringLiteral(".txt"), i);
    }
    touch(dir.filePath(QStringLiteral("20200101-000003-app-7.sent")), 0);
    touch(dir.filePath(QStringLiteral("20200101-000002-app-7.refused")), 0);
    touch(dir.filePath(QStringLiteral("20200101-000004-app-7.pending")), 0);
    touch(dir.filePath(QStringLiteral("unrelated.log")), 9);
    // Files not named like reports are never deleted, however old.
    touch(dir.filePath(QStringLiteral("settings.json")), 9);
    touch(dir.filePath(QStringLiteral("settings.sent")), 9);

    QCOMPARE(applyRetention(dir.path(), 2), 2);
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::Files),
        QStringList({QStringLiteral("20200101-000000-app-7.json"),
                     QStringLiteral("20200101-000000-app-7.txt"),
                     QStringLiteral("20200101-000001-app-7.json"),
                     QStringLiteral("20200101-000001-app-7.txt"),
                     QStringLiteral("20200101-000004-app-7.json"),
                     QStringLiteral("20200101-000004-app-7.pending"),
                     QStringLiteral("20200101-000004-app-7.txt"), QStringLiteral("settings.json"),
                     QStringLiteral("settings.sent"), QStringLiteral("unrelated.log")}));
    QCOMPARE(applyRetention(dir.path(), 50), 0);

    qputenv("OSTREL_KEEP_REPORTS", "7");
    QCOMPARE(reportsKeptFromEnvironment(), 7);
    for (const char *invalid : {"0", "-3", "many", ""}) {
        qputenv("OSTREL_KEEP_REPORTS", invalid);
        QCOMPARE(reportsKeptFromEnvironment(), 50);
    }
    qunsetenv("OSTREL_KEEP_REPORTS");
    QCOMPARE(reportsKeptFromEnvironment(), 50);
}

// A report whose follow-up holds its ".sending" marker (asking the person,
// sending it), or whose marker was written a moment ago and is about to be
// taken over, stays however old it is; a marker nobody holds any more does not
// protect its report. Files whose report has long gone go too.
void tst_PelcorReport::retentionSparesReportsInHand()
{
    QTemporaryDir dir;
    for (int i = 0; i < 5; ++i) {
        touch(dir.filePath(QStringLiteral("20200101-00000%1-app-7.json").arg(i)), i + 1);
        touch(dir.filePath(QStringLiteral("20200101-00000%1-app-7.txt").arg(i)), i + 1);
    }
    const QByteArray native = QFile::encodeName(dir.path());
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // r4, the oldest: in the hands of a follow-up (this process).
    touch(dir.filePath(QStringLiteral("20200101-000004-app-7.sending")), 0);
    SendingHold held(fd, "20200101-000004-app-7", SendingHold::OwnReport);
    QVERIFY(held.isHeld());
    // A queue may not take a report that someone holds.
    QVERIFY(!SendingHold(fd, "20200101-000004-app-7", SendingHold::QueuedReport).isHeld());
    // r3: its pelcor has just written the marker; the follow-up is on its way.
    touch(dir.filePath(QStringLiteral("20200101-000003-app-7.sending")), 0);
    QVERIFY(!SendingHold(fd, "20200101-000003-app-7", SendingHold::QueuedReport).isHeld());
    // r2: a follow-up that died long ago.
    touch(dir.filePath(QStringLiteral("20200101-000002-app-7.sending")), 1);
    // Files of reports long gone, and the text of a report being written now.
    touch(dir.filePath(QStringLiteral("20200101-000008-app-8.sent")), 2);
    touch(dir.filePath(QStringLiteral("20200101-000008-app-8.pending")), 2);
    touch(dir.filePath(QStringLiteral("20200101-000009-app-8.txt")), 0);

    {
        // Another process is applying retention: this one leaves it to that one.
        const DirectoryLock other(fd);
        QVERIFY(other.isHeld());
        QCOMPARE(applyRetention(dir.path(), 1), 0);
    }
    // r1 (nothing holds it) and r2 (its follow-up died) go.
    QCOMPARE(applyRetention(dir.path(), 1), 2);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             QStringList({QStringLiteral("20200101-000000-app-7.json"),
                          QStringLiteral("20200101-000000-app-7.txt"),
                          QStringLiteral("20200101-000003-app-7.json"),
                          QStringLiteral("20200101-000003-app-7.sending"),
                          QStringLiteral("20200101-000003-app-7.txt"),
                          QStringLiteral("20200101-000004-app-7.json"),
                          QStringLiteral("20200101-000004-app-7.sending"),
                          QStringLiteral("20200101-000004-app-7.txt"),
                          QStringLiteral("20200101-000009-app-8.txt")}));
    // Once the follow-up lets go, the limit holds for r4 too.
    held.release();
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("20200101-000004-app-7.sending"))));
    QCOMPARE(applyRetention(dir.path(), 1), 1);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("20200101-000004-app-7.json"))));
    ::close(fd);
}

void tst_PelcorReport::outsideTextNeutralised_data()
{
    QTest::addColumn<QString>("character");
    QTest::newRow("right-to-left override U+202E") << QString(QChar(0x202e));
    QTest::newRow("line separator U+2028") << QString(QChar(0x2028));
    QTest::newRow("paragraph separator U+2029") << QString(QChar(0x2029));
    QTest::newRow("first strong isolate U+2068") << QString(QChar(0x2068));
    QTest::newRow("zero width space U+200B") << QString(QChar(0x200b));
    QTest::newRow("byte order mark U+FEFF") << QString(QChar(0xfeff));
    QTest::newRow("C1 control sequence introducer") << QString(QChar(0x9b));
    QTest::newRow("escape") << QStringLiteral("\x1b");
    QTest::newRow("line feed") << QStringLiteral("\n");
    QTest::newRow("tag character U+E0041") << QString::fromUcs4(U"\U000E0041");
}

// Names from the crashed process (threads, functions, files) reach the text
// report and the summary with every control and format character replaced.
void tst_PelcorReport::outsideTextNeutralised()
{
    QFETCH(QString, character);
    Report report = analysedFixture();
    report.threads[1].name = QStringLiteral("wor") + character + QStringLiteral("ker");
    for (Frame &frame : report.threads[1].frames) {
        if (frame.function != QLatin1String("faultHere()"))
            continue;
        frame.function = QStringLiteral("fault") + character + QStringLiteral("Here()");
        frame.file = QStringLiteral("/src/") + character + QStringLiteral("editor.cpp");
    }
    report.reason = reasonFromAbortMessage("say" + character.toUtf8() + "hi");
    for (const QString &text : {toText(report), summary(report, QStringLiteral("/r/x.json"))}) {
        QVERIFY2(text.contains(QStringLiteral("Reason: abort-message: say?hi\n")),
                 qPrintable(text));
        if (character != QLatin1String("\n"))
            QVERIFY2(!text.contains(character), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Thread 4243 \"wor?ker\" (crashed):\n")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("in fault?Here() at /src/?editor.cpp:42")),
                 qPrintable(text));
    }
}

// The messages of glibc's checks that the crash tests do not make, by kind.
void tst_PelcorReport::reasonOfAnAbortMessage_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("kind");
    const QString heap = QStringLiteral("heap-corruption");
    QTest::newRow("free(): invalid pointer") << QByteArray("free(): invalid pointer") << heap;
    QTest::newRow("munmap_chunk()") << QByteArray("munmap_chunk(): invalid pointer") << heap;
    QTest::newRow("corrupted size") << QByteArray("corrupted size vs. prev_size") << heap;
    QTest::newRow("double free or corruption")
        << QByteArray("double free or corruption (out)") << heap;
    QTest::newRow("malloc()") << QByteArray("malloc(): unaligned tcache chunk detected") << heap;
    QTest::newRow("realloc()") << QByteArray("realloc(): invalid next size") << heap;
    QTest::newRow("assertion without a function")
        << QByteArray("app: a.c:3: Assertion `x' failed.") << QStringLiteral("assertion");
    QTest::newRow("a heap check's words inside other text")
        << QByteArray("Fatal glibc error: free(): invalid pointer")
        << QStringLiteral("abort-message");
    QTest::newRow("assert_perror()")
        << QByteArray("app: a.c:3: main: Unexpected error: No such file or directory.")
        << QStringLiteral("abort-message");
}

void tst_PelcorReport::reasonOfAnAbortMessage()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, kind);
    const Reason reason = reasonFromAbortMessage(message);
    QCOMPARE(reasonKindName(reason.kind), kind);
    Report report = analysedFixture();
    report.reason = reason;
    const QJsonObject json = toJson(report).value(QStringLiteral("reason")).toObject();
    QCOMPARE(json.value(QStringLiteral("kind")).toString(), kind);
    QCOMPARE(json.value(QStringLiteral("message")).toString().toUtf8(), message);
}

// What the crashed process left: glibc's message, the terminate handler's
// record ("-": no exception in flight), the last Qt message if fatal, the
// application's own message; the reason they make, in the text and the JSON.
void tst_PelcorReport::reasonFromWhatIsKnown_data()
{
    QTest::addColumn<QByteArray>("abortMessage");
    QTest::addColumn<QByteArray>("exceptionType");
    QTest::addColumn<QByteArray>("what");
    QTest::addColumn<QByteArray>("lastMessage");
    QTest::addColumn<bool>("lastIsFatal");
    QTest::addColumn<QByteArray>("applicationMessage");
    QTest::addColumn<QString>("line"); // empty: no reason
    QTest::addColumn<QString>("jsonExceptionType");

    const QByteArray none;
    const QByteArray assertion = "app: a.c:3: main: Assertion `x' failed.";
    QTest::newRow("uncaught std::runtime_error")
        << none << QByteArray("St13runtime_error") << QByteArray("file is unreadable") << none
        << false << none << QStringLiteral("uncaught-exception: std::runtime_error: file is unreadable")
        << QStringLiteral("std::runtime_error");
    QTest::newRow("uncaught type that is no std::exception")
        << none << QByteArray("N8EndModes12_GLOBAL__N_111WidgetErrorE") << none << none << false
        << none << QStringLiteral("uncaught-exception: EndModes::(anonymous namespace)::WidgetError")
        << QStringLiteral("EndModes::(anonymous namespace)::WidgetError");
    QTest::newRow("a type name that does not demangle")
        << none << QByteArray("not[1m a name") << QByteArray("w") << none << false << none
        << QStringLiteral("uncaught-exception: not?[1m a name: w") << QStringLiteral("not?[1m a name");
    QTest::newRow("std::terminate() without an exception")
        << none << QByteArray("-") << none << none << false << none
        << QStringLiteral("abort-message: terminate called without an active exception") << QString();
    QTest::newRow("qFatal") << none << none << none << QByteArray("Widget table corrupted: 7 rows")
                            << true << none << QStringLiteral("qt-fatal: Widget table corrupted: 7 rows")
                            << QString();
    QTest::newRow("Q_ASSERT") << none << none << none
                              << QByteArray("ASSERT: \"never\" in file w.cpp, line 61") << true
                              << none
                              << QStringLiteral("assertion: ASSERT: \"never\" in file w.cpp, line 61")
                              << QString();
    QTest::newRow("Q_ASSERT_X")
        << none << none << none << QByteArray("ASSERT failure in T::check: \"must match\", file w.cpp, line 66")
        << true << none
        << QStringLiteral("assertion: ASSERT failure in T::check: \"must match\", file w.cpp, line 66")
        << QString();
    QTest::newRow("a last message that is not fatal")
        << none << none << none << QByteArray("just a warning") << false << none << QString()
        << QString();
    QTest::newRow("glibc's message before the exception's")
        << assertion << QByteArray("St13runtime_error") << QByteArray("w") << none << false << none
        << QStringLiteral("assertion: ") + QString::fromUtf8(assertion) << QString();
    QTest::newRow("the application's message alone")
        << none << none << none << none << false << QByteArray("the widget table is gone")
        << QStringLiteral("application-message: the widget table is gone") << QString();
    QTest::newRow("the application's message beside the exception")
        << none << QByteArray("St13runtime_error") << QByteArray("w") << none << false
        << QByteArray("saving failed") << QStringLiteral("uncaught-exception: std::runtime_error: w")
        << QStringLiteral("std::runtime_error");
    QTest::newRow("nothing known") << none << none << none << none << false << none << QString()
                                   << QString();
}

void tst_PelcorReport::reasonFromWhatIsKnown()
{
    QFETCH(QByteArray, abortMessage);
    QFETCH(QByteArray, exceptionType);
    QFETCH(QByteArray, what);
    QFETCH(QByteArray, lastMessage);
    QFETCH(bool, lastIsFatal);
    QFETCH(QByteArray, applicationMessage);
    QFETCH(QString, line);
    QFETCH(QString, jsonExceptionType);

    RecordedCrashFacts facts;
    if (!exceptionType.isEmpty()) {
        RecordedTermination termination;
        termination.hasException = exceptionType != "-";
        termination.type = termination.hasException ? exceptionType.toStdString() : std::string();
        termination.hasWhat = !what.isEmpty();
        termination.what = what.toStdString();
        facts.termination = termination;
    }
    if (!lastMessage.isEmpty()) {
        RecordedMessage message;
        message.type = lastIsFatal ? 3 : 1;
        message.text = lastMessage.toStdString();
        facts.messages.push_back(message);
    }
    if (!applicationMessage.isEmpty())
        facts.applicationMessage = applicationMessage.toStdString();
    Report report = analysedFixture();
    addReasonFrom(abortMessage.isEmpty() ? std::nullopt : std::optional<QByteArray>(abortMessage),
                  facts, report);

    const QString text = toText(report);
    const QJsonObject json = toJson(report);
    if (line.isEmpty()) {
        QVERIFY2(!report.reason, qPrintable(text));
        QVERIFY(!json.contains(QStringLiteral("reason")));
        return;
    }
    QVERIFY2(text.contains(QStringLiteral("\nReason: ") + line + QLatin1Char('\n')), qPrintable(text));
    QVERIFY(summary(report, QString()).contains(QStringLiteral("pelcor: Reason: ") + line));
    const QJsonObject reason = json.value(QStringLiteral("reason")).toObject();
    QCOMPARE(QStringLiteral("%1: ").arg(reason.value(QStringLiteral("kind")).toString()),
             line.left(line.indexOf(QLatin1String(": ")) + 2));
    QCOMPARE(reason.value(QStringLiteral("exceptionType")).toString(), jsonExceptionType);
    const bool beside = !applicationMessage.isEmpty() && !line.startsWith(QLatin1String("application-message"));
    QCOMPARE(reason.value(QStringLiteral("applicationMessage")).toString().toUtf8(),
             beside ? applicationMessage : QByteArray());
    QCOMPARE(text.contains(QStringLiteral("\nApplication message: ") + QString::fromUtf8(applicationMessage)
                           + QLatin1Char('\n')),
             beside);
}

// The ring's messages in the JSON as written and in the text, one line each,
// filtered.
void tst_PelcorReport::lastMessagesShown()
{
    RecordedCrashFacts facts;
    RecordedMessage first;
    first.timeMs = 1767225600123; // 2026-01-01T00:00:00.123Z
    first.type = 0;
    first.category = "default";
    first.text = "starting";
    RecordedMessage second;
    second.timeMs = 1767225601000;
    second.type = 2;
    second.category = "app.\x1b[2Jwidgets";
    second.text = "two\nlines \xff";
    facts.messages = {first, second};
    Report report = analysedFixture();
    addReasonFrom(std::nullopt, facts, report);

    const QJsonArray messages = toJson(report).value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject(),
             (QJsonObject{{QStringLiteral("time"), QStringLiteral("2026-01-01T00:00:00.123Z")},
                          {QStringLiteral("type"), QStringLiteral("debug")},
                          {QStringLiteral("category"), QStringLiteral("default")},
                          {QStringLiteral("message"), QStringLiteral("starting")}}));
    const QJsonObject critical = messages.at(1).toObject();
    QCOMPARE(critical.value(QStringLiteral("type")).toString(), QStringLiteral("critical"));
    QCOMPARE(critical.value(QStringLiteral("message")).toObject().value(QStringLiteral("hex")).toString(),
             QStringLiteral("74776f0a6c696e657320ff"));
    const QString text = toText(report);
    QVERIFY2(text.contains(QStringLiteral("\nLast messages:\n"
                                          "    2026-01-01T00:00:00.123Z debug default: starting\n"
                                          "    2026-01-01T00:00:01.000Z critical app.?[2Jwidgets: "
                                          "two?lines ?\n")),
             qPrintable(text));
}

// Every thread is in the report; the summary on standard error shows the
// first of the others and says how many more there are.
void tst_PelcorReport::summaryBoundsTheOtherThreads()
{
    Report report = analysedFixture();
    const Thread other = report.threads.last();
    for (int i = 0; i < maxSummaryOtherThreads + 6; ++i) {
        Thread thread = other;
        thread.id = 20000 + i;
        thread.crashed = false;
        report.threads << thread;
    }
    SummaryOptions options;
    options.allThreads = true;
    const QString text = summary(report, QString(), options);
    QCOMPARE(text.count(QRegularExpression(QStringLiteral("^pelcor: Thread \\d+ .*:$"),
                                         QRegularExpression::MultilineOption)),
             1 + maxSummaryOtherThreads);
    const int otherThreads = report.threads.size() - 1;
    QVERIFY2(text.contains(QStringLiteral("pelcor: %1 more threads are in the report\n")
                               .arg(otherThreads - maxSummaryOtherThreads)),
             qPrintable(text.right(400)));
}

void tst_PelcorReport::qtVersionOfTheApplication_data()
{
    QTest::addColumn<QStringList>("modules");
    QTest::addColumn<QString>("version");
    const QString lib = QStringLiteral("/usr/lib/x86_64-linux-gnu/");
    QTest::newRow("Qt 5") << QStringList{lib + QStringLiteral("libc.so.6"),
                                         lib + QStringLiteral("libQt5Core.so.5.15.8")}
                          << QStringLiteral("5.15.8");
    QTest::newRow("Qt 6, other Qt libraries first")
        << QStringList{lib + QStringLiteral("libQt6Gui.so.6.4.2"),
                       lib + QStringLiteral("libQt6Core.so.6.4.2")}
        << QStringLiteral("6.4.2");
    QTest::newRow("no Qt Core") << QStringList{lib + QStringLiteral("libc.so.6")}
                                << QStringLiteral("unknown");
    QTest::newRow("a name that does not say, nor its file")
        << QStringList{QStringLiteral("/nonexistent/libQt5Core.so.5")} << QStringLiteral("unknown");
    QTest::newRow("a name whose major version disagrees")
        << QStringList{lib + QStringLiteral("libQt5Core.so.6.4.2")} << QStringLiteral("unknown");
}

void tst_PelcorReport::qtVersionOfTheApplication()
{
    QFETCH(QStringList, modules);
    QFETCH(QString, version);
    QVector<Module> list;
    for (const QString &path : modules)
        list.append(Module{path, 0x1000, 0x2000, std::nullopt});
    QCOMPARE(qtVersionOfModules(list), version);
}

void tst_PelcorReport::qtVersionThroughTheLink()
{
    // Loaded through a link whose name does not say the version.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("libQt5Core.so.5.15.2"));
    const QString link = dir.filePath(QStringLiteral("libQt5Core.so.5"));
    QFile touched(file);
    QVERIFY(touched.open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(file, link));
    QCOMPARE(qtVersionOfModules({Module{link, 0x1000, 0x2000, std::nullopt}}),
             QStringLiteral("5.15.2"));

    // analyse() replaces whatever the report held with the application's.
    Report report = fixtureReport();
    report.system.qt = QStringLiteral("6.4.2");
    report.modules = {Module{file, 0x1000, 0x2000, std::nullopt}};
    analyse(report);
    QCOMPARE(report.system.qt, QStringLiteral("5.15.2"));
}

void tst_PelcorReport::metadata_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("version");
    QTest::newRow("as the library writes it")
        << QByteArray("[Ostrel]\nexe=/opt/e/editor\nappname=editor\nappversion=1.0\nsafer=true\n")
        << QStringLiteral("/opt/e/editor") << QStringLiteral("1.0");
    QTest::newRow("another header") << QByteArray("[Other]\nexe=/x\n") << QString() << QString();
    QTest::newRow("junk lines and repeated keys")
        << QByteArray("[Ostrel]\n\x01\x02junk\n=novalue\nexe=/first\nexe=/second\nappversion=a=b\n")
        << QStringLiteral("/first") << QStringLiteral("a=b");
}

void tst_PelcorReport::metadata()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, exe);
    QFETCH(QString, version);
    const QHash<QString, QString> values = parseMetadata(file);
    QCOMPARE(values.value(QStringLiteral("exe")), exe);
    // The command line wins; the file fills what it lacks.
    CommandLine commandLine;
    commandLine.appName = QStringLiteral("given");
    const Application facts = applicationFacts(commandLine, 2147483647, values); // no such process
    QCOMPARE(facts.name, QStringLiteral("given"));
    QCOMPARE(facts.executable.value_or(QString()), exe);
    QCOMPARE(facts.version.value_or(QString()), version);
}

void tst_PelcorReport::nameAndVersion_data()
{
    QTest::addColumn<QString>("aboutVersion"); // --appversion, from the about data
    QTest::addColumn<QByteArray>("qtName"); // the channel's
    QTest::addColumn<QByteArray>("qtVersion");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version"); // empty: none

    QTest::newRow("about data first")
        << QStringLiteral("2.0") << QByteArray("Editor") << QByteArray("1.9")
        << QStringLiteral("Editor") << QStringLiteral("2.0");
    QTest::newRow("Qt's when there is no about data")
        << QString() << QByteArray("Editor%20Pro") << QByteArray("1.9%2Bgit")
        << QStringLiteral("Editor Pro") << QStringLiteral("1.9+git");
    QTest::newRow("the executable's name, no version")
        << QString() << QByteArray() << QByteArray() << QStringLiteral("editor") << QString();
}

void tst_PelcorReport::nameAndVersion()
{
    QFETCH(QString, aboutVersion);
    QFETCH(QByteArray, qtName);
    QFETCH(QByteArray, qtVersion);
    QFETCH(QString, name);
    QFETCH(QString, version);

    CommandLine commandLine;
    commandLine.appName = QStringLiteral("editor"); // the library's: the executable's name
    if (!aboutVersion.isEmpty())
        commandLine.appVersion = aboutVersion;
    ChannelFacts channel;
    if (!qtName.isEmpty())
        QVERIFY(takeChannelEntry(channel, ("OSTREL_APP_NAME=" + qtName).toStdString()));
    if (!qtVersion.isEmpty())
        QVERIFY(takeChannelEntry(channel, ("OSTREL_APP_VERSION=" + qtVersion).toStdString()));
    const Application facts = applicationFacts(commandLine, 2147483647, {}, channel);
    QCOMPARE(facts.name, name);
    QCOMPARE(facts.version.value_or(QString()), version);
}

QTEST_GUILESS_MAIN(tst_PelcorReport)
#include "tst_pelcorreport.moc"
