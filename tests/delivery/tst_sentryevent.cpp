// The Sentry event and envelope built from a fixture report, against the fields
// Sentry documents for a native crash.
#include "deliveryconfig.h"
#include "fixturereport.h"
#include "sentryevent.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

using namespace Pelcor;

namespace {

// Gives the first thread of the event that is flagged as crashed, as a copy. Reading a missing key
// from a QJsonValue yields an undefined value and not an error, so an event without threads, or
// without a crashed one, ends in an empty object. A caller's toInt() is then 0 and its comparison
// with 4243 fails cleanly.
QJsonObject crashedThreadOf(const QJsonObject &event)
{
    for (const QJsonValue &thread :
         event[QLatin1String("threads")][QLatin1String("values")].toArray()) {
        if (thread[QLatin1String("crashed")].toBool())
            return thread.toObject();
    }
    return QJsonObject();
}

// Lists a stack trace's function names in the order the event has them, oldest frame first. A
// frame without a "function" key shows as "?", which keeps its place in the list so that the
// expected lists still count it. An absent stack trace gives an empty list.
QStringList functions(const QJsonValue &stacktrace)
{
    QStringList names;
    for (const QJsonValue &frame : stacktrace[QLatin1String("frames")].toArray())
        names.append(frame[QLatin1String("function")].toString(QStringLiteral("?")));
    return names;
}

// Paths of every null in a JSON tree: the event must leave out what the report
// does not know instead of sending nulls.
void collectNulls(const QJsonValue &value, const QString &path, QStringList *nulls)
{
    // The path grows on the way down, so a null in the second thread's name would be listed as
    // "event.threads.values[1].name". Only a key that is present with the value null counts; a key
    // that was left out is never visited.
    if (value.isNull()) {
        nulls->append(path);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            collectNulls(it.value(), path + QLatin1Char('.') + it.key(), nulls);
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            collectNulls(array[i], path + QStringLiteral("[%1]").arg(i), nulls);
    }
}

// An event without an exception gives an empty object here, since indexing a missing array yields
// an undefined value.
QJsonObject firstException(const QJsonObject &event)
{
    return event[QLatin1String("exception")][QLatin1String("values")][0].toObject();
}

// A SIGABRT, the end most reasons come with.
QJsonObject abortedReport(const QJsonObject &reason)
{
    // Everything but the signal stays as the fixture has it, the threads included, so the crashed
    // thread is still 4243. Address and description are null on purpose: the sentence then has to
    // be made from the signal and its code name, "Aborted (SI_TKILL).".
    QJsonObject report = fixtureReport();
    report[QLatin1String("signal")] = QJsonDocument::fromJson(
                                          R"({"number":6,"name":"SIGABRT","code":-6,
                                              "codeName":"SI_TKILL","address":null,
                                              "description":null})")
                                          .object();
    // An empty reason leaves the key alone and does not store an empty object. The "no reason" row
    // and the reference event in exceptionFromReason() both depend on that.
    if (!reason.isEmpty())
        report[QLatin1String("reason")] = reason;
    return report;
}

// A report of one thread whose frames, innermost first, are given as
// "address function [inlined]", all in the fixture's executable.
QJsonObject reportWithFrames(const QStringList &frames)
{
    // Each string is split at its spaces, and value() gives an empty string past the end: "0x30
    // leaf" has no third field and so is not inlined, "0x30 leaf inlined" is. A function name
    // given here must not contain a space. The source file is made from the name, "leaf" giving
    // /src/crashapp/leaf.cpp, so that oneFramePerAddress() can tell which level the file came
    // from.
    QJsonArray reportFrames;
    for (const QString &frame : frames) {
        const QStringList fields = frame.split(QLatin1Char(' '));
        reportFrames.append(QJsonObject{
            {QStringLiteral("address"), fields.value(0)},
            {QStringLiteral("module"), QStringLiteral("/opt/example/bin/crashapp")},
            {QStringLiteral("function"), fields.value(1)},
            {QStringLiteral("file"), QStringLiteral("/src/crashapp/%1.cpp").arg(fields.value(1))},
            {QStringLiteral("line"), 7},
            {QStringLiteral("inlined"), fields.value(2) == QLatin1String("inlined")},
            {QStringLiteral("handler"), false}});
    }
    QJsonObject report = fixtureReport();
    // The thread is not flagged as crashed and, below, no crashed thread is named. Both are
    // needed: the stack of a crashed thread is sent in the exception and left out of the thread,
    // and sentFrames() would find nothing to read.
    report[QLatin1String("threads")]
        = QJsonArray{QJsonObject{{QStringLiteral("id"), 7},
                                 {QStringLiteral("crashed"), false},
                                 {QStringLiteral("frames"), reportFrames}}};
    report[QLatin1String("crashedThread")] = QJsonValue(QJsonValue::Null);
    return report;
}

// The only thread's frames as sent, oldest first.
QJsonArray sentFrames(const QJsonObject &report)
{
    // Only for reports whose single thread did not crash, such as those of reportWithFrames(). If
    // any part of the path is missing the result is an empty array, so callers compare the content
    // or the size and do not just loop over it.
    const QJsonObject event = buildEvent(report, DeliveryConfig());
    return event[QLatin1String("threads")][QLatin1String("values")][0][QLatin1String("stacktrace")]
                [QLatin1String("frames")]
                    .toArray();
}

