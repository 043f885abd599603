// pelcor's frames against gdb's: each fixture crashes twice in the same way,
// once into the real pelcor and once with the reporter ruled out so that the
// kernel writes a core, and pelcor's frames of the crashed thread must be gdb's
// "thread apply all bt" of that core, function by function and line by line.
//
// The one difference allowed is a frame that libdw's unwinder does not see at
// all (it misses a caller below some system calls, eu-stack too): such a frame
// must then be missing from eu-stack's backtrace of the same core as well. A
// frame that a tail call left is no such excuse: a thread waiting on a
// condition variable has one, which pelcor rebuilds as gdb does.
#include "coreanalysis.h"
#include "dialogtext_p.h"
#include "pelcortest.h"
#include "render.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

using namespace CrashTest;
using namespace PelcorTest;

class tst_PelcorFrames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void framesAsGdbShowsThem_data();
    void framesAsGdbShowsThem();
    void framesThroughAModuleGoneOrReplaced_data();
    void framesThroughAModuleGoneOrReplaced();
    void signalFromAnotherProcess_data();
    void signalFromAnotherProcess();
    void qtVersionOfTheOtherQt();

private:
    QString m_corePrefix;
    QByteArray m_skipReason;
};

namespace {

struct Location
{
    QString function; // without parameters, templates and scopes: what both tools agree on
    QString file; // the file's name alone
    int line = 0; // 0: none
    bool operator==(const Location &other) const
    {
        return function == other.function && file == other.file && line == other.line;
    }
};

QString describe(const QVector<Location> &frames)
{
    QStringList lines;
    for (const Location &frame : frames)
        lines << QStringLiteral("%1 %2:%3").arg(frame.function, frame.file).arg(frame.line);
    return lines.join(QLatin1Char('\n'));
}

// The position of the last "::" outside template arguments and parameter lists.
int lastScopeSeparator(const QString &name)
{
    int depth = 0, found = -1;
    for (int i = 0; i + 1 < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('<') || c == QLatin1Char('('))
            ++depth;
        else if ((c == QLatin1Char('>') || c == QLatin1Char(')')) && depth > 0)
            --depth;
        else if (depth == 0 && c == QLatin1Char(':') && name.at(i + 1) == QLatin1Char(':'))
            found = i;
    }
    return found;
}

// Drops a trailing balanced group opened by open and closed by close.
QString withoutTrailingGroup(const QString &name, QChar open, QChar close)
{
    if (!name.endsWith(close))
        return name;
    int depth = 0;
    for (int i = name.size() - 1; i >= 0; --i) {
        if (name.at(i) == close)
            ++depth;
        else if (name.at(i) == open && --depth == 0)
            return name.left(i);
    }
    return name;
}

// "ns::Class<T>::call<U>(int) const [clone .cold]" -> "call"; "operator()" stays.
QString baseName(QString name)
{
    name = name.trimmed();
    name.remove(QRegularExpression(QStringLiteral(" \\[clone [^]]*\\]$")));
    if (name.endsWith(QLatin1String(" const")))
        name.chop(6);
    if (!name.endsWith(QLatin1String("operator()")))
        name = withoutTrailingGroup(name, QLatin1Char('('), QLatin1Char(')'));
    name = withoutTrailingGroup(name, QLatin1Char('<'), QLatin1Char('>'));
    const int separator = lastScopeSeparator(name);
    return separator < 0 ? name : name.mid(separator + 2);
}

QString fileName(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

// The name before gdb's argument list, which it sets off with a space.
QString gdbFunction(const QString &text)
{
    int depth = 0;
    for (int i = 0; i + 1 < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('<'))
            ++depth;
        else if (c == QLatin1Char('>') && depth > 0)
            --depth;
        else if (depth == 0 && c == QLatin1Char(' ') && text.at(i + 1) == QLatin1Char('('))
            return text.left(i);
    }
    return text;
}

struct GdbThreads
{
    QVector<QVector<Location>> threads; // the crashed thread first
    QByteArray output;
};

