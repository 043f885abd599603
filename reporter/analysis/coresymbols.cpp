// Modules and symbols of a core: in the child, the modules libdwfl reported
// and the addresses of the walks to look up, module by module; in the parent,
// the frames of a walk from the symbols that came back, or from what the core
// alone gives.
#include "coresymbols.h"

#include "debugcache.h"
#include "elfimage.h"
#include "nativepath.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <elfutils/libdwfl.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace Pelcor {

namespace {

qint64 lookupCost(const QString &path, const std::optional<QString> &buildId)
{
    if (buildId) {
        const std::string debugFile = systemDebugFile(buildId->toStdString());
        if (!debugFile.empty())
            return QFileInfo(QString::fromStdString(debugFile)).size();
    }
    return QFileInfo(path).size();
}

// The start of the image that the process mapped address from: the lowest
// mapping from offset 0 of the same file.
std::optional<quint64> imageStartOf(const CoreFile &core, quint64 address)
{
    const CoreMappedFile *holding = nullptr;
    for (const CoreMappedFile &file : core.files) {
        if (address >= file.start && address < file.end)
            holding = &file;
    }
    if (!holding)
        return std::nullopt;
    std::optional<quint64> start;
    for (const CoreMappedFile &file : core.files) {
        if (file.path == holding->path && file.fileOffset == 0 && file.start <= address
            && (!start || file.start > *start))
            start = file.start;
    }
    return start;
}

const Module *moduleHolding(const QVector<Module> &modules, quint64 address)
{
    for (const Module &module : modules) {
        if (address >= module.start && address < module.end)
            return &module;
    }
    return nullptr;
}

} // namespace

int collectModule(Dwfl_Module *module, void **, const char *name, Dwarf_Addr start, void *arg)
{
    auto &modules = *static_cast<QVector<Module> *>(arg);
    Module entry;
    entry.path = QString::fromUtf8(name ? name : "");
    entry.start = start;
    Dwarf_Addr end = 0;
    dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
    entry.end = end;
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0)
        entry.buildId = QString::fromStdString(hexOf(bits, std::size_t(length)));
    modules.append(entry);
    return DWARF_CB_OK;
}

// libdwfl names a module after its soname or the file it found; the report
// names it after the file that the process mapped there.
void nameAsMapped(QVector<Module> &modules, const CoreFile &core)
{
    for (Module &module : modules) {
        for (const CoreMappedFile &file : core.files) {
            if (file.fileOffset == 0 && file.start == module.start) {
                module.path = fromNative(file.path);
                break;
            }
        }
    }
}

QVector<ModuleWork> workByModule(Dwfl *dwfl, const QVector<Walk> &walks,
                                 const QVector<Module> &modules)
{
    QHash<quint64, int> index;
    QVector<ModuleWork> work;
    for (const Module &module : modules) {
        index.insert(module.start, work.size());
        ModuleWork entry;
        entry.name = module.path;
        entry.start = module.start;
        entry.lookups.cost = lookupCost(module.path, module.buildId);
        work << entry;
    }
    QSet<Lookup> seen;
    for (const Walk &walk : walks) {
        for (const QVector<RawFrame> *part : {&walk.innermost, &walk.outermost}) {
            for (const RawFrame &raw : *part) {
                const Lookup lookup(raw.pc, raw.activation);
                if (seen.contains(lookup))
                    continue;
                seen.insert(lookup);
                const Dwarf_Addr address = lookupAddress(raw.pc, raw.activation);
                Dwarf_Addr start = 0;
                if (!moduleAt(dwfl, address, &start))
                    continue;
                const auto found = index.constFind(start);
                if (found != index.constEnd())
                    work[*found].lookups.lookups << lookup;
            }
        }
    }
    work.erase(std::remove_if(work.begin(), work.end(),
                              [](const ModuleWork &m) { return m.lookups.lookups.isEmpty(); }),
               work.end());
    // The cheapest first: a module that eats the time left costs only its own names.
    std::sort(work.begin(), work.end(), [](const ModuleWork &a, const ModuleWork &b) {
        return a.lookups.cost < b.lookups.cost;
    });
    return work;
}

namespace {

// Each frame's caller is a return address: an activation past the first frame
// is a signal's doing, which no call site describes.
bool addTailCallFrames(Symboliser &symboliser, QVector<RawFrame> &frames,
                       const std::function<bool(quint64 pc)> &mayRead)
{
    bool added = false;
    for (int i = 0; i + 1 < frames.size(); ++i) {
        const RawFrame &caller = frames.at(i + 1);
        if (caller.activation || caller.tailCall || !mayRead(caller.pc)
            || !mayRead(frames.at(i).pc))
            continue;
        const QVector<quint64> between
            = symboliser.tailCallsBetween(frames.at(i).pc, frames.at(i).activation, caller.pc);
        for (int k = 0; k < between.size(); ++k) {
            RawFrame left;
            left.pc = between.at(k);
            left.tailCall = true;
            frames.insert(i + 1 + k, left);
        }
        i += between.size();
        added = added || !between.isEmpty();
    }
    return added;
}

} // namespace

bool addTailCallFrames(Symboliser &symboliser, QVector<Walk> &walks, const QElapsedTimer &clock,
                       qint64 budgetMs, const std::function<bool(quint64 pc)> &mayRead)
{
    bool added = false;
    for (Walk &walk : walks) {
        if (clock.elapsed() >= budgetMs)
            break;
        if (walk.leftOut > 0) {
            added = addTailCallFrames(symboliser, walk.innermost, mayRead) || added;
            added = addTailCallFrames(symboliser, walk.outermost, mayRead) || added;
            continue;
        }
        // Walks that were not cut keep their outermost frames directly after
        // the innermost: the pair across the two parts is searched too.
        QVector<RawFrame> whole = walk.innermost + walk.outermost;
        if (!addTailCallFrames(symboliser, whole, mayRead))
            continue;
        added = true;
        walk.innermost = whole;
        walk.outermost.clear();
    }
    return added;
}

