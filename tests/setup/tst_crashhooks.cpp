// The library's terminate and Qt message handlers in a real application
// (hooks_app): the exception record for each way std::terminate is reached,
// with the program still ending as before (the C++ runtime's text, SIGABRT);
// the application's own message handlers, before and after set-up, receiving
// every message unchanged while the ring keeps them; Qt's own output
// byte-identical with and without the library's set-up; Qt 5's old-form
// handler left alone; and no allocation in either record.
#include "crashtest.h"

#include <QtCore/QProcess>
#include <QtTest/QtTest>

#include <csignal>

namespace {

QString hooksApp()
{
    // HOOKS_APP comes from the build and must expand to a quoted literal, which QStringLiteral
    // needs.
    return QStringLiteral(HOOKS_APP);
}

// What is left of one run of hooks_app. The defaults describe a failure, so a run that never got
// going cannot pass for a good one.
struct Run
{
    bool finished = false;
    bool aborted = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QByteArrayList lines;

    // The fields of each output line that begins with word.
    QList<QByteArrayList> fields(const QByteArray &word) const
    {
        // Splits at single spaces, which works because texts are compared in hex and so contain
        // none. Lines beginning with another word are passed over; an empty line splits into one
        // empty part and matches nothing.
        QList<QByteArrayList> found;
        for (const QByteArray &line : lines) {
            QByteArrayList parts = line.split(' ');
            if (parts.takeFirst() == word)
                found << parts;
        }
        return found;
    }
    QByteArray diagnostics() const { return standardOutput + "\n--- stderr:\n" + standardError; }
};

// A runtime directory Qt accepts, so that set-up has nothing to warn about.
QString runtimeDir()
{
    // Static, so that the directory lasts for all runs and is removed when the test program exits.
    // Qt wants it open to its owner alone and otherwise prints a warning, which would upset the
    // comparisons of standard error.
    static QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir.path();
}

// The library stays out of the reporter's business: no reporter, no metadata
// file, no logging rules or message pattern from the machine.
QProcessEnvironment baseEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    // Inherited values of these would change the result: QT_FATAL_WARNINGS, for one, would abort
    // the program at the warning it logs on purpose.
    for (const char *name : {"QT_MESSAGE_PATTERN", "QT_LOGGING_RULES", "LD_PRELOAD",
                             "OSTREL_REPORTER_PROCESS", "QT_FATAL_WARNINGS"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    environment.insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    return environment;
}

// Runs hooks_app to its end with the mode as its single argument. A run that fails to start or
// takes over 60 seconds comes back with finished false, which the tests check before they look at
// the output.
Run runApp(const QString &mode, const QProcessEnvironment &environment = baseEnvironment())
{
    Run run;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(hooksApp(), {mode});
    run.finished = process.waitForFinished(60000);
    if (!run.finished)
        process.kill();
    // Collects the process after a kill, so that its output and exit status are final; for a
    // program that has already ended it returns at once.
    process.waitForFinished();
    // After a crash QProcess on Unix gives the signal's number as the exit code. Comparing it
    // tells std::abort from another crash and from the kill above.
    run.aborted = process.exitStatus() == QProcess::CrashExit && process.exitCode() == SIGABRT;
    run.exitCode = process.exitCode();
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    run.lines = run.standardOutput.split('\n');
    return run;
}

// The "-" keeps an empty text visible as a field. Without it a line would end up with an empty
// part where a value is expected.
QByteArray hex(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QByteArray("-") : bytes.toHex();
}

// Set in the child's environment alone, so the counting library is not loaded into the test
// program itself.
QProcessEnvironment withAllocationCounter()
{
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ALLOCCOUNT_LIBRARY));
    return environment;
}

// What hooks_app's logMessages() says: type, category, text.
struct Logged
{
    int type;
    QByteArray category;
    QByteArray text;
};

