/*
 * Streams a stored core, plain or packed with zstd, lz4 or xz, into a sparse output file.
 * decompressCore chooses a copy function by format; that function decodes into fixed buffers and
 * passes the bytes to one SparseSink, which alone writes the output and keeps its offset. Plain,
 * zstd and lz4 input runs through pumpInput, while xz needs its own loop because its decoder must
 * be told when the input has ended. Read and decoder errors come back in StreamOutcome, write and
 * space failures stay in the sink, and decompressCore merges both once finish() has set the file's
 * size.
 */
#include "coredecompress.h"

#include "contract/eintr.h"

#include <QtCore/QtGlobal>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <sys/statvfs.h>
#include <unistd.h>

namespace Pelcor {

using Ostrel::Contract::retryOnEintr;

namespace {

constexpr size_t bufferSize = size_t(256) << 10;
// Output is examined in blocks of this size, aligned to the file offset, since a hole saves space
// only where it covers a whole file system block.
constexpr size_t holeBlock = 4096;
// Free space is looked at again after this much has been written.
constexpr quint64 spaceCheckInterval = quint64(64) << 20;
// The decoders' own memory: zstd's window and xz's dictionary. systemd-coredump
// compresses with the libraries' default levels, which need far less.
constexpr int zstdWindowLogMax = 25; // 32 MiB
// A stream whose decoder needs more than these 40 MiB ends in LZMA_MEMLIMIT_ERROR, which copyXz
// reports with this figure.
constexpr uint64_t xzMemoryLimit = uint64_t(40) << 20;

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The decompressed bytes' way into the file: zero blocks become holes, and no
// write leaves the file system with less than the reserve.
class SparseSink
{
public:
    // The descriptor is borrowed and stays the caller's to close. Writing starts at offset 0
    // whatever the descriptor's own position is, because writeAt uses pwrite.
    SparseSink(int fd, quint64 reserve)
        : m_fd(fd)
        , m_reserve(reserve)
    {
    }

    // False once the copy must stop; then failure() says why.
    bool checkSpace(quint64 needed)
    {
        struct statvfs status;
        if (fstatvfs(m_fd, &status) != 0)
            return true; // nothing known: the writes themselves will tell
        // f_bavail leaves out the blocks reserved for root, and it is counted in units of
        // f_frsize, not f_bsize.
        const quint64 available = quint64(status.f_bavail) * quint64(status.f_frsize);
        // The first comparison guards the unsigned subtraction: with 200 MiB available and 256 MiB
        // reserved, the difference would wrap round to a huge number and pass.
        if (available >= m_reserve && available - m_reserve >= needed)
            return true;
        m_failure = QStringLiteral("the cache's file system has too little free space (%1 MiB free, "
                                   "%2 MiB kept free)")
                        .arg(available >> 20)
                        .arg(m_reserve >> 20);
        return false;
    }

    // Data may come in pieces of any size. On false, written() still tells how far the output
    // reaches.
    bool write(const char *data, size_t size)
    {
        while (size > 0) {
            // Holes count towards the interval too, so the check comes at least as often as the
            // space really used requires.
            if (m_written >= m_nextSpaceCheck) {
                if (!checkSpace(spaceCheckInterval))
                    return false;
                m_nextSpaceCheck = m_written + spaceCheckInterval;
            }
            // Ends the chunk at the next block boundary of the output. At offset 5000 with 10000
            // bytes to go, the chunks are 3192, 4096 and 2712 bytes.
            const size_t chunk = std::min(size, holeBlock - size_t(m_written % holeBlock));
            // Skipping the write is enough because the output began empty: a range never written
            // reads back as zeros once the file extends past it.
            if (isZero(data, chunk)) {
                m_written += chunk;
                m_holePending = true;
            } else if (!writeAt(data, chunk)) {
                return false;
            }
            data += chunk;
            size -= chunk;
        }
        return true;
    }

    // Gives a trailing hole its size.
    bool finish()
    {
        // After a skipped block the file still ends at the last byte really written. Without this
        // call a core ending in zeros would come out shorter than written() says.
        if (m_holePending && ftruncate(m_fd, off_t(m_written)) != 0) {
            m_failure = QStringLiteral("cannot size the copy: ") + systemError(errno);
            return false;
        }
        return true;
    }

    quint64 written() const { return m_written; }
    const QString &failure() const { return m_failure; }

private:
    static bool isZero(const char *data, size_t size)
    {
        // The comparison reads size bytes from this array, so callers must not pass more than
        // holeBlock.
        static const char zeros[holeBlock] = {};
        return memcmp(data, zeros, size) == 0;
    }

