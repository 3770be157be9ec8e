#pragma once

#include "GUI.BaseDialog.h"

#include <QString>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class TAdapterItemEx;
class TAdapterListEx;
class TSQLiteDBEx;
class TfmRouterSelect;

// "All Connections": which adapters are monitored, their names, deleting routers with their
// usage and adding routers. Check marks reach the registry on OK; renames, deletions and
// added routers at once.
class TfmAdapters : public TfmBaseDialog {
    Q_OBJECT
public:
    // Works on the registry and database given, by default the process-wide ones.
    explicit TfmAdapters(TAdapterListEx* adapters = nullptr, TSQLiteDBEx* database = nullptr,
                         QWidget* parent = nullptr);

    // Shows the router dialog; true when it was closed with OK. Tests replace it.
    std::function<bool(TfmRouterSelect&)> ExecRouterSelect;
    // Asks for a text (caption, prompt, value); none when cancelled. Tests replace it.
    std::function<std::optional<QString>(const QString&, const QString&, const QString&)>
        InputQuery;

    // The adapter of a row.
    TAdapterItemEx* ItemOf(const QListWidgetItem& row) const;
    void acRenameExecute();
    void acDeleteAdapterExecute();
    void btRouterMonitoringClick();
    void UpdateActions();
    void ShowDetails();

    QListWidget* clAdapters;
    QWidget* pnDetails;
    QLabel* lbDetails;
    QMenu* pmAdapterActions;
    QAction* acRename;
    QAction* acDeleteAdapter;
    QPushButton* btRouterMonitoring;

protected:
    bool Validate() override;

private:
    TAdapterListEx& Adapters() const;
    TSQLiteDBEx& Database() const;
    void FillList();
    QListWidgetItem* AddRow(TAdapterItemEx& item, bool checked);
    void TakePasswords(TAdapterItemEx& router, const QString& config);

    TAdapterListEx* fAdapters;
    TSQLiteDBEx* fDatabase;
};
