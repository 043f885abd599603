// What the snapshot needs so that the analysis can read glibc's abort message
// (glibcabortmessage.h) as it reads it from a kernel core.
#ifndef PELCOR_CAPTURE_ABORTMESSAGE_H
#define PELCOR_CAPTURE_ABORTMESSAGE_H

#include "corewriter.h"

#include <cstdint>
#include <vector>

namespace Pelcor {

class RemoteMemory;
struct Mapping;

// For a SIGABRT, the C library's pointer to its message and the block it
// points to (at most abortMessageBlockBytes), taken out of budgetLeft; nothing
// for any other signal, or when the process has no message.
std::vector<CopiedRange> abortMessageRanges(int signal, const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory, std::uint64_t &budgetLeft);

} // namespace Pelcor

#endif
