// Looks up functions, source lines and inlined frames for the addresses of a
// walk, each address once, in a libdwfl session the caller opened.
#ifndef PELCOR_SYMBOLISER_H
#define PELCOR_SYMBOLISER_H

#include "model.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPair>

#include <cstdint>
#include <memory>


typedef struct Dwfl Dwfl;
typedef struct Dwfl_Module Dwfl_Module;

namespace Pelcor {

// An address to look up; exact is false for a return address, which is looked
// up one byte earlier, inside the call.
using Lookup = QPair<quint64, bool>;

// Where a frame's pc is looked up: a return address points past its call, so
// the call itself is one byte earlier; the pc of an interrupted frame (the
// first one, or one that a signal interrupted) is exact.
quint64 lookupAddress(quint64 pc, bool exact);

// The module that holds address (its start in *start), or null. dwfl_addrmodule
// alone also answers for some addresses beyond the last module (a return
// address of garbage, say).
Dwfl_Module *moduleAt(Dwfl *dwfl, quint64 address, std::uint64_t *start = nullptr);

// The frames at one address: those inlined there, innermost first, then the
// physical one.
using Symbols = QHash<Lookup, QVector<Frame>>;

struct ModuleLookups
{
    qint64 cost = 0; // an estimate: the size of the debug information to load
    QVector<Lookup> lookups;
};

// Looks up addresses in one libdwfl session whose modules are reported, a live
// process's or a core's alike. Frames are as a debugger shows them: every level
// of an inlined chain with its own call site, functions named by their debug
// information where there is some, no line where no function's debug
// information covers the address. Not thread-safe; one per session.
class Symboliser
{
public:
    explicit Symboliser(Dwfl *dwfl);
    ~Symboliser();
    Q_DISABLE_COPY_MOVE(Symboliser)

    // The frames at pc: those inlined there, innermost first, then the
    // physical one. exact as for lookupAddress.
    QVector<Frame> framesAt(quint64 pc, bool exact);

    // The frames that tail calls left between a frame at calleePc (exact as
    // for lookupAddress) and its caller's return address, rebuilt from the
    // call-site information as a debugger does: the caller called one
    // function, the frame is in another, and the tail calls that lead from the
    // one to the other are the frames in between, each at the address after
    // its jump, innermost first. Empty unless exactly one chain leads there.
    QVector<quint64> tailCallsBetween(quint64 calleePc, bool calleeExact, quint64 returnAddress);

private:
    struct Units;
    Dwfl *m_dwfl;
    std::unique_ptr<Units> m_units;
};

// An ELF symbol's name without its symbol version ("__libc_start_main@@GLIBC_2.34").
QString withoutSymbolVersion(const QString &symbol);

// The function name a symbol stands for: without its version, demangled.
QString functionNameOfSymbol(const char *symbol);

// Looks up a module's addresses with the symboliser of a libdwfl session that
// the caller opened (over a core, say) and ends; a session serves one thread
// at a time. Addresses whose lookup the time budget cut off are missing from
// the result.
void lookUpIn(Symboliser &symboliser, const ModuleLookups &module, const QElapsedTimer &clock,
              int budgetMs, Symbols *result);

// Addresses without a module get a frame with the address alone.
Frame unknownFrame(quint64 address);

} // namespace Pelcor

#endif
