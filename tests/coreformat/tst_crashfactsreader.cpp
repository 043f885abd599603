// The crash library's facts block as the analysis reads it from a core: only
// complete records, each text within its own bounds, the ring in the order it
// was written, whatever a crash left half-written or a damaged block claims.
#include "crashfactsreader.h"

#include "contract/crashfacts.h"

#include <QtTest/QtTest>

#include <cstring>
#include <memory>

namespace Facts = Ostrel::Contract::CrashFacts;

namespace {

// Gives each test a block the reader accepts: magic, version and size match the layout and
// everything else is zero. A zero sequence marks a record nobody has written, so tests only fill
// in the records they are about.
std::unique_ptr<Facts::Block> emptyBlock()
{
    auto block = std::make_unique<Facts::Block>();
    std::memset(block.get(), 0, sizeof(Facts::Block));
    block->magic = Facts::magic;
    block->version = Facts::version;
    block->blockBytes = sizeof(Facts::Block);
    block->messagesRecorded = 1;
    return block;
}

// The n-th message, complete, where the library puts it.
void writeMessage(Facts::Block &block, std::uint64_t n, const char *text)
{
    // The slot is the message number modulo the ring size, so with 32 slots message 35 replaces
    // message 3.
    Facts::Message &entry = block.messages[n % Facts::messageCount];
    // An even sequence marks a complete record and also names the message: number 0 gives 2,
    // number 39 gives 80. An odd value means writing had begun but not finished.
    entry.sequence = 2 * (n + 1);
    entry.timeMs = 1000 + std::int64_t(n);
    entry.type = Facts::MessageType::warning;
    std::strcpy(entry.category, "app.widgets");
    entry.textSize = std::uint32_t(std::strlen(text));
    // No NUL is copied, so textSize alone says where the text ends. The text must fit the slot, as
    // nothing here checks its length.
    std::memcpy(entry.text, text, entry.textSize);
    block.nextMessage = n + 1;
}

// Offers the parser the whole block. The cut-short case in notABlock() needs a smaller size and so
// calls the parser directly.
std::optional<Pelcor::RecordedCrashFacts> parse(const Facts::Block &block)
{
    return Pelcor::parseCrashFacts(&block, sizeof(block));
}

QStringList textsOf(const Pelcor::RecordedCrashFacts &facts)
{
    QStringList texts;
    for (const Pelcor::RecordedMessage &message : facts.messages)
        texts << QString::fromStdString(message.text);
    return texts;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the _data suffix supplies the rows for
// the test of the same name.
class tst_CrashFactsReader : public QObject
{
    Q_OBJECT

private slots:
    void notABlock_data();
    void notABlock();
    void ringKeepsCompleteEntriesInOrder();
    void textsStayWithinTheirBounds();
    void termination_data();
    void termination();
    void applicationMessageIsThePublishedSlot();
    void crashLibraryByName_data();
    void crashLibraryByName();
};

void tst_CrashFactsReader::notABlock_data()
{
    QTest::addColumn<int>("damage");
    QTest::newRow("wrong magic") << 0;
    QTest::newRow("another version") << 1;
    QTest::newRow("smaller than the layout") << 2;
    QTest::newRow("cut short") << 3;
}

// Each row spoils one thing in an otherwise readable block that holds a complete message, so a
// refusal can only come from that one damage.
void tst_CrashFactsReader::notABlock()
{
    QFETCH(int, damage);
    auto block = emptyBlock();
    writeMessage(*block, 0, "kept only in a real block");
    // The size handed to the parser is separate from the blockBytes the block claims: the last
    // case shortens only this one and leaves the block's own header intact.
    std::size_t size = sizeof(Facts::Block);
    if (damage == 0)
        block->magic ^= 1;
    else if (damage == 1)
        block->version = Facts::version + 1;
    else if (damage == 2)
        block->blockBytes = sizeof(Facts::Block) - 1;
    else
        size -= 1;
    QVERIFY(!Pelcor::parseCrashFacts(block.get(), size));
}

// 40 messages written: the ring holds the last 32 but one that a crash
// stopped half-way and one whose number belongs in another slot (damage).
void tst_CrashFactsReader::ringKeepsCompleteEntriesInOrder()
{
    auto block = emptyBlock();
    for (std::uint64_t n = 0; n < 40; ++n)
        writeMessage(*block, n, qPrintable(QStringLiteral("message %1").arg(n)));
    // Message 45 would also land in slot 13 (45 - 32) and would be complete at 92. The odd 91 is
    // the state just before that, so neither the old text nor the new one may be reported.
    block->messages[13].sequence = 2 * 45 + 1; // message 13's slot, being written again
    // The value 104 is even and looks complete, but it belongs to message 51, whose slot is 19.
    // Evenness alone is therefore not enough; the number must also fit the slot.
    block->messages[18].sequence = 2 * (51 + 1); // message 18's slot, claiming another's number

    const auto facts = parse(*block);
    QVERIFY(facts);
    QVERIFY(facts->messagesRecorded);
    QStringList expected;
    // Messages 32 to 39 have overwritten 0 to 7, so the oldest survivor is 8, and reading must
    // start in the middle of the array to keep the order.
    for (int n = 8; n < 40; ++n) {
        if (n != 13 && n != 18)
            expected << QStringLiteral("message %1").arg(n);
    }
    QCOMPARE(textsOf(*facts), expected);
    QCOMPARE(facts->messages.front().timeMs, std::int64_t(1008));
    QCOMPARE(facts->messages.front().category, std::string("app.widgets"));
}

void tst_CrashFactsReader::textsStayWithinTheirBounds()
{
    auto block = emptyBlock();
    // Makes the record's sequence and the block's message counter valid first; the lines below
    // then damage only the texts and their sizes.
    writeMessage(*block, 0, "");
    Facts::Message &entry = block->messages[0];
    std::memset(entry.text, 'x', sizeof(entry.text));
    entry.textSize = 100000; // claims more than the slot holds
    std::memset(entry.category, 'c', sizeof(entry.category)); // no NUL
    Facts::Termination &termination = block->termination;
    termination.sequence = 2;
    termination.hasException = 1;
    termination.hasWhat = 1;
    std::memset(termination.type, 't', sizeof(termination.type));
    termination.typeSize = 0xffffffff;
    std::strcpy(termination.what, "short");
    // Here the size lies within or beyond the buffer but the text ends sooner, so the NUL has to
    // win over the claimed 900 bytes.
    termination.whatSize = 900; // past its NUL

    const auto facts = parse(*block);
    QVERIFY(facts);
    QCOMPARE(facts->messages.size(), std::size_t(1));
    // An oversized claim is cut to the field's capacity; the message itself is kept, not dropped.
    QCOMPARE(facts->messages.front().text, std::string(Facts::messageTextBytes, 'x'));
    QCOMPARE(facts->messages.front().category, std::string(Facts::categoryBytes, 'c'));
    QCOMPARE(facts->termination->type, std::string(Facts::exceptionTypeBytes, 't'));
    QCOMPARE(facts->termination->what, std::string("short"));
}

void tst_CrashFactsReader::termination_data()
{
    QTest::addColumn<quint64>("sequence");
    QTest::addColumn<bool>("hasException");
    QTest::addColumn<bool>("hasWhat");
    QTest::addColumn<bool>("read");
    QTest::newRow("a std::exception") << quint64(2) << true << true << true;
    QTest::newRow("another type") << quint64(2) << true << false << true;
    // The what flag is set without an exception, to show that it counts only together with
    // hasException.
    QTest::newRow("no exception in flight") << quint64(2) << false << true << true;
    QTest::newRow("stopped while being written") << quint64(1) << true << true << false;
    QTest::newRow("never written") << quint64(0) << false << false << false;
}

void tst_CrashFactsReader::termination()
{
    QFETCH(quint64, sequence);
    QFETCH(bool, hasException);
    QFETCH(bool, hasWhat);
    QFETCH(bool, read);
    auto block = emptyBlock();
    Facts::Termination &record = block->termination;
    record.sequence = sequence;
    record.hasException = hasException;
    record.hasWhat = hasWhat;
    // Both texts are filled in for every row, so an empty result must come from the flags and not
    // from missing bytes.
    std::strcpy(record.type, "St13runtime_error");
    record.typeSize = 17;
    std::strcpy(record.what, "unreadable");
    record.whatSize = 10;

    const auto facts = parse(*block);
    QVERIFY(facts);
    QCOMPARE(bool(facts->termination), read);
    // Without a termination record there is nothing to dereference below.
    if (!read)
        return;
    QCOMPARE(facts->termination->hasException, hasException);
    QCOMPARE(facts->termination->type, std::string(hasException ? "St13runtime_error" : ""));
    QCOMPARE(facts->termination->what, std::string(hasException && hasWhat ? "unreadable" : ""));
}

void tst_CrashFactsReader::applicationMessageIsThePublishedSlot()
{
    auto block = emptyBlock();
    // The zeroed index already points at slot 0, so it cannot by itself mean that a text was set.
    QVERIFY(!parse(*block)->applicationMessage);

    Facts::ApplicationMessage *texts = block->applicationMessages;
    texts[0].sequence = 2;
    std::strcpy(texts[0].text, "the earlier text");
    texts[0].textSize = 16;
    texts[1].sequence = 3; // the next text, its setter stopped half-way
    std::strcpy(texts[1].text, "the next te");
    texts[1].textSize = 11;
    // The index still names slot 0, so the unfinished text in slot 1 must not hide the earlier
    // complete one.
    block->publishedApplicationMessage = 0;
    QCOMPARE(*parse(*block)->applicationMessage, std::string("the earlier text"));

    // Completing the sequence (3 becomes 4) and moving the index publishes the same bytes that
    // were ignored above.
    texts[1].sequence = 4;
    block->publishedApplicationMessage = 1;
    QCOMPARE(*parse(*block)->applicationMessage, std::string("the next te"));
}

void tst_CrashFactsReader::crashLibraryByName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isLibrary");
    QTest::newRow("Qt 5 build") << QStringLiteral("/usr/lib/libOstrel.so.1.2.0") << true;
    QTest::newRow("Qt 6 build") << QStringLiteral("/opt/lib/libOstrel6.so.1") << true;
    QTest::newRow("the GUI companion") << QStringLiteral("/usr/lib/libOstrelGui.so.1") << false;
    QTest::newRow("another library") << QStringLiteral("/usr/lib/libOstrelish.so") << false;
    // Only the last path component counts: the file here is libc.so.6, although its directory
    // carries the library's name.
    QTest::newRow("a directory of that name")
        << QStringLiteral("/libOstrel.so.1/libc.so.6") << false;
}

void tst_CrashFactsReader::crashLibraryByName()
{
    QFETCH(QString, path);
    QFETCH(bool, isLibrary);
    QCOMPARE(Pelcor::isCrashLibrary(path.toStdString()), isLibrary);
}

QTEST_APPLESS_MAIN(tst_CrashFactsReader)
#include "tst_crashfactsreader.moc"
