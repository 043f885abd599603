// The reason of a crash from glibc's own abort message: real crashes of the
// test application through glibc's checks, with the real pelcor traced and
// without ptrace, and from a kernel core through the core-dump processor,
// each seen in the text report's Reason: line, the JSON's reason and the
// summary's second line.
#include "abortmodes.h"
#include "pelcortest.h"

#include <QtCore/QDateTime>
#include <QtTest/QtTest>

#include <csignal>

#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

namespace {

// How the crash reaches its report.
enum class Road { Traced, WithoutPtrace, KernelCore };

// One run and what it left behind. The unique_ptr lets the struct be moved out of crash() while
// the Sandbox itself stays at its address, and it keeps the sandbox alive while the checks still
// use jsonPath. The report, its path and the text stay empty if no report was found.
struct Crash
{
    std::unique_ptr<Sandbox> sandbox;
    Result result;
    QByteArray summary; // pelcor's or the processor's standard error
    QJsonObject report;
    QString jsonPath;
    QByteArray text;
};

QString seccompRun()
{
    return binDir() + QStringLiteral("/seccomprun");
}

QString processorPath()
{
    return QStringLiteral(PROCESSOR_PATH);
}

// Fills in the JSON report and the text beside it. On failure the fields stay empty, and the
// caller's check of crash.report turns that into a test failure.
void readReport(Crash &crash)
{
    const QStringList paths = reportFiles(reportsDir(*crash.sandbox), QStringLiteral(".json"));
    // One run has to give exactly one report. With several it would be open which one belongs to
    // this crash, so none is read.
    if (paths.size() != 1)
        return;
    crash.jsonPath = paths.first();
    crash.report = readJson(crash.jsonPath);
    // Both reports share a base name: chopped(5) takes ".json" off, so a.json leads to a.txt.
    QFile text(crash.jsonPath.chopped(5) + QStringLiteral(".txt"));
    if (text.open(QIODevice::ReadOnly))
        crash.text = text.readAll();
}

// The kernel's core of the run, named as systemd-coredump stores one, so that
// the processor takes it as a stored core of this user.
QString storedCoreOf(const Sandbox &sandbox, const QString &prefix, qint64 pid)
{
    // QDir::Time sorts the newest first, so cores.first() is the latest one if several files match
    // the prefix.
    const QStringList cores
        = QDir(sandbox.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    if (cores.isEmpty())
        return QString();
    // After the program's name come the user id, a fixed id, the pid and the time in microseconds,
    // hence the milliseconds times 1000. User 1000 and pid 4321 give a name that starts with
    // core.reportapp.1000 and has 4321 as its last field but one.
    const QString stored = sandbox.path()
        + QStringLiteral("/core.reportapp.%1.fd13c0ced1144644902996f60884d3ba.%2.%3")
              .arg(getuid())
              .arg(pid)
              .arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
    // A failed rename gives an empty path, just as a missing core does, and crash() then does not
    // start the processor.
    return QFile::rename(sandbox.path() + QLatin1Char('/') + cores.first(), stored) ? stored
                                                                                    : QString();
}

// Takes the place of the traced pelcor on the kernel core road: it runs with the environment the
// application had, and its standard error becomes the summary.
void runProcessor(Crash &crash, const QString &core)
{
    QProcess processor;
    processor.setProcessEnvironment(crash.sandbox->environment());
    processor.start(processorPath(), {core});
    // A processor that is not done after two minutes is killed; what it has written until then
    // still counts as the summary.
    if (!processor.waitForFinished(120000))
        processor.kill();
    crash.summary = processor.readAllStandardError();
}

// The line after the summary's headline ("pelcor: <app> (pid N) crashed: ...")
// among pelcor's lines; the crashed process and glibc write to the same place.
QByteArray lineAfterHeadline(const QByteArray &standardError)
{
    bool headlineSeen = false;
    for (const QByteArray &line : standardError.split('\n')) {
        if (!line.startsWith("pelcor: "))
            continue;
        if (headlineSeen)
            return line;
        // Lines of pelcor before the headline leave this false. Once it is true, the next pelcor
        // line is returned with its "pelcor: " prefix; if none follows, the result is empty.
        headlineSeen = line.contains(") crashed: ");
    }
    return QByteArray();
}

QByteArray lineStartingWith(const QByteArray &text, const QByteArray &start)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(start))
            return line;
    }
    return QByteArray();
}

