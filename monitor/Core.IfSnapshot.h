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
};

// This machine's interfaces. A full snapshot (NewIfList) is taken only when the kernel
// reported a change of links, addresses or routes (or could not be asked); otherwise the
// counters of the last snapshot's interfaces are re-read from their open sysfs files.
std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource();
