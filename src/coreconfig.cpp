#include "coreconfig_p.h"

#include <QtCore/QFile>

namespace Ostrel {

// core(5): a pattern whose first character is "|" is the command line of a
// program that receives the core dump on its standard input.
CoreConfig::CoreConfig(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;

    char first = 0;
    if (!file.getChar(&first))
        return;

    m_supported = true;
    m_process = first == '|';
    m_coredumpd = file.readLine().contains("systemd-coredump");
}

bool CoreConfig::isProcess() const
{
    return m_supported && m_process;
}

bool CoreConfig::isCoredumpd() const
{
    return m_coredumpd;
}

} // namespace Ostrel
