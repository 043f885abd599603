// What pelcor's crash tests share: the real pelcor in the crash sandbox, the
// reports it wrote, and their check against the schema.
#ifndef OSTREL_TESTS_PELCORTEST_H
#define OSTREL_TESTS_PELCORTEST_H

#include "crashtest.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>

#include <unistd.h>

namespace PelcorTest {

inline QString pelcorPath()
{
    return QStringLiteral(PELCOR_PATH);
}
// The follow-up program that pelcor runs, next to its real path.
inline QString followupPath()
{
    return QFileInfo(QFileInfo(pelcorPath()).canonicalFilePath()).absolutePath()
        + QStringLiteral("/pelcor-followup");
}
// The analysing stage that pelcor hands over to, next to it too.
inline QString analysePath()
{
    return QFileInfo(QFileInfo(pelcorPath()).canonicalFilePath()).absolutePath()
        + QStringLiteral("/pelcor-analyse");
}
inline QString reportApp()
{
    return CrashTest::binDir() + QStringLiteral("/reportapp");
}
inline QString schemaPath()
{
    return QStringLiteral(PELCOR_SCHEMA);
}

inline QString dataHome(const CrashTest::Sandbox &sandbox)
{
    return sandbox.path() + QStringLiteral("/data");
}
inline QString reportsDir(const CrashTest::Sandbox &sandbox)
{
    return dataHome(sandbox) + QStringLiteral("/ostrel/reports");
}

// The real pelcor as the sandbox's reporter, writing into the sandbox.
inline void usePelcor(CrashTest::Sandbox &sandbox)
{
    QFile::link(pelcorPath(), sandbox.libexecDir() + QStringLiteral("/pelcor"));
    sandbox.environment().insert(QStringLiteral("XDG_DATA_HOME"), dataHome(sandbox));
    sandbox.environment().remove(QStringLiteral("OSTREL_KEEP_REPORTS"));
    // The library's metadata file is not what these tests look at.
    sandbox.environment().insert(QStringLiteral("OSTREL_NO_METADATA"), QStringLiteral("1"));
    // pelcor's analysis writes on after the crashed process has gone.
    sandbox.setStandardErrorInFile(true);
}

inline bool analysisRunning(const CrashTest::Sandbox &sandbox)
{
    return CrashTest::pelcorStageRunning(sandbox.path());
}

// pelcor lets the crashed process go before it analyses: waits (bounded) until
// the analysis of this sandbox's crash has ended, then rereads what it wrote.
inline bool waitForAnalysis(const CrashTest::Sandbox &sandbox, CrashTest::Result &result,
                            int timeoutMs = 60000)
{
    return CrashTest::waitForPelcorStages(sandbox, result, timeoutMs);
}

// pelcor started by hand on pid (not by the crash library), with the sandbox's
// environment: its standard error once its analysis, which writes on after
// pelcor itself has ended, has ended too; empty when it did not end in time.
inline QByteArray standardErrorOfPelcorByHand(CrashTest::Sandbox &sandbox, qint64 pid)
{
    QProcess pelcor;
    pelcor.setProcessEnvironment(sandbox.environment());
    const QString errors = sandbox.path() + QStringLiteral("/by-hand-errors");
    pelcor.setStandardErrorFile(errors);
    pelcor.start(pelcorPath(), {QStringLiteral("--pid"), QString::number(pid)});
    pelcor.waitForFinished(30000);
    QDeadlineTimer deadline(60000);
    while (analysisRunning(sandbox)) {
        if (deadline.hasExpired())
            return QByteArray();
        QThread::msleep(50);
    }
    QFile file(errors);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QStringList reportFiles(const QString &directory, const QString &suffix)
{
    QStringList paths;
    const QDir dir(directory);
    for (const QString &name : dir.entryList({QLatin1Char('*') + suffix}, QDir::Files))
        paths << dir.filePath(name);
    return paths;
}

inline QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Standard error and the report, for the message of a failed check.
inline QString describeCrash(const CrashTest::Result &result, const QJsonObject &report)
{
    return QString::fromLocal8Bit(result.standardError) + QStringLiteral("\nreport:\n")
        + QString::fromUtf8(QJsonDocument(report).toJson());
}

// A report's thread by its id or its name; empty when there is none.
inline QJsonObject threadById(const QJsonObject &report, qint64 id)
{
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (thread.toObject().value(QStringLiteral("id")).toVariant().toLongLong() == id)
            return thread.toObject();
    }
    return {};
}

inline QJsonObject threadByName(const QJsonObject &report, const QString &name)
{
    for (const QJsonValue &thread : report.value(QStringLiteral("threads")).toArray()) {
        if (thread.toObject().value(QStringLiteral("name")).toString() == name)
            return thread.toObject();
    }
    return {};
}

// Empty when every file validates against the schema, else the validator's words.
inline QString schemaErrors(const QStringList &paths)
{
    // The distribution's interpreter, which has the python3-jsonschema that
    // build.sh installs, before any other on PATH.
    const QString interpreter = QFile::exists(QStringLiteral("/usr/bin/python3"))
        ? QStringLiteral("/usr/bin/python3")
        : QStringLiteral("python3");
    QProcess python;
    python.start(
        interpreter,
        QStringList{
            QStringLiteral("-c"),
            QStringLiteral("import json, sys\n"
                           "import jsonschema\n"
                           "schema = json.load(open(sys.argv[1]))\n"
                           "jsonschema.Draft7Validator.check_schema(schema)\n"
                           "for path in sys.argv[2:]:\n"
                           "    try:\n"
                           "        jsonschema.validate(json.load(open(path)), schema,\n"
                           "                            cls=jsonschema.Draft7Validator)\n"
                           "    except jsonschema.ValidationError as e:\n"
                           "        sys.exit('ValidationError: %s: %s at %s'\n"
                           "                 % (path, e.message[:300], list(e.absolute_path)))\n"),
            schemaPath()}
            + paths);
    if (!python.waitForFinished(60000))
        return QStringLiteral("the validator did not finish");
    if (python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0)
        return QString();
    return QString::fromLocal8Bit(python.readAllStandardError()).right(2000);
}

// Copies of pelcor, the test application and the build's libraries inside the
// sandbox, so that another user can run them even when the build tree is out of
// that user's reach. Returns the copied application.
inline QString copyProgramsFor(CrashTest::Sandbox &sandbox)
{
    const QString bin = sandbox.path() + QStringLiteral("/app/bin");
    const QString lib = sandbox.path() + QStringLiteral("/app/lib");
    QDir().mkpath(bin);
    CrashTest::copyBuildLibraries(lib);
    QFile::copy(reportApp(), bin + QStringLiteral("/reportapp"));
    const QString pelcor = sandbox.libexecDir() + QStringLiteral("/pelcor");
    QFile::remove(pelcor);
    QFile::copy(pelcorPath(), pelcor);
    QFile::copy(analysePath(), sandbox.libexecDir() + QStringLiteral("/pelcor-analyse"));
    QFile::copy(followupPath(), sandbox.libexecDir() + QStringLiteral("/pelcor-followup"));
    sandbox.environment().insert(QStringLiteral("LD_LIBRARY_PATH"), lib);
    return bin + QStringLiteral("/reportapp");
}

// setpriv's arguments that run program as uid (user and group, no other groups).
inline QStringList asUser(uid_t uid, const QString &program, const QStringList &arguments)
{
    const QString id = QString::number(uid);
    return QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                       QStringLiteral("--clear-groups"), program}
    + arguments;
}

