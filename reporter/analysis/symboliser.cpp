#include "symboliser.h"

#include "debugcache.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <QtCore/QSet>

#include <cstdlib>
#include <cstring>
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
    // covers address; false when no scope found here covers it. Of functions
    // that cover the same code (the assembler describes each alias of a
    // symbol: glibc's __clone3, __GI___clone3, clone3) the last in the unit
    // names it, as in a debugger.
    bool pathTo(Dwarf_Addr address, QVector<Dwarf_Die> &path) const
    {
        for (auto found = m_ranges.rbegin(); found != m_ranges.rend(); ++found) {
            const Range &range = *found;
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
    std::vector<Range> m_ranges; // in the unit's order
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

// A module's function symbols, read once: the addresses of their names, and
// the name a debugger gives the aliases at one address (glibc's clone3,
// __clone3 and __GI___clone3): the greatest one in byte order, whatever the
// symbols' binding or their order in the table.
struct ModuleFunctions
{
    QHash<QByteArray, Dwarf_Addr> byName;
    std::unordered_map<Dwarf_Addr, QByteArray> preferredName;
};

bool isFunctionSymbol(const GElf_Sym &symbol, GElf_Word section)
{
    const int type = GELF_ST_TYPE(symbol.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && section != SHN_UNDEF;
}

ModuleFunctions readFunctions(Dwfl_Module *module)
{
    ModuleFunctions functions;
    const int count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr address = 0;
        GElf_Word section = 0;
        const char *name
            = dwfl_module_getsym_info(module, i, &symbol, &address, &section, nullptr, nullptr);
        if (!name || !*name || !isFunctionSymbol(symbol, section))
            continue;
        const char *at = strchr(name, '@');
        const QByteArray plain = at ? QByteArray(name, int(at - name)) : QByteArray(name);
        functions.byName.insert(plain, address);
        QByteArray &preferred = functions.preferredName[address];
        if (preferred < plain)
            preferred = plain;
    }
    return functions;
}

// A call as the caller's debug information describes it (DW_TAG_call_site,
// or DW_TAG_GNU_call_site before DWARF 5), in the session's addresses.
struct CallSite
{
    Dwarf_Addr returnAddress = 0; // after the call, or after the jump of a tail call
    bool tailCall = false;
    std::optional<Dwarf_Addr> target; // the entry of the function called
};

bool isCallSite(int tag)
{
    return tag == DW_TAG_call_site || tag == DW_TAG_GNU_call_site;
}

bool flagSet(Dwarf_Die *die, int name)
{
    Dwarf_Attribute attribute;
    bool flag = false;
    return dwarf_attr(die, name, &attribute) && dwarf_formflag(&attribute, &flag) == 0 && flag;
}

// Where a call returns to: DWARF 5 says so in DW_AT_call_return_pc, GCC's
// earlier extension in the call site's DW_AT_low_pc.
std::optional<Dwarf_Addr> returnAddressOf(Dwarf_Die *site)
{
    Dwarf_Attribute attribute;
    Dwarf_Addr address = 0;
    if (dwarf_attr(site, DW_AT_call_return_pc, &attribute)
        && dwarf_formaddr(&attribute, &address) == 0)
        return address;
    if (dwarf_lowpc(site, &address) == 0)
        return address;
    return std::nullopt;
}

// The address a call's target expression gives when it is a constant.
std::optional<Dwarf_Addr> constantTarget(Dwarf_Die *site)
{
    Dwarf_Attribute attribute;
    if (!dwarf_attr(site, DW_AT_call_target, &attribute)
        && !dwarf_attr(site, DW_AT_GNU_call_site_target, &attribute))
        return std::nullopt;
    Dwarf_Op *operations = nullptr;
    size_t count = 0;
    if (dwarf_getlocation(&attribute, &operations, &count) != 0 || count != 1
        || operations[0].atom != DW_OP_addr)
        return std::nullopt;
    return operations[0].number;
}

// The functions a session's debug information knows, and the calls they make,
// for the search of tail calls.
class CallGraph
{
public:
    CallGraph(Dwfl *dwfl, UnitCache &units, UnitIndexes &indexes)
        : m_dwfl(dwfl)
        , m_units(units)
        , m_indexes(indexes)
    {
    }

    // The entry of the function whose code holds address: where its debug
    // information begins it, else its symbol.
    std::optional<Dwarf_Addr> entryOfFunctionAt(Dwarf_Addr address)
    {
        Dwarf_Die function;
        Dwarf_Addr bias = 0;
        Dwfl_Module *module = moduleAt(m_dwfl, address);
        if (!module)
            return std::nullopt;
        if (functionDie(module, address, &function, &bias)) {
            Dwarf_Addr entry = 0;
            if (dwarf_entrypc(&function, &entry) == 0)
                return entry + bias;
        }
        GElf_Off offset = 0;
        GElf_Sym symbol;
        if (!dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr))
            return std::nullopt;
        return address - offset;
    }

    // The calls made by the function that begins at entry.
    const std::vector<CallSite> &callSitesOf(Dwarf_Addr entry)
    {
        auto found = m_callSites.find(entry);
        if (found != m_callSites.end())
            return found->second;
        std::vector<CallSite> &sites = m_callSites[entry];
        Dwarf_Die function;
        Dwarf_Addr bias = 0;
        Dwarf_Addr functionEntry = 0;
        Dwfl_Module *module = moduleAt(m_dwfl, entry);
        if (module && functionDie(module, entry, &function, &bias)
            && dwarf_entrypc(&function, &functionEntry) == 0 && functionEntry + bias == entry)
            collectCallSites(module, bias, &function, sites);
        return sites;
    }

    // The symbol names that a debugger prefers among aliases, by address.
    const ModuleFunctions &functionsOf(Dwfl_Module *module)
    {
        std::unique_ptr<ModuleFunctions> &functions = m_functions[module];
        if (!functions)
            functions = std::make_unique<ModuleFunctions>(readFunctions(module));
        return *functions;
    }

private:
    // The out-of-line function (not an inlined instance) whose code holds address.
    bool functionDie(Dwfl_Module *module, Dwarf_Addr address, Dwarf_Die *function, Dwarf_Addr *bias)
    {
        Dwarf_Die unit;
        if (!compileUnitAt(module, address, m_units, &unit, bias))
            return false;
        QVector<Dwarf_Die> scopes = instanceScopes(&unit, address - *bias, m_indexes);
        for (Dwarf_Die &scope : scopes) {
            const int tag = dwarf_tag(&scope);
            if (tag == DW_TAG_subprogram || tag == DW_TAG_entry_point) {
                *function = scope;
                return true;
            }
        }
        return false;
    }

    // Call sites lie in the function's blocks and inlined instances too, not
    // in the functions of classes defined inside it.
    void collectCallSites(Dwfl_Module *module, Dwarf_Addr bias, Dwarf_Die *parent,
                          std::vector<CallSite> &sites)
    {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            const int tag = dwarf_tag(&child);
            if (isCallSite(tag)) {
                if (const std::optional<Dwarf_Addr> returnAddress = returnAddressOf(&child)) {
                    CallSite site;
                    site.returnAddress = *returnAddress + bias;
                    site.tailCall = flagSet(&child, DW_AT_call_tail_call)
                        || flagSet(&child, DW_AT_GNU_tail_call);
                    site.target = targetOf(module, bias, &child);
                    sites.push_back(site);
                }
            } else if (tag != DW_TAG_subprogram && dwarf_haschildren(&child)) {
                collectCallSites(module, bias, &child, sites);
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    std::optional<Dwarf_Addr> targetOf(Dwfl_Module *module, Dwarf_Addr bias, Dwarf_Die *site)
    {
        Dwarf_Attribute attribute;
        Dwarf_Die origin;
        if ((dwarf_attr(site, DW_AT_call_origin, &attribute)
             || dwarf_attr(site, DW_AT_abstract_origin, &attribute))
            && dwarf_formref_die(&attribute, &origin))
            return entryOfDie(module, bias, &origin);
        if (const std::optional<Dwarf_Addr> target = constantTarget(site))
            return *target + bias;
        return std::nullopt;
    }

    // A callee defined in the same unit has its addresses; one declared there
    // (defined in another unit, or only in its abstract form) is found by its
    // symbol.
    std::optional<Dwarf_Addr> entryOfDie(Dwfl_Module *module, Dwarf_Addr bias, Dwarf_Die *die)
    {
        Dwarf_Addr entry = 0;
        if (dwarf_entrypc(die, &entry) == 0)
            return entry + bias;
        Dwarf_Attribute attribute;
        for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
            const char *text = dwarf_attr_integrate(die, name, &attribute)
                ? dwarf_formstring(&attribute)
                : nullptr;
            if (!text)
                continue;
            const ModuleFunctions &functions = functionsOf(module);
            const auto found = functions.byName.constFind(QByteArray(text));
            if (found != functions.byName.constEnd())
                return *found;
        }
        return std::nullopt;
    }

    Dwfl *m_dwfl;
    UnitCache &m_units;
    UnitIndexes &m_indexes;
    std::unordered_map<Dwarf_Addr, std::vector<CallSite>> m_callSites;
    std::unordered_map<Dwfl_Module *, std::unique_ptr<ModuleFunctions>> m_functions;
};

// The tail calls from one function to another, found depth first: every chain
// that leads there is counted until a second one shows the way is not known.
class TailCallSearch
{
public:
    TailCallSearch(CallGraph &graph, Dwarf_Addr goal)
        : m_graph(graph)
        , m_goal(goal)
    {
    }

    // The return addresses of the one chain's tail calls, innermost first;
    // empty where none or several lead to the goal.
    QVector<quint64> from(Dwarf_Addr start)
    {
        m_onPath.insert(start);
        follow(start);
        if (m_chains != 1 || m_gaveUp)
            return {};
        return QVector<quint64>(m_chain.rbegin(), m_chain.rend());
    }

private:
    // Bounds that no real chain of tail calls comes near.
    static constexpr int maxDepth = 16;
    static constexpr int maxFunctions = 512;

    void follow(Dwarf_Addr function)
    {
        if (++m_visited > maxFunctions) {
            m_gaveUp = true;
            return;
        }
        for (const CallSite &site : m_graph.callSitesOf(function)) {
            if (!site.tailCall || !site.target)
                continue;
            m_path << site.returnAddress;
            const Dwarf_Addr next = *site.target;
            if (next == m_goal) {
                if (++m_chains == 1)
                    m_chain = m_path;
            } else if (!m_onPath.contains(next) && m_path.size() < maxDepth) {
                m_onPath.insert(next);
                follow(next);
                m_onPath.remove(next);
            }
            m_path.removeLast();
            if (m_chains > 1 || m_gaveUp)
                return;
        }
    }

    CallGraph &m_graph;
    const Dwarf_Addr m_goal;
    QVector<quint64> m_path;
    QVector<quint64> m_chain;
    QSet<Dwarf_Addr> m_onPath;
    int m_chains = 0;
    int m_visited = 0;
    bool m_gaveUp = false;
};

// The name the module's symbol table gives the function at lookup, the one a
// debugger prefers where aliases share its address. Asked only where the
// debug information names none: libdwfl searches the whole table for every
// address.
std::optional<QString> symbolName(Dwfl_Module *module, Dwarf_Addr lookup, CallGraph &graph)
{
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol;
    const char *name
        = dwfl_module_addrinfo(module, lookup, &symbolOffset, &symbol, nullptr, nullptr, nullptr);
    if (!name)
        return std::nullopt;
    const ModuleFunctions &functions = graph.functionsOf(module);
    const auto preferred = functions.preferredName.find(lookup - symbolOffset);
    if (preferred != functions.preferredName.end())
        return functionNameOfSymbol(preferred->second.constData());
    return functionNameOfSymbol(name);
}

} // namespace

struct Symboliser::Units
{
    Units(Dwfl *dwfl)
        : graph(dwfl, cache, indexes)
    {
    }
    UnitCache cache;
    UnitIndexes indexes;
    CallGraph graph;
};

Symboliser::Symboliser(Dwfl *dwfl)
    : m_dwfl(dwfl)
    , m_units(std::make_unique<Units>(dwfl))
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
            frames.last().function = symbolName(module, lookup, m_units->graph);
        return frames;
    }
    physical.function = symbolName(module, lookup, m_units->graph);
    return {physical};
}

QVector<quint64> Symboliser::tailCallsBetween(quint64 calleePc, bool calleeExact,
                                              quint64 returnAddress)
{
    CallGraph &graph = m_units->graph;
    const std::optional<Dwarf_Addr> caller
        = graph.entryOfFunctionAt(lookupAddress(returnAddress, false));
    const std::optional<Dwarf_Addr> callee
        = graph.entryOfFunctionAt(lookupAddress(calleePc, calleeExact));
    if (!caller || !callee)
        return {};
    for (const CallSite &site : graph.callSitesOf(*caller)) {
        if (site.returnAddress != returnAddress)
            continue;
        if (!site.target || *site.target == *callee)
            return {};
        return TailCallSearch(graph, *callee).from(*site.target);
    }
    return {};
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

void lookUpIn(Symboliser &symboliser, const ModuleLookups &module, const QElapsedTimer &clock,
              int budgetMs, Symbols *result)
{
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
