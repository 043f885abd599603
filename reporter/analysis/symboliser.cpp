#include "symboliser.h"

#include "debugcache.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Pelcor {

namespace {

QString demangled(const char *name)
{
    int status = -1;
    std::unique_ptr<char, decltype(&free)> result(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
    return status == 0 && result ? QString::fromUtf8(result.get()) : QString::fromUtf8(name);
}

// The DIE that declares a function: an inlined or out-of-line instance points
// at its abstract origin, a definition outside its class at its declaration.
Dwarf_Die declarationOf(Dwarf_Die *die)
{
    Dwarf_Die current = *die;
    for (int depth = 0; depth < 8; ++depth) {
        Dwarf_Attribute attribute;
        Dwarf_Die next;
        if ((dwarf_attr(&current, DW_AT_abstract_origin, &attribute)
             || dwarf_attr(&current, DW_AT_specification, &attribute))
            && dwarf_formref_die(&attribute, &next)) {
            current = next;
            continue;
        }
        break;
    }
    return current;
}

bool isFunction(int tag)
{
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine
        || tag == DW_TAG_entry_point;
}

// DIEs with addresses, and DIEs without that can hold such DIEs: where a search
// by address looks, as dwarf_getscopes does.
bool hasAddresses(int tag)
{
    return isFunction(tag) || tag == DW_TAG_lexical_block || tag == DW_TAG_with_stmt
        || tag == DW_TAG_catch_block || tag == DW_TAG_try_block;
}
bool holdsAddressedDies(int tag)
{
    return tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type
        || tag == DW_TAG_module;
}

// The path (outermost first, below parent) to the innermost scope with
// addresses that covers address, inside parent. Scopes that do not cover it
// are skipped whole.
bool pathToAddress(Dwarf_Die *parent, Dwarf_Addr address, QVector<Dwarf_Die> &path)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return false;
    do {
        const int tag = dwarf_tag(&child);
        if (hasAddresses(tag)) {
            if (dwarf_haspc(&child, address) != 1)
                continue;
            path << child;
            if (dwarf_haschildren(&child))
                pathToAddress(&child, address, path);
            return true;
        }
        if (holdsAddressedDies(tag) && dwarf_haschildren(&child)) {
            path << child;
            if (pathToAddress(&child, address, path))
                return true;
            path.removeLast();
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// A unit's outermost scopes with addresses (its functions, also those inside
// namespaces and classes), their ranges and the namespaces and classes around
// them, found in one walk. Searching the unit for every address instead walks
// all of its namespaces and classes each time: in a unit that includes Qt's
// headers that is milliseconds a frame.
class UnitIndex
{
public:
    explicit UnitIndex(Dwarf_Die *unit) { addChildren(unit, -1); }

    // The path (outermost first, below the unit) to the innermost scope that
    // covers address; false when no scope found here covers it.
    bool pathTo(Dwarf_Addr address, QVector<Dwarf_Die> &path) const
    {
        for (const Range &range : m_ranges) {
            if (address < range.low || address >= range.high)
                continue;
            const Scope &scope = m_scopes[range.scope];
            QVector<Dwarf_Die> holders;
            for (int holder = scope.holder; holder >= 0; holder = m_holders[holder].parent)
                holders << m_holders[holder].die;
            path = QVector<Dwarf_Die>(holders.rbegin(), holders.rend());
            Dwarf_Die die = scope.die;
            path << die;
            if (dwarf_haschildren(&die))
                pathToAddress(&die, address, path);
            return true;
        }
        return false;
    }

private:
    struct Holder
    {
        Dwarf_Die die;
        int parent;
    };
    struct Scope
    {
        Dwarf_Die die;
        int holder;
    };
    struct Range
    {
        Dwarf_Addr low, high;
        int scope;
    };

    void addChildren(Dwarf_Die *parent, int holder)
    {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            const int tag = dwarf_tag(&child);
            if (hasAddresses(tag)) {
                addRanges(child, holder);
            } else if ((tag == DW_TAG_namespace || tag == DW_TAG_module)
                       && dwarf_haschildren(&child)) {
                // Not into classes: compilers define their functions outside,
                // naming the declaration inside. One that defines them inside
                // is still found by the search through the whole unit.
                m_holders.push_back({child, holder});
                addChildren(&child, int(m_holders.size()) - 1);
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    void addRanges(Dwarf_Die die, int holder)
    {
        Dwarf_Addr base = 0, low = 0, high = 0;
        ptrdiff_t offset = 0;
        bool added = false;
        while ((offset = dwarf_ranges(&die, offset, &base, &low, &high)) > 0) {
            if (low >= high)
                continue;
            if (!added)
                m_scopes.push_back({die, holder});
            added = true;
            m_ranges.push_back({low, high, int(m_scopes.size()) - 1});
        }
    }

    std::vector<Holder> m_holders;
    std::vector<Scope> m_scopes;
    std::vector<Range> m_ranges; // in the unit's order: the first that covers wins
};

// The indexes of the units looked at so far, by the unit DIE's address.
class UnitIndexes
{
public:
    const UnitIndex &of(Dwarf_Die *unit)
    {
        std::unique_ptr<UnitIndex> &index = m_units[unit->addr];
        if (!index)
            index = std::make_unique<UnitIndex>(unit);
        return *index;
    }

private:
    std::unordered_map<const void *, std::unique_ptr<UnitIndex>> m_units;
};

// The innermost function or inlined instance covering address, searched
// through the whole unit: also inside functions that do not cover it, where
// local classes (a lambda's) define theirs.
bool innermostFunction(Dwarf_Die *parent, Dwarf_Addr address, Dwarf_Die *found)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return false;
    do {
        const bool covers = isFunction(dwarf_tag(&child)) && dwarf_haspc(&child, address) == 1;
        if (covers) {
            *found = child;
            innermostFunction(&child, address, found);
            return true;
        }
        if (dwarf_haschildren(&child) && innermostFunction(&child, address, found))
            return true;
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// The path (outermost first, below parent) to the DIE at target. A DIE's
// children lie between its offset and its next sibling's, so only the one
// child on the way is entered at each level.
bool pathToOffset(Dwarf_Die *parent, Dwarf_Off target, QVector<Dwarf_Die> &path)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return false;
    for (;;) {
        const Dwarf_Off offset = dwarf_dieoffset(&child);
        if (offset == target) {
            path << child;
            return true;
        }
        Dwarf_Die next = child;
        const bool hasNext = dwarf_siblingof(&next, &next) == 0;
        if (target > offset && (!hasNext || target < dwarf_dieoffset(&next))) {
            path << child;
            return dwarf_haschildren(&child) && pathToOffset(&child, target, path);
        }
        if (!hasNext)
            return false;
        child = next;
    }
}

// The scopes from path's end outwards, the unit last, as dwarf_getscopes_die
// gives them.
QVector<Dwarf_Die> innermostFirst(const QVector<Dwarf_Die> &path, const Dwarf_Die &unit)
{
    QVector<Dwarf_Die> scopes(path.rbegin(), path.rend());
    scopes << unit;
    return scopes;
}

// die, then every DIE around it up to its unit.
QVector<Dwarf_Die> scopesAround(Dwarf_Die *die)
{
    Dwarf_Die unit;
    if (!dwarf_diecu(die, &unit, nullptr, nullptr))
        return {*die};
    QVector<Dwarf_Die> path;
    if (!pathToOffset(&unit, dwarf_dieoffset(die), path))
        return {*die};
    return innermostFirst(path, unit);
}

// "ns::Class::" for a declaration without a linkage name, from the scopes
// around it, as a debugger qualifies it.
QString enclosingScopes(Dwarf_Die *declaration)
{
    const QVector<Dwarf_Die> scopes = scopesAround(declaration);
    QString prefix;
    for (int i = scopes.size() - 1; i >= 1; --i) {
        Dwarf_Die scope = scopes.at(i);
        const int tag = dwarf_tag(&scope);
        const char *name = dwarf_diename(&scope);
        switch (tag) {
        case DW_TAG_namespace:
            prefix += name ? QString::fromUtf8(name) : QStringLiteral("(anonymous namespace)");
            prefix += QStringLiteral("::");
            break;
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
            if (name)
                prefix += QString::fromUtf8(name) + QStringLiteral("::");
            break;
        case DW_TAG_subprogram:
            if (name)
                prefix += QString::fromUtf8(name) + QStringLiteral("()::");
            break;
        default:
            break;
        }
    }
    return prefix;
}

// The name of a function's DIE: its demangled linkage name where there is one,
// else its name qualified by the scopes it is declared in.
std::optional<QString> dieFunctionName(Dwarf_Die *die)
{
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (dwarf_attr_integrate(die, name, &attribute)) {
            if (const char *linkage = dwarf_formstring(&attribute))
                return demangled(linkage);
        }
    }
    const char *plain = nullptr;
    if (dwarf_attr_integrate(die, DW_AT_name, &attribute))
        plain = dwarf_formstring(&attribute);
    if (!plain)
        return std::nullopt;
    Dwarf_Die declaration = declarationOf(die);
    const bool cplusplus = [&] {
        Dwarf_Die unit;
        Dwarf_Word language = 0;
        Dwarf_Attribute languageAttribute;
        return dwarf_diecu(&declaration, &unit, nullptr, nullptr)
            && dwarf_attr(&unit, DW_AT_language, &languageAttribute)
            && dwarf_formudata(&languageAttribute, &language) == 0
            && (language == DW_LANG_C_plus_plus || language == DW_LANG_C_plus_plus_03
                || language == DW_LANG_C_plus_plus_11 || language == DW_LANG_C_plus_plus_14);
    }();
    const QString name = QString::fromUtf8(plain);
    return cplusplus ? enclosingScopes(&declaration) + name : name;
}

// The compilation units of modules without .debug_aranges (clang writes
// none by default), which libdw 0.188 cannot find by address on its own.
using UnitCache = QHash<Dwfl_Module *, QVector<Dwarf_Die>>;

const QVector<Dwarf_Die> &compileUnits(Dwfl_Module *module, Dwarf *dwarf, UnitCache &cache)
{
    auto found = cache.find(module);
    if (found != cache.end())
        return *found;
    QVector<Dwarf_Die> units;
    Dwarf_Off offset = 0, next = 0;
    size_t headerSize = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, offset + headerSize, &unit))
            units << unit;
        offset = next;
    }
    return *cache.insert(module, units);
}

// The compilation unit holding address, with the module's bias.
bool compileUnitAt(Dwfl_Module *module, Dwarf_Addr address, UnitCache &cache, Dwarf_Die *unit,
                   Dwarf_Addr *bias)
{
    if (Dwarf_Die *die = dwfl_module_addrdie(module, address, bias)) {
        *unit = *die;
        return true;
    }
    Dwarf *dwarf = dwfl_module_getdwarf(module, bias);
    if (!dwarf)
        return false;
    for (const Dwarf_Die &candidate : compileUnits(module, dwarf, cache)) {
        Dwarf_Die copy = candidate;
        if (dwarf_haspc(&copy, address - *bias) == 1) {
            *unit = copy;
            return true;
        }
    }
    return false;
}

struct SourceLocation
{
    std::optional<QString> file;
    std::optional<int> line;
};

SourceLocation lineAt(Dwarf_Die *unit, Dwarf_Addr address)
{
    SourceLocation location;
    if (Dwarf_Line *line = dwarf_getsrc_die(unit, address)) {
        int lineNumber = 0;
        if (const char *file = dwarf_linesrc(line, nullptr, nullptr))
            location.file = QString::fromUtf8(file);
        if (dwarf_lineno(line, &lineNumber) == 0 && lineNumber > 0)
            location.line = lineNumber;
    }
    return location;
}

// Where an inlined instance was called from.
SourceLocation callSite(Dwarf_Die *instance, Dwarf_Die *unit)
{
    SourceLocation location;
    Dwarf_Files *files = nullptr;
    size_t fileCount = 0;
    dwarf_getsrcfiles(unit, &files, &fileCount);
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    if (dwarf_attr(instance, DW_AT_call_file, &attribute)
        && dwarf_formudata(&attribute, &value) == 0 && files && value < fileCount) {
        if (const char *name = dwarf_filesrc(files, value, nullptr, nullptr))
            location.file = QString::fromUtf8(name);
    }
    if (dwarf_attr(instance, DW_AT_call_line, &attribute)
        && dwarf_formudata(&attribute, &value) == 0 && value > 0)
        location.line = int(value);
    return location;
}

// The physical frame: where pc lies, without a name yet.
Frame moduleFrame(Dwfl_Module *module, Dwarf_Addr pc)
{
    Frame frame;
    frame.address = pc;
    Dwarf_Addr start = 0;
    const char *name
        = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (name)
        frame.module = QString::fromUtf8(name);
    frame.offset = pc - start;
    return frame;
}

// The name the module's symbol table gives the function at lookup. Asked only
// where the debug information names none: libdwfl searches the whole table
// for every address.
std::optional<QString> symbolName(Dwfl_Module *module, Dwarf_Addr lookup)
{
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol;
    const char *name
        = dwfl_module_addrinfo(module, lookup, &symbolOffset, &symbol, nullptr, nullptr, nullptr);
    if (!name)
        return std::nullopt;
    return functionNameOfSymbol(name);
}

// The scopes of the concrete instances around address, innermost first: each
// inlined instance inside the one it was inlined into, up to the function (not
// the scopes of an inlined function's abstract definition, which know nothing
// of this call chain).
QVector<Dwarf_Die> instanceScopes(Dwarf_Die *unit, Dwarf_Addr address, UnitIndexes &indexes)
{
    QVector<Dwarf_Die> path;
    if (indexes.of(unit).pathTo(address, path))
        return innermostFirst(path, *unit);
    Dwarf_Die innermost;
    if (!innermostFunction(unit, address, &innermost))
        return {};
    return scopesAround(&innermost);
}

// Fills frames from the debug information; false when there is none that
// covers the address.
bool appendDebugFrames(Dwfl_Module *module, Dwarf_Addr address, const Frame &physical,
                       UnitCache &units, UnitIndexes &indexes, QVector<Frame> &frames)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die unit;
    if (!compileUnitAt(module, address, units, &unit, &bias))
        return false;
    QVector<Dwarf_Die> scopes = instanceScopes(&unit, address - bias, indexes);

    SourceLocation location = lineAt(&unit, address - bias);
    for (int i = 0; i < scopes.size(); ++i) {
        Dwarf_Die *scope = &scopes[i];
        const int tag = dwarf_tag(scope);
        if (tag == DW_TAG_inlined_subroutine) {
            Frame inlined = physical;
            inlined.function = dieFunctionName(scope);
            inlined.file = location.file;
            inlined.line = location.line;
            inlined.inlined = true;
            frames.append(inlined);
            location = callSite(scope, &unit);
        } else if (tag == DW_TAG_subprogram || tag == DW_TAG_entry_point) {
            Frame frame = physical;
            if (const std::optional<QString> name = dieFunctionName(scope))
                frame.function = name;
            frame.file = location.file;
            frame.line = location.line;
            frames.append(frame);
            return true;
        }
    }
    // No function's debug information covers the address: a line would be
    // some other function's.
    frames.clear();
    return false;
}

} // namespace

