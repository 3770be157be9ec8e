#pragma once

#include "GUI.CommonTree.h"
#include "GUI.Graph.h"
#include "GUI.ProcessIcons.h"
#include "GUI.ProcessRates.h"

#include <QString>

#include <cstdint>
#include <vector>

class TProcessTrack;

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