// Finds an image by its exact file path. The empty object for a module without an image is a
// result in its own right: debugImagesFromBuildIds() uses it to show that a module was left out.
QJsonObject debugImage(const QJsonObject &event, const QString &codeFile)
{
    for (const QJsonValue &image :
         event[QLatin1String("debug_meta")][QLatin1String("images")].toArray()) {
        if (image[QLatin1String("code_file")].toString() == codeFile)
            return image.toObject();
    }
    return QJsonObject();
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared
// here. A slot ending in _data is no test itself: it fills a table, and the slot of the same name
// without the suffix runs once for each row, reading the columns with QFETCH or QTEST. No state is
// kept between tests; each one changes its own copy of the fixture report. A new test has to be
// declared here to run.
class tst_SentryEvent : public QObject
{
    Q_OBJECT

private slots:
    void identity();
    void threadsBounded();
    void exceptionFromSignal();
    void exceptionSentence_data();
    void exceptionSentence();
    void exceptionFromReason_data();
    void exceptionFromReason();
    void breadcrumbsFromMessages_data();
    void breadcrumbsFromMessages();
    void messagesLeftOutWhenNotToBeSent();
    void threadsOldestFrameFirst();
    void framesCarryModuleAndSource();
    void oneFramePerAddress_data();
    void oneFramePerAddress();
    void deepStacksTrimmedAsTheServerTrims_data();
    void deepStacksTrimmedAsTheServerTrims();
    void inAppFrames_data();
    void inAppFrames();
    void debugImagesFromBuildIds();
    void debugIdDerivation_data();
    void debugIdDerivation();
    void contexts();
    void osContext_data();
    void osContext();
    void osReleaseParsed_data();
    void osReleaseParsed();
    void nothingTheReportLeavesOut();
    void crashedThreadByFlagWhenIdUnknown();
    void envelopeLayout();
};

// Checks the fields that say what the event is and where it came from. The configuration starts
// out with its defaults and gets an environment only at the end, so both cases are seen: with none
// set the key is absent, not sent as an empty string.
void tst_SentryEvent::identity()
{
    DeliveryConfig config;
    const QJsonObject event = buildEvent(fixtureReport(), config);
    QCOMPARE(event[QLatin1String("platform")].toString(), QStringLiteral("native"));
    QCOMPARE(event[QLatin1String("level")].toString(), QStringLiteral("fatal"));
    QCOMPARE(event[QLatin1String("release")].toString(), QStringLiteral("crashapp@2.4.1"));
    QCOMPARE(event[QLatin1String("timestamp")].toString(), QStringLiteral("2026-12-21T12:00:00Z"));
    QVERIFY(!event.contains(QLatin1String("environment")));

    // The id has to be 32 lower-case hex digits without dashes. It must follow from the report and
    // not from chance or the clock, so that building the event again for a second attempt gives
    // the same id.
    const QString eventId = event[QLatin1String("event_id")].toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(eventId).hasMatch(),
             qPrintable(eventId));
    // The same report is the same event, another report another one.
    QCOMPARE(buildEvent(fixtureReport(), config)[QLatin1String("event_id")].toString(), eventId);
    // One second's difference in the crash time, with all else equal, has to be enough for a
    // different id. Otherwise two crashes of the same program in the same place could pass for one
    // event.
    QJsonObject other = fixtureReport();
    other[QLatin1String("time")] = QStringLiteral("2026-12-21T12:00:01Z");
    QVERIFY(buildEvent(other, config)[QLatin1String("event_id")].toString() != eventId);

    config.environment = QStringLiteral("staging");
    QCOMPARE(buildEvent(fixtureReport(), config)[QLatin1String("environment")].toString(),
             QStringLiteral("staging"));
}

// The plain case, with the fixture's SIGSEGV as it stands. The mechanism is compared as a whole
// object, so an additional key fails the test as surely as a missing one.
void tst_SentryEvent::exceptionFromSignal()
{
    const QJsonObject event = buildEvent(fixtureReport(), DeliveryConfig());
    const QJsonArray values = event[QLatin1String("exception")][QLatin1String("values")].toArray();
    QCOMPARE(values.size(), 1);
    const QJsonObject exception = values.first().toObject();
    QCOMPARE(exception[QLatin1String("type")].toString(), QStringLiteral("SIGSEGV"));
    QCOMPARE(exception[QLatin1String("value")].toString(),
             QStringLiteral("Segmentation fault: SIGSEGV at 0xdead (SEGV_MAPERR)."));
    QCOMPARE(exception[QLatin1String("thread_id")].toInt(), 4243);
    // Synthetic: a plain signal says the same for every crash, so Sentry titles
    // and groups the issue by the top in-app function.
    const QJsonObject expectedMechanism = QJsonDocument::fromJson(
                                              R"({"type":"signalhandler","handled":false,
            "synthetic":true,
            "meta":{"signal":{"number":11,"code":1,"name":"SIGSEGV","code_name":"SEGV_MAPERR"}}})")
                                              .object();
    QCOMPARE(exception[QLatin1String("mechanism")].toObject(), expectedMechanism);
    // The crash handler's frames are not the application's fault, and the
    // level inlined into crashInWorker() names the frame at its address.
    QCOMPARE(functions(exception[QLatin1String("stacktrace")]),
             (QStringList{QStringLiteral("?"), QStringLiteral("Worker::run()"),
                          QStringLiteral("writeThroughNull")}));
}

// Each row's JSON replaces the fixture's whole signal object, so a key that a row does not name is
// absent from the report. The rows go from the most that is known to the least: the reporter's own
// description after the plain words, then address and code name, then the bare signal name.
void tst_SentryEvent::exceptionSentence_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QString>("sentence");
    // The raw string needs the delimiter j because its text contains a closing parenthesis
    // followed by a quote, which would end a plain R"(...)" early. The same holds for the other
    // strings in this file that are written with j.
    QTest::newRow("the reporter's description") << QByteArray(
        R"j({"name":"SIGABRT","number":6,"description":"SIGABRT (sent by a process)"})j")
                                                << "Aborted: SIGABRT (sent by a process).";
    QTest::newRow("no description: from address and code")
        << QByteArray(R"({"name":"SIGBUS","number":7,"address":"0x7f00","codeName":"BUS_ADRERR",
                         "description":null})")
        << "Bus error at address 0x7f00 (BUS_ADRERR).";
    QTest::newRow("a signal without plain words")
        << QByteArray(R"({"name":"SIGUSR1","number":10})") << "Fatal signal SIGUSR1.";
}

void tst_SentryEvent::exceptionSentence()
{
    // QTEST compares with the current row's column of the given name, which is why "sentence" is
    // not fetched here.
    QFETCH(QByteArray, signal);
    QJsonObject report = fixtureReport();
    report[QLatin1String("signal")] = QJsonDocument::fromJson(signal).object();
    const QJsonObject event = buildEvent(report, DeliveryConfig());
    QTEST(event[QLatin1String("exception")][QLatin1String("values")][0][QLatin1String("value")]
              .toString(),
          "sentence");
}

