#include "Core.IfSnapshot.h"

#include "NetUtil.Descriptor.h"
#include "NetUtil.Netlink.Linux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

// A link's deletion notice: gone for good, or moved to another network namespace.
struct TDeletion {
    uint32_t Index;
    bool Moved;
};

// Appends each link a block of notices deletes (a bridge port's notice, of the bridge family,
// deletes no link). The notice of a link that leaves for another namespace names the
// namespace's id.
void AddDeletedLinks(const uint8_t* data, size_t size, std::vector<TDeletion>& deleted) {
    WalkNetlinkMessages(data, size, RTM_DELLINK, sizeof(ifinfomsg),
                        [&](const uint8_t* body, size_t length) {
                            ifinfomsg link;
                            std::memcpy(&link, body, sizeof(link));
                            if (link.ifi_family != AF_UNSPEC)
                                return;
                            bool moved = false;
                            const size_t attributes = NLMSG_ALIGN(sizeof(link));
                            if (length > attributes)
                                WalkNetlinkAttributes(body + attributes, length - attributes,
                                                      [&](uint16_t type, const uint8_t*, size_t) {
                                                          moved = moved || (type & NLA_TYPE_MASK) ==
                                                                               IFLA_NEW_NETNSID;
                                                      });
                            deleted.push_back({uint32_t(link.ifi_index), moved});
                        });
}

bool IndexLess(const TLinkStats& a, const TLinkStats& b) {
    return a.Index < b.Index;
}

const TLinkStats* FindLink(const std::vector<TLinkStats>& sorted, uint32_t index) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), TLinkStats{index}, IndexLess);
    return found != sorted.end() && found->Index == index ? &*found : nullptr;
}

// No counter of the link went down since the earlier reading.
bool CountersKept(const TLinkStats& earlier, const TLinkStats& now) {
    return now.RxBytes >= earlier.RxBytes && now.TxBytes >= earlier.TxBytes &&
           now.RxPackets >= earlier.RxPackets && now.TxPackets >= earlier.TxPackets;
}

using TOrigins = std::vector<std::pair<uint32_t, TLinkOrigin>>;

TLinkOrigin OriginIn(const TOrigins& origins, uint32_t index) {
    for (const auto& [known, origin] : origins)
        if (known == index)
            return origin;
    return TLinkOrigin::Known;
}

class TWatchedIfSnapshot final : public TIfSnapshotSource {
public:
    const TIfList& Take() override {
        const bool changed = fWatch.Changed(
            [this](const uint8_t* data, size_t size) { AddDeletedLinks(data, size, fDeleted); });
        const bool read = fReader.Read(fLinks);
        if (changed || !fList || !read)
            fList = NewIfList();
        if (read) {
            std::sort(fLinks.begin(), fLinks.end(), IndexLess);
            if (!TakeCounters()) {
                // A link went or came between the kernel's report and the dump.
                fList = NewIfList();
                TakeCounters();
            }
            NoteOrigins();
            NoteDepartures();
            fPrevious = fLinks;
        }
        fDeleted.clear();
        fAfresh = false;
        HandOverOrigins();
        return *fList;
    }

    TLinkOrigin Origin(const TIfItem& item) const override { return OriginIn(fHanded, item.Index); }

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

    // Where a link of this dump comes from, by the notices since the previous dump.
    TLinkOrigin OriginOf(const TLinkStats& link) const {
        const auto last = std::find_if(fDeleted.rbegin(), fDeleted.rend(),
                                       [&](const TDeletion& d) { return d.Index == link.Index; });
        if (last != fDeleted.rend() && !last->Moved)
            return TLinkOrigin::Made;
        const TLinkStats* before = FindLink(fPrevious, link.Index);
        if (last == fDeleted.rend() && before)
            return TLinkOrigin::Known;
        // Left and came back since the previous dump, or not in it at all: back with the
        // counters it left with, or a new link (one that took a departed link's index
        // starts below its counters).
        const TLinkStats* left = before ? before : FindAway(link.Index);
        return left && CountersKept(*left, link) ? TLinkOrigin::Returned : TLinkOrigin::Made;
    }

    // Links of this dump that are not the links of the previous one stay marked until a
    // snapshot hands them over: a link may be dumped before the snapshot lists it, or stay
    // down for a while. The first dump, and one after StartAfresh, only record which links
    // are there.
    void NoteOrigins() {
        TOrigins pending;
        for (const TLinkStats& link : fLinks) {
            if (!fDumped)
                continue;
            TLinkOrigin origin = OriginOf(link);
            if (origin != TLinkOrigin::Known)
                std::erase_if(fAway,
                              [&](const TLinkStats& away) { return away.Index == link.Index; });
            if (origin == TLinkOrigin::Known)
                origin = OriginIn(fPending, link.Index);
            if (origin != TLinkOrigin::Known && !fAfresh)
                pending.emplace_back(link.Index, origin);
        }
        fPending = std::move(pending);
        fDumped = true;
    }

    // A link that left for another namespace is remembered with the counters of its last
    // dump, the newest kAwayLimit of them.
    void NoteDepartures() {
        for (const TDeletion& deletion : fDeleted) {
            const TLinkStats* before = FindLink(fPrevious, deletion.Index);
            if (!deletion.Moved || !before || FindLink(fLinks, deletion.Index))
                continue;
            std::erase_if(fAway,
                          [&](const TLinkStats& away) { return away.Index == before->Index; });
            fAway.push_back(*before);
        }
        if (fAway.size() > kAwayLimit)
            fAway.erase(fAway.begin(), fAway.end() - kAwayLimit);
    }

    const TLinkStats* FindAway(uint32_t index) const {
        for (const TLinkStats& away : fAway)
            if (away.Index == index)
                return &away;
        return nullptr;
    }

    void HandOverOrigins() {
        fHanded.clear();
        if (fPending.empty())
            return;
        for (const auto& item : *fList) {
            const TLinkOrigin origin = OriginIn(fPending, item->Index);
            if (origin != TLinkOrigin::Known)
                fHanded.emplace_back(item->Index, origin);
        }
        std::erase_if(fPending, [&](const auto& entry) {
            return OriginIn(fHanded, entry.first) != TLinkOrigin::Known;
        });
    }

    // Links that left for other namespaces and do not come back (a container's end of a
    // veth pair) are forgotten in time.
    static constexpr size_t kAwayLimit = 1024;

    TRouteChangeWatch fWatch{kInterfaceChangeGroups};
    TLinkStatsReader fReader;
    std::unique_ptr<TIfList> fList;
    // This Take's dump and the previous one, by index.
    std::vector<TLinkStats> fLinks;
    std::vector<TLinkStats> fPrevious;
    // Links deleted since the previous Take, in the order of the notices.
    std::vector<TDeletion> fDeleted;
    // Links that left for another namespace, oldest first.
    std::vector<TLinkStats> fAway;
    // Links made or returned that no snapshot has listed yet.
    TOrigins fPending;
    // Links made or returned of this Take's snapshot.
    TOrigins fHanded;
    bool fDumped = false;
    bool fAfresh = false;
};

} // namespace

std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource() {
    return std::make_unique<TWatchedIfSnapshot>();
}
