#include "Core.IfSnapshot.h"

#include "NetUtil.Netlink.Linux.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

bool IndexLess(const TLinkStats& a, const TLinkStats& b) {
    return a.Index < b.Index;
}

const TLinkStats* FindLink(const std::vector<TLinkStats>& sorted, uint32_t index) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), TLinkStats{index}, IndexLess);
    return found != sorted.end() && found->Index == index ? &*found : nullptr;
}

// No counter went down from `earlier` to `now`.
bool CountersKept(const TLinkCounters& earlier, const TLinkCounters& now) {
    return now.RxBytes >= earlier.RxBytes && now.TxBytes >= earlier.TxBytes &&
           now.RxPackets >= earlier.RxPackets && now.TxPackets >= earlier.TxPackets;
}

TLinkCounters Minus(const TLinkCounters& a, const TLinkCounters& b) {
    return {a.RxBytes - b.RxBytes, a.TxBytes - b.TxBytes, a.RxPackets - b.RxPackets,
            a.TxPackets - b.TxPackets};
}

// What tells a link apart beyond its index.
struct TLinkIdentity {
    std::string Name;
    THWBytes HWAddr{};

    bool operator==(const TLinkIdentity&) const = default;
};

TLinkIdentity IdentityOf(const TLinkNotice& notice) {
    return {notice.Name, notice.HWAddr};
}

TLinkIdentity IdentityOf(const TIfItem& item) {
    return {item.Name.toStdString(), item.HWAddr.Bytes};
}

// A link that left for another network namespace.
struct TDeparture {
    TLinkIdentity Identity;
    // Its counters as it left.
    TLinkCounters Left;
    // Another link came under its name meanwhile: what was last read under that name is the
    // other link's.
    bool Superseded = false;
};

// A link that came since a dump, until a snapshot lists it.
struct TComing {
    uint32_t Index;
    // Its counters when it came.
    TLinkCounters At;
    // Settled once its identity is known: from its notice, else from the snapshot that lists
    // it.
    std::optional<TLinkArrival> Arrival;
};

using TArrivals = std::vector<std::pair<uint32_t, TLinkArrival>>;

class TWatchedIfSnapshot final : public TIfSnapshotSource {
public:
    const TIfList& Take() override {
        fNotices.clear();
        fDeparted.clear();
        const bool changed = fWatch.Changed(
            [this](const uint8_t* data, size_t size) { ReadLinkNotices(data, size, fNotices); });
        const bool read = fReader.Read(fLinks);
        if (changed || !fList || !read)
            fList = NewIfList();
        FollowNotices();
        if (read) {
            std::sort(fLinks.begin(), fLinks.end(), IndexLess);
            if (!TakeCounters()) {
                // A link went or came between the kernel's report and the dump.
                fList = NewIfList();
                TakeCounters();
            }
            NoteUnannounced();
        }
        HandOver();
        if (read) {
            fDumped = true;
            fAfresh = false;
        }
        return *fList;
    }

    TLinkArrival Origin(const TIfItem& item) const override {
        for (const auto& [index, arrival] : fHanded)
            if (index == item.Index)
                return arrival;
        return {};
    }

    std::vector<TLinkDeparture> Departures() const override { return fDeparted; }

    void StartAfresh() override { fAfresh = true; }

private:
    // False when an interface of the snapshot is missing from the dump.
    bool TakeCounters() {
        for (const auto& item : *fList) {
            const TLinkStats* link = FindLink(fLinks, item->Index);
            if (!link)
                return false;
            item->RxBytes = link->RxBytes;
            item->TxBytes = link->TxBytes;
            item->RxPackets = link->RxPackets;
            item->TxPackets = link->TxPackets;
        }
        return true;
    }

    // The notices since the last Take, in the kernel's order: links that came and went.
    void FollowNotices() {
        for (const TLinkNotice& notice : fNotices) {
            if (notice.Deleted)
                Depart(notice);
            else
                Arrive(notice);
        }
    }

    // A link leaves with the counters of its deletion notice, which may come after a dump
    // found the link gone. One that moves to another namespace is remembered with them.
    void Depart(const TLinkNotice& notice) {
        std::erase(fPresent, notice.Index);
        TLinkArrival came;
        const auto coming = FindComing(notice.Index);
        if (coming != fComing.end()) {
            came = coming->Arrival ? *coming->Arrival : Settle(IdentityOf(notice), coming->At);
            fComing.erase(coming);
        }
        if (!notice.Counters)
            return;
        fDeparted.push_back({QString::fromStdString(notice.Name), came, *notice.Counters});
        if (!notice.Moved)
            return;
        const TLinkIdentity identity = IdentityOf(notice);
        std::erase_if(fAway, [&](const TDeparture& away) { return away.Identity == identity; });
        fAway.push_back({identity, *notice.Counters, false});
        if (fAway.size() > kAwayLimit)
            fAway.erase(fAway.begin(), fAway.end() - kAwayLimit);
    }