QByteArray lineAfter(const QByteArray &text, const QByteArray &start)
{
    const QByteArrayList lines = text.split('\n');
    // The bound keeps at(i + 1) in range, so a match on the very last line counts as no match.
    // With "Signal: " as start, the line right below the signal comes back, which is where the
    // reason has to stand.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines.at(i).startsWith(start))
            return lines.at(i + 1);
    }
    return QByteArray();
}

// The JSON's message as bytes: a string, or {"hex": ...} where it is no UTF-8.
QByteArray messageBytes(const QJsonValue &message)
{
    if (message.isString())
        return message.toString().toUtf8();
    // A message that is missing altogether also comes this way: each conversion yields an empty
    // value, and so the result is empty.
    return QByteArray::fromHex(
        message.toObject().value(QStringLiteral("hex")).toString().toLatin1());
}

// Must equal what reportapp asserts in its LONG_ASSERT mode, as the test looks for the whole of
// it: 14 bytes, 300 times 10 digits and 4 bytes make 3018. The ":end" shows that the tail was not
// cut off.
QByteArray longExpression()
{
    QByteArray digits;
    for (int i = 0; i < 300; ++i)
        digits += "0123456789";
    return "never && long:" + digits + ":end";
}

} // namespace

class tst_AbortReason : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reasonOfTheCrash_data();
    void reasonOfTheCrash();

private:
    Crash crash(const QStringList &arguments, Road road);

    // How the names of the kernel's core files begin; storedCoreOf() searches the sandbox with it.
    QString m_corePrefix;
    // Why no kernel core can be had on this machine, used as the text of the skip. Empty means
    // that the kernel core rows can run.
    QByteArray m_noKernelCore;
};

void tst_AbortReason::initTestCase()
{
    // Whatever pattern the library is shown, the kernel writes the core by the
    // machine's own.
    m_corePrefix = plainCoreFilePrefix(&m_noKernelCore);
}

// Runs reportapp once on the given road and gathers the report. It checks nothing itself: a
// missing core or report shows up as empty fields.
Crash tst_AbortReason::crash(const QStringList &arguments, Road road)
{
    Crash crash;
    crash.sandbox.reset(new Sandbox);
    Sandbox &sandbox = *crash.sandbox;
    usePelcor(sandbox);
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    QString program = reportApp();
    QStringList programArguments = arguments;
    if (road == Road::WithoutPtrace) {
        program = seccompRun();
        // The wrapper gets the name of what to deny first, then the program to start, then that
        // program's own arguments.
        programArguments = QStringList{QStringLiteral("ptrace-vmread"), reportApp()} + arguments;
    } else if (road == Road::KernelCore) {
        sandbox.environment().insert(QStringLiteral("OSTREL_DUMP_ONLY"), QStringLiteral("1"));
        // AddressSanitizer disables core dumps by default on 64-bit systems, which would leave no
        // core to process. The option is appended, as a plain insert would drop the options
        // already set.
        if (builtWithAddressSanitizer())
            sandbox.environment().insert(QStringLiteral("ASAN_OPTIONS"),
                                         sandbox.environment().value(QStringLiteral("ASAN_OPTIONS"))
                                             + QStringLiteral(",disable_coredump=0"));
        programArguments << QStringLiteral("--core");
    }
    crash.result = sandbox.run(programArguments, 60000, program);
    if (road == Road::KernelCore) {
        // Only possible after run(): the core exists once the process is dead, and its pid comes
        // from the result.
        const QString core = storedCoreOf(sandbox, m_corePrefix, crash.result.pid);
        if (!core.isEmpty())
            runProcessor(crash, core);
    } else {
        // Has to precede readReport(), which looks for the files once and does not wait.
        waitForAnalysis(sandbox, crash.result);
        crash.summary = crash.result.standardError;
    }
    readReport(crash);
    return crash;
}

