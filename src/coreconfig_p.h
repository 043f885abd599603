// The kernel's core-pattern setting, read once: are core dumps piped to a
// program, and is that program systemd-coredump?
#ifndef OSTREL_CORECONFIG_P_H
#define OSTREL_CORECONFIG_P_H

#include <QtCore/QString>

namespace Ostrel {

class CoreConfig
{
public:
    explicit CoreConfig(const QString &path = QStringLiteral("/proc/sys/kernel/core_pattern"));

    // Signal context. Both only read flags.
    bool isProcess() const;
    bool isCoredumpd() const;

private:
    bool m_supported = false;
    bool m_process = false;
    bool m_coredumpd = false;
};

} // namespace Ostrel

#endif // OSTREL_CORECONFIG_P_H
