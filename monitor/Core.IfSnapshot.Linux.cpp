#include "Core.IfSnapshot.h"

#include "NetUtil.Descriptor.h"
#include "NetUtil.Netlink.Linux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Appends the index of every link a block of notices deletes (a bridge port's notice, of the
// bridge family, deletes no link).
void AddDeletedLinks(const uint8_t* data, size_t size, std::vector<uint32_t>& deleted) {
    WalkNetlinkMessages(data, size, RTM_DELLINK, sizeof(ifinfomsg),
                        [&](const uint8_t* body, size_t) {
                            ifinfomsg link;
                            std::memcpy(&link, body, sizeof(link));
                            if (link.ifi_family == AF_UNSPEC)
                                deleted.push_back(uint32_t(link.ifi_index));
                        });
}

bool IndexLess(const TLinkStats& a, const TLinkStats& b) {
    return a.Index < b.Index;
}

bool Contains(const std::vector<uint32_t>& sorted, uint32_t index) {
    return std::binary_search(sorted.begin(), sorted.end(), index);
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
            NoteNewLinks();
        }
        fDeleted.clear();
        HandOverNewLinks();
        return *fList;
    }

    bool IsNewLink(const TIfItem& item) const override { return Contains(fHanded, item.Index); }

private:
    const TLinkStats* FindLink(uint32_t index) const {
        const auto found =
            std::lower_bound(fLinks.begin(), fLinks.end(), TLinkStats{index}, IndexLess);
        return found != fLinks.end() && found->Index == index ? &*found : nullptr;
    }

    // False when an interface of the snapshot is missing from the dump.
    bool TakeCounters() {
        for (const auto& item : *fList) {
            const TLinkStats* link = FindLink(item->Index);
            if (!link)
                return false;
            item->RxBytes = link->RxBytes;
            item->TxBytes = link->TxBytes;
            item->RxPackets = link->RxPackets;
            item->TxPackets = link->TxPackets;
        }
        return true;
    }

    // Links absent from the previous dump, or deleted since it and made again under their
    // index, are new until a snapshot hands them over: a link may be dumped before the
    // snapshot lists it, or stay down for a while. The first dump only records which links
    // were there.
    void NoteNewLinks() {
        std::sort(fDeleted.begin(), fDeleted.end());
        std::vector<uint32_t> fresh;
        for (const TLinkStats& link : fLinks)
            if (Contains(fFresh, link.Index) ||
                (fDumped && (!Contains(fKnown, link.Index) || Contains(fDeleted, link.Index))))
                fresh.push_back(link.Index);
        fFresh = std::move(fresh);
        fKnown.clear();
        for (const TLinkStats& link : fLinks)
            fKnown.push_back(link.Index);
        fDumped = true;
    }

    void HandOverNewLinks() {
        fHanded.clear();
        if (fFresh.empty())
            return;
        for (const auto& item : *fList)
            if (Contains(fFresh, item->Index))
                fHanded.push_back(item->Index);
        std::sort(fHanded.begin(), fHanded.end());
        std::erase_if(fFresh, [&](uint32_t index) { return Contains(fHanded, index); });
    }

    TRouteChangeWatch fWatch{kInterfaceChangeGroups};
    TLinkStatsReader fReader;
    std::unique_ptr<TIfList> fList;
    // This Take's dump, by index.
    std::vector<TLinkStats> fLinks;
    // The indexes below are kept ascending.
    // Links of the previous dump.
    std::vector<uint32_t> fKnown;
    // Links deleted since the previous Take.
    std::vector<uint32_t> fDeleted;
    // New links no snapshot has listed yet.
    std::vector<uint32_t> fFresh;
    // New links of this Take's snapshot.
    std::vector<uint32_t> fHanded;
    bool fDumped = false;
};

} // namespace

std::unique_ptr<TIfSnapshotSource> NewIfSnapshotSource() {
    return std::make_unique<TWatchedIfSnapshot>();
}
