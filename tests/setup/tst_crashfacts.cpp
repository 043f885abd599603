// The crash facts block as the library fills it, read in place the way a
// reporter reads its copy: each Qt message in the ring (its type, category,
// text converted and cut, time and sequence word), the ring's wrap-around,
// writers on several threads at once, and the two slots of the application's
// error message. The terminate handler and the chaining of Qt's message
// handlers run in processes of their own: tst_crashhooks.
#include "crashfacts_p.h"
#include "ostrel.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Ostrel;

namespace {

using Message = CrashFacts::Message;

// Zeroes the one block the whole process shares, header included, so nextMessage and the sequence
// words start again at 0 and a correct magic afterwards proves that the call under test wrote it.
// Nothing here is locked: no writer thread may still be running.
void forgetEverything()
{
    std::memset(static_cast<void *>(&crashFactsBlock()), 0, sizeof(CrashFacts::Block));
}

// The length comes from textSize, not from a terminator: a text may fill its slot to the last
// byte, and bytes behind textSize may be left from an earlier, longer text.
QByteArray textOf(const Message &message)
{
    return QByteArray(message.text, int(message.textSize));
}

QByteArray textOf(const CrashFacts::ApplicationMessage &message)
{
    return QByteArray(message.text, int(message.textSize));
}

// Goes straight to recordQtMessage, past Qt's logging and any installed handler. The context holds
// the bare category pointer, so the caller's string must live until the call returns; nullptr
// stands for a message without a category.
void record(QtMsgType type, const char *category, const QString &text)
{
    QMessageLogContext context;
    context.category = category;
    recordQtMessage(type, context, text);
}

// The complete entries of the ring, oldest first, as a reader orders them.
std::vector<const Message *> completeMessages()
{
    // The pointers lead into the live block, not to copies, so call this when no writer is
    // running. Slot order is not age order once the ring has wrapped: after 41 messages slot 0
    // holds message 32 and slot 9 holds message 9, hence the sort by sequence word.
    std::vector<const Message *> messages;
    for (const Message &message : crashFactsBlock().messages) {
        // Both an odd word (a write under way) and 0 (a slot not used since the block was cleared)
        // must count as incomplete; otherwise empty slots would turn up among the messages.
        if (CrashFacts::isComplete(message.sequence))
            messages.push_back(&message);
    }
    std::sort(messages.begin(), messages.end(),
              [](const Message *a, const Message *b) { return a->sequence < b->sequence; });
    return messages;
}

// A writer's text says who wrote it and which of its messages it is, repeated
// a number of times that depends on both (450 bytes at most, within a slot): a
// text torn between two writers, or cut at the wrong length, no longer reads
// as one.
QByteArray writerText(int writer, int index)
{
    // Writer 3 with index 10 gives 1 + (21 + 10) % 50 = 32 copies of "w3:10;", 192 bytes.
    // Neighbouring indexes thus differ in length, so a textSize taken from another message shows
    // up as well as mixed bytes do.
    return QByteArray("w" + QByteArray::number(writer) + ':' + QByteArray::number(index) + ';')
        .repeated(1 + (writer * 7 + index) % 50);
}

// Carries the writer's number, so that a category stored beside another writer's text can be told
// from the text alone.
QByteArray writerCategory(int writer)
{
    return "writer." + QByteArray::number(writer);
}

// Picked by writer % 4: writer 5 logs as QtInfoMsg. Writers four apart share a type, so a matching
// type alone does not prove an entry whole; the category and text settle that.
const QtMsgType writerTypes[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg};

// What is wrong with a complete entry of a writer, or empty.
QByteArray faultOfWriterEntry(const Message &message, int writers, int perWriter)
{
    // Reads writer and index from the first unit of the text, then rebuilds the whole text,
    // category and type from these two numbers and compares. No record of what was written when is
    // needed, so it works on an entry caught at any moment.
    const QByteArray text = textOf(message);
    const int colon = text.indexOf(':');
    const int semicolon = text.indexOf(';');
    // indexOf gives -1 for a missing character, which these comparisons catch too; colon < 2 also
    // rejects a text with no digit between 'w' and ':'.
    if (!text.startsWith('w') || colon < 2 || semicolon < colon)
        return "unreadable text: " + text;
    // toInt gives 0 for something that is no number. That does no harm: "wx:5;" is read as writer
    // 0, index 5, and then fails the comparison with the rebuilt text.
    const int writer = text.mid(1, colon - 1).toInt();
    const int index = text.mid(colon + 1, semicolon - colon - 1).toInt();
    // Must come before the type check: a negative writer such as -3 would leave -3 % 4 = -3 as an
    // index into writerTypes.
    if (writer < 0 || writer >= writers || index < 0 || index >= perWriter)
        return "no writer's text: " + text;
    if (text != writerText(writer, index))
        return "torn text: " + text;
    if (QByteArray(message.category) != writerCategory(writer))
        return "category " + QByteArray(message.category) + " with text " + text;
    if (message.type != writerTypes[writer % 4])
        return "type " + QByteArray::number(message.type) + " with text " + text;
    return QByteArray();
}

// The entries a crash at this moment would leave, each taken whole: a copy
// counts only when its sequence word was the same, and even, before and after.
void checkWhileWriting(const std::atomic<bool> &writing, int writers, int perWriter, int *checked,
                       QByteArrayList *faults)
{
    // Sweeps the ring over and over until the flag drops. The counter and the fault list are plain
    // variables written by this thread, so the starter may read them only after joining it.
    while (writing.load()) {
        for (const Message &slot : crashFactsBlock().messages) {
            // The acquire load keeps the copy below from being read ahead of the sequence word;
            // the entry is judged against this value.
            const std::uint64_t before = __atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE);
            Message copy;
            std::memcpy(static_cast<void *>(&copy), &slot, sizeof(copy));
            // Keeps the second load of the sequence word from moving ahead of the copy's reads.
            // Without it the word could be found unchanged although the bytes were read later,
            // during another write.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (!CrashFacts::isComplete(before)
                || __atomic_load_n(&slot.sequence, __ATOMIC_RELAXED) != before)
                continue;
            // Counts the copies that were really judged, so that the test can tell a run without
            // faults from one where no entry was ever caught whole.
            ++*checked;
            const QByteArray fault = faultOfWriterEntry(copy, writers, perWriter);
            if (!fault.isEmpty() && faults->size() < 5)
                *faults << fault;
        }
    }
}

} // namespace

