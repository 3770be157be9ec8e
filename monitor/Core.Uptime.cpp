/*
 * The connection log's monitor thread and the switch that owns it. DoExecute runs a Pass per
 * period; Pass pings every target, UpdateState turns the result into a change of state, and
 * WriteLog stores the hour's sample and any finished outage. Each write calls the notify function,
 * which TUptime queues to its own thread to call the listeners. The state, change time and last
 * ping are atomics read by other threads; the cannot-ping reason is a string and is kept under
 * fReasonLock.
 */
#include "Core.Uptime.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.MultiSync.h"

#include <QRegularExpression>

#include <algorithm>
#include <ctime>

#ifndef VQ_UPTIME_TARGETS
// Without a build-time list the default targets come only from the environment variable, and are
// empty when it is unset.
#define VQ_UPTIME_TARGETS ""
#endif

namespace {

// A function-local static gives Instance and FreeInstance one owner; after FreeInstance the next
// Instance makes a fresh object.
std::unique_ptr<TUptime>& InstanceSlot() {
    static std::unique_ptr<TUptime> instance;
    return instance;
}

} // namespace

// CLOCK_BOOTTIME keeps counting while suspended; for example 12 s and 345678901 ns give 12345 ms.
int64_t SystemBootTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

TIPAddrList ParseUptimeTargets(const QString& text) {
    TIPAddrList ipv4;
    TIPAddrList ipv6;
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        TIPAddr address;
        if (StrToIPAddr(part, address))
            (address.Family == atIPv4 ? ipv4 : ipv6).push_back(address);
    }
    ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
    return ipv4;
}

TIPAddrList DefaultUptimeTargets() {
    // An empty variable counts as unset.
    const QString overridden = qEnvironmentVariable("VELQUAR_UPTIME_TARGETS");
    return ParseUptimeTargets(overridden.isEmpty() ? QStringLiteral(VQ_UPTIME_TARGETS)
                                                   : overridden);
}

TUptimeMonitor::TUptimeMonitor(TUptimeMonitorOptions options, std::function<void()> notify)
    : fOptions(std::move(options)), fNotify(std::move(notify)) {
    // Filling the missing options here lets every later call use them without null checks.
    fPing = fOptions.MakePing ? fOptions.MakePing() : NewPing();
    if (!fOptions.IsActiveInstance)
        fOptions.IsActiveInstance = [] {
            return true;
        };
    if (!fOptions.BootTimeMs)
        fOptions.BootTimeMs = SystemBootTimeMs;
}

TUptimeMonitor::~TUptimeMonitor() {
    TerminateAndWait();
}

TSQLiteDBEx& TUptimeMonitor::DB() const {
    return fOptions.DB ? *fOptions.DB : TVelquarDB::Instance();
}

// The first wait is 0, so the first pass runs at once. The period runs from the start of a pass on
// the boot clock: with 10000 ms, a 3000 ms pass waits 7000 and a 12000 ms pass waits 0.
void TUptimeMonitor::DoExecute() {
    int waitMs = 0;
    while (WaitForNextPass(waitMs)) {
        if (!fOptions.IsActiveInstance()) {
            waitMs = 1000;
            continue;
        }
        const int64_t start = fOptions.BootTimeMs();
        Pass();
        waitMs = static_cast<int>(
            std::max<int64_t>(0, fOptions.PeriodMs - (fOptions.BootTimeMs() - start)));
    }
}

TUptimeMonitor::TInstant TUptimeMonitor::Instant() const {
    return {Now(), fOptions.BootTimeMs()};
}

