// Where reports go, read from SENTRY_DSN and from ostrel/pelcor.conf in the XDG
// configuration directories.
#ifndef PELCOR_DELIVERY_DELIVERYCONFIG_H
#define PELCOR_DELIVERY_DELIVERYCONFIG_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace Pelcor {

struct DeliveryConfig
{
    // Empty: delivery is disabled, nothing is sent and nothing about sending is
    // shown. Handed on to the transport only; never print it.
    QString dsn;
    // Where dsn came from ("SENTRY_DSN" or a file path), for messages.
    QString dsnSource;
    QString environment;
    // Send without asking when no dialog can ask.
    bool autoSubmit = false;
    // false: the application's last Qt messages stay in the report on disk and
    // are not sent.
    bool sendMessages = true;
    // For the whole of one request, connecting included.
    int timeoutMs = 20000;
    // How long a report whose missing names are still being looked up is
    // waited for before it is sent as it stands: the lookup's own bound
    // (debuginfodTimeout, in seconds) and a margin for rewriting the report.
    std::chrono::milliseconds namesWait = namesWaitFor(std::chrono::seconds(30));

    static constexpr std::chrono::milliseconds namesWaitFor(std::chrono::seconds lookupTimeout)
    {
        return lookupTimeout + std::chrono::seconds(15);
    }

    bool enabled() const { return !dsn.isEmpty(); }
};

// The files that are read, most important first: $XDG_CONFIG_HOME (default
// ~/.config), then each of $XDG_CONFIG_DIRS (default /etc/xdg).
QStringList deliveryConfigFiles();

// Every key is taken from the first file that has it, and within a file from the
// section [appName] before [General]. SENTRY_DSN, when set and not empty, wins
// over every file for the DSN.
DeliveryConfig loadDeliveryConfig(const QString &appName);

} // namespace Pelcor

#endif
