// The states a person can find the crash dialog in (dialogstates.h sets them
// up), by name, for the tests that go through all of them.
#ifndef OSTREL_TESTS_DIALOGSTATENAMES_H
#define OSTREL_TESTS_DIALOGSTATENAMES_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace DialogStates {

inline QStringList names()
{
    return {QStringLiteral("first crash"),
            QStringLiteral("again"),
            QStringLiteral("without restart"),
            QStringLiteral("with consent"),
            QStringLiteral("with consent, exact data"),
            QStringLiteral("after Copy"),
            QStringLiteral("after a failed open"),
            QStringLiteral("after a failed restart"),
            QStringLiteral("while names are looked up"),
            QStringLiteral("with a long reason"),
            QStringLiteral("narrowed by the person")};
}

inline bool offersRestart(const QString &state)
{
    return state != QLatin1String("without restart");
}

// The line of status a state ends with.
inline bool showsStatus(const QString &state)
{
    return state.startsWith(QLatin1String("after"));
}

} // namespace DialogStates

#endif