// gdb's backtraces of the core. Where the crash handler raised the signal
// again, the core's crashed thread shows the handler above the signal frame;
// the frames below it are the crash's.
GdbThreads gdbBacktraces(const QString &program, const QString &core)
{
    QProcess gdb;
    gdb.start(QStringLiteral("gdb"),
              {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
               QStringLiteral("set backtrace past-main on"), QStringLiteral("-ex"),
               QStringLiteral("set width 0"), QStringLiteral("-ex"),
               QStringLiteral("thread apply all bt"), program, core});
    gdb.waitForFinished(120000);
    GdbThreads result;
    result.output = gdb.readAllStandardOutput();
    static const QRegularExpression frameLine(QStringLiteral(
        "^#\\d+\\s+(?:0x[0-9a-f]+ in )?(.*?)(?: at (\\S+):(\\d+))?(?: from \\S+)?$"));
    // gdb numbers the threads in the core's order and shows the last first;
    // the crashed one is its current thread.
    static const QRegularExpression currentLine(QStringLiteral("^\\[Current thread is (\\d+) "));
    static const QRegularExpression threadLine(QStringLiteral("^Thread (\\d+) "));
    QString current;
    int crashed = 0;
    bool inThreads = false;
    for (const QByteArray &raw : result.output.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QRegularExpressionMatch currentMatch = currentLine.match(line);
        if (currentMatch.hasMatch())
            current = currentMatch.captured(1);
        const QRegularExpressionMatch thread = threadLine.match(line);
        if (thread.hasMatch()) {
            inThreads = true;
            if (thread.captured(1) == current)
                crashed = result.threads.size();
            result.threads.append(QVector<Location>());
            continue;
        }
        if (!inThreads || !line.startsWith(QLatin1Char('#')))
            continue;
        if (line.contains(QLatin1String("<signal handler called>"))) {
            result.threads.last().clear();
            continue;
        }
        const QRegularExpressionMatch match = frameLine.match(line);
        if (!match.hasMatch())
            continue;
        result.threads.last().append(Location{baseName(gdbFunction(match.captured(1))),
                                              fileName(match.captured(2)),
                                              match.captured(3).toInt()});
    }
    if (crashed > 0)
        result.threads.move(crashed, 0);
    return result;
}

// Every "file:line" that eu-stack shows for the core, inlined frames included.
QSet<QString> euStackLocations(const QString &program, const QString &core)
{
    QProcess euStack;
    euStack.start(QStringLiteral("eu-stack"),
                  {QStringLiteral("--core"), core, QStringLiteral("-e"), program,
                   QStringLiteral("-i"), QStringLiteral("-s")});
    euStack.waitForFinished(120000);
    static const QRegularExpression sourceLine(QStringLiteral("^\\s+(\\S+):(\\d+)(?::\\d+)?$"));
    QSet<QString> locations;
    for (const QByteArray &raw : euStack.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch match = sourceLine.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            locations << fileName(match.captured(1)) + QLatin1Char(':') + match.captured(2);
    }
    return locations;
}

// The crashed thread's frames in a report, the crash handler's left out.
QVector<QJsonObject> crashedThreadFrames(const QJsonObject &report)
{
    QVector<QJsonObject> frames;
    const qint64 crashed = report.value(QStringLiteral("crashedThread")).toVariant().toLongLong();
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong() != crashed)
            continue;
        for (const QJsonValue &value :
             thread.toObject().value(QStringLiteral("frames")).toArray()) {
            if (!value.toObject().value(QStringLiteral("handler")).toBool())
                frames.append(value.toObject());
        }
    }
    return frames;
}

QString functionOf(const QJsonObject &frame)
{
    const QString function = frame.value(QStringLiteral("function")).toString();
    return function.isEmpty() ? QStringLiteral("??") : baseName(function);
}

Location locationOf(const QJsonObject &frame)
{
    return Location{functionOf(frame), fileName(frame.value(QStringLiteral("file")).toString()),
                    frame.value(QStringLiteral("line")).toInt()};
}

QVector<Location> pelcorFrames(const QJsonObject &report)
{
    QVector<Location> frames;
    for (const QJsonObject &frame : crashedThreadFrames(report))
        frames.append(locationOf(frame));
    return frames;
}

const char waiterFunction[] = "waitForever";

bool hasFunction(const QVector<Location> &frames, const QString &function)
{
    return std::any_of(frames.cbegin(), frames.cend(),
                       [&](const Location &frame) { return frame.function == function; });
}

