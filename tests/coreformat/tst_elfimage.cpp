// The ELF image walker on images that lie: counts and sizes that run past what
// the image holds, the extended numbering of program headers, notes whose
// sizes do not fit their segment. It must give the build-id where the image
// has one and nothing, never a read past the image, where it does not.
#include "elfimage.h"

#include <QtTest/QtTest>

#include <cstring>
#include <optional>
#include <string>

namespace {

const std::string gnuOwner("GNU\0", 4);
const std::string firstId("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
const std::string otherId("\xfe\xdc\xba\x98", 4);

void padTo4(std::string &bytes)
{
    while (bytes.size() % 4)
        bytes.push_back('\0');
}

std::string note(const std::string &owner, std::uint32_t type, const std::string &desc,
                 std::optional<std::uint32_t> descSize = std::nullopt,
                 std::optional<std::uint32_t> nameSize = std::nullopt)
{
    Elf64_Nhdr header;
    header.n_namesz = nameSize.value_or(std::uint32_t(owner.size()));
    header.n_descsz = descSize.value_or(std::uint32_t(desc.size()));
    header.n_type = type;
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof(header));
    bytes += owner;
    padTo4(bytes);
    bytes += desc;
    padTo4(bytes);
    return bytes;
}

std::string buildIdNote(const std::string &id)
{
    return note(gnuOwner, NT_GNU_BUILD_ID, id);
}

// A shared object of one page loaded at 0x400000, its notes at 0x200.
class ImageBuilder
{
public:
    static constexpr std::uint64_t loadAddress = 0x400000;
    static constexpr std::uint64_t notesAt = 0x200;
    static constexpr std::uint64_t sectionsAt = 0x800;

    ImageBuilder()
        : m_bytes(0x1000, '\0')
    {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_ehsize = sizeof(Elf64_Ehdr);
        addProgram(PT_LOAD, 0, loadAddress, m_bytes.size());
    }

    void addProgram(std::uint32_t type, std::uint64_t offset, std::uint64_t address,
                    std::uint64_t size)
    {
        Elf64_Phdr program{};
        program.p_type = type;
        program.p_offset = offset;
        program.p_vaddr = address;
        program.p_filesz = size;
        program.p_memsz = size;
        put(header.e_phoff + m_programs++ * sizeof(Elf64_Phdr), &program, sizeof(program));
        header.e_phnum = Elf64_Half(m_programs);
    }
    // The note segment, at its place in the file and in memory alike.
    void addNotes(const std::string &notes, std::optional<std::uint64_t> segmentSize = {})
    {
        put(notesAt, notes.data(), notes.size());
        addProgram(PT_NOTE, notesAt, loadAddress + notesAt, segmentSize.value_or(notes.size()));
    }
    // Section 0, and a note section when notes are given.
    void addSections(std::uint32_t countInSectionZero, const std::string &notesAt0x300 = {})
    {
        Elf64_Shdr sections[2] = {};
        sections[0].sh_info = countInSectionZero;
        sections[1].sh_type = SHT_NOTE;
        sections[1].sh_offset = 0x300;
        sections[1].sh_size = notesAt0x300.size();
        put(0x300, notesAt0x300.data(), notesAt0x300.size());
        put(sectionsAt, sections, sizeof(sections));
        header.e_shoff = sectionsAt;
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = notesAt0x300.empty() ? 1 : 2;
    }
    void put(std::uint64_t offset, const void *bytes, std::size_t size)
    {
        std::memcpy(&m_bytes[offset], bytes, size);
    }
    QByteArray bytes(std::size_t keep = std::string::npos)
    {
        put(0, &header, sizeof(header));
        return QByteArray::fromStdString(m_bytes.substr(0, keep));
    }

