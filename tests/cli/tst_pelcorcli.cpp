// pelcor's programs as command-line programs: --help and --version, --help
// against the manual page and the reference page it must agree with, and the command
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

QString usageOf(const QString &program)
{
    QProcess process;
    process.start(program, {QStringLiteral("--help")});
    return process.waitForFinished(30000) ? QString::fromUtf8(process.readAllStandardOutput())
                                          : QString();
}

QString referenceSection()
{
    return markdownSection(QStringLiteral(PELCOR_REFERENCE),
                           QStringLiteral("Command line and exit status"));
}

QString sectionOf(const QString &text, const QString &start, const QString &next)
{
    const int at = text.indexOf(start);
    if (at < 0)
        return {};
    const int end = text.indexOf(next, at + start.size());
    return text.mid(at, end < 0 ? -1 : end - at);
}

QSet<QString> optionsIn(const QString &text)
{
    return matches(text, QStringLiteral("(?<![\\w-])(--[a-z][a-z-]*)"));
}

// The exit statuses of each command: "" for pelcor's capture, else the option
// ("--send-pending") or pelcor-followup's ("--send-report").
using Statuses = QMap<QString, QSet<QString>>;

// "Exit status of --reanalyse:" and its lines "  3  ...".
Statuses statusesInUsage(const QString &usage)
{
    Statuses statuses;
    const QRegularExpression heading(QStringLiteral("^Exit status(?: of (--[a-z-]+))?:$"));
    const QRegularExpression status(QStringLiteral("^  (\\d+)  "));
    QString command;
    bool inStatuses = false;
    for (const QString &line : usage.split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch match = heading.match(line); match.hasMatch()) {
            command = match.captured(1);
            inStatuses = true;
        } else if (const QRegularExpressionMatch match = status.match(line); match.hasMatch()) {
            if (inStatuses)
                statuses[command].insert(match.captured(1));
        } else if (!line.startsWith(QLatin1String("     "))) {
            inStatuses = false;
        }
    }
    return statuses;
}

// EXIT STATUS's ".TP .B 3" entries, pelcor's first, then one ".SS" for each command.
Statuses statusesInManual(const QString &manual)
{
    Statuses statuses;
    const QStringList blocks
        = sectionOf(manual, QStringLiteral("\n.SH EXIT STATUS\n"), QStringLiteral("\n.SH "))
              .split(QStringLiteral("\n.SS "));
    for (int i = 0; i < blocks.size(); ++i) {
        const QString title = i == 0 ? QString() : blocks.at(i).section(QLatin1Char('\n'), 0, 0);
        const QSet<QString> named = optionsIn(title);
        const QString command = named.isEmpty() ? title : *named.begin();
        statuses[command] = matches(blocks.at(i), QStringLiteral("\n\\.TP\n\\.B (\\d+)\n"));
    }
    return statuses;
}

// Tables whose rows start with a status: "| status | meaning |" is pelcor's,
// "| `--send-pending` exits with | when |" that command's.
Statuses statusesInMarkdown(const QString &text)
{
    Statuses statuses;
    const QRegularExpression status(QStringLiteral("^\\| (\\d+) \\|"));
    QString command;
    QString previous;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("|---"))) {
            const QSet<QString> named = optionsIn(previous);
            command = named.isEmpty() ? QString() : *named.begin();
        } else if (const QRegularExpressionMatch match = status.match(line); match.hasMatch()) {
            statuses[command].insert(match.captured(1));
        }
        previous = line;
    }
    return statuses;
}

QString tableRowsOf(const QString &markdown)
{
    QStringList rows;
    for (const QString &line : markdown.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('|')))
            rows << line;
    }
    return rows.join(QLatin1Char('\n'));
}

// The bounds a text names, by the three words before them: "gave up after" ->
// {"10 s"}. "seconds" counts as "s", a line break as a space.
using Bounds = QMap<QString, QSet<QString>>;

