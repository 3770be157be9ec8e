#pragma once

#include <QString>

#include <cstdint>
#include <vector>

class TProcessTrack;

// One application that transfers data now.
struct TProcessRateItem {
    // Bytes per second, the mean of the recent seconds.
    uint64_t RxRate = 0;
    uint64_t TxRate = 0;
    QString Path;
    QString Name;
    uint32_t Pid = 0;
};

// The applications of the per-application store that transfer data now, busiest first.
class TProcessRateList {
public:
    // Reads the store under its lock: every application not excluded from the totals whose
    // rates are not both 0, by received plus sent rate, highest first.
    void Refresh(TProcessTrack& track);
    int Count() const { return int(fItems.size()); }
    const TProcessRateItem& operator[](int index) const { return fItems[size_t(index)]; }
    // The row of a process id; -1 when it is not listed.
    int IndexOf(uint32_t pid) const;

private:
    std::vector<TProcessRateItem> fItems;
};
