/*
 * Turns the text in pelcor.conf into typed settings: each result starts from its defaults, and a
 * number or switch replaces one only when its key is present and parses. Every loader builds its
 * own LayeredSettings, which picks the existing files once and then searches them anew for each
 * key. A null string from a lookup means that no file has the key, which keeps the default without
 * a warning. loadReporterSettings calls the snapshot and debuginfod loaders as well and has them
 * append to its own warnings, while both can also be called alone.
 */
#include "settings.h"

#include "nativepath.h"
#include "securedir.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

#include <limits>

namespace Pelcor {

namespace {

constexpr int defaultSummaryFrames = 6;

// A positive number of frames, or "all" (-1).
std::optional<int> parseFrameCount(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0)
        return -1;
    bool ok = false;
    const int count = trimmed.toInt(&ok);
    // toInt also fails on overflow, so " 12 " gives 12 while "0", "-1" and "99999999999" give
    // nothing. The value -1 can therefore only come from "all".
    if (!ok || count < 1)
        return std::nullopt;
    return count;
}

// A whole number of at least 0.
std::optional<qint64> parseCount(const QString &text)
{
    bool ok = false;
    const qint64 count = text.trimmed().toLongLong(&ok);
    // A number too large for 64 bits clears ok as well, so it is refused and not cut down. Upper
    // bounds are up to the callers.
    if (!ok || count < 0)
        return std::nullopt;
    return count;
}

} // namespace

QStringList settingsFiles()
{
    QStringList files;
    for (const std::string &file : pelcorConfigFiles())
        files.append(fromNative(file));
    return files;
}

LayeredSettings::LayeredSettings(const QString &appName)
    : m_appName(appName)
{
    for (const QString &path : settingsFiles()) {
        // Checked once, here: a file created after construction is not seen by this object.
        if (QFileInfo(path).isFile())
            m_files.append(path);
    }
}

QString LayeredSettings::value(const QString &key, QString *source) const
{
    // Prefixes to try, in order. For an application "demo" and the key "dialog" they give
    // "demo/dialog", then "dialog".
    QStringList groups;
    // QSettings keeps [General] as the top level; an application of that
    // name would otherwise read its section twice.
    if (!m_appName.isEmpty() && m_appName != QLatin1String("General"))
        groups.append(m_appName + QLatin1Char('/'));
    groups.append(QString());
    // Files are the outer loop, so a key in the first file's [General] wins over the application's
    // own section in the second file.
    for (const QString &path : m_files) {
        QSettings settings(path, QSettings::IniFormat);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 reads INI files as UTF-8; Qt 5 would take them for Latin-1.
        settings.setIniCodec("UTF-8");
#endif
        for (const QString &group : groups) {
            const QVariant value = settings.value(group + key);
            if (value.isValid()) {
                // Written only on a hit; when no file has the key, the caller's string keeps what
                // it held.
                if (source)
                    *source = path;
                // A value with a comma comes back as a list.
                return value.userType() == QMetaType::QStringList
                    ? value.toStringList().join(QLatin1Char(','))
                    : value.toString();
            }
        }
    }
    return QString();
}

std::optional<bool> parseBool(const QString &text)
{
    const QString lower = text.trimmed().toLower();
    if (lower == QLatin1String("true"))
        return true;
    if (lower == QLatin1String("false"))
        return false;
    // "yes", "1" and an empty text end here, so a caller can warn about them and not take them for
    // false.
    return std::nullopt;
}

bool runningInCi()
{
    const QString value = qEnvironmentVariable("CI").trimmed().toLower();
    // Any other text counts as CI, even "no" or "off".
    return !value.isEmpty() && value != QLatin1String("false") && value != QLatin1String("0");
}