// Each row is a reason object, combined by abortedReport() with the same SIGABRT, so a difference
// between two rows' results comes from the reason alone. An empty byte array parses to an empty
// object and stands for a report without a reason.
void tst_SentryEvent::exceptionFromReason_data()
{
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("applicationMessage"); // in extra; empty: none there
    QTest::addColumn<bool>("synthetic");

    QTest::newRow("no reason: the signal") << QByteArray() << "SIGABRT"
                                           << "Aborted (SI_TKILL)."
                                           << "" << true;
    // For a reason that is not an exception, the message becomes the value while the type stays
    // the signal's name. It is passed on whole, with file, line and expression.
    QTest::newRow("assertion") << QByteArray(R"({"kind":"assertion",
                          "message":"crashapp: faults.cpp:40: void check(): Assertion `n > 0' failed."})")
                               << "SIGABRT"
                               << "crashapp: faults.cpp:40: void check(): Assertion `n > 0' failed."
                               << "" << false;
    QTest::newRow("heap corruption") << QByteArray(
        R"({"kind":"heap-corruption","message":"free(): double free detected in tcache 2"})")
                                     << "SIGABRT"
                                     << "free(): double free detected in tcache 2"
                                     << "" << false;
    // Only an uncaught exception replaces the type as well: the issue is then called after the C++
    // type, with what() as its value.
    QTest::newRow("uncaught exception: its type and what()")
        << QByteArray(R"({"kind":"uncaught-exception","message":"no such document",
                          "exceptionType":"std::runtime_error"})")
        << "std::runtime_error"
        << "no such document"
        << "" << false;
    // An empty message must not lead to an empty value, so the type is sent in both places.
    QTest::newRow("uncaught exception without what(): the type") << QByteArray(
        R"({"kind":"uncaught-exception","message":"","exceptionType":"Document::Gone"})")
                                                                 << "Document::Gone"
                                                                 << "Document::Gone"
                                                                 << "" << false;
    // With neither a type nor a message the reason says nothing worth a title. The result is the
    // same as in the first row, "synthetic" included, although the report does have a reason
    // object.
    QTest::newRow("uncaught exception, nothing known of it: the signal")
        << QByteArray(R"({"kind":"uncaught-exception","message":""})") << "SIGABRT"
        << "Aborted (SI_TKILL)."
        << "" << true;
    // Two messages compete here. The one that came with the abort is the title; the application's
    // own goes to "extra", where it is kept without changing the title. In the next row the
    // application's message is the only one, so it becomes the title and "extra" has none.
    QTest::newRow("qFatal, with the application's message beside it")
        << QByteArray(R"({"kind":"qt-fatal","message":"cannot open the display",
                          "applicationMessage":"Saving 3 documents"})")
        << "SIGABRT"
        << "cannot open the display"
        << "Saving 3 documents" << false;
    QTest::newRow("only the application's message")
        << QByteArray(R"({"kind":"application-message","message":"the index is damaged"})")
        << "SIGABRT"
        << "the index is damaged"
        << "" << false;
    // The report gives text that is not valid UTF-8 as an object with a "hex" string in place of a
    // plain string. The builder has to accept both forms, and what it sends is ordinary text with
    // a "?" where a byte could not be shown.
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray(R"({"kind":"abort-message","message":{"hex":"62616400ff0a6279746573"}})")
        << "SIGABRT"
        << "bad???bytes"
        << "" << false;
    QTest::newRow("escape sequences and bidirectional overrides")
        << QByteArray(R"({"kind":"uncaught-exception","message":"\u001b]0;owned\u0007gone\u202e",
                          "exceptionType":"Evil\u001b[2J\ntype",
                          "applicationMessage":{"hex":"1b5b33316d726564fe"}})")
        << "Evil?[2J?type"
        << "?]0;owned?gone?"
        << "?[31mred?" << false;
}

// Where the program said why it ended, that is the issue's title and the
// mechanism is not synthetic; where nothing said it, the signal is the title
// and Sentry is told to look at the frames instead.
void tst_SentryEvent::exceptionFromReason()
{
    QFETCH(QByteArray, reason);
    QFETCH(QString, applicationMessage);
    QFETCH(bool, synthetic);
    const QJsonObject report = abortedReport(QJsonDocument::fromJson(reason).object());
    const QJsonObject event = buildEvent(report, DeliveryConfig());
    const QJsonObject exception = firstException(event);
    QTEST(exception[QLatin1String("type")].toString(), "type");
    QTEST(exception[QLatin1String("value")].toString(), "value");
    QJsonObject mechanism = exception[QLatin1String("mechanism")].toObject();
    // take() removes the key and returns its value, or an undefined value if there was none. What
    // is left of the mechanism can then be compared with that of an event built without a reason.
    const QJsonValue sentSynthetic = mechanism.take(QLatin1String("synthetic"));
    // A program that gave its reason must have no "synthetic" key at all, not one set to false.
    // toBool() on an undefined value is false, so the next check alone could not tell the two
    // apart.
    QCOMPARE(sentSynthetic.isUndefined(), !synthetic);
    QCOMPARE(sentSynthetic.toBool(), synthetic);
    // The reference is the same abort without a reason. A reason may change the type, the value
    // and "synthetic"; the signal's details in the mechanism and the stack trace have to stay
    // equal to the reference.
    const QJsonObject withoutReason
        = firstException(buildEvent(abortedReport({}), DeliveryConfig()));
    QJsonObject signalMechanism = withoutReason[QLatin1String("mechanism")].toObject();
    signalMechanism.remove(QLatin1String("synthetic"));
    QCOMPARE(mechanism, signalMechanism);
    QCOMPARE(exception[QLatin1String("stacktrace")], withoutReason[QLatin1String("stacktrace")]);
    QCOMPARE(exception[QLatin1String("thread_id")].toInt(), 4243);
    const QJsonValue sentMessage
        = event[QLatin1String("extra")][QLatin1String("application_message")];
    // toString() gives an empty string for a missing key and for an empty one alike. The
    // isString() check after it makes sure that the key is absent when there is nothing to send.
    QCOMPARE(sentMessage.toString(), applicationMessage);
    QCOMPARE(sentMessage.isString(), !applicationMessage.isEmpty());
}

