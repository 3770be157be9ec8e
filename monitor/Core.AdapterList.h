#pragma once

#include "Core.Adapters.h"
#include "Core.Common.h"
#include "Core.IfSnapshot.h"
#include "Core.ProcessTrack.h"
#include "General.SQLiteDB.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TIfItem;

// An adapter's graph window as the registry sees it. The window layer makes it; destroying
// the handle closes the window.
class TGraphWindow {
public:
    virtual ~TGraphWindow() = default;
    virtual void BringToFront() = 0;
};

struct TGraphWindowRequest {
    QString AdapterName;
    QString Caption;
    // The adapter's two histories, read in place; valid while the window lives.
    const TSpeedHistory* RecvHistory = nullptr;
    const TSpeedHistory* SendHistory = nullptr;
    // The window layer calls it when the user closed the window. The item then destroys the
    // handle, possibly from within this call.
    std::function<void()> Closed;
};

using TGraphWindowFactory = std::function<std::unique_ptr<TGraphWindow>(TGraphWindowRequest)>;
// The window layer sets it at start-up.
void SetGraphWindowFactory(TGraphWindowFactory factory);

// An adapter with its graph window.
class TAdapterItemEx : public TAdapterItem {
public:
    using TAdapterItem::TAdapterItem;
    ~TAdapterItemEx() override;

    // Fired when the graph window was opened or closed.
    std::function<void()> OnGraphChange;
    // A machine interface found without a default gateway and neither switched on nor off
    // since: the registry switches it on once the interface has one.
    bool AwaitsGateway = false;
    // A machine interface that had a default gateway at the last sample.
    bool HasGateway = false;

    // Deactivating also closes the graph window. Ends AwaitsGateway: the choice is made.
    void SetActive(bool value) override;
    // Brings an open window to the front, or opens a new one captioned with the description.
    // Throws EVelquarError when no window layer is set.
    void ShowGraph();
    void CloseGraph();
    bool HasGraph() const { return fGraph != nullptr; }
    // Machine interfaces: their addresses; routers: their poll thread's text while active,
    // and on a second line why its last poll failed.
    bool GetDetails(QString& text) const;

private:
    void GraphClosed();

    std::unique_ptr<TGraphWindow> fGraph;
};

// "a.b.c.d, ..., v6, ..." of an interface's addresses other than 0.0.0.0 and ::.
QString InterfaceAddressText(const TIfItem& item);

// The registry's own state: the sums of the active adapters' histories.
class TAdapterList {
public:
    // An active router or applications adapter failed its last poll.
    bool DeviceError = false;
    TSpeedHistory RecvHistory;
    TSpeedHistory SendHistory;
    // Start of the session totals.
    TDateTime SessionStart;

protected:
    TAdapterList();
};

// Every adapter the program knows, in load order followed by the adapters added since.
// Used on the user-interface thread only.
class TAdapterListEx : public TAdapterList {
public:
    // Reads interfaces from the source (by default this machine's) and works on the
    // database (by default TVelquarDB::Instance()).
    explicit TAdapterListEx(std::unique_ptr<TIfSnapshotSource> interfaces = nullptr,
                            TSQLiteDBEx* database = nullptr);
    ~TAdapterListEx();
    TAdapterListEx(const TAdapterListEx&) = delete;
    TAdapterListEx& operator=(const TAdapterListEx&) = delete;

    // Fired when any adapter's graph window was opened or closed.
    std::function<void()> OnGraphChange;

