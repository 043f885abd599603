// The frames that tail calls leave, rebuilt from the call sites' debug
// information: a fixture library built with -O2 (tailcallmodule) runs its
// chains of tail calls in this process, and the search over this process's
// modules must find the functions that each chain passed through, or none
// where two chains lead to the same function.
#include "symboliser.h"

#include <QtTest/QtTest>

#include <elfutils/libdwfl.h>

#include <dlfcn.h>
#include <memory>
#include <unistd.h>

namespace {

struct DwflDeleter
{
    void operator()(Dwfl *dwfl) const { dwfl_end(dwfl); }
};

char *debuginfoPath = nullptr;
const Dwfl_Callbacks callbacks
    = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfoPath};

// A session over this process's modules, the fixture loaded among them.
std::unique_ptr<Dwfl, DwflDeleter> ownProcess()
{
    std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
    if (!dwfl)
        return nullptr;
    dwfl_report_begin(dwfl.get());
    const int reported = dwfl_linux_proc_report(dwfl.get(), getpid());
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
    return reported == 0 ? std::move(dwfl) : nullptr;
}

QString functionHolding(quint64 address)
{
    Dl_info info = {};
    if (!dladdr(reinterpret_cast<void *>(address), &info) || !info.dli_sname)
        return QStringLiteral("??");
    return QString::fromLatin1(info.dli_sname);
}

} // namespace

class tst_TailCalls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void framesBetweenCallerAndCallee_data();
    void framesBetweenCallerAndCallee();

private:
    void *m_fixture = nullptr;
};

void tst_TailCalls::initTestCase()
{
#if defined(__clang__)
    // clang calls the fixture's default-visibility functions through the PLT
    // and gives its call sites' addresses in DWARF 5's indexed form; the search
    // is built for, and checked on, GCC's call-site information, which is what
    // the distributions' libraries carry.
    QSKIP("the fixture's tail calls are checked in GCC builds (clang reaches them through the PLT)");
#endif
    m_fixture = dlopen(TAILCALLMODULE_PATH, RTLD_NOW);
    QVERIFY2(m_fixture, dlerror());
}

void tst_TailCalls::cleanupTestCase()
{
    if (m_fixture)
        dlclose(m_fixture);
}

void tst_TailCalls::framesBetweenCallerAndCallee_data()
{
    QTest::addColumn<QByteArray>("caller");
    QTest::addColumn<QByteArray>("callee"); // the function the chain ends in
    QTest::addColumn<QStringList>("between"); // innermost first
    QTest::newRow("one tail call") << QByteArray("callsOnce") << QByteArray("reached")
                                   << QStringList{QStringLiteral("jumpsOnce")};
    QTest::newRow("two tail calls in a row")
        << QByteArray("callsChain") << QByteArray("reached")
        << QStringList{QStringLiteral("jumpsSecond"), QStringLiteral("jumpsFirst")};
    QTest::newRow("two chains to the same function: none known")
        << QByteArray("callsEitherWay") << QByteArray("reachedTwice") << QStringList();
    QTest::newRow("a call without tail calls")
        << QByteArray("callsDirectly") << QByteArray("reached") << QStringList();
}

void tst_TailCalls::framesBetweenCallerAndCallee()
{
    QFETCH(QByteArray, caller);
    QFETCH(QByteArray, callee);
    QFETCH(QStringList, between);
    auto *run = reinterpret_cast<void *(*)()>(dlsym(m_fixture, caller.constData()));
    void *entry = dlsym(m_fixture, callee.constData());
    QVERIFY(run && entry);
    // Where the callee returns to: in the caller, past the frames that its
    // chain of tail calls did not leave.
    const quint64 returnAddress = quint64(run());
    QCOMPARE(functionHolding(returnAddress - 1), QString::fromLatin1(caller));

    const auto dwfl = ownProcess();
    QVERIFY(dwfl);
    Pelcor::Symboliser symboliser(dwfl.get());
    const QVector<quint64> frames
        = symboliser.tailCallsBetween(quint64(entry), true, returnAddress);
    QStringList functions;
    for (const quint64 pc : frames)
        functions << functionHolding(pc - 1);
    QCOMPARE(functions, between);
    // Each frame's pc is where its function returns to after its jump, as a
    // debugger gives it: that the symboliser names it as the function again.
    for (const quint64 pc : frames) {
        const QVector<Pelcor::Frame> named = symboliser.framesAt(pc, false);
        QVERIFY(!named.isEmpty() && named.last().function);
        QCOMPARE(*named.last().function, functionHolding(pc - 1));
    }
}

QTEST_GUILESS_MAIN(tst_TailCalls)
#include "tst_tailcalls.moc"
