/*
 * Keeps the process-wide list of adapters (local interfaces, routers and the applications
 * adapter), samples them on each refresh and writes their traffic to the database. Load rebuilds
 * the list from the stored ADAPTER rows. Refresh samples interfaces, polls router devices and then
 * extends the summed histories. SaveUsage writes adapters, user, per-adapter usage and
 * per-application usage in one transaction, then clears pending counters. fItems owns the items,
 * and fSampled and fMatched hold positions into it, so they are rebuilt or checked before each
 * use.
 */
#include "Core.AdapterList.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.RouterSecrets.h"
#include "NetUtil.h"
#include "OSUtil.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace {

TGraphWindowFactory& GraphWindowFactory() {
    static TGraphWindowFactory factory;
    return factory;
}

std::unique_ptr<TAdapterListEx>& AdapterListSlot() {
    static std::unique_ptr<TAdapterListEx> list;
    return list;
}

// The column order NAME, DESC, KIND, ACTIVE matches the field indexes 0 to 3 that AddStored reads.
const QString kSelectAdapters =
    QStringLiteral("SELECT NAME, DESC, KIND, ACTIVE FROM ADAPTER ORDER BY ID");
const QString kUpdateAdapter = QStringLiteral(
    "UPDATE ADAPTER SET DESC = :DESC, ACTIVE = :ACTIVE, LAST_SEEN = :LAST_SEEN WHERE NAME = :NAME");
const QString kInsertAdapter =
    QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE, LAST_SEEN) "
                   "VALUES (:NAME, :DESC, :KIND, :ACTIVE, :LAST_SEEN)");
const QString kInsertUser = QStringLiteral("INSERT OR IGNORE INTO USER (NAME) VALUES (:NAME)");
// The key values of a USAGE row, resolving adapter and user names to ids through subqueries; they
// are spliced into both inserts below with arg.
const QString kUsageKeys =
    QStringLiteral("(SELECT ID FROM ADAPTER WHERE ADAPTER.NAME = :ADAPTER_NAME),"
                   "(SELECT ID FROM USER WHERE USER.NAME = :USER_NAME),:DAY, :HOUR");
// The upsert adds to an existing hour's totals instead of replacing them, so several saves within
// one hour accumulate.
const QString kAddUsage =
    QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                   "VALUES (%1, :DATA_IN, :DATA_OUT) "
                   "ON CONFLICT(ADAPTER_ID, USER_ID, DAY, HOUR) DO UPDATE SET "
                   "DATA_IN = DATA_IN + excluded.DATA_IN, DATA_OUT = DATA_OUT + excluded.DATA_OUT")
        .arg(kUsageKeys);
// Creates a zero row only when none exists for the key, so the kFindUsage lookup that follows has
// a row to find.
const QString kAddEmptyUsage =
    QStringLiteral("INSERT OR IGNORE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                   "DATA_OUT) VALUES (%1, 0, 0)")
        .arg(kUsageKeys);
const QString kFindUsage = QStringLiteral(
    "SELECT ID FROM USAGE WHERE ADAPTER_ID = (SELECT ID FROM ADAPTER WHERE ADAPTER.NAME = "
    ":ADAPTER_NAME) AND USER_ID = (SELECT ID FROM USER WHERE USER.NAME = :USER_NAME) AND DAY "
    "= :DAY AND HOUR = :HOUR");
// Recomputes one USAGE row from its PROCESS_USAGE rows, leaving out processes marked EXCLUDED;
// IFNULL turns a row without children into 0 rather than NULL.
const QString kRetotalApplications = QStringLiteral(
    "UPDATE USAGE SET DATA_IN = (SELECT IFNULL(SUM(DATA_IN), 0) FROM PROCESS_USAGE JOIN "
    "PROCESS ON PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = "
    "0), DATA_OUT = (SELECT IFNULL(SUM(DATA_OUT), 0) FROM PROCESS_USAGE JOIN PROCESS ON "
    "PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = 0) WHERE "
    "ID = :ID");
const QString kInsertProcess = QStringLiteral(
    "INSERT OR IGNORE INTO PROCESS (FILE_NAME, FILE_DESC) VALUES (:FILE_NAME, :FILE_DESC)");
