// Threads started in a program that links the library get an alternate signal
// stack of the library's before their start routine runs, however they are
// created, and give it back when they end, however they end.
#include <ostrel.h>

#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtTest/QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <climits>
#include <pthread.h>

namespace {

// Size of the calling thread's alternate signal stack; 0 without one.
std::size_t signalStackSize()
{
    stack_t stack{};
    if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE))
        return 0;
    return stack.ss_size;
}

int mappingCount()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    return maps.readAll().count('\n');
}

void *recordStackSize(void *size)
{
    *static_cast<std::size_t *>(size) = signalStackSize();
    return nullptr;
}

void *exitEarly(void *)
{
    pthread_exit(nullptr);
}

void *waitForCancellation(void *)
{
    for (;;)
        pause();
}

enum class Ending { Return, Exit, Cancel };

void startAndJoin(Ending ending, const pthread_attr_t *attributes = nullptr)
{
    pthread_t thread;
    std::size_t ignored = 0;
    void *(*routine)(void *) = recordStackSize;
    if (ending == Ending::Exit)
        routine = exitEarly;
    else if (ending == Ending::Cancel)
        routine = waitForCancellation;
    QCOMPARE(pthread_create(&thread, attributes, routine, &ignored), 0);
    if (ending == Ending::Cancel)
        pthread_cancel(thread);
    pthread_join(thread, nullptr);
}

} // namespace

class tst_ThreadStacks : public QObject
{
    Q_OBJECT

private slots:
    void everyKindOfThreadHasOne();
    void threadsGiveThemBack_data();
    void threadsGiveThemBack();
};

void tst_ThreadStacks::everyKindOfThreadHasOne()
{
    // Links the library: the start-up routine is not needed for the wrapper.
    QVERIFY(&Ostrel::setCrashHandler != nullptr);

    std::atomic<std::size_t> fromStd{0};
    std::thread([&] { fromStd = signalStackSize(); }).join();
    QVERIFY(fromStd >= 64 * 1024);

    std::atomic<std::size_t> fromQThread{0};
    std::unique_ptr<QThread> thread(QThread::create([&] { fromQThread = signalStackSize(); }));
    thread->start();
    QVERIFY(thread->wait(10000));
    QCOMPARE(fromQThread.load(), fromStd.load());

    std::atomic<std::size_t> fromPool{0};
    QThreadPool pool;
    pool.start([&] { fromPool = signalStackSize(); });
    QVERIFY(pool.waitForDone(10000));
    QCOMPARE(fromPool.load(), fromStd.load());

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN);
    pthread_t small;
    std::size_t fromSmall = 0;
    QCOMPARE(pthread_create(&small, &attributes, recordStackSize, &fromSmall), 0);
    pthread_join(small, nullptr);
    pthread_attr_destroy(&attributes);
    QCOMPARE(fromSmall, fromStd.load());
}

void tst_ThreadStacks::threadsGiveThemBack_data()
{
    QTest::addColumn<int>("ending");
    QTest::newRow("start routine returns") << int(Ending::Return);
    QTest::newRow("pthread_exit") << int(Ending::Exit);
    QTest::newRow("cancelled") << int(Ending::Cancel);
}

void tst_ThreadStacks::threadsGiveThemBack()
{
    QFETCH(int, ending);

    // The first threads fill glibc's cache of thread stacks and the allocator's
    // arenas; after that the number of mappings must stay flat.
    for (int i = 0; i < 20; ++i)
        startAndJoin(Ending(ending));
    const int before = mappingCount();
    for (int i = 0; i < 200; ++i)
        startAndJoin(Ending(ending));
    const int after = mappingCount();
    QVERIFY2(after <= before + 4,
             qPrintable(QStringLiteral("%1 mappings before, %2 after").arg(before).arg(after)));
}

QTEST_GUILESS_MAIN(tst_ThreadStacks)
#include "tst_threadstacks.moc"