// Each row pairs one message of the report with the complete breadcrumb expected for it. "time"
// becomes "timestamp", the message's type becomes the level, and category and text keep their
// keys. The breadcrumb's own "type" is "default" in all rows.
void tst_SentryEvent::breadcrumbsFromMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("breadcrumb");

    // These two are fragments without braces, which the rows join to complete objects. The
    // expected objects are parsed before they are compared, so the order of the keys written here
    // does not matter.
    const QByteArray time = R"("time":"2027-01-04T03:30:00.123Z")";
    const QByteArray timestamp = R"("timestamp":"2027-01-04T03:30:00.123Z","type":"default")";
    // Four of the five names are the same on both sides; only Qt's "critical" has another one,
    // "error". A message of type "critical" therefore has to arrive with "level":"error", and
    // passing the names through unchanged would fail that row.
    const struct
    {
        const char *qt, *sentry;
    } levels[] = {{"debug", "debug"},
                  {"info", "info"},
                  {"warning", "warning"},
                  {"critical", "error"},
                  {"fatal", "fatal"}};
    for (const auto &level : levels)
        QTest::newRow(level.qt) << ("{" + time + R"(,"type":")" + level.qt
                                    + R"(","category":"crashapp.io","message":"m"})")
                                << ("{" + timestamp + R"(,"level":")" + level.sentry
                                    + R"(","category":"crashapp.io","message":"m"})");
    QTest::newRow("the default category")
        << ("{" + time + R"(,"type":"debug","category":"default","message":"started"})")
        << ("{" + timestamp + R"(,"level":"debug","category":"default","message":"started"})");
    // The breadcrumb is still sent, with the level left out and not replaced by a guess. The row
    // after it does the same for a time that cannot be parsed: the key goes, the message stays.
    QTest::newRow("a type Sentry has no level for: none")
        << ("{" + time + R"(,"type":"chatty","category":"default","message":"m"})")
        << ("{" + timestamp + R"(,"category":"default","message":"m"})");
    QTest::newRow("a time that is none: no timestamp")
        << QByteArray(R"({"time":"yesterday","type":"info","category":"default","message":"m"})")
        << QByteArray(R"({"type":"default","level":"info","category":"default","message":"m"})");
    // Unlike in an exception's title, a line break in a message is kept, because a message may
    // have several lines. The escape character and the directional control each become one "?", in
    // the category as well as in the text.
    QTest::newRow("lines stay, escape sequences do not")
        << ("{" + time
            + R"(,"type":"warning","category":"a\u001b[8mb","message":"one\ntwo\u001b[8m\u2067"})")
        << ("{" + timestamp
            + R"(,"level":"warning","category":"a?[8mb","message":"one\ntwo?[8m?"})");
    // The valid pair c3 a9 goes through unchanged, while the lone lead byte after it becomes a
    // single "?" and the character that follows it is not swallowed. The expected pair is written
    // in an ordinary string because a raw string would keep the backslashes as they are.
    QTest::newRow("bytes that are not UTF-8")
        << ("{" + time + R"(,"type":"critical","category":"default","message":{"hex":"c3a9c328"}})")
        << ("{" + timestamp + R"(,"level":"error","category":"default","message":")" + "\xc3\xa9"
            + R"(?("})");
}

void tst_SentryEvent::breadcrumbsFromMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, breadcrumb);
    const QJsonObject first = QJsonDocument::fromJson(message).object();
    // Guards the table itself: a typing error in a row's JSON would parse to an empty object, and
    // the test should say so here instead of failing on the comparison further down.
    QVERIFY(!first.isEmpty());
    // The second message differs only in its text. It shows that the list is neither cut nor
    // turned round, which a single message could not show.
    QJsonObject last = first;
    last[QLatin1String("message")] = QStringLiteral("the last one");
    QJsonObject report = fixtureReport();
    report[QLatin1String("messages")] = QJsonArray{first, last};

    const QJsonObject event = buildEvent(report, DeliveryConfig());
    const QJsonArray crumbs
        = event[QLatin1String("breadcrumbs")][QLatin1String("values")].toArray();
    QCOMPARE(crumbs.size(), 2);
    QCOMPARE(crumbs.first().toObject(), QJsonDocument::fromJson(breadcrumb).object());
    // Oldest first, as the report lists them and Sentry wants them.
    QCOMPARE(crumbs.last().toObject()[QLatin1String("message")].toString(),
             QStringLiteral("the last one"));
}

// sendMessages=false takes the breadcrumbs out and nothing else.
void tst_SentryEvent::messagesLeftOutWhenNotToBeSent()
{
    QJsonObject report = fixtureReport();
    report[QLatin1String("messages")] = QJsonDocument::fromJson(
                                            R"([{"time":"2027-01-04T03:30:00.123Z","type":"info",
                                                 "category":"default","message":"private path"}])")
                                            .array();
    // The default configuration sends messages. Without the check on the next line the test could
    // pass for a report that never gave any breadcrumbs.
    QJsonObject sent = buildEvent(report, DeliveryConfig());
    QVERIFY(sent.contains(QLatin1String("breadcrumbs")));

    DeliveryConfig config;
    config.sendMessages = false;
    const QJsonObject withheld = buildEvent(report, config);
    // With the breadcrumbs taken out, the two events have to be equal as wholes. That includes the
    // event id, so withholding the messages does not make another event of the same crash.
    sent.remove(QLatin1String("breadcrumbs"));
    QCOMPARE(withheld, sent);
    // Searches the raw bytes of the envelope, so the text is found wherever it might have slipped
    // in, not just under the key where breadcrumbs belong. The time passed in has no part in the
    // check.
    QVERIFY(
        !buildEnvelope(report, config, QDateTime::currentDateTimeUtc()).contains("private path"));
}

// The report lists frames innermost first and the event has them the other way round, so main()
// comes first and the function that was waiting comes last. The thread that did not crash keeps
// its own stack trace; the crashed one is checked through the exception.
void tst_SentryEvent::threadsOldestFrameFirst()
{
    const QJsonObject event = buildEvent(fixtureReport(), DeliveryConfig());
    const QJsonArray threads = event[QLatin1String("threads")][QLatin1String("values")].toArray();
    QCOMPARE(threads.size(), 2);
    const QJsonObject main = threads[0].toObject();
    QCOMPARE(main[QLatin1String("id")].toInt(), 4242);
    QCOMPARE(main[QLatin1String("name")].toString(), QStringLiteral("crashapp"));
    QCOMPARE(main[QLatin1String("crashed")].toBool(), false);
    QCOMPARE(main[QLatin1String("current")].toBool(), false);
    QCOMPARE(functions(main[QLatin1String("stacktrace")]),
             (QStringList{QStringLiteral("main"), QStringLiteral("QThread::wait"),
                          QStringLiteral("__futex_abstimed_wait_common")}));

    const QJsonObject crashed = crashedThreadOf(event);
    QCOMPARE(crashed[QLatin1String("id")].toInt(), 4243);
    QCOMPARE(crashed[QLatin1String("name")].toString(), QStringLiteral("faulter"));
    QCOMPARE(crashed[QLatin1String("current")].toBool(), true);
    // Its stack goes once, in the exception, which names the thread.
    QVERIFY(!crashed.contains(QLatin1String("stacktrace")));
    const QJsonObject exception
        = event[QLatin1String("exception")][QLatin1String("values")][0].toObject();
    QCOMPARE(exception[QLatin1String("thread_id")].toInt(), 4243);
    QCOMPARE(functions(exception[QLatin1String("stacktrace")]).last(),
             QStringLiteral("writeThroughNull"));
}

// Compares two frames as whole objects, the one with the most known about it and the one with the
// least. In the first, "filename" is the last part of "abs_path", and "image_addr" is the start of
// the module the address lies in: 0x555500001100 is 0x1100 bytes into the image at 0x555500000000.
// The second has no module, so the keys for module, function and source are missing, but "in_app"
// is sent all the same, as false.
void tst_SentryEvent::framesCarryModuleAndSource()
{
    const QJsonObject event = buildEvent(fixtureReport(), DeliveryConfig());
    const QJsonArray frames = event[QLatin1String("exception")][QLatin1String("values")][0]
                                   [QLatin1String("stacktrace")][QLatin1String("frames")]
                                       .toArray();
    QCOMPARE(frames.last().toObject(),
             QJsonDocument::fromJson(R"({"instruction_addr":"0x555500001100",
                                         "function":"writeThroughNull",
                                         "package":"/opt/example/bin/crashapp",
                                         "abs_path":"/src/crashapp/faults.cpp",
                                         "filename":"faults.cpp","lineno":23,
                                         "image_addr":"0x555500000000","in_app":true})")
                 .object());
    // An address alone, outside every known module.
    QCOMPARE(frames.first().toObject(),
             QJsonDocument::fromJson(R"({"instruction_addr":"0x7f1000045678","in_app":false})")
                 .object());
}