    // A link is announced: made, back from another namespace, or changed (a link that leaves
    // goes down first, maybe after a dump found it gone). The first notice of a link that a
    // dump found before its notice tells what the link is.
    void Arrive(const TLinkNotice& notice) {
        if (!notice.Registered || Present(notice.Index)) {
            const auto coming = FindComing(notice.Index);
            if (coming != fComing.end() && !coming->Arrival && notice.Counters) {
                coming->At = *notice.Counters;
                coming->Arrival = Settle(IdentityOf(notice), coming->At);
            }
            return;
        }
        fPresent.insert(std::upper_bound(fPresent.begin(), fPresent.end(), notice.Index),
                        notice.Index);
        const TLinkCounters at = notice.Counters.value_or(TLinkCounters{});
        fComing.push_back({notice.Index, at, Settle(IdentityOf(notice), at)});
    }

    // Links of the dump that came without a notice (yet): settled when a notice or a
    // snapshot tells what they are. The dump then holds the links that are here.
    void NoteUnannounced() {
        for (const TLinkStats& link : fLinks)
            if (!Present(link.Index) && FindComing(link.Index) == fComing.end())
                fComing.push_back({link.Index, link.Counters(), std::nullopt});
        fPresent.clear();
        for (const TLinkStats& link : fLinks)
            fPresent.push_back(link.Index);
    }

    // How a link that came with these counters comes: back from another namespace when it
    // left with that identity and counters no higher, else new.
    TLinkArrival Settle(const TLinkIdentity& identity, const TLinkCounters& at) {
        const auto away = std::find_if(fAway.begin(), fAway.end(), [&](const TDeparture& d) {
            return d.Identity == identity && CountersKept(d.Left, at);
        });
        if (away == fAway.end()) {
            for (TDeparture& departure : fAway)
                departure.Superseded =
                    departure.Superseded || departure.Identity.Name == identity.Name;
            return {TLinkOrigin::Made, {}};
        }
        const TDeparture departure = *away;
        fAway.erase(away);
        if (departure.Superseded)
            return {TLinkOrigin::Made, at};
        return {TLinkOrigin::Returned, Minus(at, departure.Left)};
    }

    // The links that came and that this Take's snapshot lists go to the registry, with those
    // that left. The first dump, and one after StartAfresh, only record which links are
    // there.
    void HandOver() {
        fHanded.clear();
        if (!fDumped || fAfresh) {
            fComing.clear();
            fDeparted.clear();
            return;
        }
        for (const auto& item : *fList) {
            const auto coming = FindComing(item->Index);
            if (coming == fComing.end())
                continue;
            const TLinkArrival arrival =
                coming->Arrival ? *coming->Arrival : Settle(IdentityOf(*item), coming->At);
            fHanded.emplace_back(item->Index, arrival);
            fComing.erase(coming);
        }
    }

    bool Present(uint32_t index) const {
        return std::binary_search(fPresent.begin(), fPresent.end(), index);
    }

    std::vector<TComing>::iterator FindComing(uint32_t index) {
        return std::find_if(fComing.begin(), fComing.end(),
                            [&](const TComing& coming) { return coming.Index == index; });
    }

    // Links that left for other namespaces and do not come back (a container's end of a
    // veth pair) are forgotten in time.
    static constexpr size_t kAwayLimit = 1024;

    TRouteChangeWatch fWatch{kInterfaceChangeGroups};
    // Read once a second: in small blocks, which the kernel builds without fresh pages.
    TLinkStatsReader fReader{kSmallNetlinkBlockSize};
    std::unique_ptr<TIfList> fList;
    // This Take's link notices and dump, the dump by index.
    std::vector<TLinkNotice> fNotices;
    std::vector<TLinkStats> fLinks;
    // The indexes of the links here as the last dump and the notices since tell, ascending.
    std::vector<uint32_t> fPresent;
    // Links that left for another namespace, oldest first.
    std::vector<TDeparture> fAway;
    // Links that came and that no snapshot has listed yet.
    std::vector<TComing> fComing;
    // Links that came, of this Take's snapshot.
    TArrivals fHanded;
    // Links that left, by the notices of this Take.
    std::vector<TLinkDeparture> fDeparted;
    bool fDumped = false;
    bool fAfresh = false;
};

} // namespace

std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource() {
    return std::make_unique<TWatchedIfSnapshot>();
}
