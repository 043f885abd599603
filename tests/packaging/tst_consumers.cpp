// Programs built against the installed package the way its users build them:
// with the compiler's own defaults, through the CMake package and through
// ostrel.pc, and from the README's quick start exactly as written there.
#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString cmakeCommand = QStringLiteral(OSTREL_TEST_CMAKE);
const QString compiler = QStringLiteral(OSTREL_TEST_CXX);
const QString sanitizers = QStringLiteral(OSTREL_TEST_SANITIZERS);
const QString package = QStringLiteral(OSTREL_TEST_PACKAGE); // Ostrel, or Ostrel6 for Qt 6
const QString qtMajorVersion = QString::number(OSTREL_TEST_QT_MAJOR_VERSION);

// The README shows the Qt 6 build's CMake block and pkg-config line in a
// section of their own; the program's source is the quick start's.
const QString readmeBuildSection = OSTREL_TEST_QT_MAJOR_VERSION == 6
    ? QStringLiteral("Qt 5 and Qt 6")
    : QStringLiteral("Quick start");

// Runs program to its end in dir; output receives its standard output and error,
// after the command line when it failed.
bool runTool(const QString &program, const QStringList &arguments, const QString &dir,
             QByteArray &output,
             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(240000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    output = process.readAll();
    if (!ok)
        output.prepend(program.toLocal8Bit() + ' ' + arguments.join(QLatin1Char(' ')).toLocal8Bit()
                       + " failed:\n");
    return ok;
}

// A library built with sanitizers needs programs built the same way.
QStringList sanitizerFlags()
{
    return sanitizers.isEmpty() ? QStringList()
                                : QStringList{QStringLiteral("-fsanitize=") + sanitizers};
}

// Debian's g++ links with --as-needed, but not with sanitizers, and clang not at
// all: where the compiler does not add it, it is added here, so that every
// build checks what users of the distribution's compiler get.
QStringList distributionLinkerFlags()
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(compiler,
                sanitizerFlags()
                    + QStringList{QStringLiteral("-###"), QStringLiteral("-xc++"),
                                  QStringLiteral("/dev/null"), QStringLiteral("-o"),
                                  QStringLiteral("/dev/null")});
    probe.waitForFinished(30000);
    static const QRegularExpression asNeeded(QStringLiteral("(^|[\\s\"])--as-needed([\\s\"]|$)"));
    if (asNeeded.match(QString::fromLocal8Bit(probe.readAll())).hasMatch())
        return {};
    return {QStringLiteral("-Wl,--as-needed")};
}

QByteArrayList neededLibraries(const QString &program)
{
    QProcess readelf;
    readelf.start(QStringLiteral(OSTREL_TEST_READELF), {QStringLiteral("-d"), program});
    readelf.waitForFinished(30000);
    QByteArrayList needed;
    static const QRegularExpression entry(QStringLiteral("\\(NEEDED\\).*\\[(.*)\\]"));
    for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch match = entry.match(QString::fromLocal8Bit(line));
        if (match.hasMatch())
            needed << match.captured(1).toLocal8Bit();
    }
    return needed;
}

// The fenced blocks of one language in one "## " section of the README.
QStringList readmeBlocks(const QString &section, const QString &language)
{
    QFile file(QStringLiteral(OSTREL_TEST_README));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    const int start = text.indexOf(QStringLiteral("\n## ") + section + QLatin1Char('\n'));
    if (start < 0)
        return {};
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    const QString body = text.mid(start, end < 0 ? -1 : end - start);
    const QRegularExpression fence(QStringLiteral("\n```") + language
                                       + QStringLiteral("\n(.*?)```"),
                                   QRegularExpression::DotMatchesEverythingOption);
    QStringList blocks;
    for (auto it = fence.globalMatch(body); it.hasNext();)
        blocks << it.next().captured(1);
    return blocks;
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

class tst_Consumers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callFreeProgramIsCovered_data();
    void callFreeProgramIsCovered();
    void readmeExamplesBuild_data();
    void readmeExamplesBuild();
    void installedReporterFound_data();
    void installedReporterFound();

private:
    QString callFreeProgram(QByteArray &output);

    QString buildWithCMake(const QString &source, const QString &target,
                           const QStringList &linkerFlags, QByteArray &output);
    QProcessEnvironment pkgConfigEnvironment() const;

    QTemporaryDir m_scratch;
    QString m_prefix;
    QString m_libDir;
    QString m_callFree;
};