    Elf64_Ehdr header{};

private:
    std::string m_bytes;
    std::size_t m_programs = 0;
};

std::string hex(const std::string &bytes)
{
    return Pelcor::hexOf(bytes.data(), bytes.size());
}

// How a dynamic symbol table lies.
enum class SymbolTableFault { None, Undefined, NameCutAtTheEnd, LinkOutOfRange, PastTheImage };

// A dynamic symbol table at 0x400 with a first symbol whose name only begins
// with the one looked up, then "__abort_msg" at 0x1d4e60; its strings at 0x500.
QByteArray imageWithDynamicSymbols(SymbolTableFault fault)
{
    ImageBuilder image;
    const std::string strings("\0__abort_msg_other\0__abort_msg\0", 31);
    Elf64_Sym symbols[3] = {};
    symbols[1].st_name = 1;
    symbols[1].st_shndx = 7;
    symbols[1].st_value = 0x1000;
    symbols[2].st_name = 19;
    symbols[2].st_shndx = fault == SymbolTableFault::Undefined ? SHN_UNDEF : 7;
    symbols[2].st_value = 0x1d4e60;
    Elf64_Shdr sections[3] = {};
    sections[1].sh_type = SHT_DYNSYM;
    sections[1].sh_offset = 0x400;
    sections[1].sh_size = fault == SymbolTableFault::PastTheImage ? 0x10000 : sizeof(symbols);
    sections[1].sh_entsize = sizeof(Elf64_Sym);
    sections[1].sh_link = fault == SymbolTableFault::LinkOutOfRange ? 3 : 2;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = 0x500;
    sections[2].sh_size
        = fault == SymbolTableFault::NameCutAtTheEnd ? strings.size() - 1 : strings.size();
    image.put(0x400, symbols, sizeof(symbols));
    image.put(0x500, strings.data(), strings.size());
    image.put(ImageBuilder::sectionsAt, sections, sizeof(sections));
    image.header.e_shoff = ImageBuilder::sectionsAt;
    image.header.e_shentsize = sizeof(Elf64_Shdr);
    image.header.e_shnum = 3;
    return image.bytes();
}

} // namespace

Q_DECLARE_METATYPE(SymbolTableFault)

class tst_ElfImage : public QObject
{
    Q_OBJECT

private slots:
    void buildId_data();
    void buildId();
    void notesAfterABrokenOneAreNotVisited();
    void dynamicSymbol_data();
    void dynamicSymbol();
};

void tst_ElfImage::buildId_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("inFile"); // the build-id read as a file, hex
    QTest::addColumn<QByteArray>("inMemory"); // read as a mapped image
    const QByteArray first = QByteArray::fromStdString(hex(firstId));
    const QByteArray other = QByteArray::fromStdString(hex(otherId));
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        QTest::newRow("well formed") << image.bytes() << first << first;
    }
    {
        ImageBuilder image;
        image.addNotes(note(gnuOwner, NT_GNU_ABI_TAG, std::string(16, '\1'))
                       + buildIdNote(firstId));
        QTest::newRow("after another note") << image.bytes() << first << first;
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        QTest::newRow("program headers cut short")
            << image.bytes(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 8) << QByteArray()
            << QByteArray();
    }
    {
        ImageBuilder image;
        const std::string notes = buildIdNote(firstId);
        image.addNotes(notes, notes.size() - 4);
        QTest::newRow("note runs past its segment")
            << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(note(gnuOwner, NT_GNU_BUILD_ID, firstId, std::nullopt, 0xfffffffdu));
        QTest::newRow("note name of nearly 4 GiB") << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(note(gnuOwner, NT_GNU_BUILD_ID, firstId, 0xfffffff0u));
        QTest::newRow("note desc of nearly 4 GiB") << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addProgram(PT_NOTE, 0x100000, ImageBuilder::loadAddress + 0x100000, 36);
        QTest::newRow("note segment past the image's end")
            << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.addSections(2);
        image.header.e_phnum = PN_XNUM;
        QTest::newRow("extended numbering") << image.bytes() << first << first;
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.header.e_phnum = PN_XNUM;
        QTest::newRow("extended numbering without section 0")
            << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.addSections(0xffffffffu);
        image.header.e_phnum = PN_XNUM;
        QTest::newRow("extended numbering beyond any image")
            << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.header.e_ident[EI_CLASS] = ELFCLASS32;
        QTest::newRow("32-bit class") << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.header.e_phentsize = sizeof(Elf64_Phdr) - 8;
        QTest::newRow("foreign program header size")
            << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(note("GNU", NT_GNU_BUILD_ID, firstId));
        QTest::newRow("owner without its NUL") << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(std::string()));
        QTest::newRow("empty build-id") << image.bytes() << QByteArray() << QByteArray();
    }
    {
        ImageBuilder image;
        const std::string notes = buildIdNote(firstId);
        const std::string loaded = buildIdNote(otherId);
        image.put(ImageBuilder::notesAt, notes.data(), notes.size());
        image.put(0x300, loaded.data(), loaded.size());
        image.addProgram(PT_NOTE, ImageBuilder::notesAt, ImageBuilder::loadAddress + 0x300,
                         notes.size());
        QTest::newRow("address apart from offset") << image.bytes() << first << other;
    }
    {
        // A separate debug file: its sections hold the notes, its segments
        // describe the stripped file's.
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        image.addSections(0, buildIdNote(otherId));
        QTest::newRow("note section") << image.bytes() << other << first;
    }
    {
        ImageBuilder image;
        image.addNotes(buildIdNote(firstId));
        QByteArray bytes = image.bytes();
        bytes[0] = 0;
        QTest::newRow("no ELF magic") << bytes << QByteArray() << QByteArray();
    }
}