// The tests share one block in one process, so they depend on init() clearing it and on each
// threaded test joining its threads before it returns.
class tst_CrashFacts : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function and before each data row, which is why a row
    // of oneMessage can expect its message in slot 0 with sequence word 2.
    void init() { forgetEverything(); }
    void header();
    void oneMessage_data();
    void oneMessage();
    void ringKeepsTheLatestInOrder();
    void concurrentWritersLeaveWholeEntries();
    void slotHeldByAnotherWriterDropsTheMessage();
    void slowerWriterLeavesANewerMessage();
    void recordMessageMarksTheRingAsFed();
    void applicationMessage_data();
    void applicationMessage();
    void earlierApplicationMessageStaysWhole();
    void concurrentApplicationMessages();
};

void tst_CrashFacts::header()
{
    // init() has just zeroed the header, so the values compared below must come from this call.
    prepareCrashFactsBlock();
    const CrashFacts::Block &block = crashFactsBlock();
    QCOMPARE(block.magic, CrashFacts::magic);
    QCOMPARE(block.version, CrashFacts::version);
    QCOMPARE(block.blockBytes, std::uint32_t(sizeof(CrashFacts::Block)));
    // Compares the bytes as they lie in memory, which the integer comparison above does not
    // settle: the same number has its bytes the other way round on a machine of the other byte
    // order.
    QCOMPARE(std::memcmp(&block.magic, "OSFT", 4), 0);
}