void tst_Consumers::initTestCase()
{
    QVERIFY(m_scratch.isValid());
    m_prefix = m_scratch.filePath(QStringLiteral("prefix"));
    m_libDir = m_prefix + QStringLiteral("/" OSTREL_TEST_LIBDIR);
    QByteArray output;
    QVERIFY2(runTool(cmakeCommand,
                     {QStringLiteral("--install"), QStringLiteral(OSTREL_TEST_BUILD_DIR),
                      QStringLiteral("--prefix"), m_prefix},
                     m_scratch.path(), output),
             output.constData());
}

// Configures and builds a CMake project against the installed package; returns
// the program's path, or an empty string.
QString tst_Consumers::buildWithCMake(const QString &source, const QString &target,
                                      const QStringList &linkerFlags, QByteArray &output)
{
    const QString build = source + QStringLiteral("-build");
    if (!runTool(cmakeCommand,
                 {QStringLiteral("-S"), source, QStringLiteral("-B"), build,
                  QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                  QStringLiteral("-DCMAKE_PREFIX_PATH=") + m_prefix,
                  QStringLiteral("-DOSTREL_PACKAGE=") + package,
                  QStringLiteral("-DQT_MAJOR_VERSION=") + qtMajorVersion,
                  QStringLiteral("-DCMAKE_CXX_COMPILER=") + compiler,
                  QStringLiteral("-DCMAKE_CXX_FLAGS=") + sanitizerFlags().join(QLatin1Char(' ')),
                  QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=") + linkerFlags.join(QLatin1Char(' '))},
                 m_scratch.path(), output)
        || !runTool(cmakeCommand, {QStringLiteral("--build"), build}, m_scratch.path(), output))
        return QString();
    return build + QLatin1Char('/') + target;
}

QProcessEnvironment tst_Consumers::pkgConfigEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PKG_CONFIG_PATH"), m_libDir + QStringLiteral("/pkgconfig"));
    return environment;
}

void tst_Consumers::callFreeProgramIsCovered_data()
{
    QTest::addColumn<bool>("throughCMake");
    QTest::addColumn<bool>("besideSimilarPackage"); // pkg-config merges equal words of packages

    QTest::newRow("find_package") << true << false;
    QTest::newRow("pkg-config") << false << false;
    QTest::newRow("pkg-config, with a package using the same linker words") << false << true;
}

void tst_Consumers::callFreeProgramIsCovered()
{
    QFETCH(bool, throughCMake);
    QFETCH(bool, besideSimilarPackage);

    const QString source = QStringLiteral(OSTREL_TEST_CALLFREE_DIR);
    const QStringList linkerFlags = distributionLinkerFlags();
    QByteArray output;
    QString program;
    if (throughCMake) {
        const QString copy = m_scratch.filePath(QStringLiteral("callfree-cmake"));
        QVERIFY(QDir().mkpath(copy));
        for (const char *name : {"CMakeLists.txt", "main.cpp"})
            QVERIFY(QFile::copy(source + QLatin1Char('/') + QLatin1String(name),
                                copy + QLatin1Char('/') + QLatin1String(name)));
        program = buildWithCMake(copy, QStringLiteral("callfree"), linkerFlags, output);
        QVERIFY2(!program.isEmpty(), output.constData());
    } else {
        const QString dir
            = m_scratch.filePath(QStringLiteral("callfree-pc-%1").arg(besideSimilarPackage));
        QVERIFY(QDir().mkpath(dir));
        QProcessEnvironment environment = pkgConfigEnvironment();
        QStringList packages{package.toLower(), QStringLiteral("Qt%1Widgets").arg(qtMajorVersion)};
        if (besideSimilarPackage) {
            QVERIFY(writeFile(dir + QStringLiteral("/similar.pc"),
                              "Name: similar\nDescription: keeps libm\nVersion: 1\n"
                              "Libs: -Wl,--push-state,--no-as-needed -lm -Wl,--pop-state\n"));
            environment.insert(QStringLiteral("PKG_CONFIG_PATH"),
                               environment.value(QStringLiteral("PKG_CONFIG_PATH"))
                                   + QLatin1Char(':') + dir);
            packages << QStringLiteral("similar");
        }
        QVERIFY2(
            runTool(QStringLiteral("pkg-config"),
                    QStringList{QStringLiteral("--cflags"), QStringLiteral("--libs")} + packages,
                    m_scratch.path(), output, environment),
            output.constData());
        const QStringList flags = QString::fromLocal8Bit(output).split(
            QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        program = dir + QStringLiteral("/callfree");
        // Qt's headers insist on position-independent code.
        QVERIFY2(
            runTool(compiler,
                    sanitizerFlags() + linkerFlags
                        + QStringList{QStringLiteral("-fPIC"), source + QStringLiteral("/main.cpp"),
                                      QStringLiteral("-o"), program}
                        + flags + QStringList{QStringLiteral("-Wl,-rpath,") + m_libDir},
                    dir, output),
            output.constData());
    }

    // The library stays although nothing of it is used, while --as-needed still
    // drops the about-data library, which the program does not use either.
    const QByteArrayList needed = neededLibraries(program);
    QVERIFY2(needed.contains(OSTREL_TEST_SONAME), needed.join(' ').constData());
    QVERIFY2(!needed.contains(OSTREL_TEST_ABOUTDATA_SONAME), needed.join(' ').constData());

    if (!CrashTest::canFakeCorePattern())
        QSKIP("status 253 needs a plain core pattern, faked in a private mount namespace (root)");
    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    sandbox.setCorePattern("core\n");
    const CrashTest::Result result = sandbox.run({}, 60000, program);
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY2(result.standardError.contains("Ostrel: Application 'callfree' crashing...\n"),
             result.standardError.constData());
    QVERIFY2(result.reporterStarted(), result.standardError.constData());
    QVERIFY(result.reporterArguments().contains("--pid"));
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 253);
}