// The frames of framesapp's waiting thread in a report.
QVector<QJsonObject> waiterFrames(const QJsonObject &report)
{
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        QVector<QJsonObject> frames;
        QVector<Location> locations;
        for (const QJsonValue &value :
             thread.toObject().value(QStringLiteral("frames")).toArray()) {
            frames.append(value.toObject());
            locations.append(locationOf(value.toObject()));
        }
        if (hasFunction(locations, QLatin1String(waiterFunction)))
            return frames;
    }
    return {};
}

// Empty when the waiting thread's outermost frames in report are gdb's below
// the crash handler's signal that parked it, frames left by tail calls
// included (one at least when the C library's debug information is there:
// its wait enters the futex through a tail call).
QString waiterDifferences(const QJsonObject &report, const QVector<Location> &gdbWaiter)
{
    const QVector<QJsonObject> frames = waiterFrames(report);
    QVector<Location> ours;
    for (const QJsonObject &frame : frames)
        ours.append(locationOf(frame));
    const QString both = QStringLiteral("pelcor:\n%1\n\ngdb below the signal frame:\n%2")
                             .arg(describe(ours), describe(gdbWaiter));
    if (ours.size() < gdbWaiter.size() || ours.mid(ours.size() - gdbWaiter.size()) != gdbWaiter)
        return QStringLiteral("the waiting thread's frames differ\n") + both;
    const bool libcDebugInfo
        = std::any_of(gdbWaiter.cbegin(), gdbWaiter.cend(), [](const Location &frame) {
              return frame.file == QLatin1String("futex-internal.c");
          });
    const bool tailCall = std::any_of(frames.cbegin(), frames.cend(), [](const QJsonObject &frame) {
        return frame.value(QStringLiteral("tailCall")).toBool();
    });
    if (libcDebugInfo && !tailCall)
        return QStringLiteral("no frame is marked as left by a tail call\n") + both;
    if (!libcDebugInfo)
        qInfo("the C library has no debug information here: its tail call is not rebuilt");
    return QString();
}

// Waits up to 20 s for text to appear in the application's log.
bool logContains(const Sandbox &sandbox, const QByteArray &text)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        QFile log(sandbox.logPath());
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Empty when frames are gdb's frames of the core's crashed thread, but for
// frames that libdw never sees (eu-stack does not show their lines either).
QString differencesFromGdb(const QVector<Location> &frames, const GdbThreads &gdb,
                           const QString &program, const QString &core)
{
    const QString both = QStringLiteral("pelcor:\n%1\n\ngdb:\n%2")
                             .arg(describe(frames), QString::fromUtf8(gdb.output));
    QSet<QString> libdwSees;
    bool libdwAsked = false;
    int p = 0;
    for (const Location &frame : gdb.threads.first()) {
        if (p < frames.size() && frames.at(p) == frame) {
            ++p;
            continue;
        }
        if (!libdwAsked) {
            libdwSees = euStackLocations(program, core);
            libdwAsked = true;
        }
        const QString location = frame.file + QLatin1Char(':') + QString::number(frame.line);
        if (frame.line == 0 || libdwSees.contains(location))
            return QStringLiteral("frame %1 (%2 %3) differs\n").arg(p).arg(frame.function, location)
                + both;
        qInfo("gdb's %s at %s is a frame that libdw does not see", qPrintable(frame.function),
              qPrintable(location));
    }
    if (p != frames.size())
        return QStringLiteral("pelcor has more frames\n") + both;
    return QString();
}

struct LiveFrame
{
    quint64 address = 0;
    QString function; // as baseName gives it; "??" when eu-stack knows none
};

// eu-stack's frames of a live process's thread tid ("#<i> 0x<address> <function>").
QVector<LiveFrame> euStackOfThread(qint64 pid, qint64 tid)
{
    QProcess euStack;
    // -d: the names from debug information where there is some, as pelcor gives them.
    euStack.start(QStringLiteral("eu-stack"),
                  {QStringLiteral("-d"), QStringLiteral("-p"), QString::number(pid)});
    euStack.waitForFinished(120000);
    static const QRegularExpression threadLine(QStringLiteral("^TID (\\d+):$"));
    static const QRegularExpression frameLine(
        QStringLiteral("^#\\s*\\d+\\s+0x([0-9a-f]+)\\s*(?:- \\d+\\s*)?(.*)$"));
    QVector<LiveFrame> frames;
    qint64 current = -1;
    for (const QByteArray &raw : euStack.readAllStandardOutput().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QRegularExpressionMatch thread = threadLine.match(line);
        if (thread.hasMatch()) {
            current = thread.captured(1).toLongLong();
            continue;
        }
        const QRegularExpressionMatch frame = frameLine.match(line);
        if (frame.hasMatch() && current == tid) {
            // Without the symbol version ("@@GLIBC_2.34"), as pelcor names it.
            const QString function = frame.captured(2).trimmed().section(QLatin1Char('@'), 0, 0);
            frames.append({frame.captured(1).toULongLong(nullptr, 16),
                           function.isEmpty() ? QStringLiteral("??") : baseName(function)});
        }
    }
    return frames;
}