const QList<Logged> &loggedMessages()
{
    // Has to match what hooks_app logs, in the same order. The last text is split in two literals
    // because a hex escape takes in every hex digit that follows: "\x9Fe" would be read as a
    // single, too large character.
    static const QList<Logged> messages{
        {QtDebugMsg, "default", "plain debug"},
        {QtInfoMsg, "default", "info with 42"},
        {QtWarningMsg, "hooks.storage", "disk nearly full"},
        {QtCriticalMsg, "hooks.storage",
         "gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9D\x84\x9E"},
    };
    return messages;
}

QByteArrayList expectedLines(const QList<Logged> &messages)
{
    // Type, category and hex text, without the leading word: the first message gives "0 default
    // 706c61696e206465627567". As fields() drops that word too, one list serves for the "later",
    // "earlier" and "ring" lines alike.
    QByteArrayList lines;
    for (const Logged &message : messages)
        lines << QByteArrayList{QByteArray::number(message.type), message.category,
                                hex(message.text)}
                     .join(' ');
    return lines;
}

QByteArrayList joined(const QList<QByteArrayList> &fields)
{
    QByteArrayList lines;
    for (const QByteArrayList &line : fields)
        lines << line.join(' ');
    return lines;
}

} // namespace

// Handlers belong to the whole process and std::terminate ends it, so nothing is installed here:
// each case starts hooks_app afresh and judges it by its output and its exit.
class tst_CrashHooks : public QObject
{
    Q_OBJECT

private slots:
    void uncaughtException_data();
    void uncaughtException();
    void terminateRecordAllocatesNothing();
    void messageRecordAllocatesNothing();
    void handlersBeforeAndAfterSetUpReceiveEveryMessage();
    void outputUnchangedWithMessagePattern();
    void oldFormHandlerLeftAlone();
};

void tst_CrashHooks::uncaughtException_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("hasException");
    QTest::addColumn<QByteArray>("type"); // as the ABI spells it
    QTest::addColumn<bool>("hasWhat");
    QTest::addColumn<QByteArray>("what");
    QTest::addColumn<QByteArray>("runtimeText"); // on standard error, as without the library

    // The wording of GCC's libstdc++. The rows compare it as a part of standard error, so other
    // output around it does not matter, and the row with the long what() needs just the text's
    // beginning.
    const QByteArray after = "terminate called after throwing an instance of ";
    QTest::newRow("std::runtime_error")
        << QStringLiteral("runtime-error") << true << QByteArray("St13runtime_error") << true
        << QByteArray("disk on fire") << after + "'std::runtime_error'\n  what():  disk on fire";
    QTest::newRow("no std::exception")
        << QStringLiteral("foreign") << true << QByteArray("N6Faults5StuckE") << false
        << QByteArray() << after + "'Faults::Stuck'";
    QTest::newRow("noexcept violated")
        << QStringLiteral("noexcept") << true << QByteArray("St11logic_error") << true
        << QByteArray("broken promise") << after + "'std::logic_error'\n  what():  broken promise";
    QTest::newRow("worker thread")
        << QStringLiteral("worker") << true << QByteArray("St12out_of_range") << true
        << QByteArray("worker gone") << after + "'std::out_of_range'\n  what():  worker gone";
    QTest::newRow("bare std::terminate")
        << QStringLiteral("bare") << false << QByteArray() << false << QByteArray()
        << QByteArray("terminate called without an active exception");
    // A two-byte character across byte 1024 of what() is left out whole.
    QTest::newRow("what() over its bound")
        << QStringLiteral("long-what") << true << QByteArray("St13runtime_error") << true
        << QByteArray(1023, 'w') << after + "'std::runtime_error'\n  what():  www";
}

