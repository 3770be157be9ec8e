#pragma once

#include "GUI.CommonTree.h"
#include "GUI.Graph.h"
#include "GUI.ProcessIcons.h"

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

// The graph window's list of applications with their download and upload rates.
class TProcesses : public TLazVirtualStringTree, public TApplicationList {
    Q_OBJECT
public:
    // Reads the rates from the track; the menu holds the window's application commands.
    TProcesses(QWidget& parent, QMenu& menu, TProcessTrack& track);
    ~TProcesses() override;

    QWidget& Widget() override { return *this; }
    // The focus stays with its application while it is listed.
    void Refresh() override;
    void ApplySettings(const TSettingsValues& settings) override;
    bool HasFocusedRow() const override { return FocusedItem() != nullptr; }
    bool CanSearchWeb() const override;
    void ShowProperties() override;
    void OpenLocation() override;
    void SearchWeb() override;

    const TProcessRateList& Rates() const { return fRates; }
    // The application of the focused row, or null.
    const TProcessRateItem* FocusedItem() const;
    QString GetCellText(const TProcessRateItem& item, int column) const;

    enum TColumn { colApplication, colDownload, colUpload };

private:
    const TProcessRateItem* ItemOf(TVirtualNode* node) const;
    void SetRowCount(int count);
    void FocusRow(int row);

    TProcessTrack& fTrack;
    TProcessRateList fRates;
    TProcessIcons fIcons;
};

// Makes the graph windows offer their applications mode with the list above, on the
// program's per-application store.
void InstallApplicationList();
