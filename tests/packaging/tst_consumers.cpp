// Programs built against the installed package the way its users build them:
// with the compiler's own defaults, through the CMake package and through
// ostrel.pc, and the README's quick start exactly as written there, from an
// empty directory to the report of a crash.
#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString cmakeCommand = QStringLiteral(OSTREL_TEST_CMAKE);
const QString compiler = QStringLiteral(OSTREL_TEST_CXX);
const QString sanitizers = QStringLiteral(OSTREL_TEST_SANITIZERS);
const QString package = QStringLiteral(OSTREL_TEST_PACKAGE); // Ostrel, or Ostrel6 for Qt 6
const QString qtMajorVersion = QString::number(OSTREL_TEST_QT_MAJOR_VERSION);

const QString docsDir = QStringLiteral(OSTREL_TEST_DOCS_DIR);
// Stands in for /opt/ostrel wherever the documentation names it.
const QString documentedPrefix = QStringLiteral("/opt/ostrel");

// Runs program to its end in dir; output receives its standard output and error.
// When it fails, the whole output goes to standard error (a test's failure
// message is cut short) and output ends with what failed.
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
    if (!ok) {
        const QByteArray command
            = program.toLocal8Bit() + ' ' + arguments.join(QLatin1Char(' ')).toLocal8Bit();
        std::fprintf(stderr, "%s failed, its whole output:\n%s\n", command.constData(),
                     output.constData());
        output = command + " failed (its whole output above), ending:\n" + output.right(600);
    }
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

// The fenced blocks of one language in one "## " section of a Markdown file,
// for this build's Qt: a block whose first line is "# Qt <n>" is for that Qt only.
QStringList documentBlocks(const QString &path, const QString &section, const QString &language)
{
    QFile file(path);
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
    static const QRegularExpression qtMarker(QStringLiteral("^# Qt (\\d+)\n"));
    QStringList blocks;
    for (auto it = fence.globalMatch(body); it.hasNext();) {
        const QString block = it.next().captured(1);
        const QRegularExpressionMatch marker = qtMarker.match(block);
        if (!marker.hasMatch() || marker.captured(1) == qtMajorVersion)
            blocks << block;
    }
    return blocks;
}