void tst_CrashHooks::uncaughtException()
{
    QFETCH(QString, mode);
    QFETCH(bool, hasException);
    QFETCH(QByteArray, type);
    QFETCH(bool, hasWhat);
    QFETCH(QByteArray, what);
    QFETCH(QByteArray, runtimeText);

    // The two readings enclose the child's whole life. Both processes read the same system clock,
    // so the time in the record must lie between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Run run = runApp(mode);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(run.finished && run.aborted, run.diagnostics().constData());
    QVERIFY2(run.standardError.contains(runtimeText), run.diagnostics().constData());

    const QList<QByteArrayList> records = run.fields("termination");
    QCOMPARE(records.size(), 1);
    const QByteArrayList &record = records.first();
    // Counted before the fields are read by position, since at() with an index past the end is an
    // error. Empty type and what() texts still take up a field, as "-".
    QCOMPARE(record.size(), 6);
    QCOMPARE(record.at(0), QByteArray("2"));
    QCOMPARE(record.at(1), QByteArray(hasException ? "1" : "0"));
    QCOMPARE(record.at(2), QByteArray(hasWhat ? "1" : "0"));
    QCOMPARE(record.at(3), hex(type));
    QCOMPARE(record.at(4), hex(what));
    const qint64 timeMs = record.at(5).toLongLong();
    QVERIFY2(timeMs >= before && timeMs <= after, record.at(5).constData());
}

void tst_CrashHooks::terminateRecordAllocatesNothing()
{
    // The sanitizer puts its own malloc in place, which would compete with the preloaded one.
    if (CrashTest::builtWithAddressSanitizer())
        QSKIP("The sanitizer's allocator cannot be combined with a preloaded counting allocator");
    const Run run = runApp(QStringLiteral("alloc-terminate"), withAllocationCounter());
    QVERIFY2(run.finished && run.aborted, run.diagnostics().constData());
    QCOMPARE(joined(run.fields("allocations")), QByteArrayList{"0 0"});
    const QList<QByteArrayList> records = run.fields("termination");
    QCOMPARE(records.size(), 1);
    // Proves that a record was really made: zero allocations would also be counted if nothing had
    // been recorded. The sixth field, the time, is left out because it differs from run to run.
    QCOMPARE(records.first().mid(0, 5),
             (QByteArrayList{"2", "1", "1", hex("St13runtime_error"), hex("disk on fire")}));
}

void tst_CrashHooks::messageRecordAllocatesNothing()
{
    if (CrashTest::builtWithAddressSanitizer())
        QSKIP("The sanitizer's allocator cannot be combined with a preloaded counting allocator");
    const Run run = runApp(QStringLiteral("alloc-message"), withAllocationCounter());
    QVERIFY2(run.finished && run.exitCode == 0, run.diagnostics().constData());
    QCOMPARE(joined(run.fields("allocations")), QByteArrayList{"0 0"});
    // As above, guards against a count of zero that comes from recording nothing: the one message
    // must have reached the ring.
    QCOMPARE(joined(run.fields("recorded")), QByteArrayList{"1 1"});
}

void tst_CrashHooks::handlersBeforeAndAfterSetUpReceiveEveryMessage()
{
    const Run run = runApp(QStringLiteral("messages"));
    QVERIFY2(run.finished && run.exitCode == 0, run.diagnostics().constData());

    // The same four lines are expected from both handlers, which also fixes their order and shows
    // that none arrives twice.
    const QByteArrayList chained = expectedLines(loggedMessages());
    QCOMPARE(joined(run.fields("later")), chained);
    QCOMPARE(joined(run.fields("earlier")), chained);
    // A handler that does not chain cuts the others off; recordMessage keeps
    // the ring going.
    const QByteArrayList own = expectedLines({{QtWarningMsg, "default", "after an own handler"}});
    QCOMPARE(joined(run.fields("own")), own);
    // The four chained messages and then the one sent after the last handler took over: 4 + 1 = 5,
    // the second number in "1 5" below.
    QCOMPARE(joined(run.fields("ring")), chained + own);
    QCOMPARE(joined(run.fields("recorded")), QByteArrayList{"1 5"});
    QCOMPARE(joined(run.fields("symbol")), QByteArrayList{"exported"});
}

