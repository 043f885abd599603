// The reader of ELF cores that pelcor's analysis starts with, on arbitrary
// files: a core is outside input (a snapshot on disk, a core the kernel wrote for
// another program). Whatever the bytes, reading must neither crash nor read
// outside them, and every byte it returns as memory must come from the file.
#include "corefile.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray &filePath()
{
    static const QByteArray path(FuzzScratch::filePath("corefile", "fuzzed.core"));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(filePath().constData(), "wb");
    if (!file || fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);

    const Pelcor::CoreFile core = Pelcor::readCoreFile(QString::fromLocal8Bit(filePath()));
    if (core.fileSize != size)
        abort();
    if (core.error.isEmpty() && core.threads.isEmpty())
        abort(); // a core without a thread is refused
    const int fd = open(filePath().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    const Pelcor::CoreMemory memory(fd, core);
    for (const Pelcor::CoreSegment &listed : core.segments) {
        // Of overlapping segments, the first that holds the address serves it;
        // an empty one holds none.
        const Pelcor::CoreSegment *segment = core.segmentAt(listed.address);
        if (!segment) {
            if (listed.memorySize != 0)
                abort();
            continue;
        }
        char bytes[64];
        const quint64 length = std::min<quint64>(sizeof(bytes), segment->fileSize);
        if (length == 0 || !memory.read(listed.address, bytes, length))
            continue;
        // What memory gives is the file's bytes at the segment's offset.
        const quint64 offset = segment->fileOffset + (listed.address - segment->address);
        if (offset + length > size || memcmp(bytes, data + offset, length) != 0)
            abort();
    }
    // A module's image rebuilt from memory keeps to its limit and its own
    // account of the file's size.
    constexpr quint64 imageLimit = quint64(1) << 20;
    for (const Pelcor::CoreMappedFile &mapped : core.files) {
        const Pelcor::LoadedImage image = Pelcor::loadedImage(memory, mapped.start, imageLimit);
        if (!image.file.isEmpty()
            && (quint64(image.file.size()) != image.fileSize || image.fileSize > imageLimit
                || image.end < image.start))
            abort();
    }
    close(fd);
    return 0;
}