QVector<LiveFrame> reportedFrames(const QJsonObject &report)
{
    QVector<LiveFrame> frames;
    for (const QJsonObject &frame : crashedThreadFrames(report))
        frames.append({frame.value(QStringLiteral("address")).toString().toULongLong(nullptr, 16),
                       functionOf(frame)});
    return frames;
}

QString describe(const QVector<LiveFrame> &frames)
{
    QStringList lines;
    for (const LiveFrame &frame : frames)
        lines << QStringLiteral("0x%1 %2").arg(frame.address, 0, 16).arg(frame.function);
    return lines.join(QLatin1Char('\n'));
}

QString findCore(const Sandbox &sandbox, const QString &prefix)
{
    const QStringList cores
        = QDir(sandbox.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    return cores.isEmpty() ? QString() : sandbox.path() + QLatin1Char('/') + cores.first();
}

} // namespace

void tst_PelcorFrames::initTestCase()
{
    m_corePrefix = plainCoreFilePrefix(&m_skipReason);
    if (!m_skipReason.isEmpty())
        return;
    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
        m_skipReason = "gdb is not installed";
    else if (QStandardPaths::findExecutable(QStringLiteral("eu-stack")).isEmpty())
        m_skipReason = "eu-stack is not installed";
}

void tst_PelcorFrames::framesAsGdbShowsThem_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("shape");
    for (const char *variant : {"O0", "O2"}) {
        const QString program = binDir() + QStringLiteral("/framesapp_") + QLatin1String(variant);
        for (const char *shape : {"inline", "lambda", "recursion", "abort", "waiting"})
            QTest::addRow("%s, -%s", shape, variant) << program << QString::fromLatin1(shape);
    }
}

void tst_PelcorFrames::framesAsGdbShowsThem()
{
    QFETCH(QString, program);
    QFETCH(QString, shape);
    if (!m_skipReason.isEmpty())
        QSKIP(m_skipReason.constData());

    Sandbox kernel;
    kernel.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    if (builtWithAddressSanitizer())
        kernel.environment().insert(QStringLiteral("ASAN_OPTIONS"),
                                    kernel.environment().value(QStringLiteral("ASAN_OPTIONS"))
                                        + QStringLiteral(",disable_coredump=0"));
    // A test elsewhere on the machine may point the kernel's (global) core
    // pattern at its own processor for a while: then the crash runs again.
    Result kernelRun;
    QString core;
    for (int attempt = 0; attempt < 10 && core.isEmpty(); ++attempt) {
        if (attempt > 0)
            QThread::sleep(3);
        kernelRun = kernel.run({shape, QStringLiteral("--core")}, 60000, program);
        QVERIFY2(kernelRun.finished && kernelRun.crashed, kernelRun.standardError.constData());
        core = findCore(kernel, m_corePrefix);
    }
    QVERIFY2(!core.isEmpty(), "no core file was written");
    const GdbThreads gdb = gdbBacktraces(program, core);
    QVERIFY2(!gdb.threads.isEmpty() && !gdb.threads.first().isEmpty(), gdb.output.constData());

    Sandbox sandbox;
    usePelcor(sandbox);
    Result run = sandbox.run({shape}, 60000, program);
    QVERIFY2(endedAfterReporter(run, kernelRun.exitCode), run.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, run));
    QVERIFY(!run.sanitizerReport);
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(schemaErrors(reports), QString());
    const QJsonObject report = readJson(reports.first());
    // What Qt knows of the application, and the Qt it runs with, not pelcor's.
    const QJsonObject application = report.value(QStringLiteral("application")).toObject();
    QCOMPARE(application.value(QStringLiteral("name")).toString(), QStringLiteral("framesfixture"));
    QCOMPARE(application.value(QStringLiteral("version")).toString(), QStringLiteral("3.1.4"));
    const QByteArrayList qtLine = logEntry(run, "qt");
    QCOMPARE(qtLine.size(), 2);
    QCOMPARE(
        report.value(QStringLiteral("system")).toObject().value(QStringLiteral("qt")).toString(),
        QString::fromLatin1(qtLine.at(1)));
    QCOMPARE(report.value(QStringLiteral("threads")).toArray().size(), gdb.threads.size());
    // Symbol versions ("@@GLIBC_2.34") are the linker's business, not a function's name.
    const QByteArray json = QJsonDocument(report).toJson();
    QVERIFY2(!json.contains("@@") && !json.contains("@GLIBC"), json.constData());
    const QVector<Location> pelcor = pelcorFrames(report);

    const QString differences = differencesFromGdb(pelcor, gdb, program, core);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));

    // The same kernel core through pelcor's analysis of cores.
    Pelcor::Report fromCore;
    Pelcor::analyseCore(core, fromCore);
    const QJsonObject coreReport = Pelcor::toJson(fromCore);
    const QString coreDifferences
        = differencesFromGdb(pelcorFrames(coreReport), gdb, program, core);
    QVERIFY2(coreDifferences.isEmpty(),
             qPrintable(QStringLiteral("the core's analysis: ") + coreDifferences));

    if (shape == QLatin1String("waiting")) {
        const auto gdbWaiter
            = std::find_if(gdb.threads.cbegin(), gdb.threads.cend(), [](const auto &frames) {
                  return hasFunction(frames, QLatin1String(waiterFunction));
              });
        QVERIFY2(gdbWaiter != gdb.threads.cend(), gdb.output.constData());
        const QString waiter = waiterDifferences(report, *gdbWaiter);
        QVERIFY2(waiter.isEmpty(), qPrintable(waiter));
        const QString coreWaiter = waiterDifferences(coreReport, *gdbWaiter);
        QVERIFY2(coreWaiter.isEmpty(),
                 qPrintable(QStringLiteral("the core's analysis: ") + coreWaiter));
    }
}

