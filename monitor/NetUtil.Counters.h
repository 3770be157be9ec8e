#pragma once

#include <cstdint>

// A link's cumulative byte and packet counters, as the kernel keeps them.
struct TLinkCounters {
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    uint64_t RxPackets = 0;
    uint64_t TxPackets = 0;

    bool operator==(const TLinkCounters&) const = default;
};