void tst_Consumers::readmeExamplesBuild_data()
{
    QTest::addColumn<bool>("throughCMake");

    QTest::newRow("CMake block") << true;
    QTest::newRow("pkg-config line") << false;
}

void tst_Consumers::readmeExamplesBuild()
{
    QFETCH(bool, throughCMake);

    const QStringList code = readmeBlocks(QStringLiteral("Quick start"), QStringLiteral("cpp"));
    QCOMPARE(code.size(), 1);
    const QString dir = m_scratch.filePath(throughCMake ? QStringLiteral("readme-cmake")
                                                        : QStringLiteral("readme-pc"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + QStringLiteral("/myeditor.cpp"), code.first().toUtf8()));
    QByteArray output;

    if (throughCMake) {
        const QStringList blocks = readmeBlocks(readmeBuildSection, QStringLiteral("cmake"));
        QCOMPARE(blocks.size(), 1);
        QVERIFY(writeFile(dir + QStringLiteral("/CMakeLists.txt"),
                          "cmake_minimum_required(VERSION 3.16)\nproject(MyEditor LANGUAGES CXX)\n"
                              + blocks.first().toUtf8()));
        const QString program = buildWithCMake(dir, QStringLiteral("myeditor"), {}, output);
        QVERIFY2(!program.isEmpty(), output.constData());
        QVERIFY(QFile::exists(program));
        return;
    }

    const QStringList lines = readmeBlocks(readmeBuildSection, QStringLiteral("sh"));
    QCOMPARE(lines.size(), 1);
    QString command = lines.first();
    command.replace(QStringLiteral("/opt/ostrel"), m_prefix);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!sanitizers.isEmpty()) {
        // The line names g++; here it must be the build's compiler with its sanitizers.
        const QString bin = m_scratch.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(writeFile(bin + QStringLiteral("/g++"),
                          "#!/bin/sh\nexec '" + compiler.toLocal8Bit() + "' "
                              + sanitizerFlags().join(QLatin1Char(' ')).toLocal8Bit()
                              + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/g++"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        environment.insert(QStringLiteral("PATH"),
                           bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    }
    QVERIFY2(
        runTool(QStringLiteral("sh"), {QStringLiteral("-ec"), command}, dir, output, environment),
        output.constData());

    // The run path the line gives lets the loader find the library outside its
    // default directories.
    QVERIFY2(runTool(QStringLiteral("ldd"), {dir + QStringLiteral("/myeditor")}, dir, output),
             output.constData());
    QVERIFY2(output.contains(OSTREL_TEST_SONAME " => " + QFile::encodeName(m_libDir) + '/'),
             output.constData());
}

// The call-free program built against the installed package through CMake, once.
QString tst_Consumers::callFreeProgram(QByteArray &output)
{
    if (!m_callFree.isEmpty())
        return m_callFree;
    const QString copy = m_scratch.filePath(QStringLiteral("callfree-found"));
    QDir().mkpath(copy);
    for (const char *name : {"CMakeLists.txt", "main.cpp"})
        QFile::copy(QStringLiteral(OSTREL_TEST_CALLFREE_DIR "/") + QLatin1String(name),
                    copy + QLatin1Char('/') + QLatin1String(name));
    m_callFree = buildWithCMake(copy, QStringLiteral("callfree"), {}, output);
    return m_callFree;
}

void tst_Consumers::installedReporterFound_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("in the prefix it was installed to") << QStringLiteral("in place");
    QTest::newRow("prefix moved elsewhere") << QStringLiteral("moved");
    QTest::newRow("privileged copy (file capability)") << QStringLiteral("privileged");
}