// The sample of standard error in a section: the block fenced inside a list item.
QString sampleOutput(const QString &path, const QString &section)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    const int start = text.indexOf(QStringLiteral("\n## ") + section + QLatin1Char('\n'));
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    const QString body = text.mid(start, end < 0 ? -1 : end - start);
    static const QRegularExpression fence(QStringLiteral("\n  ```\n(.*?)  ```"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = fence.match(body);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The sample's lines as a pattern of a real run's: Ostrel's and pelcor's own
// lines exactly, but for process ids, times and the places of this run; a
// frame line as any frame; "..." as any lines. Empty when the run's standard
// error has them all, in that order; else the first line it lacks.
QString sampleMismatch(const QString &sample, const QString &actual, const QString &prefix,
                       const QString &dataHome)
{
    const QStringList lines = actual.split(QLatin1Char('\n'));
    static const QRegularExpression anyFrame(QStringLiteral("^\\s+#\\d+\\s+0x[0-9a-f]+ in \\S"));
    int at = 0;
    for (QString line : sample.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line = line.mid(2); // the list item's indent
        if (line.trimmed() == QLatin1String("..."))
            continue;
        QRegularExpression wanted;
        if (anyFrame.match(line).hasMatch()) {
            wanted = anyFrame;
        } else {
            QString pattern = QRegularExpression::escape(line);
            pattern.replace(QRegularExpression::escape(QStringLiteral("/opt/ostrel")),
                            QRegularExpression::escape(prefix));
            pattern.replace(QRegularExpression::escape(QStringLiteral("/home/me/.local/share")),
                            QRegularExpression::escape(dataHome));
            pattern.replace(QStringLiteral("20261221\\-120000"), QStringLiteral("\\d{8}-\\d{6}"));
            pattern.replace(QStringLiteral("4242"), QStringLiteral("\\d+"));
            wanted = QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'));
        }
        while (at < lines.size() && !wanted.match(lines.at(at)).hasMatch())
            ++at;
        if (at == lines.size())
            return QStringLiteral("the run did not print, in this order: ") + line;
        ++at;
    }
    return QString();
}

QString withPrivatePrefix(QString text, const QString &prefix)
{
    return text.replace(documentedPrefix, prefix);
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// Installs a build tree as `cmake --install` does, keeping the install manifest
// in manifestDir: a build tree once installed by root holds a manifest that the
// user cannot overwrite.
QStringList privateInstallArguments(const QString &buildDir, const QString &prefix,
                                    const QString &manifestDir)
{
    return {QStringLiteral("-DBUILD_DIR=") + buildDir,
            QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix,
            QStringLiteral("-DMANIFEST_DIR=") + manifestDir, QStringLiteral("-P"),
            QStringLiteral(OSTREL_TEST_INSTALL_SCRIPT)};
}

class tst_Consumers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callFreeProgramIsCovered_data();
    void callFreeProgramIsCovered();
    void pkgConfigLineBuilds();
    void quickStartWorksAsWritten();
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
                     privateInstallArguments(QStringLiteral(OSTREL_TEST_BUILD_DIR), m_prefix,
                                             m_scratch.filePath(QStringLiteral("manifest"))),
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
    // Nor does the library bring it along: its references to it are weak.
    const QByteArrayList neededByLibrary
        = neededLibraries(m_libDir + QLatin1Char('/') + QLatin1String(OSTREL_TEST_SONAME));
    QVERIFY2(neededByLibrary.contains(QByteArray("libc.so.6")),
             neededByLibrary.join(' ').constData());
    QVERIFY2(!neededByLibrary.contains(OSTREL_TEST_ABOUTDATA_SONAME),
             neededByLibrary.join(' ').constData());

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

// The pkg-config line of the build page, for this build's Qt, with the quick
// start's program.
void tst_Consumers::pkgConfigLineBuilds()
{
    const QStringList code = documentBlocks(QStringLiteral(OSTREL_TEST_README),
                                            QStringLiteral("Quick start"), QStringLiteral("cpp"));
    QCOMPARE(code.size(), 1);
    const QStringList lines
        = documentBlocks(docsDir + QStringLiteral("/building.md"),
                         QStringLiteral("With pkg-config"), QStringLiteral("sh"));
    QCOMPARE(lines.size(), 1);
    const QString dir = m_scratch.filePath(QStringLiteral("pkg-config-line"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + QStringLiteral("/myeditor.cpp"), code.first().toUtf8()));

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
    QByteArray output;
    QVERIFY2(runTool(QStringLiteral("sh"),
                     {QStringLiteral("-ec"), withPrivatePrefix(lines.first(), m_prefix)}, dir,
                     output, environment),
             output.constData());

    // The run path the line gives lets the loader find the library outside its
    // default directories.
    QVERIFY2(runTool(QStringLiteral("ldd"), {dir + QStringLiteral("/myeditor")}, dir, output),
             output.constData());
    QVERIFY2(output.contains(OSTREL_TEST_SONAME " => " + QFile::encodeName(m_libDir) + '/'),
             output.constData());
}

// The quick start as a newcomer follows it: install Ostrel from its source tree
// into a prefix (a private one here), write the two files into an empty
// directory, build with the README's commands, run, crash with kill -SEGV.
void tst_Consumers::quickStartWorksAsWritten()
{
    const QString readme = QStringLiteral(OSTREL_TEST_README);
    const QString section = QStringLiteral("Quick start");
    const QStringList shellBlocks = documentBlocks(readme, section, QStringLiteral("sh"));
    const QStringList cmakeBlocks = documentBlocks(readme, section, QStringLiteral("cmake"));
    const QStringList code = documentBlocks(readme, section, QStringLiteral("cpp"));
    // Installing, building the program, crashing it.
    QCOMPARE(shellBlocks.size(), 3);
    QCOMPARE(cmakeBlocks.size(), 1);
    QCOMPARE(code.size(), 1);
    const QString prefix = m_scratch.filePath(QStringLiteral("quick-start-prefix"));

    // The install commands run in a stand-in for the source tree: build.sh has
    // built already (it must be asked for this Qt), the build directory the
    // README names is this build, sudo is not needed for a private prefix, and
    // cmake --install keeps its manifest out of the build tree.
    const QString sourceTree = m_scratch.filePath(QStringLiteral("quick-start-source"));
    QVERIFY(QDir().mkpath(sourceTree));
    const bool qt6 = OSTREL_TEST_QT_MAJOR_VERSION == 6;
    QVERIFY(
        QFile::link(QStringLiteral(OSTREL_TEST_BUILD_DIR),
                    sourceTree + (qt6 ? QStringLiteral("/build-qt6") : QStringLiteral("/build"))));
    QVERIFY(writeFile(sourceTree + QStringLiteral("/build.sh"),
                      qt6 ? "#!/bin/sh\n[ \"$*\" = qt6 ] || { echo \"build.sh $*: not the Qt 6 "
                            "build\" >&2; exit 1; }\n"
                          : "#!/bin/sh\n[ $# -eq 0 ] || { echo \"build.sh $*: not the Qt 5 build\" "
                            ">&2; exit 1; }\n"));
    QVERIFY(QFile::setPermissions(sourceTree + QStringLiteral("/build.sh"),
                                  QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QString installShell = QStringLiteral(R"(sudo() { "$@"; }
cmake() {
    [ "$1" = --install ] || { echo "unexpected: cmake $*" >&2; return 1; }
    build=$(cd "$2" && pwd) || return 1
    shift 2
    prefix= component=
    while [ $# -gt 0 ]; do
        case $1 in
        --prefix) prefix=$2 ;;
        --component) component=$2 ;;
        *) echo "unexpected: $1" >&2; return 1 ;;
        esac
        shift 2
    done
    "$TEST_CMAKE" -DBUILD_DIR="$build" -DCMAKE_INSTALL_PREFIX="$prefix" -DMANIFEST_DIR="$TEST_MANIFEST_DIR" \
        ${component:+-DCMAKE_INSTALL_COMPONENT="$component"} -P "$TEST_INSTALL_SCRIPT"
}
)");
    QProcessEnvironment installEnvironment = QProcessEnvironment::systemEnvironment();
    installEnvironment.insert(QStringLiteral("TEST_CMAKE"), cmakeCommand);
    installEnvironment.insert(QStringLiteral("TEST_MANIFEST_DIR"),
                              m_scratch.filePath(QStringLiteral("quick-start-manifest")));
    installEnvironment.insert(QStringLiteral("TEST_INSTALL_SCRIPT"),
                              QStringLiteral(OSTREL_TEST_INSTALL_SCRIPT));
    QByteArray output;
    QVERIFY2(runTool(QStringLiteral("sh"),
                     {QStringLiteral("-ec"),
                      installShell + withPrivatePrefix(shellBlocks.at(0), prefix)},
                     sourceTree, output, installEnvironment),
             output.constData());

    // An empty directory, the two files, the README's build commands. A
    // sanitizer build's library needs programs built with its compiler and flags.
    const QString project = m_scratch.filePath(QStringLiteral("quick-start-project"));
    QVERIFY(QDir().mkpath(project));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"), cmakeBlocks.first().toUtf8()));
    QVERIFY(writeFile(project + QStringLiteral("/myeditor.cpp"), code.first().toUtf8()));
    QProcessEnvironment buildEnvironment = QProcessEnvironment::systemEnvironment();
    buildEnvironment.insert(QStringLiteral("CXX"), compiler);
    buildEnvironment.insert(QStringLiteral("CXXFLAGS"), sanitizerFlags().join(QLatin1Char(' ')));
    buildEnvironment.insert(QStringLiteral("LDFLAGS"), sanitizerFlags().join(QLatin1Char(' ')));
    buildEnvironment.remove(QStringLiteral("CMAKE_PREFIX_PATH"));
    QVERIFY2(runTool(QStringLiteral("sh"),
                     {QStringLiteral("-ec"), withPrivatePrefix(shellBlocks.at(1), prefix)}, project,
                     output, buildEnvironment),
             output.constData());

    // The crash, with nothing to find pelcor but the library's own place, and
    // reports and settings in directories of the test's own. The README waits
    // two seconds for the window; a loaded machine may need longer, so the
    // wait is for the journal the program opens once Ostrel is set up.
    QString crash = shellBlocks.at(2);
    QVERIFY2(crash.contains(QStringLiteral("\nsleep 2\n")), qPrintable(crash));
    crash.replace(
        QStringLiteral("\nsleep 2\n"),
        QStringLiteral(
            "\nuntil [ -e myeditor.journal ] || ! kill -0 $! 2>/dev/null; do sleep 0.1; done\n"));
    CrashTest::Sandbox sandbox;
    QProcessEnvironment &environment = sandbox.environment();
    for (const char *name : {"LIBEXEC_PATH", "SENTRY_DSN", "CI", "OSTREL_KEEP_REPORTS"})
        environment.remove(QString::fromLatin1(name));
    const QString dataHome = sandbox.path() + QStringLiteral("/data");
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       sandbox.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                       sandbox.path() + QStringLiteral("/config-dirs"));
    // Where cores go to a program the process ends by the signal instead of 253.
    int expectedStatus = 253;
    if (CrashTest::canFakeCorePattern()) {
        sandbox.setCorePattern("core\n");
    } else {
        QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
        if (pattern.open(QIODevice::ReadOnly) && pattern.readAll().startsWith('|'))
            expectedStatus = 128 + SIGSEGV;
    }
    // pelcor writes the report after the crashed process has gone.
    sandbox.setStandardErrorInFile(true);
    CrashTest::Result result = sandbox.run(
        {QStringLiteral("-c"), QStringLiteral("cd '") + project + QStringLiteral("' || exit 1\n") + crash},
        120000, QStringLiteral("sh"));
    QVERIFY(!result.sanitizerReport);
    QVERIFY2(result.finished, result.standardError.constData());
    QVERIFY2(result.standardError.contains("Ostrel: Application 'myeditor' crashing...\n"),
             result.standardError.constData());
    const QByteArray reports = QFile::encodeName(dataHome) + "/ostrel/reports/";
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            sandbox.reread(result);
            return result.standardError.contains("pelcor: report written to " + reports);
        }(),
        result.standardError.constData(), 60000);
    QVERIFY2(result.standardOutput.contains("exit status " + QByteArray::number(expectedStatus)),
             result.standardOutput.constData());
    const QString sample = sampleOutput(readme, section);
    QVERIFY(!sample.isEmpty());
    const QString mismatch = sampleMismatch(sample, QString::fromLocal8Bit(result.standardError),
                                            prefix, dataHome);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch + QStringLiteral("\nin:\n")
                                            + QString::fromLocal8Bit(result.standardError)));
    QVERIFY(!QDir(QFile::decodeName(reports))
                 .entryList({QStringLiteral("*-myeditor-*.json")})
                 .isEmpty());
    QFile journal(project + QStringLiteral("/myeditor.journal"));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QCOMPARE(journal.readAll(), QByteArray("unsaved edits...\n"));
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
        // The reporter ran through: a report in the user's data directory,
        // which pelcor writes after the crashed process has gone.
        const QDir reports(dataHome + QStringLiteral("/ostrel/reports"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            reports.entryList({QStringLiteral("*.json")}, QDir::Files).size() == 1,
            result.standardError.constData(), 60000);
    }
}

QTEST_GUILESS_MAIN(tst_Consumers)
#include "tst_consumers.moc"
