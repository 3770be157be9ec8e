#pragma once

#include "Core.Common.h"
#include "NetUtil.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TSQLiteDBEx;

// Where usage is monitored; stored as a byte in the setting NetSelection.
enum TNetSelectionMode : uint8_t { nsAllNetworks = 0, nsSelectedNetworks = 1 };

using THWAddrList = std::vector<THWAddr>;

// One known network, recognised by the hardware address of its default gateway.
class TNetSelectionItem {
public:
    // The user's name for it; empty until named.
    QString Name;
    THWAddr HWAddr = NoHWAddr;
    // Monitoring is allowed while the machine is on this network.
    bool Enabled = false;
    // The day the gateway was last seen (a whole date).
    TDateTime LastSeen = 0;

    // LastSeen := today.
    void Touch();
};

// The known networks (GATEWAY rows), in load order (last seen first) followed by the
// networks met since. Used on the user-interface thread only.
class TNetSelectionDict {
public:
    // Works on the database given, or on TVelquarDB::Instance() when null.
    explicit TNetSelectionDict(TSQLiteDBEx* database = nullptr);
    TNetSelectionDict(const TNetSelectionDict&) = delete;
    TNetSelectionDict& operator=(const TNetSelectionDict&) = delete;

    // Replaces the contents by the GATEWAY rows; a row whose HWADDR is not 12 hexadecimal
    // digits is left out (and left in the table). Raises ESQLiteException; the contents
    // then stay as they were.
    void Load();
    // Writes every item to GATEWAY in one transaction; rows of networks no longer known
    // stay. Raises ESQLiteException.
    void Save();
    // Whether the machine is on an enabled network now, by the current gateways of the
    // process-wide configuration monitor (none during its first second).
    bool IsCurrentEnabled();
    // The same for the given gateways, in order: a known gateway not seen today is touched
    // and saved, an enabled one answers true at once; a gateway met for the first time is
    // added disabled, touched and saved. False when none is enabled or there is none.
    bool CheckGateways(const THWAddrList& gateways);

    TNetSelectionItem* Find(const THWAddr& address) const;
    TNetSelectionItem& Add(const THWAddr& address);
    int Count() const { return static_cast<int>(fItems.size()); }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

private:
    TSQLiteDBEx& Database() const;

    std::vector<std::unique_ptr<TNetSelectionItem>> fItems;
    TSQLiteDBEx* fDatabase;
};

// Checksum of the parts of an interface snapshot that identify the network: per interface
// in order, its IPv4 addresses and masks, IPv6 addresses and default gateways, chained
// through one zlib CRC-32 from 0. 0 for a machine without addresses.
uint32_t NetConfigHash(const TIfList& list);

// What a configuration monitor works with; the defaults are this machine's.
struct TNetConfigMonitorOptions {
    std::function<std::unique_ptr<TIfList>()> NewIfList;
    // The hardware address of the gateway of the interface of that index, from the neighbour
    // table; false when it has none.
    std::function<bool(const TIPAddr& address, uint32_t ifIndex, THWAddr& hwAddress)> ResolveHWAddr;
    int PeriodMs = 1000;
};

// Notices, once a period, when the machine's addresses or default gateways change, then
// looks up the gateways' hardware addresses. A gateway the neighbour table does not know
// yet is looked up again on every pass until it is found. A failing pass is repeated on
// the next one. Created on the user-interface thread; OnChange runs there, queued, so the
// monitor never waits for it.
class TNetConfigMonitor final : public TWaitableThread {
    Q_OBJECT
public:
    explicit TNetConfigMonitor(TNetConfigMonitorOptions options = {});
    ~TNetConfigMonitor() override;

    // Checksum seen by the last complete pass; 0 at start.
    uint32_t LastHash() const { return fLastHash.load(); }
    // The hardware addresses of the current default gateways, in interface order.
    THWAddrList GetGateways() const;
    // Called on the user-interface thread after the gateways or the configuration changed.
    // Set and cleared on that thread.
    std::function<void()> OnChange;

Q_SIGNALS:
    // Emitted by the monitor thread; queued to the object's own thread.
    void Changed();

protected:
    void DoExecute() override;

private:
    void Pass();
    // The gateways' hardware addresses that the neighbour table knows; unresolved is set
    // when it lacks any.
    THWAddrList ResolveGateways(const TIfList& list, bool& unresolved) const;

    TNetConfigMonitorOptions fOptions;
    std::atomic<uint32_t> fLastHash{0};
    bool fUnresolved = false;
    mutable std::mutex fGatewaysLock;
    THWAddrList fGateways;
};

// The process-wide known networks, created empty on first use.
TNetSelectionDict& NetSelection();
// The process-wide configuration monitor, created and started on first use.
TNetConfigMonitor& NetConfigMonitor();
// Frees the monitor (its thread stopped first), then the known networks.
void FreeNetSelection();
// Replaces the process-wide monitor (tests: fake interfaces and neighbours); it is started
// here. Null frees the current one.
void SetNetConfigMonitorForTesting(std::unique_ptr<TNetConfigMonitor> monitor);
