#include "deliveryconfig.h"

#include "logging_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

namespace Pelcor {

namespace {

const char configRelativePath[] = "/ostrel/pelcor.conf";

QString environmentOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// One key looked up in the files in their order, [appName] before [General].
class LayeredSettings
{
public:
    explicit LayeredSettings(const QString &appName)
        : m_appName(appName)
    {
        for (const QString &path : deliveryConfigFiles()) {
            if (QFileInfo(path).isFile())
                m_files.append(path);
        }
    }

    // Null when no file has the key; source receives the file's path.
    QString value(const QString &key, QString *source = nullptr) const
    {
        QStringList groups;
        // QSettings keeps [General] as the top level; an application of that
        // name would otherwise read its section twice.
        if (!m_appName.isEmpty() && m_appName != QLatin1String("General"))
            groups.append(m_appName + QLatin1Char('/'));
        groups.append(QString());
        for (const QString &path : m_files) {
            QSettings settings(path, QSettings::IniFormat);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            // Qt 6 reads INI files as UTF-8; Qt 5 would take them for Latin-1.
            settings.setIniCodec("UTF-8");
#endif
            for (const QString &group : groups) {
                const QVariant value = settings.value(group + key);
                if (value.isValid()) {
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

private:
    QString m_appName;
    QStringList m_files;
};

bool parseBool(const QString &text, const QString &key, bool fallback)
{
    const QString lower = text.trimmed().toLower();
    if (lower == QLatin1String("true"))
        return true;
    if (lower == QLatin1String("false"))
        return false;
    if (!text.isNull())
        qCWarning(lcDelivery, "%s is neither true nor false; taking %s", qPrintable(key),
                  fallback ? "true" : "false");
    return fallback;
}

} // namespace

QStringList deliveryConfigFiles()
{
    QStringList files;
    files.append(environmentOr("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"))
                 + QLatin1String(configRelativePath));
    const QString dirs = environmentOr("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        files.append(dir + QLatin1String(configRelativePath));
    return files;
}

DeliveryConfig loadDeliveryConfig(const QString &appName)
{
    const LayeredSettings settings(appName);
    DeliveryConfig config;
    const QString fromEnvironment = qEnvironmentVariable("SENTRY_DSN").trimmed();
    if (!fromEnvironment.isEmpty()) {
        config.dsn = fromEnvironment;
        config.dsnSource = QStringLiteral("SENTRY_DSN");
    } else {
        config.dsn = settings.value(QStringLiteral("dsn"), &config.dsnSource).trimmed();
    }
    config.environment = settings.value(QStringLiteral("environment")).trimmed();
    config.autoSubmit = parseBool(settings.value(QStringLiteral("autoSubmit")),
                                  QStringLiteral("autoSubmit"), false);
    return config;
}

} // namespace Pelcor