void tst_ElfImage::buildId()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, inFile);
    QFETCH(QByteArray, inMemory);
    const Pelcor::ImageReader read = Pelcor::bufferImageReader(image.constData(), image.size());
    QCOMPARE(QByteArray::fromStdString(Pelcor::buildIdOf(read, Pelcor::ImageLayout::File)), inFile);
    QCOMPARE(QByteArray::fromStdString(Pelcor::buildIdOf(read, Pelcor::ImageLayout::Memory)),
             inMemory);
}

// A core's reader counts on this to say that its notes are cut short.
void tst_ElfImage::notesAfterABrokenOneAreNotVisited()
{
    const std::string notes = note("CORE", 1, "first") + note("CORE", 2, "second")
        + note("CORE", 3, "third", 64) + note("CORE", 4, "fourth");
    QStringList visited;
    const bool whole = Pelcor::forEachNote(notes, [&visited](const Pelcor::ElfNote &n) {
        visited << QString::fromStdString(std::string(n.owner) + ':' + std::string(n.desc));
        return true;
    });
    QVERIFY(!whole);
    QCOMPARE(visited, QStringList({QStringLiteral("CORE:first"), QStringLiteral("CORE:second")}));
}

// The capture and the analysis find glibc's abort message by this lookup.
void tst_ElfImage::dynamicSymbol_data()
{
    QTest::addColumn<SymbolTableFault>("fault");
    QTest::addColumn<bool>("found");
    QTest::newRow("defined") << SymbolTableFault::None << true;
    QTest::newRow("undefined") << SymbolTableFault::Undefined << false;
    QTest::newRow("name without its NUL at the table's end")
        << SymbolTableFault::NameCutAtTheEnd << false;
    QTest::newRow("string table out of range") << SymbolTableFault::LinkOutOfRange << false;
    QTest::newRow("symbol table past the image") << SymbolTableFault::PastTheImage << false;
}

void tst_ElfImage::dynamicSymbol()
{
    QFETCH(SymbolTableFault, fault);
    QFETCH(bool, found);
    const QByteArray image = imageWithDynamicSymbols(fault);
    const Pelcor::ImageReader read = Pelcor::bufferImageReader(image.constData(), image.size());
    const std::optional<std::uint64_t> value = Pelcor::dynamicSymbolValue(read, "__abort_msg");
    QCOMPARE(value.has_value(), found);
    if (found)
        QCOMPARE(*value, std::uint64_t(0x1d4e60));
    // The object's first page is loaded 0x7f0000000000 above its address.
    QCOMPARE(Pelcor::loadBias(read, 0x7f0000400000), std::optional<std::uint64_t>(0x7f0000000000));
}

QTEST_GUILESS_MAIN(tst_ElfImage)
#include "tst_elfimage.moc"