struct Symboliser::Units
{
    UnitCache cache;
    UnitIndexes indexes;
};

Symboliser::Symboliser(Dwfl *dwfl)
    : m_dwfl(dwfl)
    , m_units(std::make_unique<Units>())
{
}

Symboliser::~Symboliser() = default;

QVector<Frame> Symboliser::framesAt(quint64 pc, bool exact)
{
    const Dwarf_Addr lookup = lookupAddress(pc, exact);
    Dwfl_Module *module = moduleAt(m_dwfl, lookup);
    if (!module)
        return {unknownFrame(pc)};
    Frame physical = moduleFrame(module, pc);
    QVector<Frame> frames;
    if (appendDebugFrames(module, lookup, physical, m_units->cache, m_units->indexes, frames)) {
        if (!frames.last().function)
            frames.last().function = symbolName(module, lookup);
        return frames;
    }
    physical.function = symbolName(module, lookup);
    return {physical};
}

quint64 lookupAddress(quint64 pc, bool exact)
{
    return exact || pc == 0 ? pc : pc - 1;
}

Dwfl_Module *moduleAt(Dwfl *dwfl, quint64 address, std::uint64_t *start)
{
    Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
    if (!module)
        return nullptr;
    Dwarf_Addr low = 0, high = 0;
    dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
    if (start)
        *start = low;
    return address >= low && address < high ? module : nullptr;
}

QString functionNameOfSymbol(const char *symbol)
{
    return demangled(withoutSymbolVersion(QString::fromUtf8(symbol)).toUtf8().constData());
}

QString withoutSymbolVersion(const QString &symbol)
{
    const int at = symbol.indexOf(QLatin1Char('@'));
    return at > 0 ? symbol.left(at) : symbol;
}

void lookUpIn(Dwfl *dwfl, const ModuleLookups &module, const QElapsedTimer &clock, int budgetMs,
              Symbols *result)
{
    Symboliser symboliser(dwfl);
    for (const Lookup &lookup : module.lookups) {
        if (clock.elapsed() >= budgetMs)
            break;
        result->insert(lookup, symboliser.framesAt(lookup.first, lookup.second));
    }
}

Frame unknownFrame(quint64 address)
{
    Frame frame;
    frame.address = address;
    return frame;
}

} // namespace Pelcor
