#pragma once

#include "Core.NetSelection.h"
#include "GUI.BaseDialog.h"
#include "GUI.CommonTree.h"

#include <vector>

class QGroupBox;

// "Networks": whether usage is monitored on every network or only on the known networks
// checked in the list. Rows point into the process-wide known networks; a double click
// renames a network at once, the check boxes reach the networks only with OK. While open it
// follows the machine's network changes: a network met now shows up unchecked, and the
// current networks are bold.
class TfmNetSelection : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmNetSelection(QWidget* parent = nullptr);
    // Stops listening to the configuration monitor.
    ~TfmNetSelection() override;

    // Lists the known networks again.
    void Refresh();
    // The machine's addresses or gateways changed: records a new network and lists again.
    void ConfigChange();

    // Item 0 monitors all networks, item 1 only those selected below.
    QGroupBox* rgNetSelection;
    TLazVirtualStringTree* stNetworks;

    enum TColumn { colName = 0, colGateway = 1, colLastConnect = 2 };

protected:
    // OK gives every listed network the state of its check box.
    void done(int result) override;

private:
    QString CellText(PVirtualNode node, int column) const;
    bool IsCurrent(const TNetSelectionItem& item) const;
    void RenameNetwork(PVirtualNode node);

    THWAddrList fCurrentGateways;
};

// Runs the dialog for the settings window: the mode comes from the setting NetSelection,
// and OK puts the chosen mode into the live settings (saved with their next save) and saves
// the known networks.
void ManageNetworks(QWidget* parent);
