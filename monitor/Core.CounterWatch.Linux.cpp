#include "Core.CounterWatch.h"

#include "NetUtil.Descriptor.h"
#include "NetUtil.HelperProcess.Linux.h"
#include "NetUtil.Netlink.Linux.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kReadingIntervalMs = 1000;
// The kernel gives the loopback link this index in every network namespace. Its traffic is
// never counted, so it wakes nobody.
constexpr uint32_t kLoopbackIndex = 1;
// A helper that has not answered a request to watch within this long is given up.
constexpr int kHelperAnswerTimeoutMs = 2000;

// The words on the helper's channel, one byte each. The program's: watch (from a first reading
// taken now) and stop watching. The helper's: watching, cannot watch, and changed.
constexpr char kWatchRequest = 'w';
constexpr char kStopRequest = 's';
constexpr char kWatching = 'r';
constexpr char kCannotWatch = 'f';
constexpr char kChanged = 'c';

bool Read(TLinkStatsReader& reader, std::vector<TLinkStats>& links) {
    if (!reader.Read(links))
        return false;
    std::erase_if(links, [](const TLinkStats& link) { return link.Index == kLoopbackIndex; });
    return true;
}

// One watch against its first reading.
class TWatching {
public:
    explicit TWatching(TLinkStatsReader& reader) : fReader(reader) {
        fValid = fNotices.Descriptor() >= 0 && Read(fReader, fFirst);
    }
    // False when the first reading could not be taken.
    bool Valid() const { return fValid; }