// The rows name the rule by its cases: levels marked as inlined join the next frame outwards if
// that has the same address, and the innermost level gives the name. In "two levels inlined",
// leaf, helper and middle all stand at 0x30 and only "0x30 leaf" is sent.
void tst_SentryEvent::oneFramePerAddress_data()
{
    QTest::addColumn<QStringList>("reportFrames"); // innermost first
    QTest::addColumn<QStringList>("sent"); // oldest first, "address function"

    QTest::newRow("nothing inlined") << QStringList{"0x30 leaf", "0x20 middle", "0x10 main"}
                                     << QStringList{"0x10 main", "0x20 middle", "0x30 leaf"};
    QTest::newRow("one level inlined: named by it")
        << QStringList{"0x30 leaf inlined", "0x30 middle", "0x10 main"}
        << QStringList{"0x10 main", "0x30 leaf"};
    QTest::newRow("two levels inlined: named by the innermost")
        << QStringList{"0x30 leaf inlined", "0x30 helper inlined", "0x30 middle", "0x10 main"}
        << QStringList{"0x10 main", "0x30 leaf"};
    QTest::newRow("inlined into main, the outermost frame")
        << QStringList{"0x30 leaf", "0x10 helper inlined", "0x10 main"}
        << QStringList{"0x10 helper", "0x30 leaf"};
    // There is no enclosing frame left for helper to join. It has to be sent by itself, since
    // dropping it would lose the address.
    QTest::newRow("the walk ended on an inlined level: a frame of its own")
        << QStringList{"0x30 leaf", "0x20 helper inlined"}
        << QStringList{"0x20 helper", "0x30 leaf"};
    // The flag alone is not enough to join two frames. 0x30 and 0x20 are different places in the
    // code, and joining them would lose one of the two.
    QTest::newRow("an inlined level at another address than the next frame")
        << QStringList{"0x30 leaf inlined", "0x20 middle", "0x10 main"}
        << QStringList{"0x10 main", "0x20 middle", "0x30 leaf"};
}

// A server with the debug file expands each address into its inlined levels
// itself: a frame per level would show each of them twice there. One without
// it shows what we name the frame by: the code that ran at the address.
void tst_SentryEvent::oneFramePerAddress()
{
    // Turns what was sent back into "address function" strings, so that one list comparison covers
    // the number of frames, their order and their names.
    QFETCH(QStringList, reportFrames);
    QFETCH(QStringList, sent);
    QStringList frames;
    for (const QJsonValue &frame : sentFrames(reportWithFrames(reportFrames))) {
        const QString function = frame[QLatin1String("function")].toString();
        frames.append(frame[QLatin1String("instruction_addr")].toString() + QLatin1Char(' ')
                      + function);
        // The name, file and line go together: all of the level that names it.
        QCOMPARE(frame[QLatin1String("filename")].toString(), function + QStringLiteral(".cpp"));
    }
    QCOMPARE(frames, sent);
}

// The limit is 250 frames, so 250 and 251 are the two sides of it. The last row has 240 + 16 = 256
// entries in the report but only 240 distinct addresses: levels must be joined before frames are
// counted, or this stack would be trimmed without need.
void tst_SentryEvent::deepStacksTrimmedAsTheServerTrims_data()
{
    QTest::addColumn<int>("depth"); // frames at distinct addresses
    QTest::addColumn<int>("inlinedLevels"); // levels inlined into the innermost frames
    QTest::addColumn<bool>("trimmed");
    QTest::newRow("250 frames: all of them") << 250 << 0 << false;
    QTest::newRow("251 frames") << 251 << 0 << true;
    QTest::newRow("the report's deepest walk") << 256 << 0 << true;
    QTest::newRow("inlined levels are no frames of their own") << 240 << 16 << false;
}

// Sentry keeps the newest 200 and the oldest 50 frames of a deeper stack; the
// event keeps the same ones, so nothing in the middle of what the server shows
// is missing at random.
void tst_SentryEvent::deepStacksTrimmedAsTheServerTrims()
{
    QFETCH(int, depth);
    QFETCH(int, inlinedLevels);
    QFETCH(bool, trimmed);
    QStringList reportFrames;
    // The inlined levels share address 0x0 with f0, the innermost real frame added by the next
    // loop, and so end up in its frame. They have to come first because the report lists the
    // innermost frame first.
    for (int i = 0; i < inlinedLevels; ++i)
        reportFrames.append(QStringLiteral("0x0 inlined%1 inlined").arg(i));
    // The index serves as the address, in hex, and as the function's name in decimal: frame 255 is
    // "0xff f255". Each address occurs once, so no two of these frames are joined.
    for (int i = 0; i < depth; ++i)
        reportFrames.append(QStringLiteral("0x%1 f%2").arg(i, 0, 16).arg(i));

    QStringList expected; // newest first, as the report has them
    // Index 0 is the newest frame. Of 256 frames, 0 to 199 and 206 to 255 are kept and 200 to 205
    // are dropped; of 251 only number 200 is. Prepending turns the count around, so the finished
    // list is in the event's order, oldest first.
    for (int i = 0; i < depth; ++i) {
        if (!trimmed || i < 200 || i >= depth - 50)
            expected.prepend(QStringLiteral("0x%1").arg(i, 0, 16));
    }
    QStringList sent;
    for (const QJsonValue &frame : sentFrames(reportWithFrames(reportFrames)))
        sent.append(frame[QLatin1String("instruction_addr")].toString());
    QCOMPARE(sent.size(), trimmed ? 250 : depth);
    QCOMPARE(sent, expected);
}

