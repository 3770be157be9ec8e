#pragma once

#include "NetUtil.h"

#include <memory>

// Interface snapshots for the once-a-second refresh of the adapter registry.
class TIfSnapshotSource {
public:
    virtual ~TIfSnapshotSource() = default;
    // The running, non-loopback interfaces with their counters as of now; valid until the
    // next call.
    virtual const TIfList& Take() = 0;
    // The interface of the last Take was made (or made anew under its name and index) after
    // the Take before it, so everything its counters hold is new traffic. False for every
    // interface of the first Take, and whenever the source cannot tell.
    virtual bool IsNewLink(const TIfItem&) const { return false; }
};

// This machine's interfaces. The counters of every link come from one netlink statistics
// dump per Take. A full snapshot (NewIfList) is taken only when the kernel reported a change
// of links, addresses or routes, or the dump does not match the last snapshot; when the dump
// fails, every Take is a full snapshot.
std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource();
