// Modules and symbols of a core's analysis: which module's addresses the
// child looks up, and the frames the parent makes of a walk and its symbols.
#ifndef PELCOR_CORESYMBOLS_H
#define PELCOR_CORESYMBOLS_H

#include "corefile.h"
#include "corewalk.h"
#include "model.h"
#include "symboliser.h"

#include <QtCore/QVector>

#include <functional>
#include <optional>

namespace Pelcor {

// For dwfl_getmodules: appends each module to the QVector<Module> at arg.
int collectModule(Dwfl_Module *module, void **, const char *name, Dwarf_Addr start, void *arg);

// libdwfl names a module after its soname or the file it found; the report
// names it after the file that the process mapped there.
void nameAsMapped(QVector<Module> &modules, const CoreFile &core);

// One module's addresses to look up.
struct ModuleWork
{
    QString name;
    Dwarf_Addr start = 0;
    ModuleLookups lookups;
};

// The addresses of the walks by module, each once, the cheapest module first.
QVector<ModuleWork> workByModule(Dwfl *dwfl, const QVector<Walk> &walks,
                                 const QVector<Module> &modules);

// The frames that tail calls left, added to the walks where the call-site
// information leaves exactly one chain between a frame and its caller
// (Symboliser::tailCallsBetween); false when none were, or the clock reached
// budgetMs before. The frames left out of a walk hide the pair around them.
// Only pairs whose modules mayRead allows are searched: reading a module's
// call sites reads all of its debug information.
bool addTailCallFrames(Symboliser &symboliser, QVector<Walk> &walks, const QElapsedTimer &clock,
                       qint64 budgetMs, const std::function<bool(quint64 pc)> &mayRead);

// Frames left without a name: from the dynamic symbol table in the core's
// memory, which is all there is of an image whose file is gone or replaced.
void nameFromMemory(const CoreMemory &memory, const ModuleWork &module, Symbols &symbols);

// Addresses in mapped images that libdwfl reported no module for (it does not
// always make one of an image known only from memory): named from their
// dynamic symbol tables, when they have one.
Symbols namedFromImagesInMemory(Dwfl *dwfl, const CoreFile &core, const CoreMemory &memory,
                                const QVector<Walk> &walks);

// A frame with what the core alone gives: the address, its module and offset.
Frame bareFrame(quint64 pc, bool exact, const QVector<Module> &modules);

// The frames of a walk's raw frames (its innermost ones when startsInnermost):
// those that symbols has for them, else the bare frame. A signal trampoline
// is an activation after the first frame followed by another (the frame it
// interrupted, whose pc is exact too).
QVector<Frame> symbolised(const QVector<RawFrame> &raw, bool startsInnermost,
                          const Symbols &symbols, const QVector<Module> &modules);

// The child's modules, named as mapped, and those of the core's mapped files
// that it did not send.
QVector<Module> reportedModules(const QString &corePath, const CoreFile &core,
                                const std::optional<QVector<Module>> &fromChild);

} // namespace Pelcor

#endif