// pelcor's last resort for its reports directory is the home that the password
// database gives the user. Runs that refuse the other places see a password
// database of their own (bind-mounted over /etc/passwd in a private mount
// namespace, so root's home is inside the sandbox) and never write outside
// it. Needs root.
inline bool canFakePasswordDatabase()
{
    return geteuid() == 0 && CrashTest::canFakeCorePattern();
}

// Runs the test application (through Sandbox::run) with root and uid given a
// home at home in the password database.
inline CrashTest::Result runWithPasswordHome(CrashTest::Sandbox &sandbox, const QString &home,
                                             const QStringList &arguments, uint uid = 0,
                                             int timeoutMs = 60000)
{
    const QString fixture = sandbox.path() + QStringLiteral("/passwd");
    QFile file(fixture);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QStringLiteral("root:x:0:0:root:%1:/bin/sh\n").arg(home).toLocal8Bit());
    if (uid != 0)
        file.write(QStringLiteral("tester:x:%1:%1::%2:/bin/sh\n").arg(uid).arg(home).toLocal8Bit());
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    CrashTest::Result result = sandbox.run(
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$0\" /etc/passwd && exec \"$@\""), fixture,
                    reportApp()}
            + arguments,
        timeoutMs, QStringLiteral("unshare"));
    // pelcor's analysis, which may outlive the crashed process.
    waitForAnalysis(sandbox, result);
    return result;
}

// A line of the test application's log split at spaces, by its first word.
inline QByteArrayList logEntry(const CrashTest::Result &result, const QByteArray &word,
                               int index = 0)
{
    int seen = 0;
    for (const QByteArray &line : result.log) {
        if (line.startsWith(word + ' ') && seen++ == index)
            return line.split(' ');
    }
    return {};
}

// How a crashed process ends after its reporter: 253, or its signal when the
// core pattern pipes (then the library re-raises it).
inline bool endedAfterReporter(const CrashTest::Result &result, int signal)
{
    if (!result.finished)
        return false;
    return result.crashed ? result.exitCode == signal : result.exitCode == 253;
}

} // namespace PelcorTest

// A check on a crash (anything with a result and a report) that shows both when it fails.
#define VERIFY_CRASH(condition, crash)                                                             \
    QVERIFY2(condition, qPrintable(PelcorTest::describeCrash((crash).result, (crash).report)))
// A helper's failed check ends the test function too.
#define CHECK(call)                                                                                \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

#endif