// A failed ping that gives a reason is not counted as an attempt; a plain timeout is. Reply times
// are clamped below kNoAnswer so an answer never looks like none.
void TUptimeMonitor::Pass() {
    int answers = 0;
    int attempts = 0;
    int32_t best = kNoAnswer;
    QString cannotPing;
    for (const TIPAddr& target : fOptions.Targets) {
        // Stopping mid-pass leaves the state and the log untouched.
        if (Terminated())
            return;
        uint32_t replyTime = 0;
        int32_t ttl = 0;
        ++attempts;
        if (fPing->Ping(target, fOptions.PingTimeoutMs, replyTime, ttl)) {
            ++answers;
            best = std::min<int32_t>(
                best, static_cast<int32_t>(std::min<uint32_t>(replyTime, kNoAnswer - 1)));
        } else if (const QString reason = fPing->CannotPingReason(); !reason.isEmpty()) {
            cannotPing = reason;
            --attempts;
        }
    }
    // Only when every target failed with a reason. With one such target and one that timed out,
    // attempts is 1 and the pass counts as down.
    if (attempts == 0 && !cannotPing.isEmpty()) {
        // No echo went out: that tells nothing about the connection, and an outage that
        // was going on can no longer be measured.
        SetCannotPing(cannotPing, Now());
        return;
    }
    // No targets: no attempts and no reason, so the state stays as it was.
    if (fOptions.Targets.empty())
        return;
    UpdateState(answers > 0, Instant());
    // On a pass without answers best is still kNoAnswer. WriteLog then writes no sample but still
    // retries an outage left by a failed write.
    fLastPing = best;
    WriteLog(answers > 0 ? std::optional(best) : std::nullopt);
}

// Only changes of state are recorded. Up after down yields an outage from fDownSince to this
// pass's boot-clock end. Up from usUnknown or usCannotPing yields none.
void TUptimeMonitor::UpdateState(bool answered, const TInstant& ended) {
    if (answered && State() != usUp) {
        if (State() == usDown)
            fUnwrittenOutage = TOutage{fDownSince, ended.Ms};
        fState = usUp;
        fChangeTime = ended.Wall;
    } else if (!answered && State() != usDown) {
        fDownSince = ended;
        fState = usDown;
        fChangeTime = ended.Wall;
    }
}

// The sample is written first, so if it throws, the outage stays pending. fErrorReported clears
// only after a fully successful write, so a run of failures is reported once.
void TUptimeMonitor::WriteLog(std::optional<int32_t> best) {
    try {
        if (best)
            WriteUptimeSample(*best);
        if (fUnwrittenOutage) {
            WriteDowntime(*fUnwrittenOutage);
            fUnwrittenOutage.reset();
        }
        fErrorReported = false;
    } catch (const std::exception& e) {
        if (!std::exchange(fErrorReported, true) && fOptions.ReportError)
            fOptions.ReportError(ExceptionText(e));
    }
}

void TUptimeMonitor::SetCannotPing(const QString& reason, TDateTime now) {
    {
        const std::lock_guard lock(fReasonLock);
        fCannotPingReason = reason;
    }
    // The change time moves only on entering the state, not on each further pass.
    if (State() != usCannotPing) {
        fState = usCannotPing;
        fChangeTime = now;
    }
    fLastPing = kNoAnswer;
}

QString TUptimeMonitor::CannotPingReason() const {
    const std::lock_guard lock(fReasonLock);
    return fCannotPingReason;
}

// Upserts one row per day and hour. Samples of 20 and 30 ms in one hour leave BEST_PING 20,
// PING_TOTAL 50, PING_COUNT 2. The lock is released before fNotify.
void TUptimeMonitor::WriteUptimeSample(int32_t best) {
    const TDateTime now = Now();
    {
        TSQLiteDBEx& db = DB();
        TDBLock lock(db);
        db.WithStatement(
            QStringLiteral(
                "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES (:DAY, "
                ":HOUR, :BEST_PING, :PING_TOTAL, 1) ON CONFLICT(DAY, HOUR) DO UPDATE SET "
                "BEST_PING = MIN(BEST_PING, excluded.BEST_PING), PING_TOTAL = PING_TOTAL + "
                "excluded.PING_TOTAL, PING_COUNT = PING_COUNT + 1"),
            [&] {
                db.BindDateByName(QStringLiteral("DAY"), now);
                db.BindIntegerByName(QStringLiteral("HOUR"), HourOf(now));
                db.BindIntegerByName(QStringLiteral("BEST_PING"), best);
                db.BindInt64ByName(QStringLiteral("PING_TOTAL"), best);
                db.Execute();
            });
    }
    fNotify();
}