Bounds boundsIn(const QString &text)
{
    Bounds bounds;
    const QString plain = text.simplified();
    const QRegularExpression bound(
        QStringLiteral("(\\w+ \\w+ \\w+) (\\d+) (s|seconds|ms|KiB|MiB|GiB)\\b"));
    for (auto it = bound.globalMatch(plain); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString unit = match.captured(3) == QLatin1String("seconds") ? QStringLiteral("s")
                                                                           : match.captured(3);
        bounds[match.captured(1).toLower()].insert(match.captured(2) + QLatin1Char(' ') + unit);
    }
    return bounds;
}

} // namespace

class tst_PelcorCli : public QObject
{
    Q_OBJECT

private slots:
    void informationOptions_data();
    void informationOptions();
    void optionsAndStatusesAgree();
    void boundsAgree();
    void filesAgree();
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

// --help, the manual page and the reference page hold the same options, and
// the same exit statuses for each command.
void tst_PelcorCli::optionsAndStatusesAgree()
{
    const QString usage = usageOf(pelcor) + usageOf(followup);
    const QString manual = manualText();
    const QString reference = referenceSection();
    QVERIFY(!usage.isEmpty() && !manual.isEmpty() && !reference.isEmpty());

    const QSet<QString> options = optionsIn(usage);
    QVERIFY2(options.contains(QStringLiteral("--pid"))
                 && options.contains(QStringLiteral("--send-report")),
             qPrintable(usage));
    QCOMPARE(optionsIn(manual), options);
    QCOMPARE(optionsIn(reference), options);

    const Statuses statuses = statusesInUsage(usageOf(pelcor));
    QCOMPARE(
        statuses.keys(),
        (QStringList{QString(), QStringLiteral("--reanalyse"), QStringLiteral("--send-pending")}));
    // pelcor-followup's own commands, and --send-pending as pelcor gives it.
    Statuses all = statusesInUsage(usageOf(followup));
    QCOMPARE(all.take(QStringLiteral("--send-pending")),
             statuses.value(QStringLiteral("--send-pending")));
    all.insert(statuses);
    QCOMPARE(statusesInManual(manual), all);
    QCOMPARE(statusesInMarkdown(reference), all);
    // Sending reports has --send-pending's table too.
    QCOMPARE(statusesInMarkdown(QString::fromUtf8(readAll(QStringLiteral(PELCOR_SENTRY_PAGE))))
                 .value(QStringLiteral("--send-pending")),
             all.value(QStringLiteral("--send-pending")));
}

// A bound that --help names ("gave up after 10 s") has the same value in the
// manual page and the reference page; one that their exit statuses name is in
// --help. pelcor's usage and the capture's watchdog agree at compile time.
void tst_PelcorCli::boundsAgree()
{
    const QString usage = usageOf(pelcor) + usageOf(followup);
    const QString manual = manualText();
    const QString reference = referenceSection();
    const Bounds named = boundsIn(usage);
    QVERIFY2(named.contains(QStringLiteral("gave up after")), qPrintable(usage));
    const Bounds inManual = boundsIn(manual);
    const Bounds inReference = boundsIn(reference);
    for (auto it = named.cbegin(); it != named.cend(); ++it) {
        QVERIFY2(inManual.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(" in the manual page")));
        QVERIFY2(inReference.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(" in the reference page")));
    }
    Bounds inStatuses = boundsIn(
        sectionOf(manual, QStringLiteral("\n.SH EXIT STATUS\n"), QStringLiteral("\n.SH ")));
    inStatuses.insert(boundsIn(tableRowsOf(reference)));
    for (auto it = inStatuses.cbegin(); it != inStatuses.cend(); ++it)
        QVERIFY2(named.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(" in --help")));
}

// The files the reference page names are in the manual page.
void tst_PelcorCli::filesAgree()
{
    const QString files
        = markdownSection(QStringLiteral(PELCOR_REFERENCE), QStringLiteral("Files"));
    QVERIFY(!files.isEmpty());
    const QString manual = manualText();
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
