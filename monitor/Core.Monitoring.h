#pragma once

#include "Core.Adapters.h"
#include "Core.Common.h"
#include "Core.ProcessTrack.h"
#include "Core.SNMP.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// A router configuration, kept as compact JSON text in the adapter's name.
class TBaseConfig {
public:
    virtual ~TBaseConfig() = default;
    virtual QString SaveToJSON() const = 0;
    // A text that is no JSON object, or holds a member of the wrong type, leaves the
    // configuration as it was.
    virtual void LoadFromJSON(const QString& text) = 0;
};

class TSNMPConfig : public TBaseConfig {
public:
    TCommInfo CommInfo;
    // ifDescr of the router interface whose counters are read.
    QString WanIfName;

    QString SaveToJSON() const override;
    // Replaces the whole settings record, so the poll state starts afresh.
    void LoadFromJSON(const QString& text) override;
};

class TUPnPConfig : public TBaseConfig {
public:
    QString Udn;
    QString Name;

    QString SaveToJSON() const override;
    void LoadFromJSON(const QString& text) override;
};

// The poll thread of a remote counter source: polls once a second, measured from the start
// of the previous poll, and keeps the raw cumulative counters. A poll that throws zeroes the
// byte counters and sets Error until a poll returns normally.
class TRemoteDevice : public TWaitableThread, public TCounterSource {
public:
    static constexpr int kPollIntervalMs = 1000;

    TRemoteDevice();
    ~TRemoteDevice() override;

    void Start() override { start(); }
    uint32_t BytesIn() const override { return fBytesIn; }
    uint32_t BytesOut() const override { return fBytesOut; }
    uint32_t PacketsIn() const override { return fPacketsIn; }
    uint32_t PacketsOut() const override { return fPacketsOut; }
    bool Error() const override { return fError; }
    void ResetCounters() override;

    void SetByteCounters(uint32_t received, uint32_t sent);
    void SetPacketCounters(uint32_t received, uint32_t sent);

protected:
    // One reading of the source; runs on the thread.
    virtual void Poll() = 0;
    void DoExecute() override;
    // Poll, with a failure zeroing the byte counters and setting Error.
    void PollOnce();

    // Guards the configuration between the thread and its owner.
    mutable std::mutex fConfigLock;

private:
    std::atomic<uint32_t> fBytesIn{0};
    std::atomic<uint32_t> fBytesOut{0};
    std::atomic<uint32_t> fPacketsIn{0};
    std::atomic<uint32_t> fPacketsOut{0};
    std::atomic<bool> fError{false};
};

// A router read over SNMP.
class TSNMPDevice : public TRemoteDevice {
public:
    ~TSNMPDevice() override;

    void SetConfig(const QString& config) override;
    QString GetConfig() const override;
    // The target, a blank, the interface description.
    QString ToString() const override;
    // Why the last poll read nothing; empty after a successful one.
    QString LastError() const;

protected:
    // Reads the interface's counters; an SNMP failure leaves them as they were.
    void Poll() override;

private:
    TSNMPConfig fConfig;
    // Counts configuration changes, so a poll that ran meanwhile does not write back the
    // poll state of a replaced configuration.
    uint64_t fGeneration = 0;
};

class TSQLiteDBEx;

// The per-application pseudo-adapter's poll thread. Once a second it has the collector
// attribute the captured traffic to the process store, closes the running second of every
// connection's rate windows and adds the seconds of programs the user did not exclude to its
// byte counters. Between passes it lets the collector look for new sockets when the capture
// sees frames of an unknown connection. Works only in the active instance.
class TProcessDevice : public TRemoteDevice {
public:
    using TCollectorFactory = std::function<std::unique_ptr<TProcessCollector>()>;
    // Every empty member means the process-wide object.
    struct TOptions {
        std::function<bool()> IsActiveInstance;
        TCollectorFactory NewCollector;
        TSQLiteDBEx* Database = nullptr;
        TProcessTrack* Track = nullptr;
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
    // Why the collector could not be made; empty while it runs or before it is made.
    QString CollectorError() const;

protected:
    void Poll() override;
    void DoExecute() override;

private:
    bool IsActiveInstance() const;
    TProcessTrack& Track() const;
    void MakeCollector();
    // The stored paths of the programs the user excluded.
    QSet<QString> ExcludedPaths() const;
    void Sample(const QSet<QString>& excluded);

    TOptions fOptions;
    uint64_t fTotalIn = 0;
    uint64_t fTotalOut = 0;
    QString fConfigText;
    bool fCollectorPending = false;
    QString fCollectorError;
    std::unique_ptr<TProcessCollector> fCollector;
    std::atomic<bool> fDiscoverRequested{false};
};

// The poll thread for a device adapter kind, not yet started; null for kinds served
// elsewhere. Set as the registry's counter source factory at start-up.
std::unique_ptr<TCounterSource> NewRemoteDevice(TAdapterKind kind);
