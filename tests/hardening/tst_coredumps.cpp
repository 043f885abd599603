// The core dump of a crash tells the story of the fault, not of the handler:
// for a fault of an instruction the handler lets the instruction fault again
// with the default action, so the core's first frame is the faulting function
// and its signal information is the kernel's (si_code and address). A signal
// that a process sent is re-raised as before, and a "fault" that does not
// happen again still ends the process by its signal.
//
// Cores are written by the machine's own core pattern, which must name a plain
// file in the working directory (the sandbox); the library may be shown a
// piped pattern at the same time through the bind-mounted fixture.
#include "hardening.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

using namespace CrashTest;

class tst_CoreDumps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void coreShowsTheFault_data();
    void coreShowsTheFault();
    void signalFromOutsideIsReRaised_data();
    void signalFromOutsideIsReRaised();
    void faultThatDoesNotHappenAgainStillEnds();

private:
    QString m_corePrefix;
    QByteArray m_skipReason; // why cores cannot be read here; empty when they can
};

namespace {

enum class End { ReporterDisabled, PipedAfterReporter };

// How the library is set up for the run; false (with a reason) when it cannot be.
bool prepare(Sandbox &sandbox, End end, QByteArray *reason)
{
    if (end == End::PipedAfterReporter) {
        if (!canFakeCorePattern()) {
            *reason = "Needs root to show the library a piped core pattern";
            return false;
        }
        sandbox.installReporter();
        sandbox.setCorePattern("|/bin/false %p\n");
    } else {
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    }
    if (builtWithAddressSanitizer()) {
        QProcessEnvironment &environment = sandbox.environment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(",disable_coredump=0"));
    }
    return true;
}

QString findCore(const Sandbox &sandbox, const QString &prefix)
{
    const QStringList cores
        = QDir(sandbox.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    return cores.isEmpty() ? QString() : sandbox.path() + QLatin1Char('/') + cores.first();
}

struct CoreView
{
    QByteArray firstFrame; // the "#0" line of the backtrace
    int signo = 0;
    int code = 0;
    QByteArray address; // as gdb prints a pointer, with the symbol when there is one
};

CoreView readCore(const QString &core)
{
    QProcess gdb;
    gdb.start(QStringLiteral("gdb"),
              {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-ex"),
               QStringLiteral("p $_siginfo.si_signo"), QStringLiteral("-ex"),
               QStringLiteral("p $_siginfo.si_code"), QStringLiteral("-ex"),
               QStringLiteral("p $_siginfo._sifields._sigfault.si_addr"), QStringLiteral("-ex"),
               QStringLiteral("bt 1"), crashApp(), core});
    gdb.waitForFinished(60000);
    CoreView view;
    for (const QByteArray &line : gdb.readAllStandardOutput().split('\n')) {
        if (line.startsWith("#0 "))
            view.firstFrame = line;
        else if (line.startsWith("$1 = "))
            view.signo = line.mid(5).toInt();
        else if (line.startsWith("$2 = "))
            view.code = line.mid(5).toInt();
        else if (line.startsWith("$3 = "))
            view.address = line.mid(5);
    }
    return view;
}

QByteArray loggedFaultAddress(const Result &result)
{
    for (const QByteArray &line : result.log) {
        if (line.startsWith("fault address "))
            return line.mid(14);
    }
    return QByteArray();
}

} // namespace

