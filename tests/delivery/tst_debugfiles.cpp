// The debug images of an event against what Sentry's own tool derives from the
// same files: a debug file uploaded with `sentry-cli debug-files upload` is
// used for a frame only when its identifiers are the ones the event gives the
// frame's image.
#include "deliveryconfig.h"
#include "elfimage.h"
#include "fixturereport.h"
#include "sentryevent.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sys/utsname.h>

using namespace Pelcor;

namespace {

const char sentryCli[] = OSTREL_SENTRY_CLI;

// Generous: the first run of a node-wrapped binary on a loaded machine.
constexpr int toolTimeoutMs = 120000;

struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

ToolRun run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun result;
    result.finished = process.waitForFinished(toolTimeoutMs);
    if (!result.finished)
        process.kill();
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

// The single variant `sentry-cli debug-files check --json` finds in an ELF
// file: its debug_id, code_id, arch and features.
QJsonObject sentryCliVariant(const QString &file, QByteArray *failure)
{
    const ToolRun check = run(
        QString::fromLatin1(sentryCli),
        {QStringLiteral("debug-files"), QStringLiteral("check"), QStringLiteral("--json"), file});
    const QJsonObject answer = QJsonDocument::fromJson(check.output).object();
    const QJsonArray variants = answer[QLatin1String("variants")].toArray();
    if (!check.finished || check.exitCode != 0 || variants.size() != 1) {
        *failure
            = "sentry-cli debug-files check " + file.toUtf8() + ": " + check.output + check.errors;
        return QJsonObject();
    }
    QJsonObject variant = variants.first().toObject();
    variant.insert(QStringLiteral("features"), answer[QLatin1String("features")]);
    return variant;
}

// A report of this machine whose modules are the given files, each with the
// build-id pelcor's own reader finds in it, mapped one after another.
QJsonObject reportOfModules(const QStringList &paths)
{
    QJsonArray modules;
    quint64 start = 0x7f0000000000;
    for (const QString &path : paths) {
        const quint64 end = start + 0x100000;
        modules.append(QJsonObject{
            {QStringLiteral("path"), path},
            {QStringLiteral("start"), QStringLiteral("0x%1").arg(start, 0, 16)},
            {QStringLiteral("end"), QStringLiteral("0x%1").arg(end, 0, 16)},
            {QStringLiteral("buildId"),
             QString::fromStdString(fileBuildId(QFile::encodeName(path).toStdString()))}});
        start = end;
    }
    QJsonObject report = fixtureReport();
    report[QLatin1String("modules")] = modules;
    utsname name{};
    if (uname(&name) == 0) {
        QJsonObject system = report[QLatin1String("system")].toObject();
        system[QLatin1String("arch")] = QString::fromUtf8(name.machine);
        report[QLatin1String("system")] = system;
    }
    return report;
}

QJsonObject imageOf(const QJsonObject &event, const QString &codeFile)
{
    for (const QJsonValue &image :
         event[QLatin1String("debug_meta")][QLatin1String("images")].toArray()) {
        if (image[QLatin1String("code_file")].toString() == codeFile)
            return image.toObject();
    }
    return QJsonObject();
}

} // namespace

class tst_DebugFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void imagesAsSentryCliIdentifiesThem_data();
    void imagesAsSentryCliIdentifiesThem();

private:
    QTemporaryDir m_dir;
    QString m_program;
    QString m_debugFile;
};

void tst_DebugFiles::initTestCase()
{
    if (!QFileInfo(QString::fromLatin1(sentryCli)).isExecutable())
        QSKIP(
            "sentry-cli is not installed: ./build.sh installs it with npm ci in tools/sentry-cli");
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        QSKIP("objcopy (binutils) is not installed: it makes the separate debug file");
    QVERIFY(m_dir.isValid());
    m_program = QCoreApplication::applicationFilePath();
    // What a vendor ships beside a stripped build, as docs/symbols.md says.
    m_debugFile = m_dir.filePath(QStringLiteral("tst_debugfiles.debug"));
    const ToolRun split
        = run(objcopy, {QStringLiteral("--only-keep-debug"), m_program, m_debugFile});
    QVERIFY2(split.finished && split.exitCode == 0, split.errors.constData());
}

void tst_DebugFiles::imagesAsSentryCliIdentifiesThem_data()
{
    QTest::addColumn<QString>("module"); // as the report names it
    QTest::addColumn<QString>("checked"); // the file sentry-cli reads
    QTest::addColumn<QString>("feature"); // what that file must offer Sentry

    QTest::newRow("the program") << m_program << m_program << "symtab";
    QTest::newRow("libOstrel") << QStringLiteral(OSTREL_LIBRARY) << QStringLiteral(OSTREL_LIBRARY)
                               << "symtab";
    // The file uploaded for the program: the event's image for the program
    // must name it.
    QTest::newRow("the program's separate debug file") << m_program << m_debugFile << "debug";
}

void tst_DebugFiles::imagesAsSentryCliIdentifiesThem()
{
    QFETCH(QString, module);
    QFETCH(QString, checked);
    QFETCH(QString, feature);
    const QJsonObject report = reportOfModules({m_program, QStringLiteral(OSTREL_LIBRARY)});
    const QJsonObject image = imageOf(buildEvent(report, DeliveryConfig()), module);
    QVERIFY2(!image.isEmpty(), qPrintable(module));

    QByteArray failure;
    const QJsonObject variant = sentryCliVariant(checked, &failure);
    QVERIFY2(!variant.isEmpty(), failure.constData());
    QCOMPARE(image[QLatin1String("debug_id")].toString(),
             variant[QLatin1String("debug_id")].toString());
    QCOMPARE(image[QLatin1String("code_id")].toString(),
             variant[QLatin1String("code_id")].toString());
    QCOMPARE(image[QLatin1String("arch")].toString(), variant[QLatin1String("arch")].toString());
    const QString features = variant[QLatin1String("features")].toString();
    QVERIFY2(features.split(QStringLiteral(", ")).contains(feature), qPrintable(features));
}

QTEST_GUILESS_MAIN(tst_DebugFiles)
#include "tst_debugfiles.moc"
