#pragma once

#include "NetUtil.h"

#include <cstdint>
#include <vector>

// One neighbour: an address and the hardware address it resolves to on an interface.
struct TPhysMapItem {
    TIPAddr Addr;
    THWAddr HWAddr;
    int32_t IfIndex = 0;
};

// A snapshot of the kernel's neighbour table for one address family. An object is used by
// one thread at a time.
class TPhysMap {
public:
    TPhysMap() = default;
    virtual ~TPhysMap() = default;
    TPhysMap(const TPhysMap&) = delete;
    TPhysMap& operator=(const TPhysMap&) = delete;

    // Which family Fill reads.
    TAddrType Family = atIPv4;

    // Appends a neighbour, except one with an unspecified address or an all-zero hardware
    // address.
    void Add(const TIPAddr& address, const THWAddr& hwAddress, int32_t ifIndex);
    // Clears the list and reads it again.
    void Refresh();
    // Reads the neighbours of Family; a system failure leaves the list empty or partial.
    virtual void Fill() = 0;

    int Count() const { return static_cast<int>(fItems.size()); }
    const TPhysMapItem& operator[](int index) const { return fItems.at(index); }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

private:
    std::vector<TPhysMapItem> fItems;
};