    bool writeAt(const char *data, size_t size)
    {
        // pwrite may take only part of the data. m_written advances with each part, so after a
        // failure it still matches what reached the file.
        while (size > 0) {
            const ssize_t done
                = retryOnEintr([&] { return pwrite(m_fd, data, size, off_t(m_written)); });
            // A return of 0 sets no errno and would repeat for ever, so it is treated as a full
            // disk.
            if (done <= 0) {
                m_failure = QStringLiteral("cannot write the copy: ")
                    + systemError(done < 0 ? errno : ENOSPC);
                return false;
            }
            data += done;
            size -= size_t(done);
            m_written += quint64(done);
        }
        // The file now ends at m_written, so finish() has nothing to extend unless another zero
        // block follows.
        m_holePending = false;
        return true;
    }

    int m_fd;
    quint64 m_reserve;
    // Both the offset of the next byte and the output's size so far, holes included.
    quint64 m_written = 0;
    quint64 m_nextSpaceCheck = spaceCheckInterval;
    bool m_holePending = false;
    QString m_failure;
};

// Reads the next piece of input; 0 at the end, -1 on an error (errno set).
ssize_t readSome(int fd, char *buffer, size_t size)
{
    return retryOnEintr([&] { return read(fd, buffer, size); });
}

// When the sink stops the copy, both members keep their defaults and the reason is in the sink's
// failure(). When that is empty as well, the input simply ended too early.
struct StreamOutcome
{
    bool complete = false; // the stream ended where its format says it ends
    QString error; // a read error, corrupt data, a decoder's limit
};

// Reads the input piece by piece and gives each piece to decode, which returns
// false to stop (having set outcome.error, or the sink its failure). At the end
// of the input, ended() says whether the stream ended where its format ends.
template <typename Decode, typename Ended>
StreamOutcome pumpInput(int in, std::vector<char> &input, Decode decode, Ended ended)
{
    StreamOutcome outcome;
    for (;;) {
        const ssize_t got = readSome(in, input.data(), input.size());
        if (got < 0) {
            outcome.error = QStringLiteral("cannot read the core: ") + systemError(errno);
            return outcome;
        }
        // This is the one place where complete is set for these formats; a stop requested by
        // decode leaves it false. The input buffer must not be empty, or read() would return 0 at
        // once and look like the end.
        if (got == 0) {
            outcome.complete = ended();
            return outcome;
        }
        if (!decode(input.data(), size_t(got), outcome))
            return outcome;
    }
}

// Plain data has no end mark, so reaching the end of the input counts as complete.
StreamOutcome copyPlain(int in, SparseSink &sink)
{
    std::vector<char> buffer(bufferSize);
    return pumpInput(
        in, buffer,
        [&](const char *data, size_t size, StreamOutcome &) { return sink.write(data, size); },
        [] { return true; });
}

StreamOutcome copyZstd(int in, SparseSink &sink)
{
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) {
        StreamOutcome outcome;
        outcome.error = QStringLiteral("zstd: out of memory");
        return outcome;
    }
    // A frame that asks for a larger window than this fails with a zstd error instead of
    // allocating it.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, zstdWindowLogMax);
    std::vector<char> input(ZSTD_DStreamInSize()), output(ZSTD_DStreamOutSize());
    // Starting at 1 keeps an empty input from passing as a finished frame.
    size_t lastResult = 1; // 0 once a frame has ended
    const auto decode = [&](const char *data, size_t size, StreamOutcome &outcome) {
        ZSTD_inBuffer inBuffer = {data, size, 0};
        ZSTD_outBuffer outBuffer = {output.data(), output.size(), 0};
        // A full output buffer may leave decompressed data inside the context.
        while (inBuffer.pos < inBuffer.size || outBuffer.pos == outBuffer.size) {
            // The previous round's output has already gone to the sink, so the buffer can be
            // filled from its start again.
            outBuffer.pos = 0;
            lastResult = ZSTD_decompressStream(context.get(), &outBuffer, &inBuffer);
            if (ZSTD_isError(lastResult)) {
                outcome.error = QStringLiteral("zstd: ")
                    + QString::fromLatin1(ZSTD_getErrorName(lastResult));
                return false;
            }
            if (!sink.write(output.data(), outBuffer.pos))
                return false;
        }
        return true;
    };
    return pumpInput(in, input, decode, [&] { return lastResult == 0; });
}

StreamOutcome copyLz4(int in, SparseSink &sink)
{
    LZ4F_dctx *rawContext = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&rawContext, LZ4F_VERSION))) {
        StreamOutcome outcome;
        outcome.error = QStringLiteral("lz4: out of memory");
        return outcome;
    }
    // Takes ownership only after creation succeeded, and frees the context on each return below.
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx *)> context(
        rawContext, LZ4F_freeDecompressionContext);
    std::vector<char> input(bufferSize), output(bufferSize);
    size_t hint = 1; // 0 once a frame has ended
    const auto decode = [&](const char *next, size_t left, StreamOutcome &outcome) {
        size_t produced = 0;
        // A full output buffer may leave decompressed data inside the context.
        while (left > 0 || produced == output.size()) {
            // Both sizes go in as capacities and come back as the bytes really produced and
            // consumed, so they are set anew for each call.
            produced = output.size();
            size_t consumed = left;
            hint = LZ4F_decompress(context.get(), output.data(), &produced, next, &consumed,
                                   nullptr);
            if (LZ4F_isError(hint)) {
                outcome.error
                    = QStringLiteral("lz4: ") + QString::fromLatin1(LZ4F_getErrorName(hint));
                return false;
            }
            if (!sink.write(output.data(), produced))
                return false;
            next += consumed;
            left -= consumed;
        }
        return true;
    };
    return pumpInput(in, input, decode, [&] { return hint == 0; });
}