void tst_CrashFacts::oneMessage_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category"); // null: none in the context
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expectedCategory");
    QTest::addColumn<QByteArray>("expectedText");

    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // U+1D11E, a surrogate pair
    // U+FFFD in UTF-8, three bytes: what half of a surrogate pair is expected to become, since it
    // has no UTF-8 form of its own.
    const QByteArray replacement = "\xEF\xBF\xBD";
    QTest::newRow("plain debug, no category")
        << int(QtDebugMsg) << QByteArray() << QStringLiteral("hello") << QByteArray("default")
        << QByteArray("hello");
    QTest::newRow("warning of a category")
        << int(QtWarningMsg) << QByteArray("ostrel.test.net") << QStringLiteral("timeout")
        << QByteArray("ostrel.test.net") << QByteArray("timeout");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("default")
                           << QStringLiteral("giving up") << QByteArray("default")
                           << QByteArray("giving up");
    QTest::newRow("info, empty text")
        << int(QtInfoMsg) << QByteArray("x") << QString() << QByteArray("x") << QByteArray();
    QTest::newRow("category of 80 bytes, cut to 63")
        << int(QtCriticalMsg) << QByteArray(80, 'c') << QStringLiteral("m") << QByteArray(63, 'c')
        << QByteArray("m");
    // 62 + 2 = 64 bytes against a bound of 63: the two-byte character is dropped whole, so 62
    // bytes remain rather than 63 ending in half a character.
    QTest::newRow("category cut before a whole character")
        << int(QtDebugMsg) << QByteArray(62, 'c') + "\xC3\xA9" << QStringLiteral("m")
        << QByteArray(62, 'c') << QByteArray("m");
    QTest::newRow("non-BMP characters")
        << int(QtDebugMsg) << QByteArray() << QString(clef + QStringLiteral(" and ") + clef)
        << QByteArray("default") << QByteArray("\xF0\x9D\x84\x9E and \xF0\x9D\x84\x9E");
    QTest::newRow("lone high surrogate")
        << int(QtDebugMsg) << QByteArray() << (QString(QChar(0xD834)) + QStringLiteral("x"))
        << QByteArray("default") << replacement + 'x';
    QTest::newRow("lone low surrogate at the end")
        << int(QtDebugMsg) << QByteArray() << (QStringLiteral("a") + QChar(0xDD1E))
        << QByteArray("default") << 'a' + replacement;
    // The first high surrogate has no partner and is replaced, but the second must still be paired
    // with the low one behind it. A converter that skipped two units after the error would lose
    // the clef.
    QTest::newRow("two high surrogates")
        << int(QtDebugMsg) << QByteArray() << QString(QString(QChar(0xD834)) + clef)
        << QByteArray("default") << replacement + "\xF0\x9D\x84\x9E";
    // 600 bytes of UTF-8; the three-byte character across byte 512 is left out whole.
    const QString euro = QString::fromUtf8("\xE2\x82\xAC");
    QTest::newRow("600 bytes, cut before a whole character")
        << int(QtWarningMsg) << QByteArray()
        << (QString(510, QLatin1Char('a')) + euro + QString(87, QLatin1Char('b')))
        << QByteArray("default") << QByteArray(510, 'a');
    // 508 + 4 = 512 bytes fills the slot exactly; the second clef no longer fits. In the next row
    // 509 + 4 = 513, so the pair goes and 509 bytes stay.
    QTest::newRow("a pair that ends at byte 512 is kept")
        << int(QtDebugMsg) << QByteArray() << (QString(508, QLatin1Char('a')) + clef + clef)
        << QByteArray("default") << QByteArray(508, 'a') + "\xF0\x9D\x84\x9E";
    QTest::newRow("a pair across byte 512 is left out")
        << int(QtDebugMsg) << QByteArray() << (QString(509, QLatin1Char('a')) + clef)
        << QByteArray("default") << QByteArray(509, 'a');
}

