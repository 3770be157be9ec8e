#pragma once

#include "Core.Adapters.h"
#include "Core.Common.h"
#include "Core.ProcessTrack.h"
#include "Core.SNMP.h"
#include "Core.SecretStore.h"
#include "Core.UPnP.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A router configuration, kept as compact JSON text in the adapter's name.
class TBaseConfig {
public:
    virtual ~TBaseConfig() = default;
    virtual QString SaveToJSON() const = 0;
    // A text that is no JSON object, or holds a member of the wrong type, leaves the
    // configuration as it was and gives false.
    virtual bool LoadFromJSON(const QString& text) = 0;
};

class TSNMPConfig : public TBaseConfig {
public:
    TCommInfo CommInfo;
    // ifDescr of the router interface whose counters are read.
    QString WanIfName;
    // The secret store's item that keeps the SNMPv3 passwords: the text then names it
    // ("secret") instead of holding them. Empty while the text holds them (a router just set
    // up, or a row of an older version).
    QString SecretKey;

    QString SaveToJSON() const override;
    // Replaces the whole settings record, so the poll state starts afresh.
    bool LoadFromJSON(const QString& text) override;

    // The text holds SNMPv3 passwords that belong in the secret store.
    bool HoldsPasswords() const;
    // The SNMPv3 passwords as their secret store item keeps them, and back (false for a
    // secret that is not such a text).
    QString PasswordsSecret() const;
    bool TakePasswordsSecret(const QString& secret);
};

class TUPnPConfig : public TBaseConfig {
public:
    QString Udn;
    QString Name;

    QString SaveToJSON() const override;
    bool LoadFromJSON(const QString& text) override;
};

// The poll thread of a remote counter source: polls once a second, measured from the start
// of the previous poll, and keeps the raw cumulative counters. A poll that throws sets Error
// until a poll returns normally, and leaves a router without a reading until its counters are
// set again.
class TRemoteDevice : public TWaitableThread, public TCounterSource {
public:
    static constexpr int kPollIntervalMs = 1000;

    TRemoteDevice();
    ~TRemoteDevice() override;

    void Start() override { start(); }
    uint32_t BytesIn() const override { return Reading().BytesIn; }
    uint32_t BytesOut() const override { return Reading().BytesOut; }
    uint32_t PacketsIn() const override { return Reading().PacketsIn; }
    uint32_t PacketsOut() const override { return Reading().PacketsOut; }
    bool Error() const override { return fError; }
    QString LastError() const override;
    // A router's counters are its own: the adapter takes the next reading as a new base.
    void ResetCounters() override {}
    bool HasReading() const override { return Reading().HasReading; }
    TCounterReading Reading() const override;

    // A reading of the byte counters.
    void SetByteCounters(uint32_t received, uint32_t sent);
    // A reading of all four counters at once; `restarted`: the device restarted since the
    // previous reading.
    void SetReading(uint32_t bytesIn, uint32_t bytesOut, uint32_t packetsIn, uint32_t packetsOut,
                    bool restarted);

protected:
    // One reading of the source; runs on the thread.
    virtual void Poll() = 0;
    void DoExecute() override;
    // Poll, with a failure setting Error and dropping the reading.
    void PollOnce();
    // The byte counters are totals the source counts itself from 0: 0 is a reading, and a
    // failed poll leaves them standing.
    virtual bool CountsFromZero() const { return false; }

    // Guards the configuration between the thread and its owner.
    mutable std::mutex fConfigLock;

private:
    // Guards the counters between the thread and its owner.
    mutable std::mutex fCountersLock;
    TCounterReading fCounters;
    std::atomic<bool> fError{false};
    mutable std::mutex fErrorLock;
    QString fLastError;
};

