// What the snapshot needs so that the analysis can read why the process ended
// as it reads it from a kernel core: glibc's abort message
// (glibcabortmessage.h) and the crash library's facts block.
#ifndef PELCOR_CAPTURE_ABORTMESSAGE_H
#define PELCOR_CAPTURE_ABORTMESSAGE_H

#include "corewriter.h"

#include <cstdint>
#include <vector>

namespace Pelcor {

class CopyPlan;
class RemoteMemory;
struct Mapping;

// For a SIGABRT, the C library's pointer to its message and the block it
// points to (at most abortMessageBlockBytes), taken out of budgetLeft; nothing
// for any other signal, or when the process has no message.
std::vector<CopiedRange> abortMessageRanges(int signal, const std::vector<Mapping> &mappings,
                                            RemoteMemory &memory, std::uint64_t &budgetLeft);

// The crash library's facts block at address (contract/crashfacts.h), which
// the analysis reads the exception, the Qt messages and the application's
// own message from; taken out of budgetLeft. Nothing for address 0.
void planCrashFacts(std::uint64_t address, CopyPlan &plan, std::uint64_t &budgetLeft);

} // namespace Pelcor

#endif