void tst_CrashHooks::outputUnchangedWithMessagePattern()
{
    QProcessEnvironment environment = baseEnvironment();
    // Prints the category and function besides the text, so a context changed on its way to Qt's
    // own handler would show. It has no time or process number in it, as these would make two runs
    // differ anyway.
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{if-category}[%{category}] %{endif}%{type}|%{message}|"
                                      "%{function}"));
    // Copied before the one variable is added, so that the two runs differ in the library's set-up
    // and nothing else.
    QProcessEnvironment withoutSetUp = environment;
    // The mark of the reporter's own programs, where the library sets nothing up.
    withoutSetUp.insert(QStringLiteral("OSTREL_REPORTER_PROCESS"), QStringLiteral("1"));

    const Run hooked = runApp(QStringLiteral("pattern"), environment);
    const Run plain = runApp(QStringLiteral("pattern"), withoutSetUp);
    QVERIFY2(hooked.finished && hooked.exitCode == 0, hooked.diagnostics().constData());
    QVERIFY2(plain.finished && plain.exitCode == 0, plain.diagnostics().constData());
    // Shows that the comparison means something: the first run had the ring filled with the four
    // messages, the second recorded nothing.
    QCOMPARE(joined(hooked.fields("recorded")), QByteArrayList{"1 4"});
    QCOMPARE(joined(plain.fields("recorded")), QByteArrayList{"0 0"});

    QVERIFY2(hooked.standardError.contains("[hooks.storage] critical|gr\xC3\xBC\xC3\x9F"
                                           "e \xF0\x9D\x84\x9E|"),
             hooked.standardError.constData());
    // One line for each logged message, so the library has added no output of its own; comparing
    // the two runs alone would not show which lines there should be.
    QCOMPARE(hooked.standardError.count('\n'), loggedMessages().size());
    QCOMPARE(hooked.standardError, plain.standardError);
}

void tst_CrashHooks::oldFormHandlerLeftAlone()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 6 has no qInstallMsgHandler");
#else
    // Turns on the library's debug category, off otherwise in this test, so that its reason for
    // standing back is logged and reaches the old handler.
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("ambra.crash.debug=true"));
    const Run run = runApp(QStringLiteral("old-handler"), environment);
    QVERIFY2(run.finished && run.exitCode == 0, run.diagnostics().constData());

    // The old handler gets the text alone, without the category: the
    // library's debug lines are told apart by coming at set-up, before the
    // application's.
    QByteArrayList received;
    bool toldWhy = false;
    bool logging = false;
    // Reads the output in order: "logging" marks the point where the application starts its
    // messages and stays in force from there. Lines "old", type, hex text before it come from
    // set-up and are searched for the reason; those after it are collected.
    for (const QByteArray &line : run.lines) {
        logging = logging || line == "logging";
        if (!line.startsWith("old "))
            continue;
        // value() gives an empty array for a missing part where at() would fail, so a damaged line
        // ends in a failed comparison.
        const QList<QByteArray> parts = line.split(' ');
        if (logging)
            received << parts.value(1) + ' ' + parts.value(2);
        else if (QByteArray::fromHex(parts.value(2)).contains("qInstallMsgHandler"))
            toldWhy = true;
    }
    QVERIFY2(toldWhy, run.diagnostics().constData());
    QByteArrayList expected;
    for (const Logged &message : loggedMessages())
        expected << QByteArray::number(message.type) + ' ' + hex(message.text);
    // All four texts arrive once and in order, so set-up has not taken the old handler's place;
    // the "0 0" below shows that the ring was not fed behind its back either.
    QCOMPARE(received, expected);
    QCOMPARE(joined(run.fields("recorded")), QByteArrayList{"0 0"});
#endif
}

QTEST_GUILESS_MAIN(tst_CrashHooks)
#include "tst_crashhooks.moc"