// Each row gives an executable, a module and whether a frame in that module counts as the
// application's own. The executable's location decides: the file itself, what lies in or below its
// directory, and <prefix>/lib or lib64 next to its bin directory. Qt's libraries do not count even
// where they are bundled with the application.
void tst_SentryEvent::inAppFrames_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("inApp");
    const QString exe = QStringLiteral("/opt/example/bin/crashapp");
    QTest::newRow("the executable") << exe << exe << true;
    QTest::newRow("a library beside it")
        << exe << QStringLiteral("/opt/example/bin/libparts.so.1") << true;
    QTest::newRow("a plugin below it")
        << exe << QStringLiteral("/opt/example/bin/plugins/libtool.so") << true;
    QTest::newRow("Qt bundled beside it")
        << exe << QStringLiteral("/opt/example/bin/libQt6Core.so.6") << false;
    QTest::newRow("a system library")
        << exe << QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6") << false;
    QTest::newRow("Qt of the system")
        << exe << QStringLiteral("/usr/lib/x86_64-linux-gnu/libQt5Core.so.5.15.8") << false;
    // "/opt/example/binaries" begins with the characters of "/opt/example/bin". A comparison of
    // plain prefixes would take it for the same directory, so the match has to end at a path
    // separator. The "libexec" row asks the same of "lib".
    QTest::newRow("a directory whose name only begins like it")
        << exe << QStringLiteral("/opt/example/binaries/libparts.so") << false;
    // The module has the usual executable's path, but the report does not say what the executable
    // is. With nothing to compare with, no frame is claimed for the application.
    QTest::newRow("executable unknown")
        << QString() << QStringLiteral("/opt/example/bin/crashapp") << false;
    QTest::newRow("an installed layout: <prefix>/lib")
        << exe << QStringLiteral("/opt/example/lib/libparts.so.1") << true;
    QTest::newRow("an installed layout: <prefix>/lib64")
        << exe << QStringLiteral("/opt/example/lib64/libparts.so.1") << true;
    QTest::newRow("an installed layout: a plugin in <prefix>/lib")
        << exe << QStringLiteral("/opt/example/lib/example/plugins/libtool.so") << true;
    QTest::newRow("an installed layout: Qt bundled in <prefix>/lib")
        << exe << QStringLiteral("/opt/example/lib/libQt6Widgets.so.6") << false;
    QTest::newRow("an installed layout: another directory of the prefix")
        << exe << QStringLiteral("/opt/example/libexec/libparts.so") << false;
    // Here the prefix rule would lead from /usr/bin to /usr/lib, which the whole system shares.
    // The three system prefixes are therefore excepted from it, while the last row shows that the
    // exception does not reach the executable itself.
    QTest::newRow("/usr/bin: the system's lib is not the application's")
        << QStringLiteral("/usr/bin/crashapp") << QStringLiteral("/usr/lib/libparts.so.1") << false;
    QTest::newRow("/usr/local/bin: nor is /usr/local/lib")
        << QStringLiteral("/usr/local/bin/crashapp")
        << QStringLiteral("/usr/local/lib/libparts.so.1") << false;
    QTest::newRow("/bin: nor is /lib")
        << QStringLiteral("/bin/crashapp") << QStringLiteral("/lib/libparts.so.1") << false;
    QTest::newRow("/usr/bin: the executable itself still is")
        << QStringLiteral("/usr/bin/crashapp") << QStringLiteral("/usr/bin/crashapp") << true;
}

void tst_SentryEvent::inAppFrames()
{
    QFETCH(QString, executable);
    QFETCH(QString, module);
    QFETCH(bool, inApp);
    QJsonObject report = fixtureReport();
    // toObject() returns a copy, so the changed application object has to be stored back in the
    // report below, or the builder would still see the fixture's executable.
    QJsonObject application = report[QLatin1String("application")].toObject();
    application[QLatin1String("executable")]
        = executable.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(executable);
    report[QLatin1String("application")] = application;
    const QJsonObject frame{{QStringLiteral("address"), QStringLiteral("0x1000")},
                            {QStringLiteral("module"), module},
                            {QStringLiteral("handler"), false}};
    // The thread has no "crashed" key and the report names no crashed thread, which keeps the
    // frame in the thread's own stack trace, where it is looked up below.
    const QJsonObject thread{{QStringLiteral("id"), 7},
                             {QStringLiteral("frames"), QJsonArray{frame}}};
    report[QLatin1String("threads")] = QJsonArray{thread};
    report[QLatin1String("crashedThread")] = QJsonValue(QJsonValue::Null);
    const QJsonObject event = buildEvent(report, DeliveryConfig());
    const QJsonValue sent = event[QLatin1String("threads")][QLatin1String("values")][0]
                                 [QLatin1String("stacktrace")][QLatin1String("frames")][0]
                                     [QLatin1String("in_app")];
    // toBool() is false for a missing key too, so without this check the rows that expect false
    // would pass even if "in_app" were not sent.
    QVERIFY(sent.isBool());
    QCOMPARE(sent.toBool(), inApp);
}

// An image needs a build-id to be of use, and its debug id is derived from that. The executable's
// image is compared as a whole; for libc only the derived id is checked. The size and start
// address tell which instruction addresses belong to the image.
void tst_SentryEvent::debugImagesFromBuildIds()
{
    const QJsonObject event = buildEvent(fixtureReport(), DeliveryConfig());
    QCOMPARE(debugImage(event, QStringLiteral("/opt/example/bin/crashapp")),
             QJsonDocument::fromJson(R"({"type":"elf",
                                         "code_id":"68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434",
                                         "code_file":"/opt/example/bin/crashapp",
                                         "debug_id":"e20a2268-5dc6-c165-b6aa-a12fa6765a6e",
                                         "image_addr":"0x555500000000","image_size":16384,
                                         "arch":"x86_64"})")
                 .object());
    QCOMPARE(
        debugImage(event,
                   QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6"))[QLatin1String("debug_id")]
            .toString(),
        QStringLiteral("67452301-ab89-efcd-0000-000000000000"));
    // Nothing for a server to match a debug file against.
    QVERIFY(
        debugImage(event, QStringLiteral("/usr/lib/x86_64-linux-gnu/libOstrel.so.0")).isEmpty());
    // The count shows that no other module got in, which the lookups by path could not show.
    QCOMPARE(event[QLatin1String("debug_meta")][QLatin1String("images")].toArray().size(), 2);
}

// The debug id takes the first 16 bytes of the build-id as a GUID with its first three fields in
// reversed byte order. 68220ae2 c65d 65c1 becomes e20a2268-5dc6-c165, the next eight bytes stay in
// order, and the last four of the 20, c2f5f434, are dropped. The result is in lower case whatever
// the input is.
void tst_SentryEvent::debugIdDerivation_data()
{
    QTest::addColumn<QString>("buildId");
    QTest::addColumn<QString>("debugId");
    QTest::newRow("20-byte GNU build-id") << "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"
                                          << "e20a2268-5dc6-c165-b6aa-a12fa6765a6e";
    QTest::newRow("upper case") << "68220AE2C65D65C1B6AAA12FA6765A6EC2F5F434"
                                << "e20a2268-5dc6-c165-b6aa-a12fa6765a6e";
    QTest::newRow("exactly 16 bytes") << "00112233445566778899aabbccddeeff"
                                      << "33221100-5544-7766-8899-aabbccddeeff";
    // Missing bytes are filled with zeros at the end, and only then is the order reversed:
    // 01020304 fills the first field and comes out as 04030201.
    QTest::newRow("shorter, zero-padded") << "01020304"
                                          << "04030201-0000-0000-0000-000000000000";
    // Bad input gives an empty string, never an id made from the part that could be read. Such an
    // id might look valid and match no debug file, or the wrong one.
    QTest::newRow("not hex") << "68220ae2zz"
                             << "";
    QTest::newRow("odd length") << "68220ae"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_SentryEvent::debugIdDerivation()
{
    QFETCH(QString, buildId);
    QFETCH(QString, debugId);
    QCOMPARE(debugIdFromBuildId(buildId), debugId);
}

// No os-release is passed to buildEvent() here, so the system context has just what the report
// itself knows: kernel and distribution by its full name. Of the device only the architecture is
// checked.
void tst_SentryEvent::contexts()
{
    const QJsonObject contexts
        = buildEvent(fixtureReport(), DeliveryConfig())[QLatin1String("contexts")].toObject();
    QCOMPARE(contexts[QLatin1String("os")].toObject(),
             QJsonDocument::fromJson(R"j({"name":"Linux","version":"6.1.0-28-amd64",
                                          "distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)"})j")
                 .object());
    QCOMPARE(contexts[QLatin1String("app")].toObject(),
             QJsonDocument::fromJson(R"({"app_name":"Crash App","app_version":"2.4.1"})").object());
    QCOMPARE(contexts[QLatin1String("device")][QLatin1String("arch")].toString(),
             QStringLiteral("x86_64"));
    QCOMPARE(contexts[QLatin1String("runtime")].toObject(),
             QJsonDocument::fromJson(R"({"name":"Qt","version":"5.15.8"})").object());
}

