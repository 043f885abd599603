#include "symboliser.h"

#include "debugcache.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <thread>

namespace Pelcor {

namespace {

constexpr int maxWorkers = 4;

QString demangled(const char *name)
{
    int status = -1;
    std::unique_ptr<char, decltype(&free)> result(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
    return status == 0 && result ? QString::fromUtf8(result.get()) : QString::fromUtf8(name);
}

using DieList = std::unique_ptr<Dwarf_Die, decltype(&free)>;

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

// "ns::Class::" for a declaration without a linkage name, from the scopes
// around it, as a debugger qualifies it.
QString enclosingScopes(Dwarf_Die *declaration)
{
    Dwarf_Die *scopes = nullptr;
    const int count = dwarf_getscopes_die(declaration, &scopes);
    DieList owner(scopes, &free);
    QString prefix;
    for (int i = count - 1; i >= 1; --i) {
        const int tag = dwarf_tag(&scopes[i]);
        const char *name = dwarf_diename(&scopes[i]);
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

// dwfl_addrmodule also answers for some addresses beyond the last module
// (a return address of garbage, say); only a module that holds it counts.
Dwfl_Module *moduleAt(Dwfl *dwfl, Dwarf_Addr address)
{
    Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
    if (!module)
        return nullptr;
    Dwarf_Addr start = 0, end = 0;
    dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    return address >= start && address < end ? module : nullptr;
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

// The physical frame as the module's symbol table knows it.
Frame symbolFrame(Dwfl_Module *module, Dwarf_Addr pc, Dwarf_Addr lookup)
{
    Frame frame;
    frame.address = pc;
    Dwarf_Addr start = 0;
    const char *name
        = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (name)
        frame.module = QString::fromUtf8(name);
    frame.offset = pc - start;
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol;
    if (const char *symbolName
        = dwfl_module_addrinfo(module, lookup, &symbolOffset, &symbol, nullptr, nullptr, nullptr))
        frame.function
            = demangled(withoutSymbolVersion(QString::fromUtf8(symbolName)).toUtf8().constData());
    return frame;
}

bool isFunction(int tag)
{
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine
        || tag == DW_TAG_entry_point;
}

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

// The scopes of the concrete instances around address, innermost first: each
// inlined instance inside the one it was inlined into, up to the function. The
// scopes that dwarf_getscopes gives past the innermost inlined instance are
// those of its abstract definition, which know nothing of this call chain.
int instanceScopes(Dwarf_Die *unit, Dwarf_Addr address, Dwarf_Die **scopes)
{
    Dwarf_Die *found = nullptr;
    const int count = dwarf_getscopes(unit, address, &found);
    DieList owner(found, &free);
    Dwarf_Die innermost;
    if (count > 0 && dwarf_tag(&found[0]) != DW_TAG_compile_unit)
        innermost = found[0];
    else if (!innermostFunction(unit, address, &innermost))
        return 0;
    const int instances = dwarf_getscopes_die(&innermost, scopes);
    if (instances > 0)
        return instances;
    // libdw cannot find every DIE from the unit down (a lambda's operator in a
    // function's local class); such a function has no inlined callers here.
    free(*scopes);
    *scopes = static_cast<Dwarf_Die *>(malloc(sizeof(Dwarf_Die)));
    if (!*scopes)
        return 0;
    **scopes = innermost;
    return 1;
}

// Fills frames from the debug information; false when there is none that
// covers the address.
bool appendDebugFrames(Dwfl_Module *module, Dwarf_Addr address, const Frame &physical,
                       UnitCache &units, QVector<Frame> &frames)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die unit;
    if (!compileUnitAt(module, address, units, &unit, &bias))
        return false;
    Dwarf_Die *scopes = nullptr;
    const int count = instanceScopes(&unit, address - bias, &scopes);
    DieList owner(scopes, &free);

    SourceLocation location = lineAt(&unit, address - bias);
    for (int i = 0; i < count; ++i) {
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
};

Symboliser::Symboliser(Dwfl *dwfl)
    : m_dwfl(dwfl)
    , m_units(std::make_unique<Units>())
{
}

Symboliser::~Symboliser() = default;

QVector<Frame> Symboliser::framesAt(quint64 pc, bool exact)
{
    // A return address points past the call; the call itself is one byte earlier.
    const Dwarf_Addr lookup = exact || pc == 0 ? pc : pc - 1;
    Dwfl_Module *module = moduleAt(m_dwfl, lookup);
    if (!module)
        return {unknownFrame(pc)};
    const Frame physical = symbolFrame(module, pc, lookup);
    QVector<Frame> frames;
    if (!appendDebugFrames(module, lookup, physical, m_units->cache, frames))
        frames = {physical};
    return frames;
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

namespace {

// One libdwfl session over the process's modules; only the modules it is
// given get loaded.
void lookUp(pid_t pid, const QVector<const ModuleLookups *> &modules, const QElapsedTimer &clock,
            int budgetMs, Symbols *result)
{
    static char *debuginfoPath = debuginfoSearchPath();
    static const Dwfl_Callbacks callbacks
        = {dwfl_linux_proc_find_elf, findCachedDebuginfo, nullptr, &debuginfoPath};
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (!dwfl)
        return;
    dwfl_report_begin(dwfl);
    const bool reported = dwfl_linux_proc_report(dwfl, pid) == 0;
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (reported) {
        for (const ModuleLookups *module : modules)
            lookUpIn(dwfl, *module, clock, budgetMs, result);
    }
    dwfl_end(dwfl);
}

// Longest first, each to the worker with the least so far.
QVector<QVector<const ModuleLookups *>> shareOut(const QVector<ModuleLookups> &modules, int workers)
{
    QVector<const ModuleLookups *> order;
    for (const ModuleLookups &module : modules)
        order << &module;
    std::sort(order.begin(), order.end(),
              [](const ModuleLookups *a, const ModuleLookups *b) { return a->cost > b->cost; });
    QVector<QVector<const ModuleLookups *>> shares(workers);
    QVector<qint64> load(workers, 0);
    for (const ModuleLookups *module : order) {
        const int least = int(std::min_element(load.begin(), load.end()) - load.begin());
        shares[least] << module;
        load[least] += module->cost;
    }
    return shares;
}

} // namespace

Frame unknownFrame(quint64 address)
{
    Frame frame;
    frame.address = address;
    return frame;
}

Symbols symbolise(pid_t pid, const QVector<ModuleLookups> &modules, const QElapsedTimer &clock,
                  int budgetMs)
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int workers = std::max(1, std::min({maxWorkers, cores, int(modules.size())}));
    const QVector<QVector<const ModuleLookups *>> shares = shareOut(modules, workers);
    QVector<Symbols> results(workers);
    std::vector<std::thread> threads;
    for (int i = 1; i < workers; ++i)
        threads.emplace_back(lookUp, pid, shares[i], std::cref(clock), budgetMs, &results[i]);
    lookUp(pid, shares[0], clock, budgetMs, &results[0]);
    for (std::thread &thread : threads)
        thread.join();
    Symbols all = results[0];
    for (int i = 1; i < workers; ++i)
        all.insert(results[i]);
    return all;
}

} // namespace Pelcor
