// The rule that names a crash a stack overflow, which the capture and the
// analysis of a kernel core share, over a fixture of a process's mappings: the
// main thread's stack with the kernel's gap below it, a read-only mapping in
// that gap, and a thread's stack above glibc's guard page. The rows marked "no
// longer" are crashes that the capture once named overflows and the analysis
// did not.
#include "stackoverflow.h"

#include <QtTest/QtTest>

#include <csignal>

using namespace Pelcor;

namespace {

constexpr quint64 page = 4096;

// The main thread's stack, and a read-only mapping inside the gap below it.
constexpr quint64 mainStackStart = 0x7ffd00000000;
constexpr quint64 mainStackEnd = mainStackStart + 33 * page;
constexpr quint64 readOnlyEnd = mainStackStart - 64 * page;
constexpr quint64 readOnlyStart = readOnlyEnd - 16 * page;
// A thread's stack of 8 MiB above its guard page.
constexpr quint64 guardStart = 0x7f0000000000;
constexpr quint64 threadStackStart = guardStart + page;
constexpr quint64 threadStackEnd = threadStackStart + (quint64(8) << 20);

MemoryAreas fixtureAreas()
{
    return {
        {guardStart, threadStackStart, false, false, false},
        {threadStackStart, threadStackEnd, true, true, false},
        {readOnlyStart, readOnlyEnd, true, false, false},
        {mainStackStart, mainStackEnd, true, true, false},
    };
}

constexpr quint64 noAddress = ~quint64(0);

} // namespace

class tst_StackOverflowRule : public QObject
{
    Q_OBJECT

private slots:
    void overflowedStack_data();
    void overflowedStack();
    void stackAreaOf_data();
    void stackAreaOf();
};

void tst_StackOverflowRule::overflowedStack_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<quint64>("sp");
    QTest::addColumn<quint64>("address"); // noAddress: not known
    QTest::addColumn<bool>("overflow");

    QTest::newRow("main thread: push just below its stack")
        << SIGSEGV << mainStackStart << mainStackStart - 8 << true;
    QTest::newRow("main thread: stack pointer below its stack, fault at it")
        << SIGSEGV << mainStackStart - 3 * page << mainStackStart - 3 * page << true;
    QTest::newRow("main thread: large frame, fault at the far end of the gap")
        << SIGSEGV << mainStackStart + 64 << mainStackStart - 256 * page << true;
    QTest::newRow("main thread: SIGBUS just below its stack")
        << SIGBUS << mainStackStart + 16 << mainStackStart - 16 << true;
    QTest::newRow("main thread: stack pointer below its stack, no address known")
        << SIGSEGV << mainStackStart - 2 * page << noAddress << true;
    QTest::newRow("thread: fault in its guard page")
        << SIGSEGV << threadStackStart + 32 << threadStackStart - 8 << true;
    QTest::newRow("thread: stack pointer in its guard page")
        << SIGSEGV << guardStart + page / 2 << guardStart + page / 2 - 8 << true;

    // The main thread's stack grows as it is touched: a fault in the deepest
    // call it ever made finds the stack pointer near its low end.
    QTest::newRow("no longer: main thread, null dereference near the low end of its stack")
        << SIGSEGV << mainStackStart + 256 << quint64(0) << false;
    QTest::newRow("no longer: thread, abort near the low end of its stack")
        << SIGABRT << threadStackStart + 128 << noAddress << false;
    QTest::newRow("no longer: main thread, fault just beyond the kernel's gap")
        << SIGSEGV << mainStackStart + 4 * page << mainStackStart - 257 * page << false;
    QTest::newRow("no longer: a signal that is no fault, stack pointer below its stack")
        << SIGABRT << mainStackStart - page << noAddress << false;
    QTest::newRow("no longer: a thread that did not crash, stack pointer in its guard page")
        << 0 << guardStart + 64 << noAddress << false;

    QTest::newRow("wild pointer far from any stack")
        << SIGSEGV << mainStackStart + 8 * page << quint64(0xdead) << false;
    QTest::newRow("fault below the stack into a readable mapping")
        << SIGSEGV << mainStackStart + 64 << readOnlyEnd - 8 << false;
    QTest::newRow("stack pointer below its stack beyond the gap")
        << SIGSEGV << mainStackStart - 257 * page << mainStackStart - 257 * page << false;
}

void tst_StackOverflowRule::overflowedStack()
{
    QFETCH(int, signal);
    QFETCH(quint64, sp);
    QFETCH(quint64, address);
    QFETCH(bool, overflow);
    StackFault fault;
    fault.signal = signal;
    fault.sp = sp;
    if (address != noAddress)
        fault.address = address;
    QCOMPARE(Pelcor::overflowedStack(fixtureAreas(), fault), overflow);
}

void tst_StackOverflowRule::stackAreaOf_data()
{
    QTest::addColumn<quint64>("sp");
    QTest::addColumn<quint64>("stackStart"); // 0: none
    QTest::newRow("inside the main thread's stack") << mainStackStart + 5 * page << mainStackStart;
    QTest::newRow("in the gap below it") << mainStackStart - 255 * page << mainStackStart;
    QTest::newRow("below the gap") << mainStackStart - 257 * page << quint64(0);
    QTest::newRow("in a thread's guard page") << guardStart + 16 << threadStackStart;
    QTest::newRow("in a read-only mapping below a stack") << readOnlyStart + 8 << mainStackStart;
    QTest::newRow("above every mapping") << mainStackEnd + 8 << quint64(0);
}

void tst_StackOverflowRule::stackAreaOf()
{
    QFETCH(quint64, sp);
    QFETCH(quint64, stackStart);
    const MemoryAreas areas = fixtureAreas();
    const MemoryArea *stack = Pelcor::stackAreaOf(areas, sp);
    QCOMPARE(stack ? stack->start : quint64(0), stackStart);
}

QTEST_APPLESS_MAIN(tst_StackOverflowRule)
#include "tst_stackoverflowrule.moc"