// Resolves the process id by file name, so kInsertProcess must have run first; repeated saves add
// into the existing (usage, process) row.
const QString kAddProcessUsage = QStringLiteral(
    "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES (:USAGE_ID, "
    "(SELECT ID FROM PROCESS WHERE FILE_NAME = :FILE_NAME), :DATA_IN, :DATA_OUT) "
    "ON CONFLICT(USAGE_ID, PROCESS_ID) DO UPDATE SET DATA_IN = DATA_IN + excluded.DATA_IN, "
    "DATA_OUT = DATA_OUT + excluded.DATA_OUT");

// Programs whose traffic gets rows: a known path and at least one connection.
bool HasProcessRow(const TProcessItem& process) {
    return !process.Path.isEmpty() && !process.Connections.empty();
}

// ADAPTER.DESC must not be empty: an adapter renamed to nothing is stored under its key, a
// router under a plain word (its key holds its credentials).
QString StoredDescription(const TAdapterItem& item) {
    const QString text = item.GetDisplayName();
    if (!text.isEmpty())
        return text;
    // For example, a local adapter "eth0" with an empty display name is stored as "eth0".
    return item.Kind() == akSNMP || item.Kind() == akUPnP ? QStringLiteral("Router") : item.Name();
}

// Binds the day, hour and user of a USAGE row: one instant gives both day and hour.
void BindUsageKey(TSQLiteDBEx& db, TDateTime now, const QString& userName) {
    db.BindDateByName(QStringLiteral("DAY"), now);
    db.BindIntegerByName(QStringLiteral("HOUR"), HourOf(now));
    db.BindTextByName(QStringLiteral("USER_NAME"), userName);
}

} // namespace

// Kept in a function-local static; ShowGraph throws while it is empty.
void SetGraphWindowFactory(TGraphWindowFactory factory) {
    GraphWindowFactory() = std::move(factory);
}

// --- adapter with graph window ------------------------------------------------------------

TAdapterItemEx::~TAdapterItemEx() = default;

void TAdapterItemEx::SetActive(bool value) {
    // Any explicit activation ends the wait for a gateway, so SampleInterfaces will not switch the
    // item on later by itself.
    AwaitsGateway = false;
    TAdapterItem::SetActive(value);
    if (!value)
        CloseGraph();
}

void TAdapterItemEx::ShowGraph() {
    // A second request raises the existing window instead of opening another.
    if (fGraph) {
        fGraph->BringToFront();
        return;
    }
    if (!GraphWindowFactory())
        throw EVelquarError(QStringLiteral("Graph windows are not available"));
    TGraphWindowRequest request;
    request.AdapterName = Name();
    request.Caption = Description;
    request.RecvHistory = &RecvHistory();
    request.SendHistory = &SendHistory();
    // The window reports its closing through GraphClosed, which drops fGraph and notifies
    // listeners.
    request.Closed = [this] {
        GraphClosed();
    };
    fGraph = GraphWindowFactory()(std::move(request));
    if (OnGraphChange)
        OnGraphChange();
}

void TAdapterItemEx::CloseGraph() {
    GraphClosed();
}

void TAdapterItemEx::GraphClosed() {
    // Moved out first, so a window that reports its closing while being destroyed finds the
    // item without a window.
    auto graph = std::move(fGraph);
    if (!graph)
        return;
    // Destroys the window; if it calls Closed meanwhile, fGraph is already empty and the nested
    // GraphClosed returns at once.
    graph.reset();
    if (OnGraphChange)
        OnGraphChange();
}

bool TAdapterItemEx::GetDetails(QString& text) const {
    text.clear();
    switch (Kind()) {
    case akLocal: {
        // Takes the address text of the current interface with the same name; if several match,
        // the last one wins, and empty text counts as no details.
        const auto interfaces = NewIfList();
        for (const auto& item : *interfaces)
            if (item->Name == Name())
                text = InterfaceAddressText(*item);
        return !text.isEmpty();
    }
    case akSNMP:
    case akUPnP:
        if (!Device())
            return false;
        text = Device()->ToString();
        return true;
    case akApplications:
        break;
    }
    return false;
}