void tst_PelcorFrames::framesThroughAModuleGoneOrReplaced_data()
{
    QTest::addColumn<bool>("replaced"); // by another build, else removed
    QTest::newRow("removed while running") << false;
    QTest::newRow("replaced by another build while running") << true;
}

// A library whose file a package upgrade removes or replaces while the program
// runs, and the program then crashes inside it: the crashed thread's frames
// lead through the library's image, as it was loaded, out to the program's own
// frames below it, as eu-stack saw them in the live process while the file was
// still the one loaded.
void tst_PelcorFrames::framesThroughAModuleGoneOrReplaced()
{
    QFETCH(bool, replaced);
    if (QStandardPaths::findExecutable(QStringLiteral("eu-stack")).isEmpty())
        QSKIP("eu-stack is not installed");
    Sandbox sandbox;
    usePelcor(sandbox);
    const QString library = sandbox.path() + QStringLiteral("/libframesmodule.so");
    QVERIFY(QFile::copy(QStringLiteral(FRAMESMODULE_1), library));
    const QString go = sandbox.path() + QStringLiteral("/go");

    QVector<LiveFrame> live;
    sandbox.setOnStarted([&](qint64 pid) {
        // The main thread's id is the process's.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            live = euStackOfThread(pid, pid);
            if (std::any_of(live.cbegin(), live.cend(), [](const LiveFrame &frame) {
                    return frame.function == QLatin1String("moduleWaitsThenFaults");
                }))
                break;
            live.clear();
            QThread::msleep(50);
        }
        if (replaced) {
            const QString next = library + QStringLiteral(".next");
            QFile::copy(QStringLiteral(FRAMESMODULE_2), next);
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(library).constData());
        } else {
            QFile::remove(library);
        }
        QFile(go).open(QIODevice::WriteOnly);
    });
    Result run = sandbox.run({QStringLiteral("module"), library, go}, 60000,
                             binDir() + QStringLiteral("/framesapp_O2"));
    QVERIFY2(endedAfterReporter(run, SIGSEGV), run.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, run));
    QVERIFY(!run.sanitizerReport);
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(schemaErrors(reports), QString());
    const QJsonObject report = readJson(reports.first());

    // The live stack waits (in the C library) where the crash faults: from the
    // library's waiting function outwards both are the same frames, and but
    // for the innermost one at the same return addresses.
    const auto waiting = std::find_if(live.cbegin(), live.cend(), [](const LiveFrame &frame) {
        return frame.function == QLatin1String("moduleWaitsThenFaults");
    });
    QVERIFY2(waiting != live.cend(), "eu-stack never saw the program in the library");
    const QVector<LiveFrame> expected(waiting, live.cend());
    // The library's three frames, the program's, main and the C library's below.
    QVERIFY2(expected.size() >= 6, qPrintable(describe(live)));
    const QVector<LiveFrame> frames = reportedFrames(report);
    const QString both = QStringLiteral("pelcor:\n%1\n\neu-stack before the crash:\n%2")
                             .arg(describe(frames), describe(expected));
    QVERIFY2(frames.size() == expected.size(), qPrintable(both));
    for (int i = 0; i < frames.size(); ++i) {
        QVERIFY2(frames.at(i).function == expected.at(i).function, qPrintable(both));
        QVERIFY2(i == 0 || frames.at(i).address == expected.at(i).address, qPrintable(both));
    }
    const QByteArray json = QJsonDocument(report).toJson();
    QVERIFY2(!json.contains("stack walk stopped"), json.constData());
}

