#pragma once

// A configuration monitor's view of a machine with one interface, eth0 (10.0.0.2/24), whose
// default gateway the test moves between routers: the gateway 10.0.0.<last> has the
// hardware address 00:00:00:00:00:<last>. For test executables that link the monitor layer.
#include "Core.NetSelection.h"

#include <QTest>

#include <mutex>

class GatewayScript {
public:
    GatewayScript() = default;
    // A process-wide monitor that follows the script stops with it.
    ~GatewayScript() {
        if (fInstalled)
            SetNetConfigMonitorForTesting(nullptr);
    }
    GatewayScript(const GatewayScript&) = delete;
    GatewayScript& operator=(const GatewayScript&) = delete;

    TNetConfigMonitorOptions Options() {
        TNetConfigMonitorOptions options;
        options.PeriodMs = 5;
        options.NewIfList = [this] {
            auto list = std::make_unique<TScriptIfList>();
            TIfItem& item = list->FindOrAdd(QStringLiteral("eth0"));
            item.IPv4Addrs = {HostToNet32(0x0A000002)};
            item.IPv4Masks = {HostToNet32(0xFFFFFF00)};
            const std::lock_guard lock(fLock);
            if (fGateway)
                item.Gateways = {IPv4Addr(HostToNet32(0x0A000000 + fGateway))};
            return std::unique_ptr<TIfList>(std::move(list));
        };
        options.ResolveHWAddr = [](const TIPAddr& address, uint32_t, THWAddr& hwAddress) {
            hwAddress = NoHWAddr;
            hwAddress.Bytes[5] = uint8_t(NetToHost32(address.V4));
            return true;
        };
        return options;
    }

    // 0: no gateway.
    void SetGateway(uint8_t last) {
        const std::lock_guard lock(fLock);
        fGateway = last;
    }

    // Makes the process-wide monitor follow the script, with the gateway 10.0.0.<last>, and
    // waits for its first pass.
    bool StartProcessMonitor(uint8_t last) {
        SetGateway(last);
        SetNetConfigMonitorForTesting(std::make_unique<TNetConfigMonitor>(Options()));
        fInstalled = true;
        return WaitForGateway(last);
    }

    // Waits until the process-wide monitor reports the gateway 10.0.0.<last> (0: none).
    static bool WaitForGateway(uint8_t last) {
        return QTest::qWaitFor(
            [last] {
                const THWAddrList gateways = NetConfigMonitor().GetGateways();
                return NetConfigMonitor().LastHash() != 0 &&
                       (last ? gateways.size() == 1 && gateways[0].Bytes[5] == last
                             : gateways.empty());
            },
            10000);
    }

    static THWAddr HWAddrOf(uint8_t last) {
        THWAddr address = NoHWAddr;
        address.Bytes[5] = last;
        return address;
    }

private:
    class TScriptIfItem : public TIfItem {
    public:
        using TIfItem::TIfItem;
        QString GetSSID() const override { return {}; }
    };
    class TScriptIfList : public TIfList {
    protected:
        std::unique_ptr<TIfItem> NewItem(const QString& name) const override {
            return std::make_unique<TScriptIfItem>(name);
        }
    };

    std::mutex fLock;
    uint8_t fGateway = 0;
    bool fInstalled = false;
};