// The separate distribution name and version come from the os-release of the machine that builds
// the event, which need not be the system that crashed. They may be added only if its PRETTY_NAME
// equals the name in the report. In the "upgraded" row the names differ and both are left out, so
// an old crash is not put down to the new system.
void tst_SentryEvent::osContext_data()
{
    QTest::addColumn<QString>("reportedOs"); // the report's system.os
    QTest::addColumn<QString>("thisMachine"); // its os-release's PRETTY_NAME
    QTest::addColumn<QByteArray>("os");
    const QString bookworm = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    QTest::newRow("the machine it crashed on")
        << bookworm << bookworm << QByteArray(R"j({"name":"Linux","version":"6.1.0-28-amd64",
                           "distribution_name":"debian","distribution_version":"12",
                           "distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)"})j");
    QTest::newRow("upgraded since: only what the report says")
        << bookworm << QStringLiteral("Debian GNU/Linux 13 (trixie)")
        << QByteArray(R"j({"name":"Linux","version":"6.1.0-28-amd64",
                           "distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)"})j");
    QTest::newRow("no os-release here")
        << bookworm << QString() << QByteArray(R"j({"name":"Linux","version":"6.1.0-28-amd64",
                           "distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)"})j");
    // Even with a full os-release at hand, nothing about the distribution is sent if the report
    // names none, since there is nothing to confirm that it is the same system.
    QTest::newRow("the report names none")
        << QString() << bookworm << QByteArray(R"({"name":"Linux","version":"6.1.0-28-amd64"})");
}

// Sentry finds a Linux event's system by name "Linux" and the kernel as its
// version, the distribution beside them from os-release.
void tst_SentryEvent::osContext()
{
    QFETCH(QString, reportedOs);
    QFETCH(QString, thisMachine);
    QJsonObject report = fixtureReport();
    QJsonObject system = report[QLatin1String("system")].toObject();
    system[QLatin1String("os")] = reportedOs;
    report[QLatin1String("system")] = system;
    // Id and version are filled in for all rows, even where the pretty name is another system's or
    // empty. What decides whether they are sent is thus the comparison of names alone.
    const OsRelease release{QStringLiteral("debian"), QStringLiteral("12"), thisMachine};
    const QJsonObject event = buildEvent(report, DeliveryConfig(), release);
    QFETCH(QByteArray, os);
    QCOMPARE(event[QLatin1String("contexts")][QLatin1String("os")].toObject(),
             QJsonDocument::fromJson(os).object());
}

void tst_SentryEvent::osReleaseParsed_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("versionId");
    QTest::addColumn<QString>("prettyName");
    // ID stands last and the similar keys NAME and VERSION are there as well, so keys have to be
    // matched whole and in any order. Taking VERSION for VERSION_ID would give "12 (bookworm)".
    QTest::newRow("Debian's") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                            "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                            "VERSION=\"12 (bookworm)\"\nID=debian\n")
                              << "debian"
                              << "12"
                              << "Debian GNU/Linux 12 (bookworm)";
    // Comments, blank lines and the spaces around an assignment are passed over, and single quotes
    // are removed like double ones. BUILD_ID is neither ID nor VERSION_ID, so the version stays
    // empty.
    QTest::newRow("rolling, single quotes, comments, blanks") << QByteArray(
        "# written by hand\n\nID=arch\n  PRETTY_NAME='Arch Linux'  \nBUILD_ID=rolling\n")
                                                              << "arch"
                                                              << ""
                                                              << "Arch Linux";
    // Inside double quotes a backslash protects a quote, a dollar sign, a backtick or another
    // backslash, as in a shell. The backslash goes and the character stays; $HOME is kept as text
    // and not expanded.
    QTest::newRow("escapes in double quotes") << QByteArray(R"(ID=x
PRETTY_NAME="Say \"hi\" \$HOME \\ \`x\`")"
                                                            "\n")
                                              << "x"
                                              << ""
                                              << R"(Say "hi" $HOME \ `x`)";
    // The literal is split after \x07 because the b that follows is a hex digit, and the compiler
    // would read it as part of the escape. The same goes for "ELF" after \x7f in the last row.
    QTest::newRow("control characters and escape sequences")
        << QByteArray("ID=\"ev\x1b[2Jil\"\nPRETTY_NAME=\"a\x07"
                      "b\xff\"\n")
        << "ev?[2Jil"
        << ""
        << "a?b?";
    // Names are cut at 256 characters, so the 1000 given here come back as the first 256 instead
    // of being refused.
    QTest::newRow("a value too long to be a name")
        << (QByteArray("ID=long\nPRETTY_NAME=\"") + QByteArray(1000, 'x') + "\"\n") << "long"
        << "" << QString(256, QLatin1Char('x'));
    // Content without any assignment is no error: all three fields are simply empty, which
    // osContext() shows to be a valid state for the name.
    QTest::newRow("not an os-release file") << QByteArray("\x7f"
                                                          "ELF\x02\x01\x01")
                                            << ""
                                            << ""
                                            << "";
}

void tst_SentryEvent::osReleaseParsed()
{
    QFETCH(QByteArray, content);
    const OsRelease release = parseOsRelease(content);
    QTEST(release.id, "id");
    QTEST(release.versionId, "versionId");
    QTEST(release.prettyName, "prettyName");
}