// The values of a row must follow the columns in order and type; the road is an int column, so the
// enum is cast. The message is sought in the JSON, the shown text in the two printed lines.
void tst_AbortReason::reasonOfTheCrash_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("road");
    QTest::addColumn<QString>("kind"); // empty: no reason
    QTest::addColumn<QByteArray>("message"); // a part of the message's bytes
    QTest::addColumn<QByteArray>("shown"); // that part as the text and the summary show it
    QTest::addColumn<bool>("asanCatchesIt"); // the sanitizer reports it before glibc

    const auto abortBy = [](const char *mode) {
        return QStringList{QStringLiteral("--signal"), QString::fromLatin1(mode)};
    };
    const QByteArray assertion = "Assertion `never && \"reportapp asserts\"' failed.";
    const QByteArray doubleFree = "free(): double free detected in tcache 2";
    const QByteArray smashing = "*** stack smashing detected ***";
    const QByteArray overflow = "*** buffer overflow detected ***";
    const QByteArray longAssertion = "Assertion `" + longExpression() + "' failed.";
    const QByteArray hostile = "Assertion `" ABORTMODES_HOSTILE_TEXT "' failed.";
    // In print, a question mark stands for the escape character and for what is no UTF-8. The
    // "[31m" after the first one is plain text and remains.
    const QByteArray hostileShown = "Assertion `never && ?[31mred?' failed.";
    const int traced = int(Road::Traced);

    QTest::newRow("assert()") << abortBy("ASSERT") << traced << QStringLiteral("assertion")
                              << assertion << assertion << false;
    QTest::newRow("assert() of 3 KiB")
        << abortBy("LONG_ASSERT") << traced << QStringLiteral("assertion") << longAssertion
        << longAssertion << false;
    QTest::newRow("double free") << abortBy("DOUBLE_FREE") << traced
                                 << QStringLiteral("heap-corruption") << doubleFree << doubleFree
                                 << true;
    QTest::newRow("stack smashing")
        << abortBy("STACK_SMASHING") << traced << QStringLiteral("stack-smashing") << smashing
        << smashing << false;
    QTest::newRow("fortified strcpy")
        << abortBy("FORTIFY") << traced << QStringLiteral("buffer-overflow") << overflow << overflow
        << false;
    QTest::newRow("assert() on a worker thread")
        << abortBy("ASSERT") + QStringList{QStringLiteral("--on"), QStringLiteral("worker")}
        << traced << QStringLiteral("assertion") << assertion << assertion << false;
    QTest::newRow("assert(), without ptrace or process_vm_readv")
        << abortBy("ASSERT") << int(Road::WithoutPtrace) << QStringLiteral("assertion") << assertion
        << assertion << false;
    QTest::newRow("assert(), from a kernel core")
        << abortBy("ASSERT") << int(Road::KernelCore) << QStringLiteral("assertion") << assertion
        << assertion << false;
    QTest::newRow("escape sequence and no UTF-8")
        << abortBy("HOSTILE_ASSERT") << traced << QStringLiteral("assertion") << hostile
        << hostileShown << false;
    // Without --signal the application dies of SIGSEGV. In this row and the next glibc has no
    // message to give, so the kind is empty and the report must hold no reason.
    QTest::newRow("SIGSEGV") << QStringList() << traced << QString() << QByteArray() << QByteArray()
                             << false;
    QTest::newRow("bare abort()") << abortBy("ABRT") << traced << QString() << QByteArray()
                                  << QByteArray() << false;
}

