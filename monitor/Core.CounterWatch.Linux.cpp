#include "Core.CounterWatch.h"

#include "NetUtil.Descriptor.h"
#include "NetUtil.Netlink.Linux.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kReadingIntervalMs = 1000;
// The kernel gives the loopback link this index in every network namespace. Its traffic is
// never counted, so it wakes nobody.
constexpr uint32_t kLoopbackIndex = 1;

bool Read(TLinkStatsReader& reader, std::vector<TLinkStats>& links) {
    if (!reader.Read(links))
        return false;
    std::erase_if(links, [](const TLinkStats& link) { return link.Index == kLoopbackIndex; });
    return true;
}

class TLinuxCounterWatch final : public TCounterWatch {
public:
    explicit TLinuxCounterWatch(std::function<void()> onChange)
        : fOnChange(std::move(onChange)), fStop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // The first reading is taken here, so that it precedes whatever the caller does next.
        fWatching = fStop.Valid() && fNotices.Descriptor() >= 0 && Read(fReader, fFirst);
        fThread = std::thread([this] { Run(); });
    }

    ~TLinuxCounterWatch() override {
        // An eventfd written once cannot be full: the write does not fail.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = 0;
        if (fStop.Valid())
            written = ::write(fStop.Get(), &one, sizeof one);
        fThread.join();
    }

private:
    void Run() {
        if (fWatching && WaitForChange())
            return;
        fOnChange();
    }

    // True when stopped; false at a change or when watching fails.
    bool WaitForChange() {
        std::vector<TLinkStats> now;
        for (;;) {
            pollfd waits[] = {{fStop.Get(), POLLIN, 0}, {fNotices.Descriptor(), POLLIN, 0}};
            const int ready = ::poll(waits, std::size(waits), kReadingIntervalMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return false;
            if (waits[0].revents != 0)
                return true;
            if (waits[1].revents != 0)
                return false;
            if (!Read(fReader, now) || now != fFirst)
                return false;
        }
    }

    std::function<void()> fOnChange;
    TDescriptor fStop;
    TRouteChangeWatch fNotices{kInterfaceChangeGroups};
    TLinkStatsReader fReader{kSmallNetlinkBlockSize};
    std::vector<TLinkStats> fFirst;
    bool fWatching = false;
    std::thread fThread;
};

} // namespace

std::unique_ptr<TCounterWatch> NewCounterWatch(std::function<void()> onChange) {
    return std::make_unique<TLinuxCounterWatch>(std::move(onChange));
}
