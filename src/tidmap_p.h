// A map of thread ids to small numbers in fixed storage, for the crash path:
// open addressing with linear probing, filled by several threads at once
// without a lock. Entries are never removed; it lives for one crash.
#ifndef OSTREL_TIDMAP_P_H
#define OSTREL_TIDMAP_P_H

#include <cstdint>

#include <sys/types.h>

namespace Ostrel {

template<std::uint32_t SlotCount>
class TidMap
{
    static_assert(SlotCount != 0 && (SlotCount & (SlotCount - 1)) == 0,
                  "the slot count must be a power of two");

public:
    static constexpr std::uint32_t noSlot = ~std::uint32_t(0);

    // Signal context. The slot of tid, claimed for it when it had none
    // (inserted then says so); noSlot when the map is full.
    std::uint32_t insert(pid_t tid, bool &inserted)
    {
        inserted = false;
        const std::uint32_t key = std::uint32_t(tid);
        std::uint32_t slot = firstSlot(key);
        for (std::uint32_t probe = 0; probe < SlotCount; ++probe) {
            std::uint32_t found = __atomic_load_n(&m_keys[slot], __ATOMIC_ACQUIRE);
            if (found == 0
                && __atomic_compare_exchange_n(&m_keys[slot], &found, key, false,
                                               __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                inserted = true;
                return slot;
            }
            if (found == key)
                return slot;
            slot = (slot + 1) & (SlotCount - 1);
        }
        return noSlot;
    }

    // Signal context. 0 until set.
    std::uint32_t value(std::uint32_t slot) const
    {
        return __atomic_load_n(&m_values[slot], __ATOMIC_ACQUIRE);
    }
    void setValue(std::uint32_t slot, std::uint32_t value)
    {
        __atomic_store_n(&m_values[slot], value, __ATOMIC_RELEASE);
    }

    // Signal context. The tid in slot, 0 for a free one.
    pid_t keyAt(std::uint32_t slot) const
    {
        return pid_t(__atomic_load_n(&m_keys[slot], __ATOMIC_ACQUIRE));
    }

    static constexpr std::uint32_t slotCount() { return SlotCount; }

private:
    // Thread ids come in runs: Fibonacci hashing spreads them over the slots.
    static std::uint32_t firstSlot(std::uint32_t key)
    {
        return std::uint32_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & (SlotCount - 1);
    }

    std::uint32_t m_keys[SlotCount];
    std::uint32_t m_values[SlotCount];
};

} // namespace Ostrel

#endif