// No LIBEXEC_PATH, nothing in the application's directory: the pelcor installed
// with the library is the one that runs, and writes its report.
void tst_Consumers::installedReporterFound()
{
    QFETCH(QString, how);
    const QString pelcorDir = QStringLiteral(OSTREL_TEST_PELCOR_INSTALL_DIR);
    if (pelcorDir.startsWith(QLatin1Char('/')))
        QSKIP("this build installs pelcor to an absolute directory, outside the test's prefix");
    QByteArray output;
    const QString program = callFreeProgram(output);
    QVERIFY2(!program.isEmpty(), output.constData());

    CrashTest::Sandbox sandbox;
    sandbox.environment().remove(QStringLiteral("LIBEXEC_PATH"));
    const QString dataHome = sandbox.path() + QStringLiteral("/data");
    sandbox.environment().insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    sandbox.environment().insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    QFile corePattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (corePattern.open(QIODevice::ReadOnly) && corePattern.read(1) == "|") {
        if (!CrashTest::canFakeCorePattern())
            QSKIP("cores are piped to a program here and no plain pattern can be faked (root)");
        sandbox.setCorePattern("core\n");
    }

    QString prefix = m_prefix;
    QString runProgram = program;
    QString runner;
    QStringList arguments;
    QString moved;
    const auto restore = qScopeGuard([&] {
        if (!moved.isEmpty())
            QDir().rename(moved, m_prefix);
    });
    if (how == QLatin1String("moved")) {
        // Only the copy exists while the program runs; the loader finds the
        // library there as an application bundle would make it.
        moved = m_scratch.filePath(QStringLiteral("moved-prefix"));
        QVERIFY(QDir().rename(m_prefix, moved));
        prefix = moved;
        sandbox.environment().insert(QStringLiteral("LD_LIBRARY_PATH"),
                                     moved + QStringLiteral("/" OSTREL_TEST_LIBDIR));
    } else if (how == QLatin1String("privileged")) {
        if (!CrashTest::canFakeCorePattern())
            QSKIP("a privileged program run by another user needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("setcap")).isEmpty())
            QSKIP("setcap (Debian's libcap2-bin) is not installed");
        struct statvfs filesystem = {};
        if (statvfs(QFile::encodeName(m_scratch.path()).constData(), &filesystem) == 0
            && (filesystem.f_flag & ST_NOSUID))
            QSKIP("The temporary directory's filesystem is mounted nosuid");
        // A user who may run the program and read the prefix, and nothing more.
        QVERIFY(::chmod(QFile::encodeName(m_scratch.path()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(sandbox.path()).constData(), 0777) == 0);
        runProgram = m_scratch.filePath(QStringLiteral("privileged-callfree"));
        QFile::remove(runProgram);
        QVERIFY(QFile::copy(program, runProgram));
        QCOMPARE(QProcess::execute(QStringLiteral("setcap"),
                                   {QStringLiteral("cap_dac_override=ep"), runProgram}),
                 0);
        runner = QStringLiteral("setpriv");
        arguments = QStringList{QStringLiteral("--reuid=61923"), QStringLiteral("--regid=61923"),
                                QStringLiteral("--clear-groups"), runProgram};
    }

    const CrashTest::Result result = runner.isEmpty()
        ? sandbox.run({}, 60000, runProgram)
        : sandbox.run(arguments, 60000, runner);
    QFile::remove(m_scratch.filePath(QStringLiteral("privileged-callfree")));
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.finished, result.standardError.constData());
    const QByteArray pelcor = QFile::encodeName(QDir::cleanPath(
        prefix + QLatin1Char('/') + pelcorDir + QStringLiteral("/pelcor")));
    QVERIFY2(result.standardError.contains("Ostrel: Attempting to start " + pelcor + '\n'),
             result.standardError.constData());
    QVERIFY2(!result.crashed, result.standardError.constData());
    QCOMPARE(result.exitCode, 253);
    if (how != QLatin1String("privileged")) {
        // The reporter ran through: a report in the user's data directory.
        const QStringList reports = QDir(dataHome + QStringLiteral("/ostrel/reports"))
                                        .entryList({QStringLiteral("*.json")}, QDir::Files);
        QVERIFY2(reports.size() == 1, result.standardError.constData());
    }
}

QTEST_GUILESS_MAIN(tst_Consumers)
#include "tst_consumers.moc"
