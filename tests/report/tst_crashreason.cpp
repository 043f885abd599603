// The reason of a crash: real crashes of the test application through
// glibc's checks, the C++ runtime and Qt, with the real pelcor traced and
// without ptrace, and from a kernel core through the core-dump processor,
// each seen in the text report's Reason: line, the JSON's reason, the
// summary's second line and the event Spotlight receives; the application's
// last Qt messages in the JSON.
#include "abortmodes.h"
#include "endmodes.h"
#include "pelcortest.h"
#include "spotlight.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtTest/QtTest>

#include <csignal>

#include <unistd.h>

using namespace CrashTest;
using namespace PelcorTest;

namespace {

// How the crash reaches its report.
enum class Road { Traced, WithoutPtrace, KernelCore };

// Everything the checks look at after a run. The sandbox is held by pointer so that the struct can
// be returned while the sandbox stays in place; it must outlive the checks, since checkEvent()
// still waits for a file in its reports directory.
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

// Looks once and does not wait, so the analysis must be over when it is called.
void readReport(Crash &crash)
{
    const QStringList paths = reportFiles(reportsDir(*crash.sandbox), QStringLiteral(".json"));
    // Anything but a single report leaves the crash's report empty, which the test rejects before
    // it looks at details.
    if (paths.size() != 1)
        return;
    crash.jsonPath = paths.first();
    crash.report = readJson(crash.jsonPath);
    // The text report differs from the JSON in its suffix alone, and ".json" has five characters.
    QFile text(crash.jsonPath.chopped(5) + QStringLiteral(".txt"));
    if (text.open(QIODevice::ReadOnly))
        crash.text = text.readAll();
}

// The kernel's core of the run, named as systemd-coredump stores one, so that
// the processor takes it as a stored core of this user.
QString storedCoreOf(const Sandbox &sandbox, const QString &prefix, qint64 pid)
{
    // Sorted by time with the newest in front, which is the one taken below.
    const QStringList cores
        = QDir(sandbox.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    if (cores.isEmpty())
        return QString();
    // The pid is that of reportapp itself, as this road starts it without the wrapper. The last
    // field is in microseconds: 1700000000000 milliseconds become 1700000000000000.
    const QString stored = sandbox.path()
        + QStringLiteral("/core.reportapp.%1.fd13c0ced1144644902996f60884d3ba.%2.%3")
              .arg(getuid())
              .arg(pid)
              .arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
    // The core is moved and not copied; an empty result means that there is nothing to hand to the
    // processor.
    return QFile::rename(sandbox.path() + QLatin1Char('/') + cores.first(), stored) ? stored
                                                                                    : QString();
}

// The sandbox's environment also carries what sendTo() has set, so a report made from a core is
// submitted like one made by pelcor.
void runProcessor(Crash &crash, const QString &core)
{
    QProcess processor;
    processor.setProcessEnvironment(crash.sandbox->environment());
    processor.start(processorPath(), {core});
    // Also false if the processor could not be started; the summary is then empty, and so is the
    // report.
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
        // Set by the headline alone, so that other lines of pelcor before it are passed over. The
        // line returned is the next one that begins with "pelcor: ", whatever the application
        // wrote in between.
        headlineSeen = line.contains(") crashed: ");
    }
    return QByteArray();
}

// Gives the first such line without its line feed, or nothing. The test uses it to show that no
// "Reason:" stands anywhere in the text.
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
    // Ends before the last line, which has no successor. An empty text splits into one empty line,
    // so the loop does not run at all.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines.at(i).startsWith(start))
            return lines.at(i + 1);
    }
    return QByteArray();
}

// The JSON's message as bytes: a string, or {"hex": ...} where it is no UTF-8.
QByteArray messageBytes(const QJsonValue &message)
{
    // Also used for the entries of the JSON's messages, which have the same two forms.
    if (message.isString())
        return message.toString().toUtf8();
    return QByteArray::fromHex(
        message.toObject().value(QStringLiteral("hex")).toString().toLatin1());
}

