// The unwinding of a core's threads with libdwfl, inside the analysing child:
// a session over the core with its modules reported, the core's threads and
// memory as the unwinder reads them, and the walk of one thread.
#ifndef PELCOR_COREWALK_H
#define PELCOR_COREWALK_H

#include "corefile.h"
#include "model.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <elfutils/libdwfl.h>

#include <memory>
#include <optional>
#include <vector>

namespace Pelcor {

struct RawFrame
{
    quint64 pc = 0;
    bool activation = false; // the pc is exact: the first frame, or one a signal interrupted
    bool tailCall = false; // not unwound: rebuilt from the call sites of a tail call's chain
    std::optional<SignalContext> signalContext; // read where the frame may be a signal trampoline
};

struct Walk
{
    int tid = 0;
    QVector<RawFrame> innermost;
    QVector<RawFrame> outermost; // directly after innermost unless frames were left out
    qint64 leftOut = 0;
    QString stopped; // why the walk ended before the outermost frame, if it did
};

// A size as the analysis's notes give it.
QString mebibytes(quint64 bytes);

// libdwfl's last error.
QString dwflError();

struct DwflDeleter
{
    void operator()(Dwfl *dwfl) const { dwfl_end(dwfl); }
};
struct ElfDeleter
{
    void operator()(Elf *elf) const { elf_end(elf); }
};

// A libdwfl session over the core, its modules reported.
struct CoreSession
{
    std::unique_ptr<Elf, ElfDeleter> elf;
    // Images of modules rebuilt from the core's memory, which libdwfl reads
    // as their files until the session ends.
    std::vector<std::unique_ptr<std::string>> images;
    std::unique_ptr<Dwfl, DwflDeleter> dwfl;
    QString error;
};

// A module reported from its image in the core (its file gone or replaced)
// carries that image in its user data; libdwfl owns the Elf it is given and
// ends it with the session, which keeps the image until then.
int findElfInCoreOrLocally(Dwfl_Module *module, void **userdata, const char *moduleName,
                           Dwarf_Addr base, char **fileName, Elf **elf);

// The session over the core at coreFd, with callbacks (findElfInCoreOrLocally
// among them). Images of modules whose file is gone or replaced take at most
// imageLimit bytes; a note names one that did not fit.
CoreSession openSession(int coreFd, const CoreFile &core, const Dwfl_Callbacks *callbacks,
                        quint64 imageLimit, QStringList *notes);

// The threads and memory of the core for libdwfl's unwinder. libdwfl's own
// reader of core memory looks through every chunk it read before for each
// word it reads, so a deep stack costs it time by the square of its depth;
// this one reads the mapped core directly.
class CoreThreads
{
public:
    // The core as libelf mapped it for elf.
    CoreThreads(const CoreFile &core, Elf *elf);
    Q_DISABLE_COPY_MOVE(CoreThreads)

    bool mapped() const { return m_image != nullptr; }

    bool attach(Dwfl *dwfl, Elf *elf);

private:
    bool read(quint64 address, void *buffer, size_t size) const;
    const CoreThread *thread(int tid) const;
    static pid_t nextThread(Dwfl *, void *arg, void **threadArg);
    static bool getThread(Dwfl *, pid_t tid, void *arg, void **threadArg);
    static bool readWord(Dwfl *, Dwarf_Addr address, Dwarf_Word *result, void *arg);
    static bool setInitialRegisters(Dwfl_Thread *dwflThread, void *threadArg);

    const CoreFile &m_core;
    const char *m_image = nullptr;
    quint64 m_imageSize = 0;
    QVector<CoreSegment> m_segments;
    int m_next = 0;
};

// The walk of one thread: its innermost and outermost frames, maxFrames of
// them in all, until clock reaches budgetMs.
Walk walkThread(Dwfl *dwfl, const CoreMemory &memory, int tid, int maxFrames, qint64 budgetMs,
                const QElapsedTimer &clock);

} // namespace Pelcor

#endif
