// pelcor's own notes in a snapshot, beside the kernel's: their owner and
// types, the thread-name record and the keys of the capture's facts. The
// capture writes them and the analysis reads them from these names alone.
#ifndef PELCOR_COREFORMAT_SNAPSHOTNOTES_H
#define PELCOR_COREFORMAT_SNAPSHOTNOTES_H

#include <cstdint>
#include <string_view>

namespace Pelcor {
namespace SnapshotNotes {

constexpr std::string_view owner = "OSTREL";

// An array of ThreadNameRecord, one for each thread in the core.
constexpr std::uint32_t threadNames = 1;
// Lines of "key=value" (keys below), in the order they were found.
constexpr std::uint32_t captureFacts = 2;

struct ThreadNameRecord
{
    std::uint32_t tid;
    char name[16]; // NUL-terminated unless all 16 are used
};
static_assert(sizeof(ThreadNameRecord) == 20, "the record's layout is fixed");

namespace Fact {
constexpr std::string_view capture = "capture"; // how the snapshot was taken
constexpr std::string_view crashed = "crashed"; // <tid>
constexpr std::string_view state = "state"; // <tid> <state letter>
constexpr std::string_view syscall = "syscall"; // <tid> <number>
constexpr std::string_view overflow = "overflow"; // <tid>
constexpr std::string_view stackCut = "stackcut"; // <tid> <bytes left out at its outer end>
constexpr std::string_view incomplete = "incomplete"; // what the capture could not take
constexpr std::string_view channelPrefix = "env:"; // env:<NAME>=<value>, the channel's entries
} // namespace Fact

} // namespace SnapshotNotes
} // namespace Pelcor

#endif
