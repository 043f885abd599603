// Turning one stored core into a crash report, or into a note on the report
// that pelcor wrote live for the same crash.
#ifndef PELCOR_COREDUMPJOB_H
#define PELCOR_COREDUMPJOB_H

#include "storedcore.h"

#include "contract/uniquefd.h"

#include <QtCore/QHash>
#include <QtCore/QtGlobal>
#include <QtCore/QString>

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace Pelcor {

// A metadata file of the crash library: <metadata directory>/<pid>.ini.
struct MetadataFile
{
    QString path;
    QString name; // <pid>.ini
    qint64 pid = 0;
    qint64 writtenUs = 0; // modification time, µs since the epoch
    uid_t owner = 0;
};

// The metadata files of this user waiting for their cores, each dated no
// later than now.
QVector<MetadataFile> pendingMetadataFiles();

// The same, listed again and again by one scan. A file dated after now (the
// clock was set back since it was written) counts as written when this first
// listed it: its wait for the core ends like any other's, and a core taken
// since then belongs to it.
class PendingMetadata
{
public:
    QVector<MetadataFile> list();

private:
    QHash<QString, qint64> m_firstListedUs; // by path and modification time
};

// Metadata files in this user's directory that belong to another user (put
// there while it was open to others, say) are never read: each is named on
// standard error and removed, so that the path unit does not start the
// processor for it again and again.
void removeForeignMetadataFiles();

// Removes it through its directory, never following a link.
void removeMetadataFile(const MetadataFile &metadata);

// The metadata file of the crash that left core, when there is one.
std::optional<MetadataFile> metadataFileFor(const StoredCore &core);

// The newest core of this user that belongs to the crash metadata describes.
std::optional<StoredCore> storedCoreFor(const MetadataFile &metadata);

enum class JobResult {
    ReportWritten, // a new report from the stored core
    AddedToLiveReport, // pelcor's own report of the crash now names the core
    Skipped, // nothing to do for this user (a core it cannot read)
    Failed, // the report could not be written
};

struct JobLimits
{
    // How long pelcor's analysis of its own snapshot may still take to write
    // the report before the stored core makes one.
    std::chrono::milliseconds liveReportWait{60000};
};

// One processor of a user at a time: two would both find a crash without a
// report and write two. Holds an exclusive lock on the user's scratch directory
// for the processor's life (waiting for another processor to end).
class ProcessorLock
{
public:
    ProcessorLock();
    Q_DISABLE_COPY_MOVE(ProcessorLock)

private:
    Ostrel::Contract::UniqueFd m_fd;
};

// Handles core: adds its place to pelcor's report of the crash, or writes a
// report of its own with the metadata file's facts and starts the follow-up.
JobResult processStoredCore(const StoredCore &core, const std::optional<MetadataFile> &metadata,
                            const JobLimits &limits = {});

} // namespace Pelcor

#endif