QString InterfaceAddressText(const TIfItem& item) {
    QStringList parts;
    // Zero IPv4 and all-zero IPv6 entries are left out, so an interface with neither kind of
    // address gives an empty string.
    for (uint32_t address : item.IPv4Addrs)
        if (address != 0)
            parts << IPAddrToStr(IPv4Addr(address));
    for (const TIn6_addr& address : item.IPv6Addrs)
        if (address != TIn6_addr{})
            parts << IPAddrToStr(IPv6Addr(address));
    return parts.join(QStringLiteral(", "));
}

// --- registry ------------------------------------------------------------------------------

TAdapterList::TAdapterList() : SessionStart(Now()) {}

TAdapterListEx::TAdapterListEx(std::unique_ptr<TIfSnapshotSource> interfaces, TSQLiteDBEx* database)
    : fInterfaces(std::move(interfaces)), fDatabase(database) {}

TAdapterListEx::~TAdapterListEx() = default;

TSQLiteDBEx& TAdapterListEx::Database() const {
    // With no database passed to the constructor, the process-wide TVelquarDB is looked up on each
    // call.
    return fDatabase ? *fDatabase : TVelquarDB::Instance();
}

TAdapterItemEx* TAdapterListEx::Find(TAdapterKind kind, const QString& name) const {
    for (const auto& item : fItems)
        if (item->Kind() == kind && item->Name() == name)
            return item.get();
    return nullptr;
}

TAdapterItemEx& TAdapterListEx::Add(std::unique_ptr<TAdapterItemEx> item) {
    // Each item forwards its graph changes to the list's OnGraphChange, read at call time, so a
    // listener set later still receives them.
    item->OnGraphChange = [this] {
        if (OnGraphChange)
            OnGraphChange();
    };
    return *fItems.emplace_back(std::move(item));
}

void TAdapterListEx::Remove(const TAdapterItemEx& item) {
    // Dropping fSummed makes the next UpdateHistories see a mismatch and rebuild, rather than
    // reading through a pointer to the removed item.
    std::erase_if(fItems, [&](const auto& candidate) { return candidate.get() == &item; });
    fSummed.clear();
}

void TAdapterListEx::Clear() {
    fItems.clear();
    fSummed.clear();
}

// SNMP routers with stored secrets but no ADAPTER row lose their passwords. The query runs under
// the lock and the forgetting after it; if the query throws, nothing is forgotten.
void TAdapterListEx::ForgetUnsavedRouters() {
    TSQLiteDBEx& db = Database();
    QStringList unsaved;
    try {
        TDBLock lock(db);
        db.WithStatement(QStringLiteral("SELECT 1 FROM ADAPTER WHERE NAME = :NAME"), [&] {
            for (const auto& item : fItems) {
                if (item->Kind() != akSNMP || RouterSecretKey(item->Name()).isEmpty())
                    continue;
                db.BindTextByName(QStringLiteral("NAME"), item->Name());
                if (!db.Next())
                    unsaved << item->Name();
                // Resetting lets the same prepared statement be bound and stepped again for the
                // next item.
                db.Reset();
            }
        });
    } catch (const std::exception&) {
        return;
    }
    for (const QString& config : unsaved)
        ForgetRouterPasswords(config);
}

void TAdapterListEx::Load() {
    Clear();
    TSQLiteDBEx& db = Database();
    {
        TDBLock lock(db);
        db.WithStatement(kSelectAdapters, [&] {
            while (db.Next())
                AddStored(db);
        });
    }
    // The applications adapter is added only when no stored row has that kind; its activity is
    // left as constructed.
    if (!HasKind(akApplications))
        Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName,
                                             QStringLiteral("Applications")));
}

void TAdapterListEx::AddStored(TSQLiteDBEx& db) {
    // Rows with an unknown kind number are skipped, not treated as errors.
    const auto kind = AdapterKindFromNumber(db.FieldAsInt64(2));
    if (!kind)
        return;
    auto& item =
        Add(std::make_unique<TAdapterItemEx>(*kind, db.FieldAsString(0), db.FieldAsString(1)));
    // This SetActive also clears AwaitsGateway, so stored local adapters never wait for a gateway.
    item.SetActive(db.FieldAsBoolean(3));
}