ReporterSettings loadReporterSettings(const QString &appName)
{
    const LayeredSettings settings(appName);
    ReporterSettings result;
    const bool ci = runningInCi();
    // The environment sets only the starting values. The keys are read afterwards, so the
    // configuration wins over CI.
    result.summary.crashedThreadFrames = ci ? -1 : defaultSummaryFrames;
    result.summary.allThreads = ci;
    result.summary.otherThreadFrames = defaultSummaryFrames;

    const QString dialog = settings.value(QStringLiteral("dialog"));
    if (!dialog.isNull()) {
        if (const std::optional<bool> value = parseBool(dialog))
            result.dialog = *value;
        else
            result.warnings << QStringLiteral("dialog=%1 is neither true nor false; showing the "
                                              "dialog where there is a display")
                                   .arg(dialog);
    }

    const QString frames = settings.value(QStringLiteral("summaryFrames"));
    if (!frames.isNull()) {
        if (const std::optional<int> count = parseFrameCount(frames)) {
            // One key sets both counts: under CI, summaryFrames=20 shortens the crashed thread
            // from all frames to 20 and lengthens the others from 6 to 20.
            result.summary.crashedThreadFrames = *count;
            result.summary.otherThreadFrames = *count;
        } else {
            result.warnings << QStringLiteral("summaryFrames=%1 is neither a positive number nor "
                                              "\"all\"; taking the default")
                                   .arg(frames);
        }
    }

    result.snapshots = loadSnapshotRetention(&result.warnings);
    result.debuginfod = loadDebuginfodSettings(appName, &result.warnings);

    // Lowercased for the comparisons only; the warning looks the key up again to quote the value
    // as it was written. An absent key stays null through trimmed() and toLower(), which the last
    // test relies on.
    const QString threads = settings.value(QStringLiteral("summaryThreads")).trimmed().toLower();
    if (threads == QLatin1String("all"))
        result.summary.allThreads = true;
    else if (threads == QLatin1String("crashed"))
        result.summary.allThreads = false;
    else if (!threads.isNull())
        result.warnings
            << QStringLiteral(
                   "summaryThreads=%1 is neither \"all\" nor \"crashed\"; taking the default")
                   .arg(settings.value(QStringLiteral("summaryThreads")));
    return result;
}

DebuginfodSettings loadDebuginfodSettings(const QString &appName, QStringList *warnings)
{
    const LayeredSettings settings(appName);
    DebuginfodSettings result;
    // Makes warnings optional: without a list the text is dropped and the default still holds.
    const auto warn = [warnings](const QString &text) {
        if (warnings)
            *warnings << text;
    };
    const QString enabled = settings.value(QStringLiteral("debuginfod"));
    if (!enabled.isNull()) {
        if (const std::optional<bool> value = parseBool(enabled))
            result.enabled = *value;
        else
            warn(QStringLiteral("debuginfod=%1 is neither true nor false; asking the servers "
                                "where some are named")
                     .arg(enabled));
    }
    // Taken as it stands, with no check and no warning.
    result.urls = settings.value(QStringLiteral("debuginfodUrls"));
    const QString timeout = settings.value(QStringLiteral("debuginfodTimeout"));
    if (!timeout.isNull()) {
        const std::optional<qint64> value = parseCount(timeout);
        // With the bound at 90, "90" is taken while "0" and "91" leave the default of 30, which
        // the warning then names.
        if (value && *value >= 1 && *value <= DebuginfodSettings::longestTimeout.count())
            result.timeout = std::chrono::seconds(*value);
        else
            warn(QStringLiteral("debuginfodTimeout=%1 is not a number of seconds from 1 to %2; "
                                "taking %3")
                     .arg(timeout)
                     .arg(DebuginfodSettings::longestTimeout.count())
                     .arg(result.timeout.count()));
    }
    return result;
}

SnapshotRetention loadSnapshotRetention(QStringList *warnings)
{
    // An empty application name leaves only the top-level prefix, so these keys are not looked for
    // in an application's section.
    const LayeredSettings general{QString()};
    SnapshotRetention retention;
    const auto warn = [warnings](const QString &text) {
        if (warnings)
            *warnings << text;
    };
    const QString count = general.value(QStringLiteral("keepSnapshots"));
    if (!count.isNull()) {
        const std::optional<qint64> value = parseCount(count);
        // The bound keeps the narrowing to int exact: 3000000000 parses as a qint64 but is refused
        // here. 0 is accepted.
        if (value && *value <= std::numeric_limits<int>::max())
            retention.count = int(*value);
        else
            warn(QStringLiteral("keepSnapshots=%1 is not a number of 0 or more; keeping %2")
                     .arg(count)
                     .arg(retention.count));
    }
    const QString mebibytes = general.value(QStringLiteral("keepSnapshotMiB"));
    if (!mebibytes.isNull()) {
        const std::optional<qint64> value = parseCount(mebibytes);
        // At most 2^40 MiB, which shifted by 20 is 2^60 bytes and still fits in 64 bits. For
        // example, 100 becomes 104857600 bytes; the warning shifts back to show MiB.
        if (value && *value <= (qint64(1) << 40))
            retention.bytes = quint64(*value) << 20;
        else
            warn(QStringLiteral("keepSnapshotMiB=%1 is not a number of 0 or more; keeping %2 MiB")
                     .arg(mebibytes)
                     .arg(retention.bytes >> 20));
    }
    return retention;
}

} // namespace Pelcor