// A router device with its configuration, guarded by the device's lock. A stored text that
// cannot be read is kept as it is (so the adapter's row keeps its target and credentials)
// and every poll fails until a readable one is set.
template <class TConfig> class TRouterDevice : public TRemoteDevice {
public:
    void SetConfig(const QString& config) override {
        std::lock_guard lock(fConfigLock);
        TConfig loaded;
        fUnreadableConfig = loaded.LoadFromJSON(config) ? QString() : config;
        fConfig = loaded;
        ++fGeneration;
    }
    QString GetConfig() const override {
        std::lock_guard lock(fConfigLock);
        return fUnreadableConfig.isEmpty() ? fConfig.SaveToJSON() : fUnreadableConfig;
    }

protected:
    // The configuration and its generation, for a poll that works outside the lock. Raises
    // when the stored text could not be read.
    std::pair<TConfig, uint64_t> TakeConfig() const {
        std::lock_guard lock(fConfigLock);
        if (!fUnreadableConfig.isEmpty())
            throw EVelquarError(QStringLiteral("The stored router configuration cannot be read"));
        return {fConfig, fGeneration};
    }

    TConfig fConfig;
    // Counts configuration changes, so a poll that ran meanwhile does not write back state
    // of a replaced configuration.
    uint64_t fGeneration = 0;

private:
    QString fUnreadableConfig;
};

// A router read over SNMP. Its SNMPv3 passwords live in the secret store: a configuration
// that names its item polls once the store gave them, and fails with the reason until then;
// one that still holds them (a row the store could not take when the database was opened)
// moves them there and names the item from then on, so the adapter's row changes only once
// the store holds them.
class TSNMPDevice : public TRouterDevice<TSNMPConfig> {
public:
    // How long a move refused by the store waits before it is tried again.
    static constexpr int kMoveRetryMs = 60000;

    // `secrets` keeps the passwords; none means NewRouterSecretStore().
    explicit TSNMPDevice(std::shared_ptr<TSecretStore> secrets = nullptr);
    ~TSNMPDevice() override;

    // The target, a blank, the interface description.
    QString ToString() const override;

protected:
    // Reads the interface's counters; a router that does not answer, or has no such
    // interface, fails the poll with the reason.
    void Poll() override;

private:
    // Fills in the passwords from the store; raises when the store cannot give them.
    void ReadPasswords(TSNMPConfig& config, uint64_t generation);
    // The passwords' secret the store keeps under the key. Passwords kept in memory since
    // the router was set up move to the store first, and serve while it cannot take them.
    std::optional<QString> StoredPasswords(const QString& key);
    void MovePasswords(const TSNMPConfig& config, uint64_t generation);

    // Whether the agent restarted since the previous reading, by its uptime.
    bool AgentRestarted(const std::optional<uint32_t>& uptime, uint64_t generation);

    std::shared_ptr<TSecretStore> fSecrets;
    // The configuration generation whose passwords were read (poll thread only).
    uint64_t fPasswordsRead = 0;
    // The agent's uptime at the last reading that gave it, when it was taken, and for which
    // configuration generation (poll thread only).
    std::optional<uint32_t> fLastUptime;
    QElapsedTimer fLastUptimeTaken;
    uint64_t fUptimeGeneration = 0;
    QElapsedTimer fMoveRefused;
};

// An internet gateway read over UPnP; finds its service in the discovery's tree.
class TUPnPDevice : public TRouterDevice<TUPnPConfig> {
public:
    // Ticks of discovery after which a gateway that is still not found fails the poll.
    static constexpr int kDiscoveryGraceTicks = 3;

    ~TUPnPDevice() override;

    // The gateway's friendly name.
    QString ToString() const override;

protected:
    // Reads the four counters of the configured gateway. A gateway found by its name under
    // a new UDN takes that UDN and reads from the next pass on.
    void Poll() override;

private:
    // The service of the configured gateway; none when it was only found by name (the
    // configuration now holds its new UDN) or not at all.
    std::optional<TUPnPServiceItem> FindService(TUPnPConfig& config, bool& renamed);
};

class TSQLiteDBEx;

// The per-application pseudo-adapter's poll thread. Once a second it has the collector
// attribute the captured traffic to the process store, closes the running second of every
// connection's rate windows and adds the seconds of programs the user did not exclude to its
// byte counters. While the adapter samples it, each pass follows the adapter's read, so each
// read finds one new second; without reads the thread keeps its own one-second clock.
// Between passes it lets the collector look for new sockets when the capture sees frames of
// an unknown connection. Works only in the active instance.
class TProcessDevice : public TRemoteDevice {
public:
    using TCollectorFactory = std::function<std::unique_ptr<TProcessCollector>()>;
    // Every empty member means the process-wide object.
    struct TOptions {
        std::function<bool()> IsActiveInstance;
        TCollectorFactory NewCollector;
        TSQLiteDBEx* Database = nullptr;
        TProcessTrack* Track = nullptr;
        // The idle clock's milliseconds; 0 means kIdleIntervalMs.
        int IdleIntervalMs = 0;
    };