// Reports go to the server at dsn without asking anyone.
void sendTo(Sandbox &sandbox, const QString &dsn)
{
    // The configuration lives in the sandbox, so the user's own settings neither influence the
    // test nor are changed by it.
    const QString config = sandbox.path() + QStringLiteral("/config");
    // QFile does not create directories, so the path has to exist before the file is opened.
    QDir().mkpath(config + QStringLiteral("/ostrel"));
    QFile file(config + QStringLiteral("/ostrel/pelcor.conf"));
    if (file.open(QIODevice::WriteOnly))
        file.write("[General]\nautoSubmit=true\n");
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    // Points to a directory that is not created here, which keeps the machine's system-wide
    // configuration out of the lookup.
    sandbox.environment().insert(QStringLiteral("XDG_CONFIG_DIRS"),
                                 sandbox.path() + QStringLiteral("/none"));
    sandbox.environment().insert(QStringLiteral("SENTRY_DSN"), dsn);
}

// Lists the directory anew at each call, so checkEvent() can poll it until the report has been
// sent.
QStringList sentFiles(const Crash &crash)
{
    return reportFiles(reportsDir(*crash.sandbox), QStringLiteral(".sent"));
}

// The same 3018 bytes that reportapp asserts in its LONG_ASSERT mode. Since the test searches for
// all of them, a message shortened anywhere in the report or in print fails.
QByteArray longExpression()
{
    QByteArray digits;
    for (int i = 0; i < 300; ++i)
        digits += "0123456789";
    return "never && long:" + digits + ":end";
}

} // namespace

class tst_CrashReason : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reasonOfTheCrash_data();
    void reasonOfTheCrash();

private:
    Crash crash(const QStringList &arguments, Road road);
    // The fatal message is empty where the application did not end by qFatal. QtTest's checks
    // return just from the function they are in, so after a failure in here the caller still goes
    // on.
    void checkMessages(const Crash &crash, const QByteArray &fatal);
    // An empty exception type makes it expect the signal's name instead; an empty shown text
    // leaves the event's value unsearched.
    void checkEvent(const Crash &crash, int signal, const QString &exceptionType,
                    const QByteArray &shown);

    // Null also means that sendTo() is not called and checkEvent() returns at once; the reports
    // themselves are checked all the same.
    std::unique_ptr<Spotlight> m_spotlight; // none where it is not installed

    // Set in initTestCase() and only read afterwards, by each row that takes its crash from a
    // kernel core.
    QString m_corePrefix;
    QByteArray m_noKernelCore;
};

void tst_CrashReason::initTestCase()
{
    // Whatever pattern the library is shown, the kernel writes the core by the
    // machine's own.
    m_corePrefix = plainCoreFilePrefix(&m_noKernelCore);
    // Comes after the core prefix is settled, because the return below leaves early and the kernel
    // core rows need the prefix with or without Spotlight.
    if (!Spotlight::installed()) {
        qWarning("Spotlight is not installed (./build.sh installs it with npm ci in "
                 "tools/spotlight): the events are not checked");
        return;
    }
    m_spotlight.reset(new Spotlight);
    // A failure in initTestCase() keeps QtTest from running the other tests, so an installed
    // Spotlight that does not start is an error, unlike a missing one.
    QVERIFY2(m_spotlight->start(), m_spotlight->output().constData());
}

// One Sandbox per run, so that the reports and sent files of one row cannot be mistaken for those
// of another. All settings have to be made before run(), which starts the application with them.
Crash tst_CrashReason::crash(const QStringList &arguments, Road road)
{
    Crash crash;
    crash.sandbox.reset(new Sandbox);
    Sandbox &sandbox = *crash.sandbox;
    usePelcor(sandbox);
    if (m_spotlight)
        sendTo(sandbox, m_spotlight->dsn());
    if (canFakeCorePattern())
        sandbox.setCorePattern("core\n");
    QString program = reportApp();
    QStringList programArguments = arguments;
    if (road == Road::WithoutPtrace) {
        program = seccompRun();
        // reportapp moves into the arguments, as the program started is now the wrapper.
        programArguments = QStringList{QStringLiteral("ptrace-vmread"), reportApp()} + arguments;
    } else if (road == Road::KernelCore) {
        sandbox.environment().insert(QStringLiteral("OSTREL_DUMP_ONLY"), QStringLiteral("1"));
        // With the sanitizer's default of disable_coredump=1 on 64-bit systems the kernel would
        // write no core. Adding to the present value keeps the options already in it.
        if (builtWithAddressSanitizer())
            sandbox.environment().insert(QStringLiteral("ASAN_OPTIONS"),
                                         sandbox.environment().value(QStringLiteral("ASAN_OPTIONS"))
                                             + QStringLiteral(",disable_coredump=0"));
        // Appended last, so the row's own arguments stay as they are and the test can still look
        // for them in its list.
        programArguments << QStringLiteral("--core");
    }
    crash.result = sandbox.run(programArguments, 60000, program);
    if (road == Road::KernelCore) {
        const QString core = storedCoreOf(sandbox, m_corePrefix, crash.result.pid);
        if (!core.isEmpty())
            runProcessor(crash, core);
    } else {
        // The summary is read from the application's standard error, where the traced pelcor
        // writes as well; on the other road it comes from the processor.
        waitForAnalysis(sandbox, crash.result);
        crash.summary = crash.result.standardError;
    }
    readReport(crash);
    return crash;
}

