#pragma once

#include "NetUtil.NetStat.h"

#include <QHash>
#include <QIcon>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QAction;
class QLineEdit;
class QMenu;
class QTimer;
class TDynamicImageList;
class TGeoLocationCache;
class TLazVirtualStringTree;
class TProcessIconCache;
class TProcessTrack;
struct TVirtualNode;

// Bytes per second of one connection.
struct TRatePair {
    uint64_t Rx = 0;
    uint64_t Tx = 0;
};

// The current rates of a socket's connection in the per-application store: its owner's
// connection with the same ends and protocol; 0 and 0 when the store has none.
TRatePair ConnectionRates(TProcessTrack& track, const TNetStatItem& item);

// What the connections window reads; each empty member takes the program's own.
struct TNetStatServices {
    // A new table of the machine's sockets (NewNetStat).
    std::function<std::unique_ptr<TNetStat>()> NewTable;
    // The current rates of a connection (ConnectionRates of the program's store).
    std::function<TRatePair(const TNetStatItem& item)> GetRates;
    // Where the country database lies; empty for the program's own folder.
    QString GeoDatabaseFolder;
};

// Name and value rows of one application, owned by the connections window that opened it.
class TfmProcessProperties : public QWidget {
    Q_OBJECT
public:
    explicit TfmProcessProperties(QWidget* owner);

    void AddProperty(const QString& name, const QString& value);
    TLazVirtualStringTree* stProperties;

private:
    struct TProcessProperty {
        QString Name;
        QString Value;
    };
    std::vector<std::unique_ptr<TProcessProperty>> fProperties;
};

// Opens a properties window of the owner's with rows of a name (English, shown translated) and
// a value. It stays on top while the owner's window does, or it would open behind it.
TfmProcessProperties&
ShowProcessProperties(QWidget& owner, const std::vector<std::pair<const char*, QString>>& rows);

// The machine's listening and established TCP sockets and its UDP sockets with their
// applications, refreshed once a second. A tool window that frees itself when closed.
class TfmNetStat : public QWidget {
    Q_OBJECT
public:
    explicit TfmNetStat(TNetStatServices services = {}, QWidget* parent = nullptr);
    ~TfmNetStat() override;

    // Refreshes the table and the rows; the selection follows its sockets.
    void UpdateList();
    QString GetCellText(const TNetStatItem& item, int column) const;
    // Asked once per row and refresh.
    TRatePair GetRates(const TNetStatItem& item) const;
    // The flag index of a remote address's country; -1 for none and for private addresses.
    // Looked up once per address for the window's life.
    int FlagIndex(const TIPAddr& address);
    // The item of the first selected row, or null.
    const TNetStatItem* SelectedItem() const;

    void acPropertiesExecute();
    void acOpenLocationExecute();
    void acSearchWebExecute();

    QLineEdit* edFind;
    TLazVirtualStringTree* stNetStat;
    QTimer* tmUpdate;
    QMenu* pmNetstat;
    QAction* acOpenLocation;
    QAction* acSearchWeb;
    QAction* acProperties;

    enum TColumn {
        colApplication,
        colProtocol,
        colLocal,
        colRemote,
        colState,
        colUpload,
        colDownload,
    };

private:
    void CreateControls();
    void CreateActions();
    void CreateColumns();
    void SetRowCount(int count);
    void EnabledWhenSelected();
    const TNetStatItem* ItemOf(TVirtualNode* node) const;
    QIcon ProcessIcon(const QString& path);
    QIcon FlagIcon(const TIPAddr& address);
    static QIcon IconOf(const TDynamicImageList& images, QHash<int, QIcon>& icons, int index);

    TNetStatServices fServices;
    std::unique_ptr<TNetStat> NetStat;
    mutable QHash<const TNetStatItem*, TRatePair> Rates;
    QHash<uint64_t, int> FlagIndexes;
    std::unique_ptr<TProcessIconCache> Icons;
    std::unique_ptr<TGeoLocationCache> Flags;
    QHash<int, QIcon> fIconsByIndex;
    QHash<int, QIcon> fFlagsByIndex;
};

// Opens the connections window, or brings the open one to the front.
TfmNetStat& ShowNetStat();
