/*
 * Wraps the signal tables' plain text in QString; an unnamed number becomes text such as "SIG99",
 * an unnamed code an empty optional.
 */
#include "signalnames.h"

#include "signaltables.h"

namespace Pelcor {

QString signalName(int number)
{
    if (const char *name = signalNameText(number))
        return QString::fromLatin1(name);
    return QStringLiteral("SIG%1").arg(number);
}

std::optional<QString> signalCodeName(int number, int code)
{
    if (const char *name = signalCodeNameText(number, code))
        return QString::fromLatin1(name);
    return std::nullopt;
}

} // namespace Pelcor