void TAdapterListEx::Refresh(uint64_t seconds) {
    // A device error is held back until the histories are updated, so one failing router does not
    // stop the graphs or the other items from advancing.
    SampleInterfaces(seconds);
    std::exception_ptr firstError;
    PollDevices(firstError, seconds);
    // SpreadPushes turns the elapsed seconds into the number of pushes each history is expected to
    // have gained, which UpdateHistories checks against.
    UpdateHistories(TSpeedHistory::SpreadPushes(seconds));
    if (firstError)
        std::rethrow_exception(firstError);
}

void TAdapterListEx::Resume() {
    for (const auto& item : fItems)
        item->Restart();
    if (fInterfaces)
        fInterfaces->StartAfresh();
}

namespace {

// The adapter's next sample counts the link as it came.
void Arrived(TAdapterItem& item, const TLinkArrival& arrival) {
    switch (arrival.Origin) {
    case TLinkOrigin::Known:
        break;
    case TLinkOrigin::Made:
        item.CountFrom(arrival.Counters);
        break;
    case TLinkOrigin::Returned:
        item.LeaveOut(arrival.Counters);
        break;
    }
}

} // namespace

void TAdapterListEx::SampleInterfaces(uint64_t seconds) {
    // The interface source is created on the first sample when none was given.
    if (!fInterfaces)
        fInterfaces = NewIfSnapshotSource();
    const TIfList& interfaces = fInterfaces->Take();
    // Links that left since the last take first count as they came, then take their leaving
    // counters through Farewell.
    for (const TLinkDeparture& departure : fInterfaces->Departures()) {
        if (TAdapterItemEx* item = Find(akLocal, departure.Name)) {
            Arrived(*item, departure.Came);
            item->Farewell(departure.Left);
        }
    }
    // One flag per item position, marking the items seen in this round.
    fSampled.assign(fItems.size(), false);
    // Caches, for each interface index, the item position from the last round. New indexes start
    // at SIZE_MAX, which forces a lookup, and resize keeps the old entries.
    fMatched.resize(interfaces.Count(), SIZE_MAX);
    for (int i = 0; i < interfaces.Count(); ++i) {
        const TIfItem& interface = interfaces[i];
        size_t& position = fMatched[i];
        // The cached position is trusted only if it is still in range and names a local item with
        // this interface's name. After Remove shifts the items, for example, a stale position
        // fails the name check and LocalItemFor searches again.
        if (position >= fItems.size() || fItems[position]->Kind() != akLocal ||
            fItems[position]->Name() != interface.Name)
            position = LocalItemFor(interface);
        // LocalItemFor may append to fItems, but it also extends fSampled, so the position stays
        // valid for both.
        TAdapterItemEx& item = *fItems[position];
        item.HasGateway = !interface.Gateways.empty();
        // A new item without a gateway waits; the first round in which a gateway appears activates
        // it once, since SetActive clears the wait.
        if (item.AwaitsGateway && item.HasGateway)
            item.SetActive(true);
        // The arrival is recorded before the counters are updated, so this sample counts the link
        // according to its origin.
        Arrived(item, fInterfaces->Origin(interface));
        item.UpdateInterfaceCounters(interface.RxBytes, interface.TxBytes, interface.RxPackets,
                                     interface.TxPackets, seconds);
        fSampled[position] = true;
    }
    // An interface gone for now keeps its last reading: the source tells whether what comes
    // back under its name is a new link.
    for (size_t i = 0; i < fItems.size(); ++i)
        if (fItems[i]->Kind() == akLocal && !fSampled[i]) {
            // An unsampled local item loses its gateway flag; if active, it still gains an idle
            // sample this round.
            fItems[i]->HasGateway = false;
            if (fItems[i]->Active())
                fItems[i]->PushIdleSample(seconds);
        }
}

size_t TAdapterListEx::LocalItemFor(const TIfItem& interface) {
    const auto found = std::find_if(fItems.begin(), fItems.end(), [&](const auto& item) {
        return item->Kind() == akLocal && item->Name() == interface.Name;
    });
    if (found != fItems.end())
        return size_t(found - fItems.begin());
    auto& item =
        Add(std::make_unique<TAdapterItemEx>(akLocal, interface.Name, interface.GetDescription()));
    // A new local interface starts active only if it has a gateway; otherwise it is marked to wait
    // for one.
    item.SetActive(!interface.Gateways.empty());
    item.AwaitsGateway = !item.Active();
    // Keeps fSampled the same length as fItems, so the caller can mark the new position.
    fSampled.push_back(false);
    return fItems.size() - 1;
}

