// Link-table and link statistics netlink replies, and link notices, as one received block.
#include "Core.ProcessTrack.Linux.h"
#include "NetUtil.Netlink.Linux.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the received length, so a read past it is caught.
    const std::vector<uint8_t> block(data, data + size);
    std::vector<uint8_t> enslaved;
    ReadEnslavedMessages(block.data(), block.size(), enslaved);
    std::vector<TLinkStats> links;
    ReadLinkStatsMessages(block.data(), block.size(), links);
    std::vector<TLinkNotice> notices;
    ReadLinkNotices(block.data(), block.size(), notices);
    return 0;
}
