#include "deliveryconfig.h"

#include "logging_p.h"
#include "settings.h"

namespace Pelcor {

namespace {

bool boolSetting(const QString &text, const QString &key, bool fallback)
{
    if (const std::optional<bool> value = Pelcor::parseBool(text))
        return *value;
    if (!text.isNull())
        qCWarning(lcDelivery, "%s is neither true nor false; taking %s", qPrintable(key),
                  fallback ? "true" : "false");
    return fallback;
}

// The lookup's bound as pelcor.conf gives it to the analysis: whole seconds.
std::chrono::seconds lookupTimeout(const QString &text)
{
    const std::chrono::seconds fallback{30};
    if (text.isNull())
        return fallback;
    bool ok = false;
    const int seconds = text.trimmed().toInt(&ok);
    if (ok && seconds >= 0)
        return std::chrono::seconds(seconds);
    qCWarning(lcDelivery, "debuginfodTimeout is not a number of seconds; taking %lld",
              static_cast<long long>(fallback.count()));
    return fallback;
}

} // namespace

QStringList deliveryConfigFiles()
{
    return settingsFiles();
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
    config.autoSubmit = boolSetting(settings.value(QStringLiteral("autoSubmit")),
                                  QStringLiteral("autoSubmit"), false);
    config.sendMessages = boolSetting(settings.value(QStringLiteral("sendMessages")),
                                      QStringLiteral("sendMessages"), true);
    config.namesWait = DeliveryConfig::namesWaitFor(
        lookupTimeout(settings.value(QStringLiteral("debuginfodTimeout"))));
    return config;
}

} // namespace Pelcor