void TAdapterListEx::PollDevices(std::exception_ptr& firstError, uint64_t seconds) {
    // Recomputed on each poll from the active device items only.
    DeviceError = false;
    for (const auto& item : fItems) {
        if (!item->Active() || !IsDeviceKind(item->Kind()))
            continue;
        try {
            item->PollDevice(Database(), seconds);
        } catch (...) {
            // Only the first exception is kept; later ones are dropped after their item is still
            // checked for a device error.
            if (!firstError)
                firstError = std::current_exception();
        }
        if (item->HasDeviceError())
            DeviceError = true;
    }
}

// When every active item took exactly `pushes` samples since the sums were made, the sums
// take them too: the sums of the newest ones. That is what a rebuild gives, at the cost of
// one addition per item and sample instead of an hour of samples.
void TAdapterListEx::UpdateHistories(uint32_t pushes) {
    bool oneSampleEach = true;
    size_t count = 0;
    for (const auto& item : fItems) {
        if (!item->Active())
            continue;
        // A snapshot of each active item and its push counts, in item order, compared position by
        // position with the last one.
        const TSummedItem now{item.get(), item->RecvHistory().Pushes(),
                              item->SendHistory().Pushes()};
        if (count < fSummed.size()) {
            TSummedItem expected = fSummed[count];
            expected.RecvPushes += pushes;
            expected.SendPushes += pushes;
            // For example, an item with 100 receive pushes last time and pushes = 2 must show 102
            // now; any other count, or a different item at this position, forces a rebuild.
            oneSampleEach = oneSampleEach && expected == now;
            fSummed[count] = now;
        } else {
            oneSampleEach = false;
            fSummed.push_back(now);
        }
        ++count;
    }
    // Fewer active items than last time also counts as a mismatch.
    if (count < fSummed.size()) {
        oneSampleEach = false;
        fSummed.resize(count);
    }
    if (count == 0 || !oneSampleEach) {
        RebuildHistories();
        return;
    }
    // For pushes = 2, the sums at index 1 are pushed before those at index 0.
    for (uint32_t index = pushes; index-- > 0;) {
        uint64_t received = 0, sent = 0;
        for (const TSummedItem& item : fSummed) {
            received += item.Item->RecvHistory().GetItem(index);
            sent += item.Item->SendHistory().GetItem(index);
        }
        RecvHistory.Push(received);
        SendHistory.Push(sent);
    }
}

void TAdapterListEx::RebuildHistories() {
    // Starts from empty histories and combines those of every active item.
    RecvHistory.Clear();
    SendHistory.Clear();
    for (const auto& item : fItems) {
        if (!item->Active())
            continue;
        RecvHistory = TSpeedHistory::Combine(RecvHistory, item->RecvHistory());
        SendHistory = TSpeedHistory::Combine(SendHistory, item->SendHistory());
    }
}

void TAdapterListEx::SaveUsage() {
    TSQLiteDBEx& db = Database();
    const QString userName = TOSUtil::Instance().UserName();
    TDBLock lock(db);
    // Held until the purge, so no attributed byte falls between the rows and the purge.
    TProcessTrackLock applications(ProcessTrack());
    bool wroteApplications = false;
    // A save that fails leaves no mark to compare with.
    const TSQLiteDB::TCommitMark saved = std::exchange(fSavedMark, {});
    db.InTransaction([&] {
        SaveAdapters(db);
        SaveUser(db, userName);
        SaveAdapterUsage(db, userName);
        // The statements above read the database: commits of other connections show by now.
        const bool unchanged = db.CommitMark() == saved;
        wroteApplications = SaveApplicationUsage(db, userName, applications.Processes(), unchanged);
    });
    // Taken after the commit, for the next save to compare with.
    fSavedMark = db.CommitMark();
    // Only after the commit: a failed save keeps every total for the next one.
    if (wroteApplications)
        applications.Processes().Purge();
    ClearPending();
}

