// pelcor.conf: ostrel/pelcor.conf in the XDG configuration directories. Each key
// is taken from the first file that has it, and within a file from the section
// named after the application before [General].
#ifndef PELCOR_SETTINGS_H
#define PELCOR_SETTINGS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <optional>

namespace Pelcor {

// The files that are read, most important first: $XDG_CONFIG_HOME (default
// ~/.config), then each of $XDG_CONFIG_DIRS (default /etc/xdg).
QStringList settingsFiles();

// One key looked up in the existing files in their order, [appName] before [General].
class LayeredSettings
{
public:
    explicit LayeredSettings(const QString &appName);

    // Null when no file has the key; source receives the file's path.
    QString value(const QString &key, QString *source = nullptr) const;

private:
    QString m_appName;
    QStringList m_files;
};

// "true" or "false" in any case; nothing for anything else.
std::optional<bool> parseBool(const QString &text);

// What the summary on standard error shows. A frame count below 0 means every frame.
struct SummaryOptions
{
    int crashedThreadFrames = 6;
    bool allThreads = false; // the other threads after the crashed one
    int otherThreadFrames = 6;
};

// How many snapshots (<base>.core) the reports directory keeps, for the newest
// reports: keepSnapshots=<n> and keepSnapshotMiB=<n>, in [General] only (the
// directory is every application's).
struct SnapshotRetention
{
    int count = 10;
    quint64 bytes = quint64(512) << 20;
};

// Whether and where the analysis asks debuginfod servers for the debug files
// that the crashed process's frames lack: debuginfod=true|false,
// debuginfodUrls=<urls> (space-separated, as DEBUGINFOD_URLS, which it
// overrides) and debuginfodTimeout=<seconds>, the bound of the whole fetch.
struct DebuginfodSettings
{
    // The longest fetch the reports directory's marker of it allows for: a
    // marker not renewed for 120 s counts as left by a pelcor that died, and
    // the second analysis and the rewrite come after the fetch.
    static constexpr std::chrono::seconds longestTimeout{90};

    bool enabled = true;
    QString urls; // debuginfodUrls=; null when not set
    std::chrono::seconds timeout{30};
};

// pelcor's own settings (those of the sending are the delivery's).
struct ReporterSettings
{
    bool dialog = true; // dialog=false: never show the crash dialog
    SummaryOptions summary;
    SnapshotRetention snapshots;
    DebuginfodSettings debuginfod;
    // Values that could not be used, one sentence each, for "pelcor: warning: ".
    QStringList warnings;
};

// The environment variable CI, as CI services set it: set, not empty, and not
// "false" or "0".
bool runningInCi();

// summaryFrames=<n>|all and summaryThreads=crashed|all, dialog=true|false. By
// default the summary shows the crashed thread's first 6 frames; under CI the
// whole crashed thread and the first 6 frames of every other thread.
ReporterSettings loadReporterSettings(const QString &appName);

// The debuginfod keys alone; what could not be used goes to warnings.
DebuginfodSettings loadDebuginfodSettings(const QString &appName, QStringList *warnings = nullptr);

// The snapshots' retention alone; what could not be used goes to warnings.
SnapshotRetention loadSnapshotRetention(QStringList *warnings = nullptr);

} // namespace Pelcor

#endif
