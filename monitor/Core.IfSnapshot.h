#pragma once

#include "NetUtil.Counters.h"
#include "NetUtil.h"

#include <cstdint>
#include <memory>
#include <vector>

// Where a link of the last snapshot comes from, as far as its counters are concerned.
enum class TLinkOrigin : uint8_t {
    // The link of the snapshot before, or one the source cannot tell apart from it.
    Known,
    // Made (or made anew under its name and index) since the snapshot before: what its
    // counters hold above TLinkArrival::Counters is new traffic.
    Made,
    // Back from another network namespace with its counters, under its index or another:
    // what they gained while it was away (TLinkArrival::Counters) was carried elsewhere.
    Returned,
};

struct TLinkArrival {
    TLinkOrigin Origin = TLinkOrigin::Known;
    // Made: the counters the traffic is counted from (zero for a link made here; those it
    // came back with for a link whose place another link took while it was away).
    // Returned: what the counters gained away.
    TLinkCounters Counters;
};

// A link that left, with its counters as it left.
struct TLinkDeparture {
    QString Name;
    // How it had come, when it came and left again before a snapshot listed it.
    TLinkArrival Came;
    TLinkCounters Left;
};

// Interface snapshots for the once-a-second refresh of the adapter registry.
class TIfSnapshotSource {
public:
    virtual ~TIfSnapshotSource() = default;
    // The running, non-loopback interfaces with their counters as of now; valid until the
    // next call.
    virtual const TIfList& Take() = 0;
    // Where an interface of the last Take comes from. Known for every interface of the
    // first Take, and whenever the source cannot tell.
    virtual TLinkArrival Origin(const TIfItem&) const { return {}; }
    // The links that left (deleted, or moved to another network namespace) since the Take
    // before the last, in the order they left. None after the first Take and after a fresh
    // start.
    virtual std::vector<TLinkDeparture> Departures() const { return {}; }
    // The next Take starts afresh, as a first one does: whatever links came, went or
    // returned since the last Take, each of its interfaces is Known.
    virtual void StartAfresh() {}
};

// This machine's interfaces. The counters of every link come from one netlink statistics
// dump per Take. A full snapshot (NewIfList) is taken only when the kernel reported a change
// of links, addresses or routes, or the dump does not match the last snapshot; when the dump
// fails, every Take is a full snapshot. A link that leaves for another network namespace is
// remembered by its name, hardware address and counters as its deletion notice gives them,
// and known by them when it comes back.
std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource();