void TAdapterListEx::SaveAdapters(TSQLiteDBEx& db) {
    const TDateTime now = Now();
    std::vector<const TAdapterItemEx*> added;
    db.WithKeptStatement(kUpdateAdapter, [&] {
        db.BindDateTimeByName(QStringLiteral("LAST_SEEN"), now);
        for (const auto& item : fItems) {
            db.BindTextByName(QStringLiteral("NAME"), item->Name());
            db.BindTextByName(QStringLiteral("DESC"), StoredDescription(*item));
            db.BindBooleanByName(QStringLiteral("ACTIVE"), item->Active());
            // With UPDATE first, zero changes means no row exists under that name.
            db.Execute();
            // Inactive new adapters get no row: the next run's first refresh finds them again.
            if (db.Changes() == 0 && item->Active())
                added.push_back(item.get());
        }
    });
    if (added.empty())
        return;
    db.WithStatement(kInsertAdapter, [&] {
        db.BindDateTimeByName(QStringLiteral("LAST_SEEN"), now);
        for (const TAdapterItemEx* item : added) {
            db.BindTextByName(QStringLiteral("NAME"), item->Name());
            db.BindTextByName(QStringLiteral("DESC"), StoredDescription(*item));
            // KIND is stored as a number, which AdapterKindFromNumber reads back in AddStored.
            db.BindIntegerByName(QStringLiteral("KIND"), item->Kind());
            db.BindBooleanByName(QStringLiteral("ACTIVE"), true);
            db.Execute();
        }
    });
}

void TAdapterListEx::SaveUser(TSQLiteDBEx& db, const QString& userName) {
    // INSERT OR IGNORE keeps a single row per user name.
    db.WithKeptStatement(kInsertUser, [&] {
        db.BindTextByName(QStringLiteral("NAME"), userName);
        db.Execute();
    });
}

void TAdapterListEx::SaveAdapterUsage(TSQLiteDBEx& db, const QString& userName) {
    // All traffic since the last save is booked to the day and hour at which the save runs.
    const TDateTime now = Now();
    db.WithKeptStatement(kAddUsage, [&] {
        BindUsageKey(db, now, userName);
        for (const auto& item : fItems) {
            // The applications adapter is skipped because its USAGE row is totalled from the
            // process rows in SaveApplicationUsage.
            if (!item->Active() || item->Kind() == akApplications ||
                (item->PendingIn() == 0 && item->PendingOut() == 0))
                continue;
            db.BindInt64ByName(QStringLiteral("DATA_IN"), static_cast<int64_t>(item->PendingIn()));
            db.BindInt64ByName(QStringLiteral("DATA_OUT"),
                               static_cast<int64_t>(item->PendingOut()));
            db.BindTextByName(QStringLiteral("ADAPTER_NAME"), item->Name());
            db.Execute();
        }
    });
}

// The applications adapter's USAGE row of the hour is the sum of its non-excluded
// per-application rows.
bool TAdapterListEx::SaveApplicationUsage(TSQLiteDBEx& db, const QString& userName,
                                          const TProcessDict& processes, bool unchanged) {
    const auto found = std::find_if(fItems.begin(), fItems.end(), [](const auto& item) {
        return item->Active() && item->Kind() == akApplications;
    });
    // With no active applications adapter, the cached row is forgotten, so a later save cannot
    // skip on the strength of it.
    if (found == fItems.end()) {
        fApplicationsRow.reset();
        return false;
    }
    const TDateTime now = Now();
    // Identifies the hour's applications row by day, hour, user and adapter name, as compared
    // below.
    const TApplicationsRow row{int32_t(DateOf(now)), HourOf(now), userName, (*found)->Name()};
    // With no application row to add, the statements would leave the row of the last save
    // as it is: it exists and holds the sum of its application rows, unless the database
    // changed since.
    if (unchanged && fApplicationsRow == row &&
        std::none_of(processes.begin(), processes.end(),
                     [](const auto& process) { return HasProcessRow(*process.second); }))
        return true;
    // Cleared before writing, so a throw leaves no cached row behind.
    fApplicationsRow.reset();
    const auto bindKey = [&] {
        BindUsageKey(db, now, userName);
        db.BindTextByName(QStringLiteral("ADAPTER_NAME"), (*found)->Name());
    };
    db.WithKeptStatement(kAddEmptyUsage, [&] {
        bindKey();
        db.Execute();
    });
    std::optional<int64_t> usageId;
    db.WithKeptStatement(kFindUsage, [&] {
        bindKey();
        if (db.Next() && !db.FieldIsNull(0))
            usageId = db.FieldAsInt64(0);
    });
    // The throw skips the purge in SaveUsage and leaves fApplicationsRow empty.
    if (!usageId)
        throw EVelquarError(QStringLiteral("Failed to get USAGE.ID"));
    // Process rows are written before the retotal, so the USAGE sum includes this save's bytes.
    SaveProcessRows(db, *usageId, processes);
    db.WithKeptStatement(kRetotalApplications, [&] {
        db.BindInt64ByName(QStringLiteral("ID"), *usageId);
        db.Execute();
    });
    // Remembered so the next save in the same hour can skip when nothing changed.
    fApplicationsRow = row;
    return true;
}

