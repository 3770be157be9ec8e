#pragma once

#include "Core.Common.h"
#include "NetUtil.Ping.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TSQLiteDBEx;

// The addresses the connection log pings, IPv4 first: the build's VQ_UPTIME_TARGETS, or
// for a manual run the environment variable VELQUAR_UPTIME_TARGETS (addresses separated by
// blanks, commas or semicolons). Texts that are no address are left out.
TIPAddrList DefaultUptimeTargets();
// Parses a list as above, IPv4 addresses first, each family in the given order.
TIPAddrList ParseUptimeTargets(const QString& text);

// Milliseconds since the machine started, the time it was suspended included.
int64_t SystemBootTimeMs();

// What a monitor needs from outside; the defaults are the program's own.
struct TUptimeMonitorOptions {
    TIPAddrList Targets = DefaultUptimeTargets();
    uint32_t PingTimeoutMs = 1000;
    int PeriodMs = 10000;
    // Milliseconds on a clock that goes on while the machine is suspended and that no change
    // of the wall clock moves, for the length of an outage and the period.
    std::function<int64_t()> BootTimeMs = SystemBootTimeMs;
    // Whether this process is the copy that monitors (checked again every second when not).
    std::function<bool()> IsActiveInstance;
    std::function<std::unique_ptr<TPing>()> MakePing;
    // Where the log is written; the program's database when null.
    TSQLiteDBEx* DB = nullptr;
    // Told on the monitor thread about the first failed write after a good one; the switch
    // routes it to the program's error box by default.
    std::function<void(const QString&)> ReportError;
};

// The connection log's worker: pings the targets every period, writes the hour's best and
// total ping times to UPTIME and each finished outage to DOWNTIME, and calls Notify after
// every write (the owner queues it to the user-interface thread). An outage lasts from the
// end of the first pass without an answer to the end of the first pass with one again. A
// failed write is reported once and tried again at the next pass; the state is kept up to
// date regardless.
class TUptimeMonitor final : public TWaitableThread {
    Q_OBJECT
public:
    // usCannotPing: no echo could be sent to any target, so nothing is known or logged.
    enum TState : uint8_t { usUnknown = 0, usUp = 1, usDown = 2, usCannotPing = 3 };
    static constexpr int32_t kNoAnswer = 2147483647;

    TUptimeMonitor(TUptimeMonitorOptions options, std::function<void()> notify);
    ~TUptimeMonitor() override;

    // Read whole from any thread.
    int32_t LastPing() const { return fLastPing.load(); }
    TState State() const { return fState.load(); }
    TDateTime ChangeTime() const { return fChangeTime.load(); }
    // While the state is usCannotPing: why (in English, a translation key).
    QString CannotPingReason() const;

protected:
    void DoExecute() override;

private:
    // A moment on the local wall clock (for the day and time stored) and the boot-time one
    // (for lengths).
    struct TInstant {
        TDateTime Wall = 0;
        int64_t Ms = 0;
    };
    // A finished outage not yet written.
    struct TOutage {
        TInstant Started;
        int64_t EndedMs = 0;
    };

    void Pass();
    TInstant Instant() const;
    // The state after a pass that ended at `ended`.
    void UpdateState(bool answered, const TInstant& ended);
    void WriteLog(std::optional<int32_t> best);
    void SetCannotPing(const QString& reason, TDateTime now);
    void WriteUptimeSample(int32_t best);
    void WriteDowntime(const TOutage& outage);
    TSQLiteDBEx& DB() const;

    TUptimeMonitorOptions fOptions;
    std::unique_ptr<TPing> fPing;
    std::function<void()> fNotify;
    std::atomic<int32_t> fLastPing{kNoAnswer};
    std::atomic<TState> fState{usUnknown};
    std::atomic<TDateTime> fChangeTime{0};
    std::optional<TOutage> fUnwrittenOutage;
    // Where the outage going on began.
    TInstant fDownSince;
    bool fErrorReported = false;
    mutable std::mutex fReasonLock;
    QString fCannotPingReason;
};

// The connection log's switch: while active a monitor thread runs. Listeners are called on
// the user-interface thread after every write of the monitor; add and remove them there.
class TUptime final : public QObject {
    Q_OBJECT
public:
    TUptime() = default;
    ~TUptime() override;

    bool Active() const { return fMonitor != nullptr; }
    // True starts a monitor made with Options; false stops and frees it.
    void SetActive(bool value);
    // The running monitor, null while inactive.
    const TUptimeMonitor* Monitor() const { return fMonitor.get(); }

    // One listener per owner; an owner adds itself when it opens and removes itself when
    // it closes.
    void AddListener(const void* owner, std::function<void()> callback);
    void RemoveListener(const void* owner);

    // For the next SetActive(true); tests point it at their own database and addresses.
    TUptimeMonitorOptions Options;

    static TUptime& Instance();
    static void FreeInstance();

private:
    void CallListeners();

    struct TListener {
        const void* Owner;
        std::function<void()> Callback;
    };
    std::vector<TListener> fListeners;
    std::unique_ptr<TUptimeMonitor> fMonitor;
};