// Frames left without a name: from the dynamic symbol table in the core's
// memory, which is all there is of an image whose file is gone or replaced.
void nameFromMemory(const CoreMemory &memory, const ModuleWork &module, Symbols &symbols)
{
    for (auto entry = symbols.begin(); entry != symbols.end(); ++entry) {
        if (entry->isEmpty() || entry->last().function)
            continue;
        const quint64 pc = entry.key().first;
        const quint64 address = lookupAddress(pc, entry.key().second);
        if (const std::optional<std::string> name = dynamicSymbolAt(memory, module.start, address))
            entry->last().function = functionNameOfSymbol(name->c_str());
    }
}

// Addresses in mapped images that libdwfl reported no module for (it does not
// always make one of an image known only from memory): named from their
// dynamic symbol tables, when they have one.
Symbols namedFromImagesInMemory(Dwfl *dwfl, const CoreFile &core, const CoreMemory &memory,
                                const QVector<Walk> &walks)
{
    Symbols symbols;
    for (const Walk &walk : walks) {
        for (const QVector<RawFrame> *part : {&walk.innermost, &walk.outermost}) {
            for (const RawFrame &raw : *part) {
                const Lookup lookup(raw.pc, raw.activation);
                const Dwarf_Addr address = lookupAddress(raw.pc, raw.activation);
                if (raw.pc == 0 || symbols.contains(lookup) || moduleAt(dwfl, address))
                    continue;
                const std::optional<quint64> start = imageStartOf(core, address);
                if (!start)
                    continue;
                if (const std::optional<std::string> name
                    = dynamicSymbolAt(memory, *start, address)) {
                    Frame frame = unknownFrame(raw.pc);
                    frame.function = functionNameOfSymbol(name->c_str());
                    symbols.insert(lookup, {frame});
                }
            }
        }
    }
    return symbols;
}

// A frame with what the core alone gives: the address, its module and offset.
Frame bareFrame(quint64 pc, bool exact, const QVector<Module> &modules)
{
    Frame frame;
    frame.address = pc;
    if (const Module *module = moduleHolding(modules, lookupAddress(pc, exact))) {
        frame.module = module->path;
        frame.offset = pc - module->start;
    }
    return frame;
}

namespace {

// The modules as the core's mapped files give them, for when the child sent none.
QVector<Module> mappedModules(const CoreFile &core, const CoreMemory &memory)
{
    QVector<Module> modules;
    for (const CoreMappedFile &file : core.files) {
        if (file.fileOffset != 0)
            continue;
        const MappedImage image = mappedImage(memory, file);
        if (!image.elf)
            continue;
        Module module;
        module.path = fromNative(file.path);
        module.start = file.start;
        module.end = file.end;
        if (image.buildId)
            module.buildId = QString::fromStdString(*image.buildId);
        for (const CoreMappedFile &other : core.files) {
            if (other.path == file.path && other.start >= file.start
                && other.start <= module.end + (quint64(2) << 20))
                module.end = std::max(module.end, quint64(other.end));
        }
        modules << module;
    }
    return modules;
}

} // namespace

// A signal trampoline is an activation after the first frame followed by
// another (the frame it interrupted, whose pc is exact too).
QVector<Frame> symbolised(const QVector<RawFrame> &raw, bool startsInnermost,
                          const Symbols &symbols, const QVector<Module> &modules)
{
    QVector<Frame> frames;
    for (int i = 0; i < raw.size(); ++i) {
        const bool trampoline = (i > 0 || !startsInnermost) && raw[i].activation
            && i + 1 < raw.size() && raw[i + 1].activation;
        const auto found = symbols.constFind(Lookup(raw[i].pc, raw[i].activation));
        const Frame bare = bareFrame(raw[i].pc, raw[i].activation, modules);
        if (found != symbols.constEnd()) {
            // A frame that a tail call left is one frame, as a debugger shows
            // it: the innermost function at its jump, not the inlined chain.
            const QVector<Frame> atPc = raw[i].tailCall ? found->mid(0, 1) : *found;
            // Named after the file as the process mapped it, like the modules.
            for (Frame frame : atPc) {
                if (bare.module) {
                    frame.module = bare.module;
                    frame.offset = bare.offset;
                }
                frame.tailCall = raw[i].tailCall;
                frame.inlined = frame.inlined && !frame.tailCall;
                frames += frame;
            }
        } else {
            frames += bare;
            frames.last().tailCall = raw[i].tailCall;
        }
        frames.last().signalFrame = trampoline;
        if (trampoline)
            frames.last().signalContext = raw[i].signalContext;
    }
    return frames;
}

// The child's modules, named as mapped, and those of the core's mapped files
// that it did not send.
QVector<Module> reportedModules(const QString &corePath, const CoreFile &core,
                                const std::optional<QVector<Module>> &fromChild)
{
    QVector<Module> modules = fromChild.value_or(QVector<Module>());
    nameAsMapped(modules, core);
    const int descriptor = open(QFile::encodeName(corePath).constData(), O_RDONLY | O_CLOEXEC);
    const CoreMemory memory(descriptor, core);
    for (const Module &mapped : mappedModules(core, memory)) {
        const bool known = std::any_of(modules.begin(), modules.end(),
                                       [&](const Module &m) { return m.start == mapped.start; });
        if (!known)
            modules << mapped;
    }
    if (descriptor >= 0)
        close(descriptor);
    return modules;
}

} // namespace Pelcor