void TAdapterListEx::SaveProcessRows(TSQLiteDBEx& db, int64_t usageId,
                                     const TProcessDict& processes) {
    if (processes.IsEmpty())
        return;
    // Names already present are ignored, so an existing FILE_DESC is not updated.
    db.WithKeptStatement(kInsertProcess, [&] {
        for (const auto& [id, process] : processes) {
            if (!HasProcessRow(*process))
                continue;
            db.BindTextByName(QStringLiteral("FILE_NAME"), process->Path);
            db.BindTextByName(QStringLiteral("FILE_DESC"), process->Name);
            db.Execute();
        }
    });
    db.WithKeptStatement(kAddProcessUsage, [&] {
        db.BindInt64ByName(QStringLiteral("USAGE_ID"), usageId);
        for (const auto& [id, process] : processes) {
            if (!HasProcessRow(*process))
                continue;
            uint64_t received = 0;
            uint64_t sent = 0;
            process->GetTotals(received, sent);
            db.BindTextByName(QStringLiteral("FILE_NAME"), process->Path);
            db.BindInt64ByName(QStringLiteral("DATA_IN"), int64_t(received));
            db.BindInt64ByName(QStringLiteral("DATA_OUT"), int64_t(sent));
            db.Execute();
        }
    });
}

void TAdapterListEx::ClearPending() {
    for (const auto& item : fItems)
        item->ClearPending();
}

void TAdapterListEx::Reset() {
    for (const auto& item : fItems)
        item->Reset();
    // Items are reset and a new session starts now, which GetSessionTotals then counts from.
    SessionStart = Now();
}

bool TAdapterListEx::HasKind(TAdapterKind kind) const {
    return std::any_of(fItems.begin(), fItems.end(),
                       [&](const auto& item) { return item->Kind() == kind; });
}

int TAdapterListEx::CountActive() const {
    return static_cast<int>(std::count_if(fItems.begin(), fItems.end(),
                                          [](const auto& item) { return item->Active(); }));
}

// in and out are member function pointers, for example SessionIn and SessionOut, applied to each
// active item.
TUsageTotals TAdapterListEx::ActiveTotals(TCounterGetter in, TCounterGetter out) const {
    TUsageTotals totals;
    for (const auto& item : fItems)
        if (item->Active())
            totals.Add(static_cast<int64_t>(((*item).*in)()),
                       static_cast<int64_t>(((*item).*out)()));
    return totals;
}

TUsageTotals TAdapterListEx::GetSessionTotals() const {
    return ActiveTotals(&TAdapterItem::SessionIn, &TAdapterItem::SessionOut);
}

TUsageTotals TAdapterListEx::GetPendingTotals() const {
    return ActiveTotals(&TAdapterItem::PendingIn, &TAdapterItem::PendingOut);
}

bool TAdapterListEx::AnyGraphShown() const {
    return std::any_of(fItems.begin(), fItems.end(),
                       [](const auto& item) { return item->HasGraph(); });
}

TAdapterListEx& AdapterList() {
    auto& list = AdapterListSlot();
    // Created on first call with the constructor's defaults; FreeAdapterList destroys it.
    if (!list)
        list = std::make_unique<TAdapterListEx>();
    return *list;
}

void FreeAdapterList() {
    AdapterListSlot().reset();
}