// The order of the columns is the order in which the row lambda streams its values; a new column
// needs a change in both.
void tst_CrashReason::reasonOfTheCrash_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("kind"); // empty: no reason
    QTest::addColumn<QByteArray>("message"); // a part of the message's bytes
    QTest::addColumn<QByteArray>("shown"); // that part as the text and the summary show it
    QTest::addColumn<QString>("exceptionType"); // empty: none
    QTest::addColumn<bool>("asanCatchesIt"); // the sanitizer reports it before glibc

    const auto endBy = [](const char *mode) {
        return QStringList{QStringLiteral("--signal"), QString::fromLatin1(mode)};
    };
    const QStringList onWorker{QStringLiteral("--on"), QStringLiteral("worker")};
    const QStringList withMessages{QStringLiteral("--messages")};
    const QByteArray assertion = "Assertion `never && \"reportapp asserts\"' failed.";
    const QByteArray doubleFree = "free(): double free detected in tcache 2";
    const QByteArray smashing = "*** stack smashing detected ***";
    const QByteArray overflow = "*** buffer overflow detected ***";
    const QByteArray longAssertion = "Assertion `" + longExpression() + "' failed.";
    const QByteArray hostile = "Assertion `" ABORTMODES_HOSTILE_TEXT "' failed.";
    // Each question mark replaces something that may not be printed raw: first the escape
    // character, then what is no UTF-8.
    const QByteArray hostileShown = "Assertion `never && ?[31mred?' failed.";
    const QByteArray what = ENDMODES_WHAT;
    const QByteArray fatal = ENDMODES_FATAL;
    // Stops before the file's name, as the path and the line number depend on where and from what
    // the test application was built.
    const QByteArray qtAssertion = "ASSERT: \"never\" in file ";
    const QByteArray qtAssertionX
        = "ASSERT failure in WidgetTable::check: \"the widget count must match\", file ";
    const QString runtimeError = QStringLiteral("std::runtime_error");
    // The type's name in demangled form, in which an unnamed namespace is written as "(anonymous
    // namespace)".
    const QString widgetError = QStringLiteral("EndModes::(anonymous namespace)::WidgetError");
    const int traced = int(Road::Traced);
    const QString none;

    // The last two values have defaults, since most rows have neither. A row that sets only the
    // last, such as the double free, has to pass an empty exception type before it.
    const auto row = [&](const char *name, const QStringList &arguments, int road, int signal,
                         const QString &kind, const QByteArray &message, const QByteArray &shown,
                         const QString &exceptionType = QString(), bool asanCatchesIt = false) {
        QTest::newRow(name) << arguments << road << signal << kind << message << shown
                            << exceptionType << asanCatchesIt;
    };
    row("assert()", endBy("ASSERT"), traced, SIGABRT, QStringLiteral("assertion"), assertion,
        assertion);
    row("assert() of 3 KiB", endBy("LONG_ASSERT"), traced, SIGABRT, QStringLiteral("assertion"),
        longAssertion, longAssertion);
    row("double free", endBy("DOUBLE_FREE"), traced, SIGABRT, QStringLiteral("heap-corruption"),
        doubleFree, doubleFree, none, true);
    row("stack smashing", endBy("STACK_SMASHING"), traced, SIGABRT,
        QStringLiteral("stack-smashing"), smashing, smashing);
    row("fortified strcpy", endBy("FORTIFY"), traced, SIGABRT, QStringLiteral("buffer-overflow"),
        overflow, overflow);
    row("assert() on a worker thread", endBy("ASSERT") + onWorker, traced, SIGABRT,
        QStringLiteral("assertion"), assertion, assertion);
    row("assert(), without ptrace or process_vm_readv", endBy("ASSERT"), int(Road::WithoutPtrace),
        SIGABRT, QStringLiteral("assertion"), assertion, assertion);
    row("assert(), from a kernel core", endBy("ASSERT"), int(Road::KernelCore), SIGABRT,
        QStringLiteral("assertion"), assertion, assertion);
    row("escape sequence and no UTF-8", endBy("HOSTILE_ASSERT"), traced, SIGABRT,
        QStringLiteral("assertion"), hostile, hostileShown);
    // The one row whose messages end with a fatal one: the same text must be the reason and the
    // last entry of the messages.
    row("qFatal", endBy("QFATAL") + withMessages, traced, SIGABRT, QStringLiteral("qt-fatal"),
        fatal, fatal);
    // Qt ends a failed Q_ASSERT through its fatal message, but the kind must be "assertion" as for
    // glibc's assert() and not "qt-fatal".
    row("Q_ASSERT", endBy("QASSERT"), traced, SIGABRT, QStringLiteral("assertion"), qtAssertion,
        qtAssertion);
    row("Q_ASSERT_X", endBy("QASSERT_X"), traced, SIGABRT, QStringLiteral("assertion"),
        qtAssertionX, qtAssertionX);
    row("uncaught std::runtime_error", endBy("EXCEPTION") + withMessages, traced, SIGABRT,
        QStringLiteral("uncaught-exception"), what, what, runtimeError);
    // Such a type has no what(), so the message is empty and the type's name alone has to identify
    // the crash. An empty text is contained in any other, so the searches for it pass.
    row("uncaught type that is no std::exception", endBy("FOREIGN_EXCEPTION"), traced, SIGABRT,
        QStringLiteral("uncaught-exception"), QByteArray(), QByteArray(), widgetError);
    row("exception out of a slot", endBy("SLOT_EXCEPTION"), traced, SIGABRT,
        QStringLiteral("uncaught-exception"), what, what, runtimeError);
    // An exception that leaves a noexcept function ends in std::terminate() while it is still
    // being handled, so its type and text must be found as in the plain uncaught case.
    row("std::terminate from a noexcept function", endBy("NOEXCEPT"), traced, SIGABRT,
        QStringLiteral("uncaught-exception"), what, what, runtimeError);
    row("uncaught exception on a worker thread", endBy("EXCEPTION") + onWorker, traced, SIGABRT,
        QStringLiteral("uncaught-exception"), what, what, runtimeError);
    row("uncaught exception, without ptrace or process_vm_readv", endBy("EXCEPTION"),
        int(Road::WithoutPtrace), SIGABRT, QStringLiteral("uncaught-exception"), what, what,
        runtimeError);
    row("uncaught exception, from a kernel core", endBy("EXCEPTION") + withMessages,
        int(Road::KernelCore), SIGABRT, QStringLiteral("uncaught-exception"), what, what,
        runtimeError);
    row("uncaught exception with an escape sequence and no UTF-8", endBy("HOSTILE_EXCEPTION"),
        traced, SIGABRT, QStringLiteral("uncaught-exception"), ENDMODES_HOSTILE_WHAT,
        "bad ?[31mred? configuration", runtimeError);
    // These rows pass --messages too: the messages are said, but the application's handler keeps
    // them from the library. The reason must be found without them.
    const QStringList ownHandler{QStringLiteral("--replace-message-handler")};
    row("uncaught exception, messages to a handler that passes nothing on",
        endBy("EXCEPTION") + withMessages + ownHandler, traced, SIGABRT,
        QStringLiteral("uncaught-exception"), what, what, runtimeError);
    row("assert(), messages to a handler that passes nothing on",
        endBy("ASSERT") + withMessages + ownHandler, traced, SIGABRT, QStringLiteral("assertion"),
        assertion, assertion);
    // No exception is being handled here, so there is no type to name. The C++ runtime's own line
    // becomes the message, under a kind of its own.
    row("std::terminate() without an exception", endBy("TERMINATE"), traced, SIGABRT,
        QStringLiteral("abort-message"), "terminate called without an active exception",
        "terminate called without an active exception");
    // A reason does not need an abort: this text is given by the application, and the crash is the
    // default SIGSEGV, as no --signal is passed.
    row("the application's own message, at a SIGSEGV",
        QStringList{QStringLiteral("--error-message"), QStringLiteral("the widget table is gone")},
        traced, SIGSEGV, QStringLiteral("application-message"), "the widget table is gone",
        "the widget table is gone");
    // The messages must be in the report even where there is no reason.
    row("SIGSEGV", withMessages, traced, SIGSEGV, none, QByteArray(), QByteArray());
    row("bare abort()", endBy("ABRT"), traced, SIGABRT, none, QByteArray(), QByteArray());
}

