// Finding the reporter: the search list, and what is found along it. Set-up
// only.
#include "discovery_p.h"

#include "privileges_p.h"
#include "contract/qtversion.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <climits>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// QDir::current() only where it is needed: building it costs a core
// application pages of Qt's file-system code that nothing else brings in.
QString absoluteAgainstWorkingDirectory(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QDir::current().absoluteFilePath(path);
}

// What QStandardPaths::findExecutable returns for a list of directories, with
// the same two system calls per candidate but without QFileInfo and QDir,
// whose code a core application would otherwise page in only for this. A
// candidate is taken as Qt takes it: made absolute against the working
// directory, a regular file (after links) that access() lets the real user
// execute, returned in clean form.
QString findExecutableIn(const QStringList &directories, const QString &name)
{
    for (const QString &directory : directories) {
        QString candidate = directory + QLatin1Char('/') + name;
        // Qt reads such a path as a resource, and resources are never executable.
        if (candidate.startsWith(QLatin1Char(':')))
            continue;
        candidate = absoluteAgainstWorkingDirectory(candidate);
        const QByteArray native = QFile::encodeName(candidate);
        struct stat status;
        if (::stat(native.constData(), &status) == 0 && S_ISREG(status.st_mode)
            && ::access(native.constData(), X_OK) == 0)
            return QDir::cleanPath(candidate);
    }
    return QString();
}

} // namespace

QByteArray ownFilePath()
{
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void *>(&ownFilePath), &self) && self.dli_fname)
        return QByteArray(self.dli_fname);
    return QByteArray();
}

// Qt takes the canonical path of /proc/<pid>/exe where that link exists, as
// realpath(3) gives it; asking Qt for it would page in its file-information,
// number-formatting and Unicode-property code, which a core application that
// never asks for its own path does not otherwise touch.
QString applicationExecutablePath()
{
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved))
        return QFile::decodeName(resolved);
    return QCoreApplication::applicationFilePath();
}

namespace {

// The directory that holds path, as QFileInfo::path() gives it.
QString directoryOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// Where the pelcor installed with this library lies: its place relative to
// the library's directory, known when the library was built, so that a copied
// prefix still finds its own pelcor. As trusted as the library's own file, so
// also taken with raised privileges.
QString reporterDirectoryOfThisLibrary()
{
    const QString place = QFile::decodeName(OSTREL_PELCOR_FROM_LIBRARY);
    if (place.startsWith(QLatin1Char('/')))
        return place;
    const QByteArray file = ownFilePath();
    if (file.isEmpty())
        return QString();
    // Through links to the file itself, to where the prefix really is.
    char resolved[PATH_MAX];
    const QString library
        = QFile::decodeName(::realpath(file.constData(), resolved) ? resolved : file);
    const int slash = library.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QStringLiteral(".") : library.left(slash);
    return QDir::cleanPath(absoluteAgainstWorkingDirectory(directory + QLatin1Char('/') + place));
}

} // namespace

LibexecSearchList::LibexecSearchList()
    : m_leading(leadingEntries())
{
}

QString LibexecSearchList::find(const QString &name) const
{
    const QString found = findExecutableIn(m_leading, name);
    return found.isEmpty() ? findExecutableIn(trailing(), name) : found;
}

QStringList LibexecSearchList::all() const
{
    return m_leading + trailing();
}

QStringList LibexecSearchList::leadingEntries()
{
    // With raised privileges the directories are the fixed ones only: the
    // user who started the program must not choose what it runs.
    QStringList entries = QString::fromLocal8Bit(environmentValueIfTrusted("LIBEXEC_PATH"))
                              .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    entries << directoryOf(applicationExecutablePath());
    const QString ownReporter = reporterDirectoryOfThisLibrary();
    if (!ownReporter.isEmpty())
        entries << ownReporter;
    return entries;
}

QStringList LibexecSearchList::trailing()
{
    static const QStringList entries{qtLibraryPath(QLibraryInfo::LibraryExecutablesPath),
                                     QString::fromLocal8Bit("/usr/lib/libexec")};
    return entries;
}

const LibexecSearchList &libexecSearchList()
{
    static const LibexecSearchList list;
    return list;
}

QStringList libexecPaths()
{
    return libexecSearchList().all();
}

} // namespace Ostrel
