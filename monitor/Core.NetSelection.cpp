/*
 * Keeps the known networks, each recognised by its default gateway's hardware address and stored
 * as GATEWAY rows. A monitor thread polls the interfaces, checksums them, and resolves the
 * gateways' hardware addresses when the checksum moves or a lookup is still pending.
 * IsCurrentEnabled joins the two: it checks the monitor's latest gateways against the dictionary,
 * which adds and saves gateways met for the first time. Both process-wide objects sit in
 * function-local slots, created on first use, and FreeNetSelection frees the monitor first.
 */
#include "Core.NetSelection.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "NetUtil.Ping.h"

#include <zlib.h>

#include <algorithm>

namespace {

// Save writes every item each time; OR REPLACE makes SQLite replace a row that conflicts on a
// unique column instead of failing.
const QString kSaveGateway =
    QStringLiteral("INSERT OR REPLACE INTO GATEWAY (HWADDR, ENABLED, LAST_SEEN, NAME) VALUES "
                   "(:HWADDR, :ENABLED, :LAST_SEEN, :NAME)");

std::unique_ptr<TNetSelectionDict>& DictSlot() {
    static std::unique_ptr<TNetSelectionDict> instance;
    return instance;
}

std::unique_ptr<TNetConfigMonitor>& MonitorSlot() {
    static std::unique_ptr<TNetConfigMonitor> instance;
    return instance;
}

// The four-iterator std::equal also compares lengths, so lists that differ in size or in order
// count as different.
bool SameHWAddrs(const THWAddrList& a, const THWAddrList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameHWAddr);
}

uLong Chain(uLong crc, const void* data, size_t size) {
    return crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size));
}

} // namespace

void TNetSelectionItem::Touch() {
    LastSeen = Today();
}

// --- known networks ----------------------------------------------------------------------------

TNetSelectionDict::TNetSelectionDict(TSQLiteDBEx* database) : fDatabase(database) {}

TSQLiteDBEx& TNetSelectionDict::Database() const {
    return fDatabase ? *fDatabase : TVelquarDB::Instance();
}

// Rows are gathered in a local vector and swapped in only after the statement has run through,
// which is how a throw mid-read leaves fItems unchanged.
void TNetSelectionDict::Load() {
    std::vector<std::unique_ptr<TNetSelectionItem>> loaded;
    TSQLiteDBEx& db = Database();
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("SELECT * FROM GATEWAY ORDER BY LAST_SEEN DESC"), [&] {
        while (db.Next()) {
            const THWAddr address = StrToHWAddr(db.FieldAsStringByName(QStringLiteral("HWADDR")));
            // A row whose HWADDR parses to the zero address is skipped; Save never deletes, so the
            // row stays in the table.
            if (IsZeroHWAddr(address))
                continue;
            auto item = std::make_unique<TNetSelectionItem>();
            item->HWAddr = address;
            item->Enabled = db.FieldAsBooleanByName(QStringLiteral("ENABLED"));
            item->LastSeen = db.FieldAsDateByName(QStringLiteral("LAST_SEEN"));
            item->Name = db.FieldAsStringByName(QStringLiteral("NAME"));
            loaded.push_back(std::move(item));
        }
    });
    fItems.swap(loaded);
}

void TNetSelectionDict::Save() {
    TSQLiteDBEx& db = Database();
    TDBLock lock(db);
    db.InTransaction([&] {
        db.WithStatement(kSaveGateway, [&] {
            for (const auto& item : fItems) {
                db.BindTextByName(QStringLiteral("HWADDR"), HWAddrToStr(item->HWAddr, QChar()));
                db.BindBooleanByName(QStringLiteral("ENABLED"), item->Enabled);
                db.BindDateByName(QStringLiteral("LAST_SEEN"), item->LastSeen);
                if (item->Name.isEmpty())
                    db.BindNull(db.ParamIndex(QStringLiteral("NAME")));
                else
                    db.BindTextByName(QStringLiteral("NAME"), item->Name);
                db.Execute();
            }
        });
    });
}

bool TNetSelectionDict::IsCurrentEnabled() {
    return CheckGateways(NetConfigMonitor().GetGateways());
}

// Example: gateways [A, B], where A is known, disabled and last seen yesterday, and B is new. A is
// touched and saved without answering, B is added disabled, touched and saved, and the result is
// false. Each Save rewrites the whole list.
bool TNetSelectionDict::CheckGateways(const THWAddrList& gateways) {
    const TDateTime today = Today();
    for (const THWAddr& address : gateways) {
        if (TNetSelectionItem* item = Find(address)) {
            // Compared by whole date, so a known gateway costs at most one Save a day.
            if (DateOf(item->LastSeen) != today) {
                item->Touch();
                Save();
            }
            if (item->Enabled)
                return true;
        } else {
            Add(address).Touch();
            Save();
        }
    }
    return false;
}

TNetSelectionItem* TNetSelectionDict::Find(const THWAddr& address) const {
    for (const auto& item : fItems)
        if (SameHWAddr(item->HWAddr, address))
            return item.get();
    return nullptr;
}

// There is no duplicate check here; CheckGateways calls Find first. The reference stays valid as
// fItems grows, since each item has its own heap allocation.
TNetSelectionItem& TNetSelectionDict::Add(const THWAddr& address) {
    auto item = std::make_unique<TNetSelectionItem>();
    item->HWAddr = address;
    fItems.push_back(std::move(item));
    return *fItems.back();
}