void tst_CrashFacts::oneMessage()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, text);
    QFETCH(QByteArray, expectedCategory);
    QFETCH(QByteArray, expectedText);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // A null QByteArray's constData() points to an empty string, not to null, so the row without a
    // category has to pass nullptr itself.
    record(QtMsgType(type), category.isNull() ? nullptr : category.constData(), text);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const CrashFacts::Block &block = crashFactsBlock();
    QCOMPARE(block.nextMessage, std::uint64_t(1));
    const Message &message = block.messages[0];
    // Message n, counted from 0, ends with the sequence word 2 * (n + 1), so the first one leaves
    // 2 and 0 remains free to mean an unused slot.
    QCOMPARE(message.sequence, std::uint64_t(2));
    QCOMPARE(message.type, std::int32_t(type));
    QCOMPARE(QByteArray(message.category), expectedCategory);
    QCOMPARE(textOf(message), expectedText);
    QVERIFY(message.textSize <= CrashFacts::messageTextBytes);
    QVERIFY2(message.timeMs >= before && message.timeMs <= after,
             QByteArray::number(qlonglong(message.timeMs)).constData());
    // The neighbouring slot must be untouched: a message takes one slot and claims no second one.
    QCOMPARE(block.messages[1].sequence, std::uint64_t(0));
}

void tst_CrashFacts::ringKeepsTheLatestInOrder()
{
    // Nine more than the ring holds. With 32 slots that is 41 messages: 0 to 8 are overwritten, 9
    // to 40 stay.
    const int total = int(CrashFacts::messageCount) + 9;
    for (int n = 0; n < total; ++n)
        record(QtDebugMsg, nullptr, QStringLiteral("message %1").arg(n));

    QCOMPARE(crashFactsBlock().nextMessage, std::uint64_t(total));
    const std::vector<const Message *> kept = completeMessages();
    QCOMPARE(kept.size(), CrashFacts::messageCount);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The oldest kept entry, i = 0, is message 9 with sequence word 20 in slot 9; the newest,
        // i = 31, is message 40 with word 82 in slot 40 % 32 = 8.
        const int n = total - int(CrashFacts::messageCount) + int(i);
        QCOMPARE(kept[i]->sequence, std::uint64_t(2 * (n + 1)));
        QCOMPARE(textOf(*kept[i]), "message " + QByteArray::number(n));
        QCOMPARE(kept[i], &crashFactsBlock().messages[std::size_t(n) % CrashFacts::messageCount]);
    }
}

void tst_CrashFacts::concurrentWritersLeaveWholeEntries()
{
    constexpr int writers = 8;
    constexpr int perWriter = 20000;
    // Built beforehand, so that the writers collide in the ring, not in the allocator.
    std::vector<std::vector<QString>> texts(writers);
    // Filled completely before the first thread starts and only read afterwards, so the threads
    // share it without a lock. It also keeps alive the category strings whose bare pointers go
    // into the contexts.
    std::vector<QByteArray> categories(writers);
    for (int w = 0; w < writers; ++w) {
        categories[std::size_t(w)] = writerCategory(w);
        for (int i = 0; i < perWriter; ++i)
            texts[std::size_t(w)].push_back(QString::fromLatin1(writerText(w, i)));
    }
    std::atomic<bool> writing{true};
    int checkedWhileWriting = 0;
    QByteArrayList faultsWhileWriting;
    // std::thread copies its arguments and an atomic cannot be copied, hence std::cref; the
    // results go through pointers for the same reason.
    std::thread checker(checkWhileWriting, std::cref(writing), writers, perWriter,
                        &checkedWhileWriting, &faultsWhileWriting);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is captured by value because the loop goes on changing it while the thread runs; the
        // vectors outlive the threads, which are joined below.
        threads.emplace_back([w, &texts, &categories] {
            for (const QString &text : texts[std::size_t(w)])
                record(writerTypes[w % 4], categories[std::size_t(w)].constData(), text);
        });
    }
    // The order matters: the writers end first, so the checker sweeps for as long as they write;
    // then the flag lets it leave its loop, without which its join would wait for ever. The checks
    // come after the joins because a failing QVERIFY2 returns, and destroying a joinable
    // std::thread calls std::terminate.
    for (std::thread &thread : threads)
        thread.join();
    writing.store(false);
    checker.join();

    QVERIFY2(faultsWhileWriting.isEmpty(), faultsWhileWriting.join('\n').constData());
    QVERIFY(checkedWhileWriting > 0);
    const CrashFacts::Block &block = crashFactsBlock();
    // Each call claims a number, even one whose message is then dropped because its slot is held,
    // so the count is exactly 8 * 20000 = 160000.
    QCOMPARE(block.nextMessage, std::uint64_t(writers * perWriter));
    for (std::size_t slot = 0; slot < CrashFacts::messageCount; ++slot) {
        const Message &message = block.messages[slot];
        // Every writer finished: no slot may be left odd.
        QVERIFY2(CrashFacts::isComplete(message.sequence),
                 QByteArray::number(qulonglong(message.sequence)).constData());
        // Turns the sequence word back into the message number: 320000 gives 159999, which belongs
        // in slot 31. Which message a slot ends with is left open, since a colliding writer may
        // have dropped the latest one.
        QCOMPARE((message.sequence / 2 - 1) % CrashFacts::messageCount, slot);
        const QByteArray fault = faultOfWriterEntry(message, writers, perWriter);
        QVERIFY2(fault.isEmpty(), fault.constData());
    }
}