void tst_PelcorFrames::signalFromAnotherProcess_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGSEGV") << int(SIGSEGV);
    QTest::newRow("SIGABRT") << int(SIGABRT);
}

// kill -SEGV or -ABRT of a waiting application: no fault of its own, and the
// dialog says so.
void tst_PelcorFrames::signalFromAnotherProcess()
{
    QFETCH(int, signal);
    Sandbox sandbox;
    usePelcor(sandbox);
    bool sent = false;
    sandbox.setOnStarted([&](qint64 pid) {
        if (logContains(sandbox, "waiting\n"))
            sent = ::kill(pid_t(pid), signal) == 0;
    });
    Result run
        = sandbox.run({QStringLiteral("wait")}, 60000, binDir() + QStringLiteral("/framesapp_O2"));
    QVERIFY(sent);
    QVERIFY2(endedAfterReporter(run, signal), run.standardError.constData());
    QVERIFY(waitForAnalysis(sandbox, run));
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    const QJsonObject report = readJson(reports.first());
    const QJsonValue sender
        = report.value(QStringLiteral("signal")).toObject().value(QStringLiteral("sender"));
    QVERIFY2(sender.isObject(), QJsonDocument(report).toJson().constData());
    QCOMPARE(Pelcor::DialogText::signalSentence(report),
             QStringLiteral("It was ended from outside, by another program or by someone at "
                            "this computer."));
    QCOMPARE(schemaErrors(reports), QString());
}

// pelcor built with one major version of Qt reports on an application of the
// other: the version is the application's.
void tst_PelcorFrames::qtVersionOfTheOtherQt()
{
#ifndef OTHER_QT_APP
    QSKIP("The other major version of Qt is not installed");
#else
    QFile yama(QStringLiteral("/proc/sys/kernel/yama/ptrace_scope"));
    if (yama.open(QIODevice::ReadOnly) && yama.readAll().trimmed() != "0")
        QSKIP("Yama lets only a process's own reporter trace it");
    Sandbox sandbox;
    usePelcor(sandbox);
    QByteArray byHand;
    sandbox.setOnStarted([&](qint64 pid) {
        if (!logContains(sandbox, "\n")) {
            ::kill(pid_t(pid), SIGKILL);
            return;
        }
        byHand = standardErrorOfPelcorByHand(sandbox, pid);
        ::kill(pid_t(pid), SIGKILL);
    });
    const Result run = sandbox.run({}, 60000, QStringLiteral(OTHER_QT_APP));
    QVERIFY2(byHand.contains("pelcor: report written to "), byHand.constData());
    const QByteArrayList qtLine = logEntry(run, "qt");
    QCOMPARE(qtLine.size(), 2);
    QVERIFY(!qtLine.at(1).startsWith(QByteArray::number(QT_VERSION_MAJOR) + '.'));
    const QStringList reports = reportFiles(reportsDir(sandbox), QStringLiteral(".json"));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(readJson(reports.first())
                 .value(QStringLiteral("system"))
                 .toObject()
                 .value(QStringLiteral("qt"))
                 .toString(),
             QString::fromLatin1(qtLine.at(1)));
#endif
}

QTEST_GUILESS_MAIN(tst_PelcorFrames)
#include "tst_pelcorframes.moc"
