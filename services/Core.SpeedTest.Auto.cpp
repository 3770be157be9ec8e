/*
 * Wraps TSpeedTest as the process's single automatic test. Its constructor routes the base class's
 * result events into the current item's fields and its lookup, error and finish events into static
 * listener lists. Start makes a fresh item and tells listeners before the base run begins.
 * TestFinished consumes the item and writes it as one SPEEDTEST row only when all four rates are
 * nonzero. The free functions keep the instance and its configuration in function-local statics,
 * creating and starting the thread on first use.
 */
#include "Core.SpeedTest.Auto.h"

#include "Core.DB.h"
#include "Core.DateTime.h"

#include <algorithm>

TSpeedTestListeners TAutoSpeedTest::StartedListeners;
TSpeedTestListeners TAutoSpeedTest::FinishedListeners;
TSpeedTestListeners TAutoSpeedTest::ErrorListeners;
TSpeedTestListeners TAutoSpeedTest::ServerInfoListeners;

void TSpeedTestListeners::Add(const void* owner, TSpeedTest::TNotifyEvent listener) {
    // An owner holds at most one listener per list. For example Add(p, f) followed by Add(p, g)
    // leaves only g.
    Remove(owner);
    fListeners.emplace_back(owner, std::move(listener));
}

void TSpeedTestListeners::Remove(const void* owner) {
    std::erase_if(fListeners, [owner](const auto& entry) { return entry.first == owner; });
}

void TSpeedTestListeners::Call(TSpeedTest* sender) const {
    // A listener may add or remove listeners while it runs.
    const auto listeners = fListeners;
    // Because the loop runs over a copy, a listener removed during this call still runs in this
    // pass, and one added during it waits for the next call.
    for (const auto& [owner, listener] : listeners)
        listener(sender);
}

TAutoSpeedTest::TAutoSpeedTest(TSpeedTestConfig config) : TSpeedTest(std::move(config)) {
    // These two handlers capture nothing. They recover the test from sender with static_cast,
    // which holds because the base class always passes itself as sender.
    OnServerInfo = [](TSpeedTest* sender) {
        static_cast<TAutoSpeedTest*>(sender)->FServerInfoReady = true;
        ServerInfoListeners.Call(sender);
    };
    OnError = [](TSpeedTest* sender) {
        static_cast<TAutoSpeedTest*>(sender)->FServerInfoFailed = true;
        ErrorListeners.Call(sender);
    };
    // Results arriving with no current item are dropped. A ping average above INT32_MAX is stored
    // as 2147483647 rather than wrapping on narrowing.
    OnPing = [this](TSpeedTest*, uint64_t average, uint64_t) {
        if (FCurrentItem)
            FCurrentItem->FPing = static_cast<int32_t>(std::min<uint64_t>(average, INT32_MAX));
    };
    OnUpload = [this](TSpeedTest*, uint64_t average, uint64_t maximum) {
        if (FCurrentItem) {
            FCurrentItem->FAvgOut = average;
            FCurrentItem->FMaxOut = maximum;
        }
    };
    OnDownload = [this](TSpeedTest*, uint64_t average, uint64_t maximum) {
        if (FCurrentItem) {
            FCurrentItem->FAvgIn = average;
            FCurrentItem->FMaxIn = maximum;
        }
    };
    OnFinished = [this](TSpeedTest*) {
        TestFinished();
    };
}

void TAutoSpeedTest::Start() {
    // FResultStored is cleared per run, so observers can tell whether this particular run produced
    // a row.
    FBusy = true;
    FResultStored = false;
    FCurrentItem = std::make_unique<TSpeedTestItem>();
    StartedListeners.Call(this);
    TSpeedTest::Start();
}

void TAutoSpeedTest::TestFinished() {
    FBusy = false;
    // The item goes and the listeners hear of the finish also when storing fails.
    const std::unique_ptr<TSpeedTestItem> item = std::move(FCurrentItem);
    try {
        if (item && item->IsValid()) {
            StoreResult(*item);
            FResultStored = true;
        }
    } catch (...) {
        FinishedListeners.Call(this);
        throw;
    }
    FinishedListeners.Call(this);
}

void TAutoSpeedTest::StoreResult(const TSpeedTestItem& item) {
    // Rates above the largest SQLite integer cannot come from a real line.
    auto rate = [](uint64_t value) {
        // For example 18446744073709551615 is stored as 9223372036854775807.
        return static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX));
    };
    // An empty string is written as SQL NULL, not as empty text.
    auto textOrNull = [](TSQLiteDB& db, const QString& name, const QString& value) {
        if (value.isEmpty())
            db.BindNull(db.ParamIndex(name));
        else
            db.BindTextByName(name, value);
    };
    TVelquarDB& db = TVelquarDB::Instance();
    // The lock is held across binding and execution, so the named parameters of this statement are
    // not mixed with another thread's.
    TDBLock lock(db);
    db.WithStatement(
        QStringLiteral("INSERT OR REPLACE INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, "
                       "MAX_IN, MAX_OUT, IP_ADDRESS, ISP_NAME, LOCATION) VALUES (:TIMESTAMP, "
                       ":PING, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT, :IP_ADDRESS, :ISP_NAME, "
                       ":LOCATION)"),
        [&] {
            db.BindDateTimeByName(QStringLiteral("TIMESTAMP"), Now());
            db.BindIntegerByName(QStringLiteral("PING"), item.FPing);
            db.BindInt64ByName(QStringLiteral("AVG_IN"), rate(item.FAvgIn));
            db.BindInt64ByName(QStringLiteral("AVG_OUT"), rate(item.FAvgOut));
            db.BindInt64ByName(QStringLiteral("MAX_IN"), rate(item.FMaxIn));
            db.BindInt64ByName(QStringLiteral("MAX_OUT"), rate(item.FMaxOut));
            textOrNull(db, QStringLiteral("IP_ADDRESS"), FClientIP);
            textOrNull(db, QStringLiteral("ISP_NAME"), FISPName);
            textOrNull(db, QStringLiteral("LOCATION"), ServerLocation());
            db.Execute();
        });
}

namespace {

std::unique_ptr<TAutoSpeedTest>& Instance() {
    static std::unique_ptr<TAutoSpeedTest> instance;
    return instance;
}

TSpeedTestConfig& Config() {
    static TSpeedTestConfig config = TSpeedTestConfig::FromBuild();
    return config;
}

} // namespace

TAutoSpeedTest& AutoSpeedTest() {
    // Creation and the thread start happen only on the first call. The lower-case start() is a
    // different call from Start(), which only requests a measurement run.
    if (!Instance()) {
        Instance() = std::make_unique<TAutoSpeedTest>(Config());
        Instance()->start();
    }
    return *Instance();
}

TAutoSpeedTest& RestartAutoSpeedTest() {
    // Resetting destroys the old test first, and its destructor terminates and waits for its
    // thread. A new one is then built from the current Config().
    FreeAutoSpeedTest();
    return AutoSpeedTest();
}

void FreeAutoSpeedTest() {
    Instance().reset();
}

void SetAutoSpeedTestConfig(TSpeedTestConfig config) {
    // Only tests created afterwards see the new settings, since each test holds its own fConfig.
    Config() = std::move(config);
}
