/*
 * Test helpers for the adapter tests. Fake counter sources add themselves to a shared log for as
 * long as they live, and a factory installer builds each new source against that log. A fake
 * interface list sets or drops entries by name. A temporary database wrapper runs SQL under the
 * database lock and flattens each result row to a string.
 */
#include "AdapterTestSupport.h"

#include <algorithm>

// fCreated counts every source ever built, while fLive holds only the ones not yet destroyed.
FakeCounterSource::FakeCounterSource(FakeSourceLog& log) : fLog(log) {
    ++fLog.fCreated;
    fLog.fLive.push_back(this);
}

FakeCounterSource::~FakeCounterSource() {
    std::erase(fLog.fLive, this);
}

// The log is captured by reference, so it must outlive the factory and every source it makes.
void InstallFakeCounterSources(FakeSourceLog& log) {
    SetCounterSourceFactory(
        [&log](TAdapterKind) { return std::make_unique<FakeCounterSource>(log); });
}

namespace {

class FakeIfItem : public TIfItem {
public:
    using TIfItem::TIfItem;
    QString GetSSID() const override { return {}; }
};

} // namespace

// FindOrAdd makes a second call for the same name update that entry in place; the entry is
// returned so the caller can set gateways on it.
TIfItem& FakeIfList::Set(const QString& name, uint64_t rxBytes, uint64_t txBytes,
                         uint64_t rxPackets, uint64_t txPackets) {
    TIfItem& item = FindOrAdd(name);
    item.RxBytes = rxBytes;
    item.TxBytes = txBytes;
    item.RxPackets = rxPackets;
    item.TxPackets = txPackets;
    return item;
}

// Copies each other entry's name, four counters and gateways, clears the list, then adds them back
// in their old order.
void FakeIfList::Remove(const QString& name) {
    struct Kept {
        QString Name;
        uint64_t Counters[4];
        TIPAddrList Gateways;
    };
    std::vector<Kept> kept;
    for (const auto& item : *this)
        if (item->Name != name)
            kept.push_back({item->Name,
                            {item->RxBytes, item->TxBytes, item->RxPackets, item->TxPackets},
                            item->Gateways});
    Clear();
    for (const Kept& item : kept)
        Set(item.Name, item.Counters[0], item.Counters[1], item.Counters[2], item.Counters[3])
            .Gateways = item.Gateways;
}

// Items are made as FakeIfItem, so their SSID is always empty.
std::unique_ptr<TIfItem> FakeIfList::NewItem(const QString& name) const {
    return std::make_unique<FakeIfItem>(name);
}

TTestDatabase::TTestDatabase() : fDB(std::make_unique<TVelquarDB>(fDir.path())) {}

void TTestDatabase::Exec(const QString& sql) {
    TDBLock lock(*fDB);
    fDB->ExecSQL(sql);
}

void TTestDatabase::InsertAdapter(const QString& name, TAdapterKind kind,
                                  const QString& description, bool active) {
    TDBLock lock(*fDB);
    // The bind indexes start at 1 and follow the placeholder order in the statement.
    fDB->WithStatement(
        QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES (?, ?, ?, ?)"), [&] {
            fDB->BindText(1, name);
            fDB->BindText(2, description);
            fDB->BindInteger(3, kind);
            fDB->BindBoolean(4, active);
            fDB->Execute();
        });
}

QStringList TTestDatabase::AdapterNames() {
    return Rows(QStringLiteral("SELECT NAME FROM ADAPTER ORDER BY NAME"), 1);
}

// Holds the lock for the whole pass; each row joins its first `columns` fields with '|', so the
// values 5 and 7 become "5|7".
QStringList TTestDatabase::Rows(const QString& sql, int columns) {
    TDBLock lock(*fDB);
    QStringList rows;
    fDB->WithStatement(sql, [&] {
        while (fDB->Next()) {
            QStringList fields;
            for (int i = 0; i < columns; ++i)
                fields << fDB->FieldAsString(i);
            rows << fields.join('|');
        }
    });
    return rows;
}
