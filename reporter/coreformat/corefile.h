// What an ELF core says without any unwinding: its notes (threads and their
// registers, the signal, the mapped files, pelcor's own facts) and its memory.
// Plain reads with every size checked, so that a truncated or hostile core
// gives less, never more than the file holds.
#ifndef PELCOR_COREFILE_H
#define PELCOR_COREFILE_H

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include "contract/cpu.h"

#include <array>
#include <optional>

namespace Pelcor {

struct CoreThread
{
    int tid = 0;
    int signal = 0; // pr_cursig
    quint64 pc = 0;
    quint64 sp = 0;
    qint64 syscall = -1; // the system call the thread sat in, or -1
    // ptrace's register set, as NT_PRSTATUS holds it
    std::array<quint64, Ostrel::Cpu::registerWords> registers{};
};

struct CoreSignalInfo
{
    int number = 0;
    int code = 0;
    quint64 address = 0; // si_addr, meaningful for faults only
    std::optional<qint64> sender; // si_pid, for a signal that a process sent (code <= 0)
};

struct CoreSegment
{
    quint64 address = 0;
    quint64 memorySize = 0;
    quint64 fileOffset = 0;
    quint64 fileSize = 0;
    quint32 flags = 0; // PF_R, PF_W, PF_X; 0 for a guard area
};

struct CoreMappedFile
{
    quint64 start = 0;
    quint64 end = 0;
    quint64 fileOffset = 0;
    QString path;
};

struct CoreFile
{
    QString error; // not a core that can be read at all
    QVector<CoreThread> threads; // in note order: the crashed thread's first
    std::optional<CoreSignalInfo> signalInfo;
    QVector<CoreSegment> segments; // in address order
    bool segmentsOverlap = false; // never in a core the kernel or the capture wrote
    QVector<CoreMappedFile> files;
    qint64 pid = 0;
    QString processName; // NT_PRPSINFO's pr_fname: the main thread's name
    quint64 fileSize = 0;
    quint64 expectedSize = 0; // where the last segment ends
    bool truncatedNotes = false;

    // pelcor's own notes (owner "OSTREL"); a kernel core has none.
    bool snapshot = false;
    QHash<int, QString> threadNames;
    std::optional<int> crashed;
    QHash<int, QString> states;
    QHash<int, int> syscalls;
    QHash<int, quint64> stackCuts;
    QSet<int> overflows;
    QStringList captureIncomplete;
    QString capture; // how the snapshot was taken, empty for a kernel core
    QStringList channel; // "NAME=value"

    bool truncated() const { return fileSize < expectedSize; }
    const CoreSegment *segmentAt(quint64 address) const;
};

CoreFile readCoreFile(const QString &path);

// Reads the crashed process's memory as the core holds it.
class CoreMemory
{
public:
    CoreMemory(int fd, const CoreFile &core)
        : m_fd(fd)
        , m_core(core)
    {
    }
    bool read(quint64 address, void *buffer, quint64 size) const;

private:
    int m_fd;
    const CoreFile &m_core;
};

struct MappedImage
{
    bool elf = false;
    std::optional<QString> buildId; // lowercase hex
};

// What the mapping of a file from its offset 0 holds: an ELF image and its
// build-id, read from the core's memory where it holds the first page, else
// from the file on disk.
MappedImage mappedImage(const CoreMemory &memory, const CoreMappedFile &file);

struct LoadedImage
{
    // The parts of the file that the loader mapped, at their file offsets, with
    // the section headers (which no segment loads) dropped: an ELF object that
    // libelf reads as the file, for an image whose file is gone or replaced.
    // Empty when the core does not hold every loaded part or limit is passed.
    QByteArray file;
    quint64 start = 0; // the image's addresses in the process
    quint64 end = 0;
    quint64 fileSize = 0; // what the file's loaded parts need, also beyond limit
};

// The ELF object loaded at loadStart (the mapping of its offset 0), rebuilt
// from the core's memory, at most limit bytes of it.
LoadedImage loadedImage(const CoreMemory &memory, quint64 loadStart, quint64 limit);

// The name of the function at address in the dynamic symbol table of the
// shared object loaded at loadStart, read from the core's memory alone: for an
// image whose file is gone or was replaced, where libdwfl finds no symbols (it
// takes the dynamic section's entries, which the dynamic linker relocated in
// place, for the file's). Raw (not demangled); nothing when none covers it.
std::optional<QByteArray> dynamicSymbolAt(const CoreMemory &memory, quint64 loadStart,
                                          quint64 address);

} // namespace Pelcor

#endif