void tst_CrashFacts::slotHeldByAnotherWriterDropsTheMessage()
{
    // A writer stopped half-way in slot 1, as by a crash or a preempted thread.
    Message &held = crashFactsBlock().messages[1];
    // Odd, so the slot counts as being written. Message 1 is the one that will want this slot;
    // messages 0 and 2 go to its neighbours.
    held.sequence = 7;
    for (int n = 0; n < 3; ++n)
        record(QtDebugMsg, nullptr, QStringLiteral("message %1").arg(n));

    QCOMPARE(crashFactsBlock().nextMessage, std::uint64_t(3));
    // The writer that found the slot taken must leave both the word and the text alone; it neither
    // waits nor looks for another slot.
    QCOMPARE(held.sequence, std::uint64_t(7));
    QCOMPARE(held.textSize, 0u);
    const std::vector<const Message *> kept = completeMessages();
    QCOMPARE(kept.size(), std::size_t(2));
    QCOMPARE(textOf(*kept[0]), QByteArray("message 0"));
    QCOMPARE(textOf(*kept[1]), QByteArray("message 2"));
    // 2 * (2 + 1) = 6: message 2 keeps its own number, and the missing word 4 shows that a message
    // was lost between the two.
    QCOMPARE(kept[1]->sequence, std::uint64_t(6));
}

void tst_CrashFacts::slowerWriterLeavesANewerMessage()
{
    // Message 32 already went to slot 0 while the writer of message 0, which
    // claimed first, was held up.
    Message &slot = crashFactsBlock().messages[0];
    // With 32 slots this is 66, the word message 32 leaves. nextMessage is still 0, so the call
    // below claims number 0 and meets a slot whose word is already past the 2 it would write
    // itself.
    slot.sequence = 2 * (CrashFacts::messageCount + 1);
    std::memcpy(slot.text, "newer", 5);
    slot.textSize = 5;
    record(QtDebugMsg, nullptr, QStringLiteral("older"));

    // The older message has used up its number although its text is dropped.
    QCOMPARE(crashFactsBlock().nextMessage, std::uint64_t(1));
    QCOMPARE(slot.sequence, std::uint64_t(2 * (CrashFacts::messageCount + 1)));
    QCOMPARE(textOf(slot), QByteArray("newer"));
}

void tst_CrashFacts::recordMessageMarksTheRingAsFed()
{
    QCOMPARE(crashFactsBlock().messagesRecorded, 0u);
    QMessageLogContext context("file.cpp", 12, "function", "app.io");
    Ostrel::recordMessage(QtWarningMsg, context, QStringLiteral("disk full"));

    const CrashFacts::Block &block = crashFactsBlock();
    // Nothing in this test prepared the block, so recordMessage must have written the header
    // itself.
    QCOMPARE(block.magic, CrashFacts::magic);
    QCOMPARE(block.messagesRecorded, 1u);
    QCOMPARE(block.messages[0].sequence, std::uint64_t(2));
    QCOMPARE(QByteArray(block.messages[0].category), QByteArray("app.io"));
    QCOMPARE(textOf(block.messages[0]), QByteArray("disk full"));
}

