// The application that a test's Restart starts: a script that notes that it
// ran, how many arguments it got, each of them ("arg <argument>"), its working
// directory ("cwd <directory>") and its environment, in the file that
// FAKEAPP_RECORD names (written whole, then renamed into place).
#ifndef OSTREL_TESTS_FAKEAPPLICATION_H
#define OSTREL_TESTS_FAKEAPPLICATION_H

#include <QtCore/QByteArrayList>
#include <QtCore/QFile>
#include <QtCore/QString>

namespace FakeApplication {

// Returns the script's path, empty on failure.
inline QString write(const QString &dir)
{
    const QString path = dir + QStringLiteral("/crashy");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n"
               "{ echo \"ran $#\"; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done;\n"
               "  echo \"cwd $(pwd)\"; env; } > \"$FAKEAPP_RECORD.part\"\n"
               "mv \"$FAKEAPP_RECORD.part\" \"$FAKEAPP_RECORD\"\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

inline QByteArrayList recordedLines(const QString &record)
{
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QByteArrayList();
}

} // namespace FakeApplication

#endif
