/*
 * Carries what the crashed process said of itself from the environment into the report's model,
 * and turns a report's JSON back into a program start. byteStringJson and byteStringFromJson are a
 * pair: what one writes the other must read back byte for byte, since restartCommand builds
 * arguments and directory from it. startDetached then runs the command through two forks and
 * learns of a failed execve over a pipe.
 */
#include "restartfacts.h"

#include "contract/eintr.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;

namespace {

QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

bool isUtf8(const QByteArray &bytes)
{
    // Bytes that are not UTF-8 decode to U+FFFD, which encodes to other bytes, so the round trip
    // shows them.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

void takeChannelFacts(Application &application, const ChannelFacts &facts)
{
    application.restartedInstance = facts.restartedInstance;
    application.restartAllowed = facts.restartAllowed;
    application.restartFactsCut = facts.restartFactsCut();
    application.emergencySaveRan = facts.emergencySaveRan;
    // An empty string leaves the value application already has; the command line has a flag of its
    // own, so an empty list can still replace it.
    if (!facts.libraryVersion.empty())
        application.libraryVersion = QString::fromStdString(facts.libraryVersion);
    if (facts.hasCommandLine) {
        QByteArrayList arguments;
        for (const std::string &argument : facts.commandLine)
            arguments << bytesOf(argument);
        application.commandLine = arguments;
    }
    if (!facts.workingDirectory.empty())
        application.workingDirectory = bytesOf(facts.workingDirectory);
}

ChannelFacts channelOfThisProcess()
{
    return readChannel(environ);
}

QJsonValue byteStringJson(const QByteArray &bytes)
{
    if (isUtf8(bytes))
        return QString::fromUtf8(bytes);
    // The bytes 63 61 66 e9, "café" in Latin-1, become {"hex": "636166e9"}.
    return QJsonObject{{QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}};
}

std::optional<QByteArray> byteStringFromJson(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    const QJsonValue hex = value.toObject().value(QLatin1String("hex"));
    if (!hex.isString())
        return std::nullopt;
    const QByteArray digits = hex.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromHex(digits);
    // fromHex skips characters that are not hex digits, so the result is encoded again and
    // compared: "6g1" would pass as the byte 0x61 and is rejected here.
    if (bytes.toHex() != digits.toLower())
        return std::nullopt;
    return bytes;
}

std::optional<RestartCommand> restartCommand(const QJsonObject &application)
{
    // A missing restartAllowed is undefined, which does not equal false, so it does not forbid the
    // restart. The other two read as false when missing.
    if (application.value(QLatin1String("restarted")).toBool()
        || application.value(QLatin1String("restartAllowed")) == QJsonValue(false)
        || application.value(QLatin1String("restartFactsCut")).toBool())
        return std::nullopt;
    const QByteArray executable
        = QFile::encodeName(application.value(QLatin1String("executable")).toString());
    struct stat info = {};
    // X_OK also succeeds for a directory that may be searched, hence the test for a regular file.
    if (!executable.startsWith('/') || ::stat(executable.constData(), &info) != 0
        || !S_ISREG(info.st_mode) || ::access(executable.constData(), X_OK) != 0)
        return std::nullopt;

    RestartCommand command;
    command.program = executable;
    // The program itself is the executable the crashed process ran; its own
    // first argument is only the name it was started by.
    const QJsonArray commandLine = application.value(QLatin1String("commandLine")).toArray();
    for (int i = 1; i < commandLine.size(); ++i) {
        const std::optional<QByteArray> argument = byteStringFromJson(commandLine.at(i));
        if (!argument)
            return std::nullopt;
        command.arguments << *argument;
    }
    const QJsonValue directory = application.value(QLatin1String("workingDirectory"));
    if (!directory.isNull() && !directory.isUndefined()) {
        const std::optional<QByteArray> bytes = byteStringFromJson(directory);
        if (!bytes)
            return std::nullopt;
        command.workingDirectory = *bytes;
    }
    return command;
}

QString startDetached(const RestartCommand &command, const QByteArrayList &environment)
{
    // Everything the children use is built here: between fork and exec only
    // system calls run.
    std::vector<char *> argv;
    // The vectors only point into command and environment, which must stay unchanged until the
    // fork. execve needs both arrays to end in a null pointer.
    argv.push_back(const_cast<char *>(command.program.constData()));
    for (const QByteArray &argument : command.arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &entry : environment)
        envp.push_back(const_cast<char *>(entry.constData()));
    envp.push_back(nullptr);
    struct stat info = {};
    const bool changeDirectory = !command.workingDirectory.isEmpty()
        && ::stat(command.workingDirectory.constData(), &info) == 0 && S_ISDIR(info.st_mode);
    const char *directory = command.workingDirectory.constData();

    // The grandchild writes errno here when execve fails; end of file means
    // the program runs.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return QString::fromLocal8Bit(strerror(error));
    }
    if (child == 0) {
        ::setsid();
        // The middle process exits at once, so the program is not a child that pelcor has to wait
        // for. _exit skips exit handlers and stdio buffers copied from the parent.
        const pid_t program = ::fork();
        if (program != 0)
            ::_exit(program < 0 ? 1 : 0);
        const int input = ::open("/dev/null", O_RDONLY);
        // Where standard input was closed, open may return 0 itself, and closing that would leave
        // the program without input.
        if (input >= 0 && input != STDIN_FILENO) {
            ::dup2(input, STDIN_FILENO);
            ::close(input);
        }
        if (changeDirectory && ::chdir(directory) != 0) {
            // Started where pelcor is, as if the directory were gone.
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        const ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    // Blocks until no write end is open or an errno arrives. The parent's own write end had to be
    // closed before, or end of file would never come.
    const ssize_t got = retryOnEintr([&] { return ::read(report[0], &error, sizeof error); });
    ::close(report[0]);
    // Reaps the middle process, which would otherwise stay a zombie.
    retryOnEintr([&] { return ::waitpid(child, nullptr, 0); });
    if (got == ssize_t(sizeof error))
        return QString::fromLocal8Bit(strerror(error));
    return QString();
}

} // namespace Pelcor
