#include "symboliser.h"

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

// The name of a function's DIE, qualified through its linkage name where there is one.
std::optional<QString> dieFunctionName(Dwarf_Die *die)
{
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (dwarf_attr_integrate(die, name, &attribute)) {
            if (const char *linkage = dwarf_formstring(&attribute))
                return demangled(linkage);
        }
    }
    if (const char *plain = dwarf_diename(die))
        return QString::fromUtf8(plain);
    if (dwarf_attr_integrate(die, DW_AT_name, &attribute)) {
        if (const char *plain = dwarf_formstring(&attribute))
            return QString::fromUtf8(plain);
    }
    return std::nullopt;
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

// Adds the frames inlined at address (innermost first) and then the physical
// one; returns false when there is no debug information for it.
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

bool appendInlinedFrames(Dwfl_Module *module, Dwarf_Addr address, const Frame &physical,
                         UnitCache &units, QVector<Frame> &frames)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die unit;
    if (!compileUnitAt(module, address, units, &unit, &bias))
        return false;
    Dwarf_Die *cu = &unit;
    Dwarf_Die *scopes = nullptr;
    const int count = dwarf_getscopes(cu, address - bias, &scopes);
    if (count <= 0) {
        free(scopes);
        return false;
    }
    std::unique_ptr<Dwarf_Die, decltype(&free)> owner(scopes, &free);

    Dwarf_Files *files = nullptr;
    size_t fileCount = 0;
    dwarf_getsrcfiles(cu, &files, &fileCount);

    // The innermost location is where the code is; each inlined scope's call
    // site is the location in the scope around it.
    Frame current = physical;
    bool anyInlined = false;
    for (int i = 0; i < count; ++i) {
        Dwarf_Die *scope = &scopes[i];
        const int tag = dwarf_tag(scope);
        if (tag == DW_TAG_subprogram)
            break;
        if (tag != DW_TAG_inlined_subroutine)
            continue;
        anyInlined = true;
        current.function = dieFunctionName(scope);
        current.inlined = true;
        frames.append(current);

        current = physical;
        current.file.reset();
        current.line.reset();
        Dwarf_Attribute attribute;
        Dwarf_Word value = 0;
        if (dwarf_attr(scope, DW_AT_call_file, &attribute)
            && dwarf_formudata(&attribute, &value) == 0 && files && value < fileCount) {
            if (const char *name = dwarf_filesrc(files, value, nullptr, nullptr))
                current.file = QString::fromUtf8(name);
        }
        if (dwarf_attr(scope, DW_AT_call_line, &attribute)
            && dwarf_formudata(&attribute, &value) == 0 && value > 0)
            current.line = int(value);
    }
    if (!anyInlined)
        return false;
    frames.append(current); // the physical function, at the outermost call site
    return true;
}

Frame physicalFrame(Dwfl *dwfl, Dwarf_Addr pc, bool exact, UnitCache &units)
{
    Frame frame;
    frame.address = pc;
    // A return address points past the call; the call itself is one byte earlier.
    const Dwarf_Addr lookup = exact || pc == 0 ? pc : pc - 1;
    Dwfl_Module *module = moduleAt(dwfl, lookup);
    if (!module)
        return frame;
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
        frame.function = demangled(symbolName);
    if (Dwfl_Line *line = dwfl_module_getsrc(module, lookup)) {
        int lineNumber = 0;
        if (const char *file
            = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
            frame.file = QString::fromUtf8(file);
            if (lineNumber > 0)
                frame.line = lineNumber;
        }
        return frame;
    }
    Dwarf_Die unit;
    Dwarf_Addr bias = 0;
    if (compileUnitAt(module, lookup, units, &unit, &bias)) {
        if (Dwarf_Line *line = dwarf_getsrc_die(&unit, lookup - bias)) {
            int lineNumber = 0;
            if (const char *file = dwarf_linesrc(line, nullptr, nullptr))
                frame.file = QString::fromUtf8(file);
            if (dwarf_lineno(line, &lineNumber) == 0 && lineNumber > 0)
                frame.line = lineNumber;
        }
    }
    return frame;
}

QVector<Frame> framesAt(Dwfl *dwfl, const Lookup &lookup, UnitCache &units)
{
    const auto [pc, exact] = lookup;
    QVector<Frame> frames;
    const Frame frame = physicalFrame(dwfl, pc, exact, units);
    const Dwarf_Addr address = exact || pc == 0 ? pc : pc - 1;
    Dwfl_Module *module = moduleAt(dwfl, address);
    if (!module || !appendInlinedFrames(module, address, frame, units, frames))
        frames.append(frame);
    return frames;
}

} // namespace

void lookUpIn(Dwfl *dwfl, const ModuleLookups &module, const QElapsedTimer &clock, int budgetMs,
              Symbols *result)
{
    UnitCache units;
    for (const Lookup &lookup : module.lookups) {
        if (clock.elapsed() >= budgetMs)
            break;
        result->insert(lookup, framesAt(dwfl, lookup, units));
    }
}

namespace {

// One libdwfl session over the process's modules; only the modules it is
// given get loaded.
void lookUp(pid_t pid, const QVector<const ModuleLookups *> &modules, const QElapsedTimer &clock,
            int budgetMs, Symbols *result)
{
    static char *debuginfoPath = nullptr;
    static const Dwfl_Callbacks callbacks
        = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfoPath};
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
