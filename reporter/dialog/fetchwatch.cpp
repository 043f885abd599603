#include "fetchwatch_p.h"

#include "nativepath.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace Pelcor {

namespace {

// A poll rather than a watch on the directory: the marker comes and goes by
// renames, and four looks a second cost nothing while the person reads.
constexpr int pollIntervalMs = 250;

std::string baseOf(const QString &jsonPath)
{
    QString name = QFileInfo(jsonPath).fileName();
    if (name.endsWith(QLatin1String(ReportFiles::json)))
        name.chop(int(sizeof(ReportFiles::json) - 1));
    return toNative(name);
}

} // namespace

FetchWatch::FetchWatch(const QString &jsonPath, QObject *parent)
    : QObject(parent)
    , m_base(baseOf(jsonPath))
{
    const QByteArray directory = QFile::encodeName(QFileInfo(jsonPath).absolutePath());
    m_directory = openOwnedDirectory(directory.toStdString(), 1, false).directory;
    if (!m_directory.isOpen())
        return;
    m_progress = readFetchProgress(m_directory.fd(), m_base);
    if (!m_progress.inProgress)
        return;
    m_timer.setInterval(pollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &FetchWatch::poll);
    m_timer.start();
}

FetchWatch::~FetchWatch() = default;

void FetchWatch::poll()
{
    const FetchProgress now = readFetchProgress(m_directory.fd(), m_base);
    if (!now.inProgress) {
        m_timer.stop();
        m_progress = now;
        Q_EMIT finished();
        return;
    }
    if (now.done == m_progress.done && now.total == m_progress.total)
        return;
    m_progress = now;
    Q_EMIT progressed(m_progress.done, m_progress.total);
}

} // namespace Pelcor
