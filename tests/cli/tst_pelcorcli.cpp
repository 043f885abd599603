// pelcor's programs as command-line programs: --help and --version, the
// manual page against the reference page it must agree with, and the command
// that pelcor's hints name.
#include "pelcorcommand.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

const QString pelcor = QStringLiteral(PELCOR_PATH);
const QString followup = QStringLiteral(PELCOR_FOLLOWUP_PATH);
const QByteArray version = QByteArrayLiteral(PELCOR_VERSION);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One "## " section of a Markdown page.
QString markdownSection(const QString &path, const QString &heading)
{
    const QString text = QString::fromUtf8(readAll(path));
    const int start = text.indexOf(QStringLiteral("\n## ") + heading + QLatin1Char('\n'));
    if (start < 0)
        return {};
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    return text.mid(start, end < 0 ? -1 : end - start);
}

QSet<QString> matches(const QString &text, const QString &pattern)
{
    QSet<QString> found;
    for (auto it = QRegularExpression(pattern).globalMatch(text); it.hasNext();)
        found.insert(it.next().captured(1));
    return found;
}

// The man page's text as a reader sees it, with troff's escaped hyphens plain.
QString manualText()
{
    return QString::fromUtf8(readAll(QStringLiteral(PELCOR_MANUAL)))
        .replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

} // namespace

class tst_PelcorCli : public QObject
{
    Q_OBJECT

private slots:
    void informationOptions_data();
    void informationOptions();
    void manualPageAgreesWithReference();
    void manualPageRendersCleanly();
    void commandInHints_data();
    void commandInHints();
};

void tst_PelcorCli::informationOptions_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("outputWritable");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArray>("expectedStart"); // of standard output

    const QStringList help{QStringLiteral("--help")};
    const QStringList versionOption{QStringLiteral("--version")};
    QTest::newRow("pelcor --help") << pelcor << help << true << 0 << QByteArray("Usage: pelcor ");
    QTest::newRow("pelcor --version")
        << pelcor << versionOption << true << 0 << QByteArray("pelcor (Ostrel) " + version + '\n');
    QTest::newRow("pelcor-followup --help")
        << followup << help << true << 0 << QByteArray("Usage: pelcor-followup ");
    QTest::newRow("pelcor-followup --version")
        << followup << versionOption << true << 0
        << QByteArray("pelcor-followup (Ostrel) " + version + '\n');
    // A crash's command line carries the application's texts as values: one
    // that reads --help is a value, and pelcor treats it as a bad command line
    // (no --pid), not as a request for its usage.
    QTest::newRow("--help as a value")
        << pelcor << QStringList{QStringLiteral("--appname"), QStringLiteral("--help")} << true << 2
        << QByteArray();
    QTest::newRow("standard output cannot be written")
        << pelcor << help << false << 1 << QByteArray();
}

void tst_PelcorCli::informationOptions()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, outputWritable);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArray, expectedStart);

    QProcess process;
    if (!outputWritable)
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
    process.start(program, arguments);
    QVERIFY2(process.waitForFinished(30000), qPrintable(program));
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == expectedStatus, errors.constData());
    if (expectedStart.isEmpty()) {
        QVERIFY2(output.isEmpty(), output.constData());
        QVERIFY(!errors.isEmpty());
    } else {
        QVERIFY2(output.startsWith(expectedStart), output.constData());
        QVERIFY2(errors.isEmpty(), errors.constData());
    }
}

// The manual page says what the reference page says: every option of the
// command line, and every exit status with its number. The usage text names
// every option too.
void tst_PelcorCli::manualPageAgreesWithReference()
{
    const QString reference = markdownSection(QStringLiteral(PELCOR_REFERENCE),
                                              QStringLiteral("Command line and exit status"));
    QVERIFY(!reference.isEmpty());
    const QSet<QString> options = matches(reference, QStringLiteral("`(--[a-z-]+)"));
    QVERIFY2(options.contains(QStringLiteral("--pid"))
                 && options.contains(QStringLiteral("--send-pending")),
             qPrintable(reference));
    const QSet<QString> statuses = matches(reference, QStringLiteral("\n\\| (\\d+) \\|"));
    QVERIFY(statuses.contains(QStringLiteral("0")));

    const QString manual = manualText();
    const int exitSection = manual.indexOf(QStringLiteral("\n.SH EXIT STATUS\n"));
    QVERIFY(exitSection > 0);
    const QString exitStatuses = manual.mid(
        exitSection, manual.indexOf(QStringLiteral("\n.SH "), exitSection + 1) - exitSection);
    const QSet<QString> manualStatuses
        = matches(exitStatuses, QStringLiteral("\n\\.TP\n\\.B (\\d+)\n"));
    QCOMPARE(manualStatuses, statuses);

    QProcess process;
    process.start(pelcor, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    const QString usage = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString &option : options) {
        QVERIFY2(manual.contains(option),
                 qPrintable(option + QStringLiteral(" is not in the manual page")));
        QVERIFY2(usage.contains(option),
                 qPrintable(option + QStringLiteral(" is not in pelcor --help")));
    }

    // The capture's watchdog, in the same seconds everywhere.
    const QSet<QString> watchdog
        = matches(reference, QStringLiteral("the capture gave up after (\\d+) s"));
    QCOMPARE(watchdog.size(), 1);
    QCOMPARE(matches(exitStatuses, QStringLiteral("gave up after (\\d+) seconds")), watchdog);
    QCOMPARE(matches(usage, QStringLiteral("gave up after (\\d+) s")), watchdog);

    // The files the reference page names.
    const QString files
        = markdownSection(QStringLiteral(PELCOR_REFERENCE), QStringLiteral("Files"));
    QVERIFY(!files.isEmpty());
    for (const QString &name :
         {QStringLiteral("pelcor.conf"), QStringLiteral("ostrel/reports/"),
          QStringLiteral("ostrel-metadata/"), QStringLiteral("report.schema.json")}) {
        QVERIFY2(files.contains(name), qPrintable(name));
        QVERIFY2(manual.contains(name), qPrintable(name));
    }
}

