#pragma once

#include <functional>
#include <memory>

// Watches the kernel's interface counters from a thread of its own while the heartbeat sleeps.
// Made with a first reading of every link's counters; from then on it reads them once a second
// and calls onChange, on its own thread and once, at the first reading that differs from the
// first one, at the first notice of a link, address or route change, or as soon as it cannot
// watch. Destroying it stops the thread at once.
class TCounterWatch {
public:
    virtual ~TCounterWatch() = default;
};

std::unique_ptr<TCounterWatch> NewCounterWatch(std::function<void()> onChange);