void tst_CrashReason::reasonOfTheCrash()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, road);
    QFETCH(QString, kind);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QFETCH(int, signal);
    QFETCH(QString, exceptionType);
    QFETCH(bool, asanCatchesIt);
    // Skipped before the run, as the sanitizer would end the application with a report of its own
    // and no message of glibc.
    if (asanCatchesIt && builtWithAddressSanitizer())
        QSKIP("AddressSanitizer reports this fault itself, before glibc's check could");
    if (Road(road) == Road::KernelCore && !m_noKernelCore.isEmpty())
        QSKIP(m_noKernelCore.constData());

    // Needs this->, because the new variable already hides the member function in its own
    // initializer.
    const Crash crash = this->crash(arguments, Road(road));
    // Here an application that dumps to the kernel is left out: its report is made after its end
    // by the processor.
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
    // Without this check the row would also pass if the wrapper denied nothing and the usual
    // capture worked.
    if (Road(road) == Road::WithoutPtrace)
        QCOMPARE(crash.report.value(QStringLiteral("capture")).toString(),
                 QStringLiteral("socket"));
    // The name "faulter" proves that the report blames the thread that crashed and not the main
    // thread.
    if (arguments.contains(QStringLiteral("worker")))
        QCOMPARE(
            threadById(crash.report, crash.report.value(QStringLiteral("crashedThread")).toInt())
                .value(QStringLiteral("name"))
                .toString(),
            QStringLiteral("faulter"));

    // Asked before --messages, since the rows with an own handler carry both arguments and
    // checkMessages() would fail for them.
    if (arguments.contains(QStringLiteral("--replace-message-handler"))) {
        // The application's own handler has them, the library none.
        VERIFY_CRASH(crash.result.standardError.contains("own handler: widget count is 3"), crash);
        // Searches the whole JSON and not just its messages, so the text may not slip in through
        // another field either.
        VERIFY_CRASH(!QJsonDocument(crash.report).toJson().contains("widget count is 3"), crash);
    } else if (arguments.contains(QStringLiteral("--messages"))) {
        // Only for qFatal is the expected message complete; it is compared as a whole there, while
        // other kinds pass nothing.
        checkMessages(crash, kind == QLatin1String("qt-fatal") ? message : QByteArray());
    }

    const QByteArray textLine = lineAfter(crash.text, "Signal: ");
    const QByteArray summaryLine = lineAfterHeadline(crash.summary);
    if (kind.isEmpty()) {
        VERIFY_CRASH(!crash.report.contains(QStringLiteral("reason")), crash);
        QVERIFY2(lineStartingWith(crash.text, "Reason:").isEmpty(), crash.text.constData());
        QVERIFY2(!summaryLine.startsWith("pelcor: Reason:"), crash.summary.constData());
        // A crash without a reason is sent as well, and its event must then carry the signal's
        // name as type.
        checkEvent(crash, signal, QString(), QByteArray());
        return;
    }
    const QJsonObject reason = crash.report.value(QStringLiteral("reason")).toObject();
    VERIFY_CRASH(reason.value(QStringLiteral("kind")).toString() == kind, crash);
    const QJsonValue jsonMessage = reason.value(QStringLiteral("message"));
    // Valid UTF-8 survives the round trip unchanged, and so does an empty message, so the uncaught
    // WidgetError needs a string in the JSON too. Invalid bytes come back as U+FFFD, and the JSON
    // must then use the hex form.
    const bool utf8 = QString::fromUtf8(message).toUtf8() == message;
    VERIFY_CRASH(jsonMessage.isString() == utf8, crash);
    VERIFY_CRASH(messageBytes(jsonMessage).contains(message), crash);
    // A missing field reads as an empty string, so this also checks that the rows without an
    // exception name no type.
    VERIFY_CRASH(reason.value(QStringLiteral("exceptionType")).toString() == exceptionType, crash);

    // For a std::runtime_error the lines have to begin with "uncaught-exception:
    // std::runtime_error" after their prefix; for an assertion just with "assertion: ".
    const QByteArray expected = kind.toUtf8() + ": "
        + (exceptionType.isEmpty() ? QByteArray() : exceptionType.toUtf8());
    QVERIFY2(textLine.startsWith("Reason: " + expected) && textLine.contains(shown),
             crash.text.constData());
    QVERIFY2(summaryLine.startsWith("pelcor: Reason: " + expected) && summaryLine.contains(shown),
             crash.summary.constData());
    // glibc's own line feed stays out of the one line.
    QVERIFY2(!textLine.endsWith('?') && !summaryLine.endsWith('?'), textLine.constData());
    // An escape character or a broken byte from the message must not reach the terminal or the
    // text file raw.
    for (const QByteArray &line : {textLine, summaryLine})
        QVERIFY2(!line.contains('\x1b') && QString::fromUtf8(line).toUtf8() == line,
                 line.constData());
    checkEvent(crash, signal, exceptionType, shown);
}