// Takes values away from a complete report by setting them to null, then looks through the whole
// event for nulls. The checks after that show what takes the place of the missing values: another
// name for the application, a shorter sentence, or no key.
void tst_SentryEvent::nothingTheReportLeavesOut()
{
    QJsonObject report = fixtureReport();
    QJsonObject application = report[QLatin1String("application")].toObject();
    application[QLatin1String("version")] = QJsonValue::Null;
    application[QLatin1String("programName")] = QJsonValue::Null;
    report[QLatin1String("application")] = application;
    QJsonObject signal = report[QLatin1String("signal")].toObject();
    // With these four gone only number and name are left of the signal. The sentence shrinks to
    // "Segmentation fault." without empty parentheses or a dangling "at address", and the
    // mechanism has just the two keys.
    for (const char *key : {"code", "codeName", "address", "description"})
        signal[QLatin1String(key)] = QJsonValue::Null;
    report[QLatin1String("signal")] = signal;
    report[QLatin1String("incomplete")] = QJsonArray{QStringLiteral("time budget exceeded")};

    const QJsonObject event = buildEvent(report, DeliveryConfig());
    QStringList nulls;
    collectNulls(event, QStringLiteral("event"), &nulls);
    QVERIFY2(nulls.isEmpty(), qPrintable(nulls.join(QLatin1Char(' '))));
    // Without a version there is no release to name; a half-filled "crashapp@" would gather
    // unrelated versions under one release.
    QVERIFY(!event.contains(QLatin1String("release")));
    QCOMPARE(event[QLatin1String("contexts")][QLatin1String("app")].toObject(),
             QJsonDocument::fromJson(R"({"app_name":"crashapp"})").object());
    const QJsonObject exception
        = event[QLatin1String("exception")][QLatin1String("values")][0].toObject();
    QCOMPARE(exception[QLatin1String("value")].toString(), QStringLiteral("Segmentation fault."));
    QCOMPARE(exception[QLatin1String("mechanism")][QLatin1String("meta")][QLatin1String("signal")]
                 .toObject(),
             QJsonDocument::fromJson(R"({"number":11,"name":"SIGSEGV"})").object());
    QCOMPARE(event[QLatin1String("extra")][QLatin1String("incomplete")].toArray(),
             report[QLatin1String("incomplete")].toArray());

    // A complete report has no extra section, and without messages no breadcrumbs.
    QVERIFY(!buildEvent(fixtureReport(), DeliveryConfig()).contains(QLatin1String("extra")));
    QVERIFY(!buildEvent(fixtureReport(), DeliveryConfig()).contains(QLatin1String("breadcrumbs")));
}

// Only the id is taken away; the fixture's thread still has its flag. The builder has to fall back
// on the flag, both for the thread list and for the exception's thread_id. The helpers above that
// want no crashed thread have to clear both for this reason.
void tst_SentryEvent::crashedThreadByFlagWhenIdUnknown()
{
    QJsonObject report = fixtureReport();
    report[QLatin1String("crashedThread")] = QJsonValue::Null;
    const QJsonObject event = buildEvent(report, DeliveryConfig());
    QCOMPARE(crashedThreadOf(event)[QLatin1String("id")].toInt(), 4243);
    QCOMPARE(
        event[QLatin1String("exception")][QLatin1String("values")][0][QLatin1String("thread_id")]
            .toInt(),
        4243);
}

// An envelope is made of lines: its header, the header of the one item in it, and the event as
// JSON. The event itself must not contain a raw line break, or the split below would find more
// than three lines.
void tst_SentryEvent::envelopeLayout()
{
    DeliveryConfig config;
    config.dsn = QStringLiteral("https://s3cretpublickey@sentry.example/42");
    const QDateTime sentAt(QDate(2026, 12, 21), QTime(12, 0, 5, 250), Qt::UTC);
    const QByteArray envelope = buildEnvelope(fixtureReport(), config, sentAt);
    QVERIFY(envelope.endsWith('\n'));
    // The closing line break is cut off first, because split() would otherwise give an empty
    // fourth element.
    const QList<QByteArray> lines = envelope.chopped(1).split('\n');
    QCOMPARE(lines.size(), 3);

    const QJsonObject header = QJsonDocument::fromJson(lines[0]).object();
    // The envelope's event includes what this machine's os-release adds, so the expected one has
    // to be built with readOsRelease() too. Without it the comparison at the end would depend on
    // which distribution the test runs on.
    const QJsonObject event = buildEvent(fixtureReport(), config, readOsRelease());
    QCOMPARE(header[QLatin1String("event_id")], event[QLatin1String("event_id")]);
    QCOMPARE(header[QLatin1String("sent_at")].toString(),
             QStringLiteral("2026-12-21T12:00:05.250Z"));
    // The DSN (and its key) stays with the transport.
    QVERIFY(!header.contains(QLatin1String("dsn")));
    QVERIFY(!envelope.contains("s3cretpublickey"));

    const QJsonObject item = QJsonDocument::fromJson(lines[1]).object();
    QCOMPARE(item[QLatin1String("type")].toString(), QStringLiteral("event"));
    // The length counts the bytes of the event's line without its line break. It is a size in
    // bytes and not in characters, which matters as soon as a report has text outside ASCII.
    QCOMPARE(item[QLatin1String("length")].toInt(), lines[2].size());
    QCOMPARE(QJsonDocument::fromJson(lines[2]).object(), event);
}

// A report of many threads: the event takes the first of them and the crashed
// one, wherever it stands, and says how many it left out.
void tst_SentryEvent::threadsBounded()
{
    QJsonObject report = fixtureReport();
    const QJsonArray fixtureThreads = report[QLatin1String("threads")].toArray();
    QJsonObject other = fixtureThreads.first().toObject();
    other[QLatin1String("crashed")] = false;
    QJsonArray threads;
    // 150 threads that did not crash, with ids 10000 to 10149 and otherwise copies of the
    // fixture's first one. The crashed thread is added after them as number 151, where simply
    // cutting the list at the limit would lose it.
    for (int i = 0; i < 150; ++i) {
        other[QLatin1String("id")] = 10000 + i;
        threads.append(other);
    }
    QJsonObject crashed = other;
    crashed[QLatin1String("id")] = 4242;
    crashed[QLatin1String("crashed")] = true;
    threads.append(crashed);
    report[QLatin1String("threads")] = threads;
    report[QLatin1String("crashedThread")] = 4242;

    const QJsonObject event = buildEvent(report, DeliveryConfig());
    const QJsonArray values = event[QLatin1String("threads")][QLatin1String("values")].toArray();
    // The event has room for 100 threads. One place is kept for the crashed thread, so the first
    // 99 others go in, the last of them at index 98 with id 10098, and 151 - 100 = 51 are reported
    // as left out.
    QCOMPARE(values.size(), 100);
    QCOMPARE(values.last()[QLatin1String("id")].toInt(), 4242);
    QVERIFY(values.last()[QLatin1String("crashed")].toBool());
    QCOMPARE(values.at(98)[QLatin1String("id")].toInt(), 10098);
    QCOMPARE(event[QLatin1String("extra")][QLatin1String("threads_left_out")].toInt(), 51);
    QCOMPARE(event[QLatin1String("exception")][QLatin1String("values")][0][QLatin1String("thread_id")]
                 .toInt(),
             4242);
}

// Provides a main() with a QCoreApplication, so the test needs no display. The include after it
// brings in the code moc generates for the class with Q_OBJECT; it is needed because that class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_SentryEvent)
#include "tst_sentryevent.moc"