void TUptimeMonitor::WriteDowntime(const TOutage& outage) {
    const TDateTime started = outage.Started.Wall;
    // Boot-clock length truncated to whole seconds: 125900 ms gives 125.
    const auto seconds = static_cast<int32_t>((outage.EndedMs - outage.Started.Ms) / 1000);
    {
        TSQLiteDBEx& db = DB();
        TDBLock lock(db);
        // OR IGNORE drops a row that conflicts under the table's constraints instead of raising.
        db.WithStatement(QStringLiteral("INSERT OR IGNORE INTO DOWNTIME (DAY, STARTED, DURATION) "
                                        "VALUES (:DAY, :STARTED, :DURATION)"),
                         [&] {
                             db.BindDateByName(QStringLiteral("DAY"), started);
                             db.BindTimeByName(QStringLiteral("STARTED"), started);
                             db.BindIntegerByName(QStringLiteral("DURATION"), seconds);
                             db.Execute();
                         });
    }
    fNotify();
}

TUptime::~TUptime() {
    SetActive(false);
}

// Options is copied, so its empty callbacks are filled again at each start. Resetting fMonitor
// runs its destructor, which waits for the thread. The queued calls use this as context, so Qt
// drops them once TUptime is destroyed.
void TUptime::SetActive(bool value) {
    if (value == Active())
        return;
    if (!value) {
        fMonitor.reset();
        return;
    }
    TUptimeMonitorOptions options = Options;
    if (!options.IsActiveInstance) {
        TMultiSync& sync = TMultiSync::Instance();
        options.IsActiveInstance = [&sync] {
            return sync.Active();
        };
    }
    if (!options.ReportError)
        options.ReportError = [this](const QString& text) {
            QMetaObject::invokeMethod(
                this, [text] { HandleException(std::make_exception_ptr(EVelquarError(text))); },
                Qt::QueuedConnection);
        };
    fMonitor = std::make_unique<TUptimeMonitor>(std::move(options), [this] {
        QMetaObject::invokeMethod(
            this, [this] { CallListeners(); }, Qt::QueuedConnection);
    });
    fMonitor->start();
}

void TUptime::AddListener(const void* owner, std::function<void()> callback) {
    // Removing first keeps one listener per owner; a second add replaces the callback.
    RemoveListener(owner);
    fListeners.push_back({owner, std::move(callback)});
}

void TUptime::RemoveListener(const void* owner) {
    std::erase_if(fListeners,
                  [owner](const TListener& listener) { return listener.Owner == owner; });
}

void TUptime::CallListeners() {
    // A listener may close a window and so remove listeners while the list is being called:
    // each owner is looked up again before its call.
    std::vector<const void*> owners;
    for (const TListener& listener : fListeners)
        owners.push_back(listener.Owner);
    for (const void* owner : owners) {
        const auto found = std::find_if(fListeners.begin(), fListeners.end(),
                                        [owner](const TListener& l) { return l.Owner == owner; });
        if (found != fListeners.end()) {
            // Copied before the call, so a listener that removes itself does not destroy the
            // function while it runs.
            const std::function<void()> callback = found->Callback;
            Guarded(callback);
        }
    }
}

TUptime& TUptime::Instance() {
    std::unique_ptr<TUptime>& instance = InstanceSlot();
    if (!instance)
        instance = std::make_unique<TUptime>();
    return *instance;
}

void TUptime::FreeInstance() {
    InstanceSlot().reset();
}
