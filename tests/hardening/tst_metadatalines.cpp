// Text from outside the library reaches the metadata file: the about data, the
// DISPLAY variable and the -display argument. Whatever bytes they hold, the file
// keeps one section and exactly one line per entry; an entry that would break
// its line is left out (and reported), while the reporter's command line still
// carries it.
#include "hardening.h"
#include "xserver.h"

#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <csignal>

using namespace CrashTest;
using Hardening::reporterOption;

class tst_MetadataLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void aboutData_data();
    void aboutData();
    void displayName_data();
    void displayName();

private:
    XServer m_server;
    bool m_haveServer = false;
};

namespace {

// The file's lines for a crash of the test application without flags: exe,
// [platform, display,] appname, apppath, signal, pid, then the about items.
QByteArray expectedFile(qint64 pid, const QByteArrayList &beforeAppname,
                        const QByteArrayList &afterPid)
{
    const QByteArray exe = QFile::encodeName(crashApp());
    QByteArrayList lines{"[Ostrel]", "exe=" + exe};
    lines << beforeAppname;
    lines << "appname=crashapp"
          << "apppath=" + exe.left(exe.lastIndexOf('/')) << "signal=11"
          << "pid=" + QByteArray::number(pid);
    lines << afterPid;
    return lines.join('\n') + '\n';
}

QByteArray skippedMessage(const QByteArray &key, const QByteArray &value)
{
    return "Failed to generate metadata line for '" + key + "', '" + value + "'\n";
}

} // namespace

void tst_MetadataLines::initTestCase()
{
    if (!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        m_haveServer = m_server.start();
}

void tst_MetadataLines::cleanupTestCase()
{
    m_server.stop();
}

void tst_MetadataLines::aboutData_data()
{
    QTest::addColumn<int>("item"); // 0 version, 1 program name, 2 bug address, 3 product name
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("line"); // empty: the entry is left out

    QTest::newRow("LF: keys and a section injected")
        << 3 << QByteArray("foo\nexe=/usr/bin/innocent\npid=1\n[Extra]") << QByteArray();
    QTest::newRow("CR") << 0 << QByteArray("1.0\rpid=1") << QByteArray();
    QTest::newRow("CR LF") << 2 << QByteArray("bugs\r\npid=1") << QByteArray();
    // The item is a C string: the value, on the command line and in the file,
    // ends at the NUL, and what follows it is never seen.
    QTest::newRow("NUL before a line break")
        << 1 << QByteArray("prog\0\npid=1", 11) << QByteArray("programname=prog");
    QTest::newRow("equals signs") << 1 << QByteArray("a=b==c") << QByteArray("programname=a=b==c");
    QTest::newRow("brackets") << 3 << QByteArray("[Extra] x]")
                              << QByteArray("productname=[Extra] x]");
    // "appversion=", the value and the LF: 1023 bytes fit the writer's line, 1024 do not.
    QTest::newRow("1023-byte line")
        << 0 << QByteArray(1011, 'v') << "appversion=" + QByteArray(1011, 'v');
    QTest::newRow("1024-byte line") << 0 << QByteArray(1012, 'v') << QByteArray();
}

void tst_MetadataLines::aboutData()
{
    QFETCH(int, item);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, line);
    if (!canFakeCorePattern())
        QSKIP("The metadata file needs a piped core pattern for the run (root, private mount "
              "namespace)");

    static const char *const keys[]
        = {"--appversion", "--programname", "--bugaddress", "--productname"};
    QByteArrayList items{"", "", "", ""};
    items[item] = value.toHex();

    Sandbox sandbox;
    sandbox.installReporter();
    Hardening::useCoredumpd(sandbox);
    Result result
        = sandbox.run({QStringLiteral("--about-hex"), QString::fromLatin1(items.join(','))});
    QVERIFY(result.finished);
    QVERIFY(sandbox.waitForReport(result, "done"));
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGSEGV);

    const QByteArray cString(value.constData()); // up to the first NUL
    QCOMPARE(
        sandbox.metadataFileBeforeChannel(result.pid),
        expectedFile(result.pid, {}, line.isEmpty() ? QByteArrayList() : QByteArrayList{line}));
    QCOMPARE(result.standardError.contains(skippedMessage(keys[item], cString)), line.isEmpty());
    // The command line keeps the option whichever way the file went (the report
    // shows a value with line breaks cut at the first one).
    QVERIFY(result.reporterArguments().contains(keys[item]));
    if (!cString.contains('\n'))
        QCOMPARE(reporterOption(result, keys[item]), cString);
    QVERIFY(!result.sanitizerReport);
}

void tst_MetadataLines::displayName_data()
{
    QTest::addColumn<bool>("argument"); // -display, or else DISPLAY
    QTest::addColumn<QByteArray>("host"); // the display name is <host>:<number>
    QTest::addColumn<bool>("written");

    // The X library takes what comes after "unix/" for a host name and ignores it,
    // so all of these reach the test's own server.
    for (const bool argument : {false, true}) {
        const char *const via = argument ? "-display" : "DISPLAY";
        QTest::addRow("%s, LF: keys and a section injected", via)
            << argument << QByteArray("unix/a\npid=1\n[Extra]\nb") << false;
        QTest::addRow("%s, CR", via) << argument << QByteArray("unix/a\rpid=1") << false;
        QTest::addRow("%s, equals signs", via) << argument << QByteArray("unix/a=b") << true;
        QTest::addRow("%s, brackets", via) << argument << QByteArray("unix/[Extra]") << true;
    }
}

void tst_MetadataLines::displayName()
{
    QFETCH(bool, argument);
    QFETCH(QByteArray, host);
    QFETCH(bool, written);
    if (!canFakeCorePattern())
        QSKIP("The metadata file needs a piped core pattern for the run (root, private mount "
              "namespace)");
    if (!m_haveServer)
        QSKIP("No Xvfb could be started");

    const QByteArray name = host + m_server.display().toLatin1();
    Sandbox sandbox;
    sandbox.installReporter();
    Hardening::useCoredumpd(sandbox);
    sandbox.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QStringList arguments{QStringLiteral("--gui")};
    if (argument)
        arguments << QStringLiteral("-display") << QString::fromLatin1(name);
    else
        sandbox.environment().insert(QStringLiteral("DISPLAY"), QString::fromLatin1(name));

    Result result = sandbox.run(arguments);
    QVERIFY(result.finished);
    QVERIFY2(sandbox.waitForReport(result, "done"), result.standardError.constData());
    QVERIFY(result.crashed);
    QCOMPARE(result.exitCode, SIGSEGV);

    QByteArrayList beforeAppname{"platform=xcb"};
    if (written)
        beforeAppname << "display=" + name;
    QCOMPARE(sandbox.metadataFileBeforeChannel(result.pid),
             expectedFile(result.pid, beforeAppname, {}));
    QCOMPARE(result.standardError.contains(skippedMessage("--display", name)), !written);
    QVERIFY(result.reporterArguments().contains("--display"));
    if (written)
        QCOMPARE(reporterOption(result, "--display"), name);
    QVERIFY(!result.sanitizerReport);
}

QTEST_GUILESS_MAIN(tst_MetadataLines)
#include "tst_metadatalines.moc"
