// The crash path's decimal text, which stands in for snprintf there: the
// reporter's --signal and --pid, and the paths of forked children.
#include "pidpath_p.h"

#include <QtTest/QtTest>

#include <climits>
#include <cstring>

// Checks the decimal formatter through two data-driven tests, each fed by the slot of the same
// name ending in _data. The first takes the expected text from QByteArray::number plus the suffix,
// and wants the returned length to leave out the NUL. The second passes sizes that are too small
// and wants 0 back with the buffer untouched.
class TstFormatDecimal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesAsPrintfDoes_data();
    void writesAsPrintfDoes();
    void leavesBufferAloneWhenTooSmall_data();
    void leavesBufferAloneWhenTooSmall();
};

void TstFormatDecimal::writesAsPrintfDoes_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("suffix");

    QTest::newRow("zero") << qint64(0) << QByteArray();
    QTest::newRow("signal number") << qint64(11) << QByteArray();
    QTest::newRow("process id with suffix") << qint64(4194304) << QByteArray(".ini");
    QTest::newRow("largest int") << qint64(INT_MAX) << QByteArray();
    QTest::newRow("negative") << qint64(-5) << QByteArray();
    QTest::newRow("smallest int") << qint64(INT_MIN) << QByteArray();
    QTest::newRow("largest long long") << qint64(LLONG_MAX) << QByteArray("/status");
    // Has no positive counterpart in 64 bits, so negating it as a signed value would overflow.
    QTest::newRow("smallest long long") << qint64(LLONG_MIN) << QByteArray();
}

void TstFormatDecimal::writesAsPrintfDoes()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, suffix);
    const QByteArray expected = QByteArray::number(value) + suffix;

    char buffer[40];
    // With no zero bytes beforehand, a missing NUL makes the text comparison below fail.
    memset(buffer, 'x', sizeof buffer);
    const std::size_t length
        = Ostrel::formatDecimal(buffer, sizeof buffer, value, suffix.constData());
    QCOMPARE(length, std::size_t(expected.size()));
    QCOMPARE(QByteArray(buffer), expected);

    // Exactly the room the text and its NUL take is enough.
    char exact[40];
    // For 4194304 with ".ini" the text has 11 characters, so the size passed is 12 and the result
    // 11.
    QCOMPARE(
        Ostrel::formatDecimal(exact, std::size_t(expected.size()) + 1, value, suffix.constData()),
        std::size_t(expected.size()));
    QCOMPARE(QByteArray(exact), expected);
}

void TstFormatDecimal::leavesBufferAloneWhenTooSmall_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("suffix");
    QTest::addColumn<int>("size");

    QTest::newRow("no room for the NUL") << qint64(123) << QByteArray() << 3;
    // The digits alone would fit in 6 bytes, but "123.ini" needs 8 with its NUL.
    QTest::newRow("no room for the suffix") << qint64(123) << QByteArray(".ini") << 6;
    // "123" and its NUL would fill the 4 bytes exactly; the minus sign makes it 5.
    QTest::newRow("no room for the sign") << qint64(-123) << QByteArray() << 4;
    QTest::newRow("empty buffer") << qint64(0) << QByteArray() << 0;
}

void TstFormatDecimal::leavesBufferAloneWhenTooSmall()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, suffix);
    QFETCH(int, size);

    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    QCOMPARE(Ostrel::formatDecimal(buffer, std::size_t(size), value, suffix.constData()),
             std::size_t(0));
    // The explicit length compares all 16 bytes, so even a partial write before returning 0 fails.
    QCOMPARE(QByteArray(buffer, sizeof buffer), QByteArray(sizeof buffer, 'x'));
}

QTEST_GUILESS_MAIN(TstFormatDecimal)
#include "tst_formatdecimal.moc"