// --- configuration monitor ---------------------------------------------------------------------

uint32_t NetConfigHash(const TIfList& list) {
    // Values are hashed as their in-memory bytes, and gateways of other families add nothing; a
    // list without addresses leaves crc at 0, the value fLastHash starts at.
    uLong crc = 0;
    for (const auto& item : list) {
        for (uint32_t address : item->IPv4Addrs)
            crc = Chain(crc, &address, sizeof address);
        for (uint32_t mask : item->IPv4Masks)
            crc = Chain(crc, &mask, sizeof mask);
        for (const TIn6_addr& address : item->IPv6Addrs)
            crc = Chain(crc, address.data(), address.size());
        for (const TIPAddr& gateway : item->Gateways) {
            if (gateway.Family == atIPv4)
                crc = Chain(crc, &gateway.V4, sizeof gateway.V4);
            else if (gateway.Family == atIPv6)
                crc = Chain(crc, gateway.V6.data(), gateway.V6.size());
        }
    }
    return static_cast<uint32_t>(crc);
}

TNetConfigMonitor::TNetConfigMonitor(TNetConfigMonitorOptions options)
    : fOptions(std::move(options)) {
    if (!fOptions.NewIfList)
        fOptions.NewIfList = [] {
            return ::NewIfList();
        };
    if (!fOptions.ResolveHWAddr)
        fOptions.ResolveHWAddr = [](const TIPAddr& address, uint32_t ifIndex, THWAddr& hwAddress) {
            return ::ResolveHWAddr(address, hwAddress, ifIndex);
        };
    // Changed is emitted on the monitor thread, so Qt's automatic connection queues this lambda to
    // the object's own thread; OnChange is read when the lambda runs there.
    connect(this, &TNetConfigMonitor::Changed, this, [this] {
        if (OnChange)
            Guarded(OnChange);
    });
}

// Stops and joins the thread before the members Pass reads, such as fOptions and fGateways, are
// destroyed.
TNetConfigMonitor::~TNetConfigMonitor() {
    TerminateAndWait();
}

THWAddrList TNetConfigMonitor::GetGateways() const {
    const std::lock_guard lock(fGatewaysLock);
    return fGateways;
}

void TNetConfigMonitor::DoExecute() {
    while (WaitForNextPass(fOptions.PeriodMs)) {
        try {
            Pass();
        } catch (...) {
            // Interfaces or neighbours unreadable for once: the next pass tries again.
        }
    }
}

void TNetConfigMonitor::Pass() {
    const std::unique_ptr<TIfList> list = fOptions.NewIfList();
    const uint32_t hash = NetConfigHash(*list);
    // A pending lookup forces a new resolution on every pass, even with the same checksum.
    if (hash == fLastHash.load() && !fUnresolved)
        return;
    bool unresolved = false;
    THWAddrList gateways = ResolveGateways(*list, unresolved);
    // Example: on the first pass the checksum is H and the gateway is unknown to the neighbour
    // table, so the list stays empty, changed is true by the checksum and fUnresolved is true. On
    // the next pass H is the same and the gateway is found; [A] differs from [], so Changed is
    // emitted again. The pass after that returns early. A machine without addresses hashes to 0
    // and never emits.
    bool changed = hash != fLastHash.load();
    {
        // Only the comparison and the swap need the lock; fLastHash is atomic for LastHash
        // readers, and only Pass touches fUnresolved.
        const std::lock_guard lock(fGatewaysLock);
        changed = changed || !SameHWAddrs(fGateways, gateways);
        fGateways.swap(gateways);
    }
    fUnresolved = unresolved;
    fLastHash = hash;
    if (changed)
        Q_EMIT Changed();
}

// Keeps interface order; a failed lookup drops that gateway and sets unresolved, which the caller
// must start at false.
THWAddrList TNetConfigMonitor::ResolveGateways(const TIfList& list, bool& unresolved) const {
    THWAddrList gateways;
    for (const auto& item : list)
        for (const TIPAddr& gateway : item->Gateways) {
            THWAddr hwAddress = NoHWAddr;
            if (fOptions.ResolveHWAddr(gateway, item->Index, hwAddress))
                gateways.push_back(hwAddress);
            else
                unresolved = true;
        }
    return gateways;
}

// --- process-wide objects ----------------------------------------------------------------------

TNetSelectionDict& NetSelection() {
    std::unique_ptr<TNetSelectionDict>& instance = DictSlot();
    if (!instance)
        instance = std::make_unique<TNetSelectionDict>();
    return *instance;
}

TNetConfigMonitor& NetConfigMonitor() {
    std::unique_ptr<TNetConfigMonitor>& instance = MonitorSlot();
    if (!instance) {
        instance = std::make_unique<TNetConfigMonitor>();
        instance->start();
    }
    return *instance;
}

void FreeNetSelection() {
    // Freeing the monitor joins its thread before the dictionary goes.
    MonitorSlot().reset();
    DictSlot().reset();
}

void SetNetConfigMonitorForTesting(std::unique_ptr<TNetConfigMonitor> monitor) {
    // Move-assignment deletes the previous monitor, stopping its thread, before the new one is
    // started.
    MonitorSlot() = std::move(monitor);
    if (MonitorSlot())
        MonitorSlot()->start();
}