void tst_CrashFacts::applicationMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << QStringLiteral("Saving failed") << QByteArray("Saving failed");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("non-BMP") << QString::fromUtf8("\xF0\x9F\x98\x80 ok")
                             << QByteArray("\xF0\x9F\x98\x80 ok");
    // 1022 + 2 = 1024 bytes: the two-byte character ends exactly on the bound and is kept, while
    // the 76 letters behind it go. In the next row 1023 + 2 = 1025, so the character is left out.
    QTest::newRow("1100 bytes, cut before a whole character")
        << (QString(1022, QLatin1Char('z')) + QString::fromUtf8("\xC3\xA9")
            + QString(76, QLatin1Char('y')))
        << QByteArray(1022, 'z') + "\xC3\xA9";
    QTest::newRow("two-byte character across byte 1024")
        << (QString(1023, QLatin1Char('z')) + QString::fromUtf8("\xC3\xA9"))
        << QByteArray(1023, 'z');
}

void tst_CrashFacts::applicationMessage()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    Ostrel::setErrorMessage(text);

    // The text is reached through publishedApplicationMessage, as a reader has to do it: which of
    // the two slots a call fills is not fixed here.
    const CrashFacts::Block &block = crashFactsBlock();
    QCOMPARE(block.magic, CrashFacts::magic);
    const CrashFacts::ApplicationMessage &published
        = block.applicationMessages[block.publishedApplicationMessage];
    QVERIFY(CrashFacts::isComplete(published.sequence));
    QCOMPARE(textOf(published), expected);
}

void tst_CrashFacts::earlierApplicationMessageStaysWhole()
{
    Ostrel::setErrorMessage(QStringLiteral("first"));
    const std::uint32_t firstSlot = crashFactsBlock().publishedApplicationMessage;
    Ostrel::setErrorMessage(QStringLiteral("second, longer"));

    const CrashFacts::Block &block = crashFactsBlock();
    // The index is 0 or 1, so 1 - firstSlot is the other slot. A call that reused the published
    // slot would leave a crash in the middle of it with no whole text at all.
    QCOMPARE(block.publishedApplicationMessage, 1 - firstSlot);
    const CrashFacts::ApplicationMessage &now = block.applicationMessages[1 - firstSlot];
    const CrashFacts::ApplicationMessage &before = block.applicationMessages[firstSlot];
    QCOMPARE(textOf(now), QByteArray("second, longer"));
    // The slot a third call would fill holds the earlier text, whole, until then.
    QCOMPARE(textOf(before), QByteArray("first"));
    QVERIFY(CrashFacts::isComplete(before.sequence));
    // Sequence words rise across the two slots together, not in each by itself, so they also tell
    // which text is newer.
    QVERIFY(now.sequence > before.sequence);
}

void tst_CrashFacts::concurrentApplicationMessages()
{
    constexpr int setters = 4;
    constexpr int perSetter = 500;
    std::vector<std::thread> threads;
    for (int s = 0; s < setters; ++s) {
        threads.emplace_back([s] {
            for (int i = 0; i < perSetter; ++i)
                Ostrel::setErrorMessage(QString::fromLatin1(writerText(s, i)));
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    const CrashFacts::Block &block = crashFactsBlock();
    // After 4 * 500 calls both slots must hold one setter's whole text. Which setter came last is
    // not known, so each text is checked against the one rebuilt from its own first numbers.
    for (const CrashFacts::ApplicationMessage &slot : block.applicationMessages) {
        QVERIFY(CrashFacts::isComplete(slot.sequence));
        const QByteArray text = textOf(slot);
        const int colon = text.indexOf(':');
        const int semicolon = text.indexOf(';');
        QVERIFY2(colon > 1 && semicolon > colon, text.constData());
        QCOMPARE(text,
                 writerText(text.mid(1, colon - 1).toInt(),
                            text.mid(colon + 1, semicolon - colon - 1).toInt()));
    }
    const CrashFacts::ApplicationMessage &published
        = block.applicationMessages[block.publishedApplicationMessage];
    const CrashFacts::ApplicationMessage &other
        = block.applicationMessages[1 - block.publishedApplicationMessage];
    // The index must not have been set back by a setter that was overtaken: it has to name the
    // newer of the two slots.
    QVERIFY(published.sequence > other.sequence);
}

// Gives the test a QCoreApplication, so it runs without a display.
QTEST_GUILESS_MAIN(tst_CrashFacts)
#include "tst_crashfacts.moc"