    int Count() const { return static_cast<int>(fItems.size()); }
    TAdapterItemEx& operator[](int index) const { return *fItems.at(index); }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }
    TAdapterItemEx* Find(TAdapterKind kind, const QString& name) const;

    TAdapterItemEx& Add(std::unique_ptr<TAdapterItemEx> item);
    // Frees the item: its poll thread stops and its graph window closes.
    void Remove(const TAdapterItemEx& item);
    void Clear();
    // Routers that have no ADAPTER row (added and left inactive) are gone at the next start:
    // their SNMPv3 passwords leave the secret store. For the end of the program; a database
    // that cannot be read forgets nothing.
    void ForgetUnsavedRouters();

    // Replaces the list by the ADAPTER rows; adds the inactive applications adapter when the
    // table has none. Rows of a kind this program does not know are skipped.
    void Load();
    // One tick: interface snapshot (new interfaces become adapters, active when they have a
    // default gateway or once they get one), one sample for every adapter, device polls,
    // summed histories. An interface made while the program runs counts all its traffic; one
    // that was there before takes its first reading as the base; one that returns from
    // another network namespace counts what it carried here before it left and since it came
    // back. An active interface
    // missing from the snapshot samples 0. An error of one adapter does not stop the others;
    // the first is raised after the tick is complete. The samples stand for the `seconds`
    // since the previous Refresh: the bytes are spread over them in the histories.
    void Refresh(uint64_t seconds = 1);
    // Monitoring goes on after a pause without samples: nothing carried meanwhile is
    // booked. Every adapter is restarted, so its next reading is its base, links made or
    // returned meanwhile included, and the applications adapter's totals start from 0;
    // unsaved totals of before the pause stay for the next save.
    void Resume();
    // Writes the adapters and their unsaved traffic in one transaction; the unsaved totals
    // are cleared only once it committed, so a failed save is repeated by the next one.
    void SaveUsage();
    // Clears every adapter's totals, readings and histories and starts a new session.
    void Reset();

    bool HasKind(TAdapterKind kind) const;
    int CountActive() const;
    TUsageTotals GetSessionTotals() const;
    TUsageTotals GetPendingTotals() const;
    bool AnyGraphShown() const;

private:
    using TCounterGetter = uint64_t (TAdapterItem::*)() const;

    TSQLiteDBEx& Database() const;
    // Sums of two of the active items' totals.
    TUsageTotals ActiveTotals(TCounterGetter in, TCounterGetter out) const;
    // Appends the adapter of the current ADAPTER row, unless its kind is unknown.
    void AddStored(TSQLiteDBEx& db);
    void SampleInterfaces(uint64_t seconds);
    // Position of the machine-interface adapter of that name, made when there is none.
    size_t LocalItemFor(const TIfItem& interface);
    void PollDevices(std::exception_ptr& firstError, uint64_t seconds);
    // Advances the summed histories by the new samples (`pushes` of each active item), or
    // rebuilds them from every active item's histories when the active items or their pushes
    // changed otherwise.
    void UpdateHistories(uint32_t pushes);
    void RebuildHistories();
    void SaveAdapters(TSQLiteDBEx& db);
    void SaveUser(TSQLiteDBEx& db, const QString& userName);
    void SaveAdapterUsage(TSQLiteDBEx& db, const QString& userName);
    // False when no applications adapter is active. `unchanged`: nothing was committed to
    // the database since the last save.
    bool SaveApplicationUsage(TSQLiteDBEx& db, const QString& userName,
                              const TProcessDict& processes, bool unchanged);
    void SaveProcessRows(TSQLiteDBEx& db, int64_t usageId, const TProcessDict& processes);
    void ClearPending();

    std::vector<std::unique_ptr<TAdapterItemEx>> fItems;
    std::unique_ptr<TIfSnapshotSource> fInterfaces;
    TSQLiteDBEx* fDatabase;
    // Per item: sampled by the current tick's snapshot.
    std::vector<bool> fSampled;
    // Per interface of the last snapshot: the position of its adapter when last seen, checked
    // by name before use.
    std::vector<size_t> fMatched;
    // The active items and their push counters when the summed histories were last made.
    struct TSummedItem {
        const TAdapterItem* Item;
        uint32_t RecvPushes;
        uint32_t SendPushes;
        bool operator==(const TSummedItem&) const = default;
    };
    std::vector<TSummedItem> fSummed;
    // The database as the last save left it.
    TSQLiteDB::TCommitMark fSavedMark;
    // The applications adapter's USAGE row that the last save wrote and totalled.
    struct TApplicationsRow {
        int32_t Day;
        int Hour;
        QString UserName;
        QString AdapterName;
        bool operator==(const TApplicationsRow&) const = default;
    };
    std::optional<TApplicationsRow> fApplicationsRow;
};

// The process-wide registry, created on first use; FreeAdapterList() frees it at shutdown.
TAdapterListEx& AdapterList();
void FreeAdapterList();