    // Empties the store; makes the collector at once in the active instance.
    TProcessDevice();
    explicit TProcessDevice(TOptions options);
    ~TProcessDevice() override;

    void SetConfig(const QString& config) override;
    QString GetConfig() const override;
    QString ToString() const override { return QString(); }
    // Also empties the store.
    void ResetCounters() override;
    // Empties the store but for the programs' unsaved totals, which wait for the next save.
    // Those of passes the adapter did not read (monitoring was suspended) go too.
    void RestartCounters() override;
    void Sampled() override;

    // A pass the adapter asks for comes no sooner than this after the previous one.
    static constexpr int kMinPassGapMs = 500;
    // While the adapter's reads drive the passes, the thread's own clock waits this long,
    // so a read that comes a little late still comes before the next pass.
    static constexpr int kDrivenIntervalMs = 1500;
    // While a pass would change nothing, reads bring none and, while reads drive the passes,
    // the thread's own clock waits this long: well within the time after which a connection
    // not passed over expires. Reads that stop meanwhile (monitoring suspended) leave this
    // clock running until a pass finds something to do.
    static constexpr int kIdleIntervalMs = int(TConnectionItem::kExpiryMs / 2);
    // Why the collector could not be made; empty while it runs or before it is made.
    QString CollectorError() const;
    // Whether a pass now would change nothing that the last one left.
    bool Idle() const;

protected:
    void Poll() override;
    void DoExecute() override;
    // The counters are the bytes the device added up since it was made or reset.
    bool CountsFromZero() const override { return true; }

private:
    bool IsActiveInstance() const;
    TProcessTrack& Track() const;
    // The byte counters start again from 0.
    void ZeroTotals();
    void MakeCollector();
    // Waits for the next pass, looking for new sockets meanwhile when asked; false once the
    // thread is to end.
    bool AwaitNextPass(const QElapsedTimer& sinceLastPass);
    // The stored paths of the programs the user excluded, read again only after a change
    // notice.
    const QSet<QString>& ExcludedPaths();
    // Closes the second of every connection; true when each one's windows are settled.
    bool Sample(const QSet<QString>& excluded);

    TOptions fOptions;
    // Guards the totals between the thread's passes and a reset by the owner.
    std::mutex fTotalsLock;
    uint64_t fTotalIn = 0;
    uint64_t fTotalOut = 0;
    QString fConfigText;
    bool fCollectorPending = false;
    QString fCollectorError;
    std::unique_ptr<TProcessCollector> fCollector;
    std::atomic<bool> fDiscoverRequested{false};
    std::atomic<bool> fPassRequested{false};
    // A pass is under way and its counters are not set yet.
    std::atomic<bool> fPassUnpublished{false};
    // The adapter read while a pass was under way.
    std::atomic<bool> fReadDuringPass{false};
    // The adapter read while a pass would have changed nothing.
    std::atomic<bool> fReadWhileIdle{false};
    QSet<QString> fExcluded;
    // The change notice the excluded paths were read after; 0 before the first reading.
    std::atomic<uint64_t> fExcludedGeneration{0};
    // The last pass left the store settled and the capture quiet, after this many changes
    // of the store.
    std::atomic<bool> fIdle{false};
    std::atomic<uint64_t> fPassTrackChanges{0};
    // The last pass was asked for by the adapter.
    bool fReaderDriven = false;
    // The adapter read the counters since the last restart (owner's thread only).
    bool fReadSinceRestart = false;
};

// The user excluded an application from the Applications adapter or counted it again (the
// PROCESS row's EXCLUDED changed): its poll thread reads the excluded programs again.
void NotifyExcludedApplicationsChanged();

// The poll thread for a device adapter kind, not yet started; null for kinds served
// elsewhere. Set as the registry's counter source factory at start-up.
std::unique_ptr<TCounterSource> NewRemoteDevice(TAdapterKind kind);
