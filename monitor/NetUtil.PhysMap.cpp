/*
 * Add drops entries lacking an address or hardware address; Refresh empties the list before Fill.
 */
#include "NetUtil.PhysMap.h"

void TPhysMap::Add(const TIPAddr& address, const THWAddr& hwAddress, int32_t ifIndex) {
    if (IsUnspecifiedIPAddr(address) || IsZeroHWAddr(hwAddress))
        return;
    fItems.push_back({address, hwAddress, ifIndex});
}

void TPhysMap::Refresh() {
    fItems.clear();
    Fill();
}
