// Follows the lookup of a report's missing names (its ".fetching" marker,
// fetchprogress.h) from the event loop, for the dialog to show.
#ifndef PELCOR_FETCHWATCH_P_H
#define PELCOR_FETCHWATCH_P_H

#include "fetchprogress.h"
#include "securedir.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <string>

namespace Pelcor {

class FetchWatch : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FetchWatch)

public:
    // Watches when a lookup is going on now; otherwise there is nothing to
    // follow, for the marker is written before the dialog starts.
    FetchWatch(const QString &jsonPath, QObject *parent);
    ~FetchWatch() override;

    bool isWatching() const { return m_timer.isActive(); }
    FetchProgress progress() const { return m_progress; }

Q_SIGNALS:
    // total 0: the marker does not say how far the lookup has come.
    void progressed(int done, int total);
    // The marker has gone (or was left stale by a pelcor that died): the
    // report on disk is as good as it will get.
    void finished();

private:
    void poll();

    OwnedDirectory m_directory;
    std::string m_base;
    FetchProgress m_progress;
    QTimer m_timer;
};

} // namespace Pelcor

#endif