void tst_CoreDumps::initTestCase()
{
    m_corePrefix = plainCoreFilePrefix(&m_skipReason);
    if (m_skipReason.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
        m_skipReason = "gdb is not installed";
}

void tst_CoreDumps::coreShowsTheFault_data()
{
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("sig");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("function");

    const struct
    {
        End end;
        const char *label;
    } ends[] = {{End::ReporterDisabled, "reporter disabled"},
                {End::PipedAfterReporter, "piped pattern, after the reporter"}};
    for (const auto &end : ends) {
        const QByteArray label = end.label;
        QTest::newRow("null dereference, " + label)
            << int(end.end) << QStringLiteral("null") << SIGSEGV << int(SEGV_MAPERR)
            << QByteArray("faultByNullDereference");
        QTest::newRow("bus error, " + label) << int(end.end) << QStringLiteral("bus") << SIGBUS
                                             << int(BUS_ADRERR) << QByteArray("faultByBusError");
        QTest::newRow("integer division by zero, " + label)
            << int(end.end) << QStringLiteral("fpe") << SIGFPE << int(FPE_INTDIV)
            << QByteArray("faultByDivisionByZero");
    }
    QTest::newRow("illegal instruction, reporter disabled")
        << int(End::ReporterDisabled) << QStringLiteral("ill") << SIGILL << int(ILL_ILLOPN)
        << QByteArray("faultByIllegalInstruction");
}

void tst_CoreDumps::coreShowsTheFault()
{
    QFETCH(int, end);
    QFETCH(QString, kind);
    QFETCH(int, sig);
    QFETCH(int, code);
    QFETCH(QByteArray, function);
    if (!m_skipReason.isEmpty())
        QSKIP(m_skipReason.constData());

    Sandbox sandbox;
    QByteArray reason;
    if (!prepare(sandbox, End(end), &reason))
        QSKIP(reason.constData());

    Result result = sandbox.run(
        {QStringLiteral("--save"), QStringLiteral("--core"), QStringLiteral("--fault"), kind});
    QVERIFY(result.finished);
    QVERIFY2(result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, sig);
    QVERIFY2(result.log.contains("save " + QByteArray::number(sig)), result.log.join('\n'));
    QVERIFY(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));
    if (End(end) == End::PipedAfterReporter) {
        QVERIFY(sandbox.waitForReport(result, "done"));
        QVERIFY(result.standardError.contains("Re-raising signal for core dump handling."));
    }

    const QString core = findCore(sandbox, m_corePrefix);
    QVERIFY2(!core.isEmpty(), "no core file was written");
    const CoreView view = readCore(core);
    QVERIFY2(view.firstFrame.contains(function), view.firstFrame.constData());
    QCOMPARE(view.signo, sig);
    QCOMPARE(view.code, code);
    const QByteArray address = loggedFaultAddress(result);
    if (!address.isEmpty())
        QVERIFY2(view.address.startsWith("(void *) " + address), view.address.constData());
    else // the faulting instruction itself
        QVERIFY2(view.address.contains(function), view.address.constData());
    QVERIFY(!result.sanitizerReport);
}

void tst_CoreDumps::signalFromOutsideIsReRaised_data()
{
    QTest::addColumn<int>("end");
    QTest::newRow("reporter disabled") << int(End::ReporterDisabled);
    QTest::newRow("piped pattern, after the reporter") << int(End::PipedAfterReporter);
}

void tst_CoreDumps::signalFromOutsideIsReRaised()
{
    QFETCH(int, end);
    if (!m_skipReason.isEmpty())
        QSKIP(m_skipReason.constData());

    Sandbox sandbox;
    QByteArray reason;
    if (!prepare(sandbox, End(end), &reason))
        QSKIP(reason.constData());

    bool sent = false;
    sandbox.setOnStarted([&](qint64 pid) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            QFile log(sandbox.logPath());
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("\nwaiting ")) {
                sent = ::kill(pid_t(pid), SIGSEGV) == 0;
                return;
            }
            QThread::msleep(20);
        }
    });
    Result result = sandbox.run(
        {QStringLiteral("--save"), QStringLiteral("--core"), QStringLiteral("--wait-for-crash")});
    QVERIFY(sent);
    QVERIFY(result.finished);
    QVERIFY2(result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, SIGSEGV);
    QVERIFY(result.log.contains("save 11"));
    QVERIFY(result.standardError.contains("Ostrel: Application 'crashapp' crashing..."));

    // Re-raised by the handler: the core tells a sent signal, not a fault.
    const QString core = findCore(sandbox, m_corePrefix);
    QVERIFY2(!core.isEmpty(), "no core file was written");
    const CoreView view = readCore(core);
    QCOMPARE(view.signo, SIGSEGV);
    QVERIFY2(view.code <= 0, QByteArray::number(view.code).constData());
    QVERIFY(!result.sanitizerReport);
}

void tst_CoreDumps::faultThatDoesNotHappenAgainStillEnds()
{
    Sandbox sandbox;
    QByteArray reason;
    QVERIFY(prepare(sandbox, End::ReporterDisabled, &reason));

    // The process queues itself a SIGSEGV that claims to come from the kernel,
    // so there is no instruction to fault again; it would exit 99 after 10 s.
    Result result = sandbox.run({QStringLiteral("--save"), QStringLiteral("--fake-fault")});
    QVERIFY(result.finished);
    QVERIFY(result.log.contains("save 11"));
    QVERIFY2(result.crashed, result.log.join('\n'));
    QCOMPARE(result.exitCode, SIGSEGV);
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_CoreDumps)
#include "tst_coredumps.moc"
