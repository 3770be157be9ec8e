#pragma once

#include <functional>
#include <memory>
#include <string>

// Watches the kernel's interface counters while the heartbeat sleeps. Made with a first reading
// of every link's counters; from then on it reads them once a second and calls onChange, on a
// thread of its own and once, at the first reading that differs from the first one, at the
// first notice of a link, address or route change, or as soon as it cannot watch. Destroying it
// stops watching at once.
class TCounterWatch {
public:
    virtual ~TCounterWatch() = default;
};

using TCounterWatchFactory =
    std::function<std::unique_ptr<TCounterWatch>(std::function<void()> onChange)>;

// A watch that reads from a thread of this process.
std::unique_ptr<TCounterWatch> NewCounterWatch(std::function<void()> onChange);

// The helper program's file name beside the executable or under ../libexec/velquar.
constexpr char kCounterWatchHelperName[] = "velquar-watch";

// Watches that read in the helper program at helperPath, a process of its own: its wake-up
// each second costs a small process much less than it costs a thread of this large one. The
// helper is run at the first watch and kept for the next ones, one at a time; a watch made
// while another lives, or when the helper cannot be run, reads from a thread of this process.
// The helper ends with the last copy of the factory.
TCounterWatchFactory CounterWatchesInHelper(const std::string& helperPath);
// The same with the helper installed with the running executable.
TCounterWatchFactory CounterWatchesInHelper();

// The helper program's whole work on its channel (a connected SOCK_SEQPACKET socket): watches
// whenever the program asks, until the channel closes. Returns its exit status.
int RunCounterWatchHelper(int channel);