    // Reads once a second until `stop` can be read (true), or until a change or a failure to
    // read (false).
    bool WaitForChangeOrStop(int stop) {
        std::vector<TLinkStats> now;
        for (;;) {
            pollfd waits[] = {{stop, POLLIN, 0}, {fNotices.Descriptor(), POLLIN, 0}};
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

private:
    TLinkStatsReader& fReader;
    TRouteChangeWatch fNotices{kInterfaceChangeGroups};
    std::vector<TLinkStats> fFirst;
    bool fValid = false;
};

TDescriptor NewStopEvent() {
    return TDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void SetStopEvent(const TDescriptor& stop) {
    // An eventfd written once cannot be full: the write does not fail.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = 0;
    if (stop.Valid())
        written = ::write(stop.Get(), &one, sizeof one);
}

bool Send(int channel, char word) {
    return ::send(channel, &word, 1, MSG_NOSIGNAL) == 1;
}

// The next word on the channel within timeoutMs (-1: no limit); none when the channel closed,
// failed or stayed silent, or when `stop` became readable first.
std::optional<char> Receive(int channel, int timeoutMs, int stop = -1) {
    for (;;) {
        pollfd waits[] = {{channel, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(waits, std::size(waits), timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || waits[1].revents != 0)
            return std::nullopt;
        char word = 0;
        const ssize_t got = ::recv(channel, &word, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1 ? std::optional(word) : std::nullopt;
    }
}

class TThreadCounterWatch final : public TCounterWatch {
public:
    explicit TThreadCounterWatch(std::function<void()> onChange)
        : fOnChange(std::move(onChange)), fStop(NewStopEvent()) {
        fThread = std::thread([this] { Run(); });
    }

    ~TThreadCounterWatch() override {
        SetStopEvent(fStop);
        fThread.join();
    }

private:
    void Run() {
        if (fWatching.Valid() && fStop.Valid() && fWatching.WaitForChangeOrStop(fStop.Get()))
            return;
        fOnChange();
    }

    std::function<void()> fOnChange;
    TDescriptor fStop;
    TLinkStatsReader fReader{kSmallNetlinkBlockSize};
    // Takes the first reading when made, so that it precedes whatever the caller does next.
    TWatching fWatching{fReader};
    std::thread fThread;
};

// The program's end of the helper, shared by its factory's copies and its watches.
class THelperWatches : public std::enable_shared_from_this<THelperWatches> {
public:
    explicit THelperWatches(std::string helperPath) : fHelperPath(std::move(helperPath)) {}

    std::unique_ptr<TCounterWatch> NewWatch(std::function<void()> onChange);

private:
    class TWatch;

    // True once the helper has taken its first reading.
    bool StartWatching();

    const std::string fHelperPath;
    THelperProcess fProcess;
    std::atomic<bool> fBusy = false;
};

// A watch of the helper's: a thread of this process waits, without a timeout, for its word.
class THelperWatches::TWatch final : public TCounterWatch {
public:
    TWatch(std::shared_ptr<THelperWatches> owner, std::function<void()> onChange, TDescriptor stop)
        : fOwner(std::move(owner)), fOnChange(std::move(onChange)), fStop(std::move(stop)) {
        fOwner->fBusy = true;
        fThread = std::thread([this] { Run(); });
    }

    ~TWatch() override {
        SetStopEvent(fStop);
        fThread.join();
        Send(fOwner->fProcess.Channel(), kStopRequest);
        fOwner->fBusy = false;
    }

private:
    void Run() {
        std::optional<char> word;
        do
            word = Receive(fOwner->fProcess.Channel(), -1, fStop.Get());
        while (word && *word != kChanged);
        // A channel that closed or failed ends the watch as a change does; a stop does not.
        if (word == kChanged || !Stopped())
            fOnChange();
    }

    bool Stopped() const {
        pollfd wait = {fStop.Get(), POLLIN, 0};
        return ::poll(&wait, 1, 0) > 0;
    }

    std::shared_ptr<THelperWatches> fOwner;
    std::function<void()> fOnChange;
    TDescriptor fStop;
    std::thread fThread;
};

std::unique_ptr<TCounterWatch> THelperWatches::NewWatch(std::function<void()> onChange) {
    TDescriptor stop = NewStopEvent();
    if (fBusy || !stop.Valid() || !StartWatching())
        return NewCounterWatch(std::move(onChange));
    return std::make_unique<TWatch>(shared_from_this(), std::move(onChange), std::move(stop));
}

bool THelperWatches::StartWatching() {
    // A helper that has ended is run again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fProcess.Channel() < 0 && !fProcess.Spawn(fHelperPath))
            return false;
        if (Send(fProcess.Channel(), kWatchRequest)) {
            std::optional<char> word;
            // A change the last watch did not take comes before the answer.
            do
                word = Receive(fProcess.Channel(), kHelperAnswerTimeoutMs);
            while (word == kChanged);
            if (word == kWatching)
                return true;
            if (word == kCannotWatch)
                return false;
        }
        fProcess.End();
    }
    return false;
}

} // namespace

std::unique_ptr<TCounterWatch> NewCounterWatch(std::function<void()> onChange) {
    return std::make_unique<TThreadCounterWatch>(std::move(onChange));
}

TCounterWatchFactory CounterWatchesInHelper(const std::string& helperPath) {
    auto watches = std::make_shared<THelperWatches>(helperPath);
    return [watches](std::function<void()> onChange) {
        return watches->NewWatch(std::move(onChange));
    };
}

TCounterWatchFactory CounterWatchesInHelper() {
    return CounterWatchesInHelper(FindHelperProgram(kCounterWatchHelperName));
}

int RunCounterWatchHelper(int channel) {
    if (!IsHelperChannel(channel))
        return 2;
    TLinkStatsReader reader{kSmallNetlinkBlockSize};
    for (;;) {
        const std::optional<char> request = Receive(channel, -1);
        if (!request)
            return 0;
        if (request != kWatchRequest)
            continue;
        TWatching watching(reader);
        if (!watching.Valid()) {
            if (!Send(channel, kCannotWatch))
                return 0;
            continue;
        }
        if (!Send(channel, kWatching))
            return 0;
        // A word from the program ends the watch; the loop reads it.
        if (!watching.WaitForChangeOrStop(channel) && !Send(channel, kChanged))
            return 0;
    }
}