// groff is Debian's man page formatter (groff-base, which man-db needs).
void tst_PelcorCli::manualPageRendersCleanly()
{
    QProcess groff;
    groff.start(QStringLiteral("groff"),
                {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"),
                 QStringLiteral(PELCOR_MANUAL)});
    QVERIFY2(groff.waitForFinished(30000), "groff did not run (build.sh installs groff-base)");
    QCOMPARE(groff.exitCode(), 0);
    QCOMPARE(groff.readAllStandardError(), QByteArray());
}

void tst_PelcorCli::commandInHints_data()
{
    QTest::addColumn<QString>("searchPath"); // the entries below the scratch directory
    QTest::addColumn<QString>("link"); // given as the installed link
    QTest::addColumn<QString>("expected"); // "pelcor", or a path below the scratch directory

    // prefix/lib/libexec/pelcor is the program; prefix/bin/pelcor links to it;
    // elsewhere/pelcor is another pelcor; tools/ holds a link to prefix/bin/pelcor.
    QTest::newRow("bin/ on PATH") << "/usr/none:prefix/bin" << "prefix/bin/pelcor"
                                  << "pelcor";
    QTest::newRow("through a link to the link") << "tools" << "" << "pelcor";
    QTest::newRow("libexec itself on PATH") << "prefix/lib/libexec" << "" << "pelcor";
    QTest::newRow("another pelcor comes first")
        << "elsewhere:prefix/bin" << "prefix/bin/pelcor" << "prefix/bin/pelcor";
    QTest::newRow("bin/ not on PATH") << "/usr/none" << "prefix/bin/pelcor" << "prefix/bin/pelcor";
    QTest::newRow("no link installed")
        << "/usr/none" << "prefix/bin/absent" << "prefix/lib/libexec/pelcor";
    QTest::newRow("the link leads to another pelcor")
        << "/usr/none" << "elsewhere/pelcor" << "prefix/lib/libexec/pelcor";
    // A shell resolves it against its working directory, which the follow-up leaves.
    QTest::newRow("relative entry") << "relative" << "" << "prefix/lib/libexec/pelcor";
    QTest::newRow("empty PATH") << "" << "" << "prefix/lib/libexec/pelcor";
}

void tst_PelcorCli::commandInHints()
{
    QFETCH(QString, searchPath);
    QFETCH(QString, link);
    QFETCH(QString, expected);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QDir root(scratch.path());
    const auto program = [&root](const QString &path) {
        QFile file(root.filePath(path));
        return root.mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
            && file.write("#!/bin/sh\n") > 0
            && file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    };
    QVERIFY(program(QStringLiteral("prefix/lib/libexec/pelcor")));
    QVERIFY(program(QStringLiteral("elsewhere/pelcor")));
    QVERIFY(root.mkpath(QStringLiteral("prefix/bin")) && root.mkpath(QStringLiteral("tools")));
    QVERIFY(QFile::link(QStringLiteral("../lib/libexec/pelcor"),
                        root.filePath(QStringLiteral("prefix/bin/pelcor"))));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("prefix/bin/pelcor")),
                        root.filePath(QStringLiteral("tools/pelcor"))));

    QStringList entries;
    for (const QString &entry : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        entries << (entry.startsWith(QLatin1Char('/')) ? entry
                        : entry == QLatin1String("relative")
                        ? QDir::current().relativeFilePath(root.filePath(QStringLiteral("prefix/bin")))
                        : root.filePath(entry));
    const std::string command = Pelcor::pelcorCommandFor(
        root.filePath(QStringLiteral("prefix/lib/libexec/pelcor")).toStdString(),
        entries.join(QLatin1Char(':')).toStdString(),
        link.isEmpty() ? std::string() : root.filePath(link).toStdString());
    QCOMPARE(QString::fromStdString(command),
             expected == QLatin1String("pelcor") ? expected : root.filePath(expected));
}

QTEST_GUILESS_MAIN(tst_PelcorCli)
#include "tst_pelcorcli.moc"
