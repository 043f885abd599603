// A module whose debug information would inflate without end: its .debug_info
// replaced by a zlib SHF_COMPRESSED section that declares an absurd size, for
// the analysis tests and the benchmark.
#ifndef OSTREL_TESTS_DEBUGBOMB_H
#define OSTREL_TESTS_DEBUGBOMB_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <zlib.h>

namespace DebugBomb {

// The module with its .debug_info replaced by a zlib SHF_COMPRESSED section
// that declares inflatedSize bytes (zeros, which deflate to little).
inline bool write(const QString &from, const QString &to, quint64 inflatedSize)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray image = in.readAll();
    Elf64_Ehdr header;
    memcpy(&header, image.constData(), sizeof(header));
    // Works out the address from image.data() on each call, so a pointer it gave must not be used
    // after image grows: the append below may move the bytes.
    auto sectionHeader = [&](int i) {
        return reinterpret_cast<Elf64_Shdr *>(image.data() + header.e_shoff
                                              + quint64(i) * sizeof(Elf64_Shdr));
    };
    // Each section's sh_name is an offset into this string table, so the name of section i lies at
    // names->sh_offset + sh_name.
    const Elf64_Shdr *names = sectionHeader(header.e_shstrndx);
    int debugInfo = -1;
    for (int i = 0; i < header.e_shnum; ++i) {
        if (qstrcmp(image.constData() + names->sh_offset + sectionHeader(i)->sh_name,
                    ".debug_info")
            == 0)
            debugInfo = i;
    }
    if (debugInfo < 0)
        return false;

    // A SHF_COMPRESSED section starts with this header and the zlib stream follows it. ch_size is
    // what a reader is told to expect once the data is inflated.
    Elf64_Chdr compression{};
    compression.ch_type = ELFCOMPRESS_ZLIB;
    compression.ch_size = inflatedSize;
    compression.ch_addralign = 1;
    QByteArray section(reinterpret_cast<const char *>(&compression), sizeof(compression));
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK)
        return false;
    static const QByteArray zeros(1 << 20, '\0');
    QByteArray out(1 << 16, Qt::Uninitialized);
    // Feeds zeros in chunks of up to 1 MiB, so 1 GiB takes 1024 refills and is never held in
    // memory at once. A refill waits until deflate has consumed the last chunk, and the loop runs
    // on after left is 0 until that chunk is consumed too.
    for (quint64 left = inflatedSize; left > 0 || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            const quint64 chunk = std::min<quint64>(left, quint64(zeros.size()));
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
            stream.avail_in = uInt(chunk);
            left -= chunk;
        }
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        deflate(&stream, Z_NO_FLUSH);
        section.append(out.constData(), out.size() - int(stream.avail_out));
    }
    int status = Z_OK;
    // deflate answers Z_OK while the end of the stream still needs room in out, and Z_STREAM_END
    // once it is complete.
    do {
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        status = deflate(&stream, Z_FINISH);
        section.append(out.constData(), out.size() - int(stream.avail_out));
    } while (status == Z_OK);
    deflateEnd(&stream);

    // The new section goes behind the rest of the file, so no other offset changes. Its header is
    // filled in before the append, while image.size() is still the section's start and target
    // still points into image.
    Elf64_Shdr *target = sectionHeader(debugInfo);
    target->sh_offset = quint64(image.size());
    target->sh_size = quint64(section.size());
    target->sh_flags |= SHF_COMPRESSED;
    target->sh_addralign = 1;
    image.append(section);
    QFile outFile(to);
    return outFile.open(QIODevice::WriteOnly) && outFile.write(image) == image.size();
}

} // namespace DebugBomb

#endif
