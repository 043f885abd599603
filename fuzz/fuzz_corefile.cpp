// The reader of ELF cores that pelcor's analysis starts with, on arbitrary
// files: a core is outside input (a snapshot on disk, a core the kernel wrote for
// another program). Whatever the bytes, reading must neither crash nor read
// outside them, and every byte it returns as memory must come from the file.
// The same bytes also go to the ELF image walker as an image of their own.
#include "corefile.h"
#include "elfimage.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string &filePath()
{
    static const std::string path(FuzzScratch::filePath("corefile", "fuzzed.core"));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(filePath().c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);

    const Pelcor::ImageReader image = Pelcor::bufferImageReader(data, size);
    for (const Pelcor::ImageLayout layout :
         {Pelcor::ImageLayout::File, Pelcor::ImageLayout::Memory}) {
        if (Pelcor::buildIdOf(image, layout).size() % 2 != 0)
            abort(); // hex of whole bytes
    }

    const Pelcor::CoreFile core = Pelcor::readCoreFile(filePath());
    if (core.fileSize != size)
        abort();
    if (core.error.empty() && core.threads.empty())
        abort(); // a core without a thread is refused
    const int fd = open(filePath().c_str(), O_RDONLY | O_CLOEXEC);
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
        const std::uint64_t length = std::min<std::uint64_t>(sizeof(bytes), segment->fileSize);
        if (length == 0 || !memory.read(listed.address, bytes, length))
            continue;
        // What memory gives is the file's bytes at the segment's offset.
        const std::uint64_t offset = segment->fileOffset + (listed.address - segment->address);
        if (offset + length > size || memcmp(bytes, data + offset, length) != 0)
            abort();
    }
    // A module's image rebuilt from memory keeps to its limit and its own
    // account of the file's size.
    constexpr std::uint64_t imageLimit = std::uint64_t(1) << 20;
    for (const Pelcor::CoreMappedFile &mapped : core.files) {
        const Pelcor::LoadedImage loaded = Pelcor::loadedImage(memory, mapped.start, imageLimit);
        if (!loaded.file.empty()
            && (std::uint64_t(loaded.file.size()) != loaded.fileSize || loaded.fileSize > imageLimit
                || loaded.end < loaded.start))
            abort();
    }
    close(fd);
    return 0;
}
