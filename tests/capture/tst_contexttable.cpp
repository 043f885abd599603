// pelcor's reading of the saved-context table, out of this very process: the
// tables of both versions the library has written, and what it refuses.
#include "contexttable.h"
#include "elfid.h"

#include "contract/contexttable.h"

#include <QtTest/QtTest>

#include <cstring>
#include <vector>

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

namespace Contract = Ostrel::Contract;

// Lays out tables of saved contexts in this process's own memory and has
// Pelcor::readContextTable() read them back through a RemoteMemory opened on getpid(), so no crash
// and no second process is needed. A test fetches its row, builds a TableFixture with a version, a
// capacity and a claimed count, fills the entries and compares what the reader returns with what
// went in. The entries hold raw addresses into the fixture, so it has to stay alive and in place
// until the checks are done.
class tst_ContextTable : public QObject
{
    Q_OBJECT

private slots:
    void bothVersions_data();
    void bothVersions();
    void lostAndUnknown_data();
    void lostAndUnknown();
};

namespace {

std::uint64_t addressOf(const void *pointer)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer));
}

// A table as the library lays it out, with the contexts its entries point to.
struct TableFixture
{
    // The header, then the entries back to back at the version's entry size.
    std::vector<unsigned char> bytes;
    // Sized once in the constructor, like infos: entries store the addresses of elements, and a
    // later resize could move them.
    std::vector<ucontext_t> contexts;
    std::vector<siginfo_t> infos;

    // The version goes into the header's magic as a character. claimed may exceed capacity, which
    // stands for threads that found no free entry.
    TableFixture(char version, std::uint32_t capacity, std::uint32_t claimed)
        : contexts(capacity)
        , infos(capacity)
    {
        const std::size_t entrySize = Contract::ContextTable::entrySize(version);
        Contract::ContextTableHeader header = Contract::ContextTable::emptyHeader(capacity);
        header.magic[Contract::ContextTable::versionOffset] = version;
        header.claimed = claimed;
        // A version whose entry size is 0 still gets 32 bytes an entry: with capacity 2, 64 zeroed
        // bytes follow the header.
        bytes.resize(sizeof(header) + capacity * (entrySize ? entrySize : 32));
        std::memcpy(bytes.data(), &header, sizeof(header));
    }

    // Entry index of a table of version's layout; its context's stack pointer is sp.
    void fill(char version, std::uint32_t index, std::uint64_t tid, std::uint64_t flags,
              const char *name, std::uint64_t sp)
    {
        std::memset(&contexts[index], 0, sizeof(ucontext_t));
        contexts[index].uc_mcontext.gregs[REG_RSP] = greg_t(sp);
        Contract::ContextTableEntry entry = {};
        entry.tid = tid;
        entry.ucontextAddress = addressOf(&contexts[index]);
        entry.siginfoAddress = addressOf(&infos[index]);
        entry.flags = flags;
        // The entry was zeroed and the last byte is left out of the copy, so a name too long is
        // cut but still ends in a null.
        std::strncpy(entry.name, name, sizeof(entry.name) - 1);
        const std::size_t size = Contract::ContextTable::entrySize(version);
        // Copies just the version's entry size, so fields past the end of a shorter layout are
        // dropped. Entry 2 starts at the header's size plus 2 * size.
        std::memcpy(bytes.data() + sizeof(Contract::ContextTableHeader) + index * size, &entry,
                    size);
    }

    std::uint64_t address() const { return addressOf(bytes.data()); }
};

} // namespace

void tst_ContextTable::bothVersions_data()
{
    QTest::addColumn<char>("version");
    QTest::newRow("version 1: no names, no parked mark") << '1';
    QTest::newRow("version 2: names and the parked mark") << '2';
}

void tst_ContextTable::bothVersions()
{
    QFETCH(char, version);
    namespace Table = Contract::ContextTable;
    // Four entries but three claimed: the last one must not turn up among the contexts.
    TableFixture fixture(version, 4, 3);
    fixture.fill(version, 0, 101, Table::crashedThread, "main", 0x1000);
    fixture.fill(version, 1, 102, Table::parkedThread, "worker", 0x2000);
    fixture.fill(version, 2, 103, 0, "second faulter", 0x3000);

    Pelcor::RemoteMemory memory(getpid());
    std::vector<std::string> incomplete;
    const Pelcor::ContextTable table
        = Pelcor::readContextTable(memory, fixture.address(), incomplete);
    QVERIFY(table.read);
    QVERIFY(incomplete.empty());
    QCOMPARE(table.crashedTid, std::uint64_t(101));
    QCOMPARE(table.contexts.size(), std::size_t(3));
    const Pelcor::SavedContext &crashed = table.contexts.at(101);
    QVERIFY(crashed.crashed);
    QCOMPARE(crashed.sp, std::uint64_t(0x1000));
    QCOMPARE(table.contexts.at(102).sp, std::uint64_t(0x2000));
    QCOMPARE(table.contexts.at(102).siginfoAddress, addressOf(&fixture.infos[1]));

    // A thread parked by a library of version 1 is stopped as before.
    const bool named = version == '2';
    // Being parked takes both the flag and a version that records it. 101 crashed, 103 has neither
    // flag, and 104 is in no entry.
    QCOMPARE(Pelcor::parkedInTable(table, 102), named);
    QVERIFY(!Pelcor::parkedInTable(table, 101));
    QVERIFY(!Pelcor::parkedInTable(table, 103));
    QVERIFY(!Pelcor::parkedInTable(table, 104));
    if (named) {
        QCOMPARE(*table.contexts.at(101).name, std::string("main"));
        QCOMPARE(*table.contexts.at(103).name, std::string("second faulter"));
    } else {
        QVERIFY(!table.contexts.at(101).name);
    }
}

void tst_ContextTable::lostAndUnknown_data()
{
    QTest::addColumn<char>("version");
    QTest::addColumn<std::uint32_t>("claimed");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("incomplete");
    // Seven claims on a table of two entries leave 7 - 2 = 5 contexts lost.
    QTest::newRow("full") << '2' << std::uint32_t(7) << true
                          << QStringLiteral("the table of saved contexts was full: 5 threads' "
                                            "contexts were not recorded");
    QTest::newRow("unknown version") << '3' << std::uint32_t(1) << false
                                     << QStringLiteral("is not readable");
}

void tst_ContextTable::lostAndUnknown()
{
    QFETCH(char, version);
    QFETCH(std::uint32_t, claimed);
    QFETCH(bool, read);
    QFETCH(QString, incomplete);
    TableFixture fixture(version, 2, claimed);
    // An unknown version has no layout to fill entries by, so its table stays zeroed behind the
    // header.
    if (read) {
        fixture.fill(version, 0, 201, Contract::ContextTable::crashedThread, "main", 0x1000);
        fixture.fill(version, 1, 202, Contract::ContextTable::parkedThread, "worker", 0x2000);
    }
    Pelcor::RemoteMemory memory(getpid());
    std::vector<std::string> notes;
    const Pelcor::ContextTable table = Pelcor::readContextTable(memory, fixture.address(), notes);
    // Lost contexts do not make a table unreadable: the full one still yields its two entries
    // beside the note, the unknown version none.
    QCOMPARE(table.read, read);
    QCOMPARE(table.contexts.size(), std::size_t(read ? 2 : 0));
    QCOMPARE(notes.size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(notes.front()).contains(incomplete), notes.front().c_str());
}

QTEST_GUILESS_MAIN(tst_ContextTable)
#include "tst_contexttable.moc"
