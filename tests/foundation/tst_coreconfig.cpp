// The core-pattern reader against fixture files shaped like the kernel's setting.
#include "coreconfig_p.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class TstCoreConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsFirstLine_data();
    void readsFirstLine();
};

void TstCoreConfig::readsFirstLine_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("isProcess");
    // Independent of isProcess: the rows below contain all four combinations of the two.
    QTest::addColumn<bool>("isCoredumpd");

    QTest::newRow("systemd-coredump pipe")
        << true << QByteArray("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n") << true
        << true;
    QTest::newRow("other collector pipe")
        << true
        << QByteArray("|/usr/share/apport/apport -p%p -s%s -c%c -d%d -P%P -u%u -g%g -- %E\n")
        << true << false;
    QTest::newRow("file template") << true << QByteArray("core.%e.%p\n") << false << false;
    QTest::newRow("missing file") << false << QByteArray() << false << false;
    // Gives the same answers as a missing file, so a reader of the class cannot tell the two
    // apart.
    QTest::newRow("empty file") << true << QByteArray() << false << false;
    // The first byte alone decides isProcess; neither a program name nor a line end has to follow.
    QTest::newRow("pipe sign alone") << true << QByteArray("|\n") << true << false;
    QTest::newRow("pipe sign alone, no LF") << true << QByteArray("|") << true << false;
    QTest::newRow("systemd-coredump only on line 2")
        << true << QByteArray("|/usr/bin/collector %p\n|/usr/lib/systemd/systemd-coredump %P\n")
        << true << false;
    // The name counts anywhere in the first line, and no pipe sign is needed for it.
    QTest::newRow("template naming systemd-coredump after its first character")
        << true << QByteArray("/var/lib/systemd-coredump/core.%p\n") << false << true;
    // The search is for the exact bytes: no case folding, no trimming.
    QTest::newRow("different case")
        << true << QByteArray("|/usr/lib/systemd/Systemd-Coredump %P\n") << true << false;
    QTest::newRow("blank before pipe sign")
        << true << QByteArray(" |/usr/lib/systemd/systemd-coredump %P\n") << false << true;
    QTest::newRow("CRLF, systemd-coredump pipe")
        << true << QByteArray("|/lib/systemd/systemd-coredump %P %u %g\r\n") << true << true;
    QTest::newRow("CRLF, systemd-coredump on line 2")
        << true << QByteArray("|/usr/bin/collector\r\n/lib/systemd/systemd-coredump\r\n") << true
        << false;
    // The name starts at offset 5015 (14 bytes of command, 5000 of filler, one space), so reading
    // just a first block of 4096 bytes would miss it.
    QTest::newRow("long first line")
        << true << QByteArray("|/usr/bin/env " + QByteArray(5000, 'x') + " systemd-coredump %P\n")
        << true << true;
}

void TstCoreConfig::readsFirstLine()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, isProcess);
    QFETCH(bool, isCoredumpd);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("core_pattern"));
    // The directory is new and empty, so leaving the file out is enough for the missing-file row.
    if (exists) {
        // The file object ends with this block, which flushes and closes it; otherwise the reader
        // below could find the content still buffered and the file empty.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    // Reading from the given path keeps the result independent of the machine's own core pattern.
    const Ostrel::CoreConfig config(path);
    QCOMPARE(config.isProcess(), isProcess);
    QCOMPARE(config.isCoredumpd(), isCoredumpd);
}

QTEST_GUILESS_MAIN(TstCoreConfig)

#include "tst_coreconfig.moc"
