// Neighbour-table netlink replies, as one received datagram.
#include "NetUtil.PhysMap.Linux.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class TCollectingMap final : public TPhysMap {
public:
    void Fill() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> datagram(data, data + size);
    TCollectingMap map;
    ParseNeighbourMessages(datagram.data(), datagram.size(), map);
    return 0;
}
