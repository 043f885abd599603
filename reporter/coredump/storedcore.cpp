/*
 * Finds the cores that systemd-coredump stored for one process and judges by time whether a core
 * can belong to a given report. storedCoresOf lists the storage directory, filters on the file
 * name alone through parseStoredCoreName, and hands the matches to readStoredCore, which parses
 * the name again and adds the extended attributes. The content of a core is not opened here, and
 * no state is kept between calls.
 */
#include "storedcore.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <algorithm>

#include <sys/types.h>
#include <sys/xattr.h>

namespace Pelcor {

namespace {

// The name's timestamp and the attribute have whole seconds (the kernel's %t),
// the metadata file's modification time does not.
constexpr qint64 clockSlackUs = qint64(5) * 1000 * 1000;

// Takes plain non-negative decimals. The first character must be a digit because toLongLong also
// accepts leading whitespace and a sign, so "+5" and " 5" give nullopt here.
std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < 0 || text.isEmpty() || !text.at(0).isDigit())
        return std::nullopt;
    return value;
}

// lgetxattr looks at a link itself, not at its target. A value over 4096 bytes fails like a
// missing attribute, and the returned size bounds the string, which need not end in NUL.
std::optional<QString> attribute(const QByteArray &path, const char *name)
{
    char value[4096];
    const ssize_t size = lgetxattr(path.constData(), name, value, sizeof(value));
    if (size < 0)
        return std::nullopt;
    return QString::fromUtf8(value, int(size));
}

} // namespace

QString coredumpStorageDirectory()
{
    return QStringLiteral("/var/lib/systemd/coredump");
}

std::optional<StoredCore> parseStoredCoreName(const QString &fileName)
{
    // systemd-coredump escapes dots in the command name, so the fields are the
    // dot-separated parts.
    QStringList parts = fileName.split(QLatin1Char('.'));
    StoredCore core;
    // Seven parts mean a compression suffix: "core.app.1000.<32
    // characters>.77.1700000000000000.zst" loses "zst" here and leaves the six parts checked
    // below.
    if (parts.size() == 7) {
        const QString extension = parts.takeLast();
        if (extension == QLatin1String("zst"))
            core.compression = CoreCompression::Zstd;
        else if (extension == QLatin1String("lz4"))
            core.compression = CoreCompression::Lz4;
        else if (extension == QLatin1String("xz"))
            core.compression = CoreCompression::Xz;
        else
            return std::nullopt;
    }
    if (parts.size() != 6 || parts.at(0) != QLatin1String("core") || parts.at(1).isEmpty()
        || parts.at(3).size() != 32)
        return std::nullopt;
    const std::optional<qint64> uid = number(parts.at(2));
    const std::optional<qint64> pid = number(parts.at(4));
    const std::optional<qint64> timestamp = number(parts.at(5));
    if (!uid || !pid || *pid == 0 || !timestamp)
        return std::nullopt;
    core.comm = parts.at(1);
    core.uid = *uid;
    core.pid = *pid;
    core.timestampUs = *timestamp;
    return core;
}

std::optional<StoredCore> readStoredCore(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    std::optional<StoredCore> core = parseStoredCoreName(path.mid(slash + 1));
    if (!core)
        return std::nullopt;
    core->path = path;
    const QByteArray native = QFile::encodeName(path);
    if (const auto comm = attribute(native, "user.coredump.comm"))
        core->comm = *comm;
    if (const auto exe = attribute(native, "user.coredump.exe"))
        core->executable = *exe;
    if (const auto signal = attribute(native, "user.coredump.signal")) {
        const std::optional<qint64> value = number(*signal);
        // Accepts 1 to 64; another value leaves signal at 0, which stands for unknown.
        if (value && *value > 0 && *value < 65)
            core->signal = int(*value);
    }
    return core;
}

QVector<StoredCore> storedCoresOf(qint64 pid, qint64 uid)
{
    const QString ids = QStringLiteral(".%1.").arg(uid);
    QVector<StoredCore> cores;
    const QDir directory(coredumpStorageDirectory());
    for (const QString &name : directory.entryList({QStringLiteral("core.*")}, QDir::Files)) {
        const std::optional<StoredCore> parsed = parseStoredCoreName(name);
        // The numeric comparison alone would take a uid written "01000" for 1000; the text match
        // on ".1000." does not.
        if (!parsed || parsed->pid != pid || parsed->uid != uid || !name.contains(ids))
            continue;
        if (const auto core = readStoredCore(directory.filePath(name)))
            cores.append(*core);
    }
    std::sort(cores.begin(), cores.end(), [](const StoredCore &a, const StoredCore &b) {
        return a.timestampUs > b.timestampUs;
    });
    return cores;
}

bool timesFit(qint64 writtenUs, qint64 coreUs)
{
    // For a file written at 100.7 s, cores stamped from 95.7 s to 220.7 s fit, so one truncated to
    // 100 s does.
    return coreUs + clockSlackUs >= writtenUs && coreUs - writtenUs <= crashToCoreMaxUs;
}

} // namespace Pelcor