void tst_AbortReason::reasonOfTheCrash()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, road);
    QFETCH(QString, kind);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QFETCH(bool, asanCatchesIt);
    if (asanCatchesIt && builtWithAddressSanitizer())
        QSKIP("AddressSanitizer reports this fault itself, before glibc's check could");
    if (Road(road) == Road::KernelCore && !m_noKernelCore.isEmpty())
        QSKIP(m_noKernelCore.constData());

    // The variable hides the member function of the same name from its own initializer on, hence
    // this->.
    const Crash crash = this->crash(arguments, Road(road));
    // There is no column for the signal. An empty kind without "ABRT" is the SIGSEGV row; the bare
    // abort() also has an empty kind, but its argument makes it SIGABRT, like all rows with a
    // reason.
    const int signal
        = kind.isEmpty() && !arguments.contains(QStringLiteral("ABRT")) ? SIGSEGV : SIGABRT;
    // On the kernel core road the report comes from the processor, run after the application's
    // end, so there is no reporter to have waited for.
    if (Road(road) != Road::KernelCore)
        VERIFY_CRASH(endedAfterReporter(crash.result, signal), crash);
    QVERIFY(!crash.result.sanitizerReport);
    VERIFY_CRASH(!crash.report.isEmpty(), crash);
    const QString errors = schemaErrors({crash.jsonPath});
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    QCOMPARE(crash.report.value(QStringLiteral("signal"))
                 .toObject()
                 .value(QStringLiteral("number"))
                 .toInt(),
             signal);
    // Shows that the fallback was really used; a report captured in the usual way would otherwise
    // pass unnoticed.
    if (Road(road) == Road::WithoutPtrace)
        QCOMPARE(crash.report.value(QStringLiteral("capture")).toString(),
                 QStringLiteral("socket"));
    if (arguments.contains(QStringLiteral("worker")))
        QCOMPARE(
            threadById(crash.report, crash.report.value(QStringLiteral("crashedThread")).toInt())
                .value(QStringLiteral("name"))
                .toString(),
            QStringLiteral("faulter"));

    // Taken by position and not by content, so that a reason printed further down fails the test.
    const QByteArray textLine = lineAfter(crash.text, "Signal: ");
    const QByteArray summaryLine = lineAfterHeadline(crash.summary);
    if (kind.isEmpty()) {
        VERIFY_CRASH(!crash.report.contains(QStringLiteral("reason")), crash);
        QVERIFY2(lineStartingWith(crash.text, "Reason:").isEmpty(), crash.text.constData());
        QVERIFY2(!summaryLine.startsWith("pelcor: Reason:"), crash.summary.constData());
        return;
    }
    const QJsonObject reason = crash.report.value(QStringLiteral("reason")).toObject();
    VERIFY_CRASH(reason.value(QStringLiteral("kind")).toString() == kind, crash);
    const QJsonValue jsonMessage = reason.value(QStringLiteral("message"));
    // Decoding replaces invalid bytes with U+FFFD, which encodes to other bytes, so the round trip
    // is equal for valid UTF-8 alone. The hostile row gives false, and its JSON message must then
    // be an object and not a string.
    const bool utf8 = QString::fromUtf8(message).toUtf8() == message;
    VERIFY_CRASH(jsonMessage.isString() == utf8, crash);
    // A search and not a comparison, as glibc puts the program, file, line and function before
    // "Assertion".
    VERIFY_CRASH(messageBytes(jsonMessage).contains(message), crash);
    VERIFY_CRASH(!reason.contains(QStringLiteral("exceptionType")), crash);

    const QByteArray expected = kind.toUtf8() + ": ";
    // For an assertion the line has to begin with "Reason: assertion: ".
    QVERIFY2(textLine.startsWith("Reason: " + expected) && textLine.contains(shown),
             crash.text.constData());
    QVERIFY2(summaryLine.startsWith("pelcor: Reason: " + expected) && summaryLine.contains(shown),
             crash.summary.constData());
    // glibc's own line feed stays out of the one line.
    QVERIFY2(!textLine.endsWith('?') && !summaryLine.endsWith('?'), textLine.constData());
    // Whatever the message held, both printed lines must be valid UTF-8 without an escape
    // character, so that they cannot change the terminal's state.
    for (const QByteArray &line : {textLine, summaryLine})
        QVERIFY2(!line.contains('\x1b') && QString::fromUtf8(line).toUtf8() == line,
                 line.constData());
}

// A QCoreApplication is enough here, so the test needs no display.
QTEST_GUILESS_MAIN(tst_AbortReason)
#include "tst_abortreason.moc"
