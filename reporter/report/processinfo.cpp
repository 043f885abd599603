/*
 * Gathers facts about a process and its system from /proc, the command line, the metadata file and
 * the channel entries. readMetadataFile passes the file's text to parseMetadata, and
 * applicationFacts merges the resulting pairs with the other sources, field by field. A source
 * that cannot be read leads to an empty value or the next fallback instead of ending the
 * collection.
 */
#include "processinfo.h"

#include "nativepath.h"
#include "restartfacts.h"
#include "securedir.h"

#include "contract/metadatalines.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Pelcor {

namespace {

namespace MetadataLines = Ostrel::Contract::MetadataLines;
namespace Key = MetadataLines::Key;

// Only an unset option falls through to the metadata: one given as an empty string still wins.
// Likewise a key that is present with an empty value counts as found.
std::optional<QString> firstOf(const std::optional<QString> &given,
                               const QHash<QString, QString> &metadata, const char *key)
{
    if (given)
        return given;
    const auto found = metadata.constFind(QLatin1String(key));
    if (found != metadata.constEnd())
        return *found;
    return std::nullopt;
}

bool isFlagSet(const QHash<QString, QString> &metadata, const char *key)
{
    return metadata.value(QLatin1String(key)) == QLatin1String(MetadataLines::flagValue);
}

std::optional<QString> executableOf(qint64 pid)
{
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.isEmpty())
        return std::nullopt;
    return target;
}

QString osRelease()
{
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // A file that opens but has no PRETTY_NAME line does not end the search; the next path is
        // tried, and Qt's own name for the system comes last.
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_NAME="))
                continue;
            QByteArray value = line.mid(12).trimmed();
            // Takes off one character at each end: a quoted "Foo 1" is 7 characters long, and
            // mid(1, 5) leaves Foo 1.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')))
                value = value.mid(1, value.size() - 2);
            return QString::fromUtf8(value);
        }
    }
    return QSysInfo::prettyProductName();
}

} // namespace

QHash<QString, QString> parseMetadata(const QByteArray &text)
{
    QHash<QString, QString> values;
    const QByteArrayList lines = text.split('\n');
    // split gives one empty element for empty text, so an empty file fails the header comparison
    // and yields no values.
    if (lines.isEmpty() || lines.first() != MetadataLines::header)
        return values;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // Only the first equals sign separates: "a=b=c" gives key a with value b=c. Position 0
        // would mean an empty key and -1 no sign at all, so both are skipped.
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString key = QString::fromUtf8(line.left(equals));
        // The first line for a key wins; later duplicates cannot replace it.
        if (!values.contains(key))
            values.insert(key, QString::fromUtf8(line.mid(equals + 1)));
    }
    return values;
}

QString metadataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/ostrel-metadata");
}

MetadataReading readMetadataFile(qint64 pid)
{
    MetadataReading reading;
    const QString directoryPath = metadataDirectory();
    const QString name = QStringLiteral("%1.ini").arg(pid);
    const DirectoryOpening opening
        = openOwnedDirectory(toNative(directoryPath), 1, /*create=*/false);
    if (!opening.directory.isOpen()) {
        // A directory that fails the rules holds nothing to trust; it is worth
        // a word only when the file is there.
        struct stat status;
        const QString path = directoryPath + QLatin1Char('/') + name;
        // lstat looks at the name itself, so even a link that leads nowhere counts as present and
        // is reported.
        if (lstat(QFile::encodeName(path).constData(), &status) == 0)
            reading.refusal = fromNative(opening.error);
        return reading;
    }
    // The read goes through the descriptor of the directory opened above, so the file comes from
    // the directory that passed the rules even if its path is renamed meanwhile.
    const FileReading file = readOwnFileAt(opening.directory.fd(), toNative(name),
                                           MetadataLines::maxFileBytes);
    if (file.ok())
        reading.values = parseMetadata(QByteArray::fromStdString(file.bytes));
    else if (file.status != FileReading::Missing)
        reading.refusal = directoryPath + QLatin1Char('/') + fromNative(file.error);
    return reading;
}

Application applicationFacts(const CommandLine &commandLine, qint64 pid,
                             const QHash<QString, QString> &metadata)
{
    ChannelFacts channel = readChannel(environ);
    // Name and version are filled separately: what readChannel found stays, and the metadata
    // supplies only the one that is empty.
    const ChannelFacts fromMetadata = channelFactsOf(metadata);
    if (channel.applicationName.empty())
        channel.applicationName = fromMetadata.applicationName;
    if (channel.applicationVersion.empty())
        channel.applicationVersion = fromMetadata.applicationVersion;
    return applicationFacts(commandLine, pid, metadata, channel);
}