// reportapp's three messages (endmodes.h) in the order said, each as said;
// Qt's fatal message last where there is one.
void tst_CrashReason::checkMessages(const Crash &crash, const QByteArray &fatal)
{
    // A missing array reads as an empty one, which fails at the comparison below.
    const QJsonArray messages = crash.report.value(QStringLiteral("messages")).toArray();
    QStringList seen;
    for (const QJsonValue &value : messages) {
        const QJsonObject message = value.toObject();
        // One string per message, such as "warning reportapp.widgets: widget count is 3", so that
        // type, category, text and order are compared at once.
        seen << message.value(QStringLiteral("type")).toString() + QLatin1Char(' ')
                + message.value(QStringLiteral("category")).toString() + QStringLiteral(": ")
                + QString::fromUtf8(messageBytes(message.value(QStringLiteral("message"))));
        // Counts the seconds from the message until now: one said 5 seconds ago gives 5, and 600
        // or more fails.
        QVERIFY2(QDateTime::fromString(message.value(QStringLiteral("time")).toString(),
                                       Qt::ISODateWithMs)
                         .secsTo(QDateTime::currentDateTimeUtc())
                     < 600,
                 qPrintable(message.value(QStringLiteral("time")).toString()));
    }
    QStringList expected{
        QStringLiteral("debug default: reportapp says a debug message"),
        QStringLiteral("warning reportapp.widgets: widget count is 3"),
        QStringLiteral("critical default: a critical message with \x1b[31man escape sequence"),
    };
    if (!fatal.isEmpty())
        expected << QStringLiteral("fatal default: ") + QString::fromUtf8(fatal);
    // Compares the tail alone: of five messages with three expected, mid(2) takes the last three.
    // With fewer than expected the start is negative, mid() gives the whole list, and the
    // differing lengths make the comparison fail.
    VERIFY_CRASH(seen.mid(seen.size() - expected.size()) == expected,
                 crash); // Qt itself may have said something first
}

