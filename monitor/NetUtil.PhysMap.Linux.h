#pragma once

#include "NetUtil.PhysMap.h"

#include <cstddef>

// The neighbour table read over a routing netlink socket.
class TPlatformPhysMap final : public TPhysMap {
public:
    void Fill() override;
};

// Adds the usable neighbours (reachable, stale, delay or probe unicast entries) of one
// datagram of a neighbour dump to the map. False once the dump has ended: a message that
// is no neighbour (the closing one or an error) or one whose length does not fit.
bool ParseNeighbourMessages(const uint8_t* data, size_t size, TPhysMap& map);
