// pelcor's reader of what the crashed process tells it through the environment
// and the metadata file: malformed entries leave their fact unknown and never
// pass for another one.
#include "channel.h"

#include "contract/channel.h"

#include <QtTest/QtTest>

// Exercises the reader at three depths: the decoder for a single value, the scan of a whole
// environment, and one entry encoded with the library's own rule and read back. Qt Test runs each
// _data slot first and then the slot of the same name once per row, so the column names and types
// have to match the QFETCH lines. Each row builds its own facts, so nothing carries over from one
// row to the next.
class tst_Channel : public QObject
{
    Q_OBJECT

private slots:
    void decoding_data();
    void decoding();
    void entries_data();
    void entries();
    void encodedCommandLineRoundTrips_data();
    void encodedCommandLineRoundTrips();
};

void tst_Channel::decoding_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");

    QTest::newRow("plain") << QByteArray("/usr/bin/viewer") << QByteArray("/usr/bin/viewer");
    QTest::newRow("escapes, either case") << QByteArray("a%20b%3d%3Dc") << QByteArray("a b==c");
    // The length 5 counts x, NUL, y, line feed and z. Without it the literal would end at the NUL
    // and the row would expect only "x".
    QTest::newRow("NUL and line break") << QByteArray("x%00y%0Az") << QByteArray("x\0y\nz", 5);
    QTest::newRow("not two hex digits stays") << QByteArray("100%") << QByteArray("100%");
    QTest::newRow("one digit at the end stays") << QByteArray("a%4") << QByteArray("a%4");
    QTest::newRow("non-hex stays") << QByteArray("%zz%4g") << QByteArray("%zz%4g");
}

void tst_Channel::decoding()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, decoded);
    const std::string result = Pelcor::decodeChannelValue(encoded.toStdString());
    QCOMPARE(QByteArray(result.data(), int(result.size())), decoded);
}

void tst_Channel::entries_data()
{
    QTest::addColumn<QByteArrayList>("environment");
    QTest::addColumn<bool>("hasTable");
    QTest::addColumn<quint64>("table");
    QTest::addColumn<bool>("restartAllowed");
    QTest::addColumn<QByteArrayList>("commandLine"); // empty: unknown

    QTest::newRow("none: an older library")
        << QByteArrayList{"PATH=/usr/bin"} << false << quint64(0) << true << QByteArrayList();
    // The value has to be split at plain spaces before decoding, or "two%20words" would fall into
    // two arguments. The trailing space starts a fourth, empty argument.
    QTest::newRow("all well")
        << QByteArrayList{"OSTREL_CONTEXT_TABLE=0x7ffd0000a000", "OSTREL_RESTART_ALLOWED=0",
                          "OSTREL_APP_COMMAND_LINE=/bin/app %2Dx two%20words "}
        << true << quint64(0x7ffd0000a000) << false
        << QByteArrayList{"/bin/app", "-x", "two words", ""};
    // An address needs its 0x. An empty command line counts as unknown, not as one empty argument,
    // and a restart stays allowed unless the value is understood.
    QTest::newRow("malformed values: unknown")
        << QByteArrayList{"OSTREL_CONTEXT_TABLE=7ffd", "OSTREL_RESTART_ALLOWED=yes",
                          "OSTREL_APP_COMMAND_LINE="}
        << false << quint64(0) << true << QByteArrayList();
    // A 1 and sixteen zeros is 2 to the 64th, one more than 64 bits hold. It must be refused, not
    // wrapped to address 0.
    QTest::newRow("address too long or not hex")
        << QByteArrayList{"OSTREL_CONTEXT_TABLE=0x10000000000000000"} << false << quint64(0)
        << true << QByteArrayList();
    QTest::newRow("longer or shorter names are not entries")
        << QByteArrayList{"OSTREL_CONTEXT_TABLEX=0x10", "OSTREL_RESTART=0",
                          "OSTREL_RESTART_ALLOWED"}
        << false << quint64(0) << true << QByteArrayList();
}

void tst_Channel::entries()
{
    QFETCH(QByteArrayList, environment);
    QFETCH(bool, hasTable);
    QFETCH(quint64, table);
    QFETCH(bool, restartAllowed);
    QFETCH(QByteArrayList, commandLine);

    std::vector<const char *> entries;
    for (const QByteArray &entry : environment)
        entries.push_back(entry.constData());
    // The reader gets no count, so the null pointer ends the list as it does in environ.
    entries.push_back(nullptr);
    const Pelcor::ChannelFacts facts = Pelcor::readChannel(entries.data());
    QCOMPARE(facts.hasContextTable, hasTable);
    QCOMPARE(quint64(facts.contextTableAddress), table);
    QCOMPARE(facts.restartAllowed, restartAllowed);
    QCOMPARE(facts.hasCommandLine, !commandLine.isEmpty());
    QByteArrayList arguments;
    for (const std::string &argument : facts.commandLine)
        arguments << QByteArray(argument.data(), int(argument.size()));
    QCOMPARE(arguments, commandLine);
}

namespace {

// As the library's writer forms the entry: each argument encoded with the
// shared rule, separated by single spaces.
std::string encodedCommandLine(const QByteArrayList &arguments)
{
    using namespace Ostrel::Contract::ChannelEncoding;
    std::string value;
    for (const QByteArray &argument : arguments) {
        // Compares addresses, not values: in {"", "-x", ""} the last argument equals the first and
        // still needs its separator.
        if (&argument != &arguments.first())
            value += ' ';
        for (const char c : argument) {
            char encoded[maxEncodedSize];
            // encodeByte returns how many characters it wrote, and only those are appended. The
            // cast keeps bytes above 127 from arriving as negative values.
            value.append(encoded, encodeByte(static_cast<unsigned char>(c), encoded));
        }
    }
    return std::string(Ostrel::Contract::ChannelName::commandLine) + '=' + value;
}

QByteArray everyByte()
{
    QByteArray bytes;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int byte = 0; byte < 256; ++byte)
        bytes += char(byte);
    return bytes;
}

} // namespace

// The encoding the library writes with and the decoding pelcor reads with must
// agree byte for byte, and no encoded byte may pass for the separator.
void tst_Channel::encodedCommandLineRoundTrips_data()
{
    QTest::addColumn<QByteArrayList>("arguments");

    QTest::newRow("every byte") << QByteArrayList{"/bin/app", everyByte()};
    // "%41" has to come back as those three characters and not as "A", so the percent sign must
    // itself be encoded.
    QTest::newRow("spaces and what looks encoded")
        << QByteArrayList{"/bin/app", "two words", "%41", "100%", "a%2", " "};
    QTest::newRow("empty arguments") << QByteArrayList{"", "-x", ""};
}

void tst_Channel::encodedCommandLineRoundTrips()
{
    QFETCH(QByteArrayList, arguments);

    Pelcor::ChannelFacts facts;
    QVERIFY(Pelcor::takeChannelEntry(facts, encodedCommandLine(arguments)));
    QVERIFY(facts.hasCommandLine);
    QByteArrayList decoded;
    for (const std::string &argument : facts.commandLine)
        decoded << QByteArray(argument.data(), int(argument.size()));
    QCOMPARE(decoded, arguments);
}

QTEST_GUILESS_MAIN(tst_Channel)
#include "tst_channel.moc"