Application applicationFacts(const CommandLine &commandLine, qint64 pid,
                             const QHash<QString, QString> &metadata, const ChannelFacts &channel)
{
    const auto known = [](const std::string &text) -> std::optional<QString> {
        if (text.empty())
            return std::nullopt;
        return QString::fromStdString(text);
    };
    Application app;
    app.pid = pid;
    // The channel's name comes first, then the command line, then the metadata, so the name is
    // always set. The version below goes the other way, with the channel last.
    app.name = known(channel.applicationName)
                   .value_or(firstOf(commandLine.appName, metadata, Key::appName)
                                 .value_or(QStringLiteral("<unknown>")));
    app.executable = executableOf(pid);
    // Passing nullopt as the given value makes firstOf consult the metadata alone.
    if (!app.executable)
        app.executable = firstOf(std::nullopt, metadata, Key::executable);
    app.version = firstOf(commandLine.appVersion, metadata, Key::appVersion);
    if (!app.version)
        app.version = known(channel.applicationVersion);
    app.programName = firstOf(commandLine.programName, metadata, Key::programName);
    app.productName = firstOf(commandLine.productName, metadata, Key::productName);
    app.bugAddress = firstOf(commandLine.bugAddress, metadata, Key::bugAddress);
    app.platform = firstOf(commandLine.platform, metadata, Key::platform);
    app.display = firstOf(commandLine.display, metadata, Key::display);
    // Either source can turn a flag on, and neither can turn it off again.
    app.restarted = commandLine.restarted || isFlagSet(metadata, Key::restarted);
    app.safer = commandLine.safer || isFlagSet(metadata, Key::safer);
    takeChannelFacts(app, channelOfThisProcess());
    return app;
}

ChannelFacts channelFactsOf(const QHash<QString, QString> &metadata)
{
    ChannelFacts facts;
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it) {
        // Each pair is joined again into the KEY=value form that takeChannelEntry is given. QHash
        // has no fixed order, so the entries arrive in any sequence.
        if (it.key().startsWith(QLatin1String("OSTREL_")))
            takeChannelEntry(facts, (it.key() + QLatin1Char('=') + it.value()).toStdString());
    }
    return facts;
}

System systemFacts()
{
    System system;
    utsname name;
    if (uname(&name) == 0) {
        system.kernel = QString::fromUtf8(name.release);
        system.arch = QString::fromUtf8(name.machine);
    } else {
        system.arch = QSysInfo::currentCpuArchitecture();
    }
    system.os = osRelease();
    system.qt = QStringLiteral("unknown");
    return system;
}

QString qtVersionOfModules(const QVector<Module> &modules)
{
    // The loose pattern finds the library, the strict one needs a full version. libQt6Core.so.6
    // passes only the first, so its canonical path is tried as well, which may end in
    // libQt6Core.so.6.5.3.
    static const QRegularExpression qtCore(
        QStringLiteral("^libQt(\\d+)Core\\.so\\.(\\d+\\.\\d+\\.\\d+)$"));
    static const QRegularExpression anyQtCore(QStringLiteral("^libQt\\d+Core\\.so"));
    for (const Module &module : modules) {
        const QString name = QFileInfo(module.path).fileName();
        if (!anyQtCore.match(name).hasMatch())
            continue;
        for (const QString &candidate : {name, QFileInfo(module.path).canonicalFilePath()}) {
            const QRegularExpressionMatch match = qtCore.match(QFileInfo(candidate).fileName());
            // The major number must agree with the library's name: libQt6Core.so.6.5.3 gives
            // 6.5.3, but libQt5Core.so.6.5.3 is passed over. The added dot keeps 5 from matching
            // 51.0.0.
            if (match.hasMatch() && match.captured(2).startsWith(match.captured(1) + QLatin1Char('.')))
                return match.captured(2);
        }
    }
    return QStringLiteral("unknown");
}

bool processIsRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one is sought. In "42 (a) b) S 1" the state S is two characters after it.
    const int close = text.lastIndexOf(')');
    // Text that is empty or too short counts as X, dead, so the process is reported as not
    // running.
    const char state = close >= 0 && close + 2 < text.size() ? text.at(close + 2) : 'X';
    return state != 'Z' && state != 'X';
}

} // namespace Pelcor
