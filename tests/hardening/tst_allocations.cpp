// From the handler's entry to the reporter's exec, the crash path allocates
// nothing: after heap corruption the allocator's lock may be held for good, and
// any allocation would hang the crash. A counting allocator is
// preloaded into the crashing application; the emergency save function (called
// first thing by the handler) arms it, and the execve() of the reporter records
// what the crashing thread allocated and freed in between, including what the
// forked child did before it executed the reporter.
#include "crashtest.h"

#include <QtTest/QtTest>

using namespace CrashTest;

class tst_Allocations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crashPathAllocatesNothing_data();
    void crashPathAllocatesNothing();
};

namespace {

struct ExecRecord
{
    QByteArray path;
    int allocations = -1;
    int frees = -1;
    QByteArray events;
};

QList<ExecRecord> readExecRecords(const QString &path)
{
    QList<ExecRecord> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArrayList fields = line.split(' ');
        if (fields.size() != 5 || fields.at(0) != "exec")
            continue;
        ExecRecord record;
        record.path = fields.at(1);
        record.allocations = fields.at(2).mid(int(qstrlen("allocations="))).toInt();
        record.frees = fields.at(3).mid(int(qstrlen("frees="))).toInt();
        record.events = fields.at(4).mid(int(qstrlen("events=")));
        records << record;
    }
    return records;
}

} // namespace

void tst_Allocations::initTestCase()
{
    if (builtWithAddressSanitizer())
        QSKIP("The sanitizer's allocator cannot be combined with a preloaded counting allocator");
}

void tst_Allocations::crashPathAllocatesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("withMetadata");
    QTest::addColumn<int>("allocations");
    QTest::addColumn<int>("frees");

    const QStringList armed{QStringLiteral("--gui"), QStringLiteral("--arm-alloc-counter")};
    QTest::newRow("smallest command line") << armed << false << 0 << 0;
    QTest::newRow("every option, metadata file")
        << (armed
            + QStringList{QStringLiteral("--about"), QStringLiteral("1.0,prog,bugs@x,product"),
                          QStringLiteral("--nolvainit"), QStringLiteral("--flags"),
                          QStringLiteral("2")})
        << true << 0 << 0;
    QTest::newRow("descriptors kept")
        << (armed + QStringList{QStringLiteral("--flags"), QStringLiteral("1")}) << false << 0 << 0;
    QTest::newRow("auto-restart first")
        << (armed + QStringList{QStringLiteral("--flags"), QStringLiteral("8")}) << false << 0 << 0;
    // The counter sees what a save function does after arming: the figure above
    // is not the counter failing to count.
    QTest::newRow("control: save function allocates once")
        << QStringList{QStringLiteral("--gui"), QStringLiteral("--arm-alloc-counter-and-alloc")}
        << false << 1 << 1;
}

void tst_Allocations::crashPathAllocatesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, withMetadata);
    QFETCH(int, allocations);
    QFETCH(int, frees);

    Sandbox sandbox;
    sandbox.installReporter();
    if (withMetadata) {
        if (!canFakeCorePattern())
            QSKIP("A core pattern piped to systemd-coredump needs root (private mount namespace)");
        sandbox.installCoredumpProcessor();
        sandbox.setCorePattern("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
    }
    const QString execLog = sandbox.path() + QStringLiteral("/exec-log");
    sandbox.environment().insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ALLOCCOUNT_LIBRARY));
    sandbox.environment().insert(QStringLiteral("ALLOCCOUNT_LOG"), execLog);

    Result result = sandbox.run(arguments);
    QVERIFY(result.finished);
    QVERIFY2(result.log.contains("alloc counter found"), result.log.join('\n').constData());
    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY(result.reporterArguments().contains("offscreen"));
    if (withMetadata)
        QVERIFY(sandbox.metadataFile(result.pid).contains("\nplatform=offscreen\n"));

    const QByteArray reporterPath
        = QFile::encodeName(sandbox.libexecDir() + QStringLiteral("/pelcor"));
    const QList<ExecRecord> records = readExecRecords(execLog);
    const auto reporter = std::find_if(records.cbegin(), records.cend(),
                                       [&](const ExecRecord &r) { return r.path == reporterPath; });
    QVERIFY2(reporter != records.cend(), "no record of the reporter's exec");
    const QByteArray what = "counted: " + reporter->events;
    QVERIFY2(reporter->allocations == allocations, what.constData());
    QVERIFY2(reporter->frees == frees, what.constData());
    // The control's own block, and nothing else.
    if (allocations > 0)
        QCOMPARE(reporter->events, QByteArray("malloc:16,free:0"));
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_Allocations)
#include "tst_allocations.moc"
