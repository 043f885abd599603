// Decompression of a stored core into a file that the analysis can read at any
// offset. Streaming, with fixed buffers: memory stays small whatever the size
// of the core.
#ifndef PELCOR_COREDECOMPRESS_H
#define PELCOR_COREDECOMPRESS_H

#include "storedcore.h"

#include <QtCore/QString>

namespace Pelcor {

struct CoreCopy
{
    quint64 bytes = 0; // the copy's size
    QString incomplete; // the copy ends early, and why
    QString error; // nothing usable was written, and why
};

// Reads the compressed core from `in` and writes it to `out`, an empty regular
// file, leaving runs of zero bytes as holes. Free space on out's file system is
// checked before the first byte and as the copy grows: the copy stops, cut
// short, rather than leave less than reserveBytes free.
CoreCopy decompressCore(int in, CoreCompression compression, int out, quint64 reserveBytes);

} // namespace Pelcor

#endif
