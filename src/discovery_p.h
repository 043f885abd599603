// Finding the reporter and what lies beside it. Set-up only.
#ifndef OSTREL_DISCOVERY_P_H
#define OSTREL_DISCOVERY_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Ostrel {

// The file this code was loaded from (the shared library, or the program that
// linked it statically), as the loader named it; empty when unknown.
QByteArray ownFilePath();

// QCoreApplication::applicationFilePath(), found as Qt finds it on Linux.
QString applicationExecutablePath();

// The reporter search list, built once per process. Its entries up to the
// library's own reporter directory are taken at the first use; Qt's libexec directory
// only when a search gets that far or the whole list is wanted: asking
// QLibraryInfo makes Qt look for a qt.conf among its resources, which sets up
// the system locale, and that is most of what the library's start-up would
// otherwise cost a core application, in instructions and in resident pages.
class LibexecSearchList
{
public:
    LibexecSearchList();

    // The first executable named name along the list, as
    // QStandardPaths::findExecutable finds it in the whole list; empty when
    // there is none.
    QString find(const QString &name) const;

    QStringList all() const;

private:
    static QStringList leadingEntries();
    static QStringList trailing();

    const QStringList m_leading; // never empty: findExecutable would search PATH
};

const LibexecSearchList &libexecSearchList();
QStringList libexecPaths();

} // namespace Ostrel

#endif // OSTREL_DISCOVERY_P_H
