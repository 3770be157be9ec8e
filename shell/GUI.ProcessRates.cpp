/*
 * Each Refresh rebuilds the rows from nothing: it copies the live, non-idle processes out of the
 * locked store, then sorts them. IndexOf searches the sorted rows one by one.
 */
#include "GUI.ProcessRates.h"

#include "Core.ProcessTrack.h"
#include "GUI.ProcessIcons.h"

#include <algorithm>

void TProcessRateList::Refresh(TProcessTrack& track) {
    fItems.clear();
    // The lock lasts until Refresh returns, so the sort below also runs while the store is locked.
    TProcessTrackLock lock(track);
    for (const auto& [key, process] : lock.Processes()) {
        TProcessRateItem item;
        process->GetSpeed(item.RxRate, item.TxRate);
        // The rates are read before this test because idleness is judged by them; skipped items
        // never reach fItems.
        if (process->Excluded || (item.RxRate == 0 && item.TxRate == 0))
            continue;
        item.Path = process->Path;
        item.Name = ProcessDisplayName(process->Name, process->Path);
        item.Pid = process->Pid;
        fItems.push_back(std::move(item));
    }
    // Equal sums by process id, so that rows do not swap places from one second to the next.
    std::sort(fItems.begin(), fItems.end(), [](const auto& a, const auto& b) {
        const uint64_t aSum = a.RxRate + a.TxRate, bSum = b.RxRate + b.TxRate;
        return aSum != bSum ? aSum > bSum : a.Pid < b.Pid;
    });
}

int TProcessRateList::IndexOf(uint32_t pid) const {
    const auto found =
        std::find_if(fItems.begin(), fItems.end(),
                     [pid](const TProcessRateItem& item) { return item.Pid == pid; });
    return found == fItems.end() ? -1 : int(found - fItems.begin());
}
