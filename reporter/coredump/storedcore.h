// The cores that systemd-coredump keeps: their names, their extended
// attributes, and which crash a metadata file of the crash library belongs to.
#ifndef PELCOR_STOREDCORE_H
#define PELCOR_STOREDCORE_H

#include <QtCore/QString>
#include <QtCore/QVector>

#include <optional>

namespace Pelcor {

enum class CoreCompression { None, Zstd, Lz4, Xz };

struct StoredCore
{
    QString path;
    QString comm; // as systemd-coredump escaped it for the name
    qint64 uid = -1;
    qint64 pid = 0;
    qint64 timestampUs = 0; // when the kernel took the core, µs since the epoch
    int signal = 0; // 0 when unknown
    std::optional<QString> executable;
    CoreCompression compression = CoreCompression::None;
};

// Where systemd-coredump stores cores.
QString coredumpStorageDirectory();

// The facts in a stored core's name,
// "core.<comm>.<uid>.<boot id>.<pid>.<µs>" with ".zst", ".lz4", ".xz" or nothing
// after it; nullopt for any other name (systemd-coredump's temporary files too).
std::optional<StoredCore> parseStoredCoreName(const QString &fileName);

// The name's facts, corrected by the file's user.coredump.* attributes where
// they can be read (the name holds an escaped command name, the attributes hold
// the signal and the executable as well).
std::optional<StoredCore> readStoredCore(const QString &path);

// The stored cores of pid and uid, newest first.
QVector<StoredCore> storedCoresOf(qint64 pid, qint64 uid);

// Whether a core taken at coreUs and a metadata file (or a report) from the
// crash library written at writtenUs can belong to one crash: the file is
// written while the process handles the crash, before the kernel takes the core,
// and the reporter it waits for is bounded.
constexpr qint64 crashToCoreMaxUs = qint64(120) * 1000 * 1000;
bool timesFit(qint64 writtenUs, qint64 coreUs);

} // namespace Pelcor

#endif