// What Sentry's own receiver makes of the event: the reason as the
// exception's value, an uncaught exception's type as its type.
void tst_CrashReason::checkEvent(const Crash &crash, int signal, const QString &exceptionType,
                                 const QByteArray &shown)
{
    if (!m_spotlight)
        return;
    // The report is sent on its own after it has been written, so the file is polled for up to 30
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!sentFiles(crash).isEmpty(), 30000);
    QFile sent(sentFiles(crash).first());
    QVERIFY(sent.open(QIODevice::ReadOnly));
    // The file holds the id under which the event was sent, by which it is found among those of
    // the earlier rows.
    const QString eventId = QString::fromLatin1(sent.readAll().trimmed());
    const QJsonObject event = m_spotlight->errorEvent(eventId);
    QVERIFY2(!event.isEmpty(), m_spotlight->output().constData());
    const QString type = event.value(QStringLiteral("exception_type")).toString();
    const QByteArray value = event.value(QStringLiteral("exception_value")).toString().toUtf8();
    // An assert() arrives with the type "SIGABRT" and its text as the value; only an uncaught
    // exception replaces the signal's name with its own type.
    if (!exceptionType.isEmpty())
        QCOMPARE(type, exceptionType);
    else
        QCOMPARE(type, QString::fromLatin1(signal == SIGABRT ? "SIGABRT" : "SIGSEGV"));
    // Nothing to look for in rows without a reason or with an exception that has no text.
    if (!shown.isEmpty())
        QVERIFY2(value.contains(shown), value.constData());
    QVERIFY2(!value.contains('\x1b'), value.constData());
}

// No windows are involved, so a QCoreApplication does and the test runs without a display.
QTEST_GUILESS_MAIN(tst_CrashReason)
#include "tst_crashreason.moc"