StreamOutcome copyXz(int in, SparseSink &sink)
{
    StreamOutcome outcome;
    lzma_stream stream = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED accepts several xz streams in a row, and with it the decoder reports
    // LZMA_STREAM_END only after it has been given LZMA_FINISH.
    if (lzma_stream_decoder(&stream, xzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
        outcome.error = QStringLiteral("xz: cannot start the decoder");
        return outcome;
    }
    std::unique_ptr<lzma_stream, void (*)(lzma_stream *)> guard(&stream, lzma_end);
    std::vector<uint8_t> input(bufferSize), output(bufferSize);
    lzma_action action = LZMA_RUN;
    for (;;) {
        // Reads again only when the decoder has used up its input. Once the action is LZMA_FINISH
        // it stays so, and the loop just drains the decoder.
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            const ssize_t got = readSome(in, reinterpret_cast<char *>(input.data()), input.size());
            if (got < 0) {
                outcome.error = QStringLiteral("cannot read the core: ") + systemError(errno);
                return outcome;
            }
            stream.next_in = input.data();
            stream.avail_in = size_t(got);
            if (got == 0)
                action = LZMA_FINISH;
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        const lzma_ret result = lzma_code(&stream, action);
        // Passed on before the result is examined, so bytes decoded just ahead of damage or a
        // limit still reach the copy.
        const size_t produced = output.size() - stream.avail_out;
        if (!sink.write(reinterpret_cast<const char *>(output.data()), produced))
            return outcome;
        if (result == LZMA_STREAM_END) {
            outcome.complete = true;
            return outcome;
        }
        if (result == LZMA_BUF_ERROR && action == LZMA_FINISH)
            return outcome; // the input ended inside the stream
        if (result == LZMA_MEMLIMIT_ERROR) {
            outcome.error = QStringLiteral("xz: the core needs more than %1 MiB to decompress")
                                .arg(xzMemoryLimit >> 20);
            return outcome;
        }
        if (result != LZMA_OK) {
            outcome.error = QStringLiteral("xz: the compressed data is damaged (code %1)")
                                .arg(int(result));
            return outcome;
        }
    }
}

} // namespace

CoreCopy decompressCore(int in, CoreCompression compression, int out, quint64 reserveBytes)
{
    CoreCopy copy;
    SparseSink sink(out, reserveBytes);
    // Asks for no room beyond the reserve: if that is not free now, nothing is written at all.
    if (!sink.checkSpace(0)) {
        copy.error = sink.failure();
        return copy;
    }
    StreamOutcome outcome;
    switch (compression) {
    case CoreCompression::None:
        outcome = copyPlain(in, sink);
        break;
    case CoreCompression::Zstd:
        outcome = copyZstd(in, sink);
        break;
    case CoreCompression::Lz4:
        outcome = copyLz4(in, sink);
        break;
    case CoreCompression::Xz:
        outcome = copyXz(in, sink);
        break;
    }
    // Runs after a failed copy as well, so that a copy cut short inside a hole still has the size
    // reported in bytes.
    const bool sized = sink.finish();
    copy.bytes = sink.written();
    QString why = !outcome.error.isEmpty() ? outcome.error
        : !sink.failure().isEmpty()        ? sink.failure()
                                           : QString();
    if (!sized && why.isEmpty())
        why = sink.failure();
    // With no output there is nothing to analyse, so this is an error and not an incomplete copy.
    // An input of zero bytes gives no reason of its own and gets the fallback text.
    if (copy.bytes == 0) {
        copy.error = why.isEmpty() ? QStringLiteral("the stored core is empty") : why;
        return copy;
    }
    // A zstd core cut off after 10 MiB of output has complete false and no reason, so the text
    // reads "only up to byte 10485760: its compressed data ends early".
    if (!outcome.complete || !why.isEmpty())
        copy.incomplete = QStringLiteral("the stored core could be read only up to byte %1: %2")
                              .arg(copy.bytes)
                              .arg(why.isEmpty() ? QStringLiteral("its compressed data ends early")
                                                 : why);
    return copy;
}

} // namespace Pelcor
