#pragma once

#include "Core.SpeedTest.h"

#include <memory>
#include <vector>

// One speed-test result; a row of the SPEEDTEST table.
struct TSpeedTestItem {
    TDateTime FTimestamp = 0;
    int32_t FPing = 0;
    uint64_t FAvgIn = 0;
    uint64_t FAvgOut = 0;
    uint64_t FMaxIn = 0;
    uint64_t FMaxOut = 0;
    QString FIPAddress;
    QString FLocation;

    bool IsValid() const { return FAvgIn != 0 && FAvgOut != 0 && FMaxIn != 0 && FMaxOut != 0; }
};

// Listeners of one kind of speed-test event. A listener is keyed by its owner, which removes
// it before it goes.
class TSpeedTestListeners {
public:
    void Add(const void* owner, TSpeedTest::TNotifyEvent listener);
    void Remove(const void* owner);
    void Call(TSpeedTest* sender) const;

private:
    std::vector<std::pair<const void*, TSpeedTest::TNotifyEvent>> fListeners;
};

// The process's speed test: collects a run's results and stores a valid one.
class TAutoSpeedTest : public TSpeedTest {
public:
    explicit TAutoSpeedTest(TSpeedTestConfig config);

    bool IsReady() const { return FServerInfoReady && !FBusy; }
    void Start() override;

    bool FBusy = false;
    bool FServerInfoReady = false;
    // The server lookup failed; FErrorText says why.
    bool FServerInfoFailed = false;
    bool FResultStored = false;
    std::unique_ptr<TSpeedTestItem> FCurrentItem;

    // The lists outlive a replacement of the test by RestartAutoSpeedTest, so a listener
    // goes on hearing the new test.
    static TSpeedTestListeners StartedListeners, FinishedListeners, ErrorListeners,
        ServerInfoListeners;

private:
    void TestFinished();
    void StoreResult(const TSpeedTestItem& item);
};

// The process-wide test, created and started (server lookup) on the first call.
TAutoSpeedTest& AutoSpeedTest();
// Frees the current test, waiting for its thread, and starts a new one.
TAutoSpeedTest& RestartAutoSpeedTest();
// Frees the test at shutdown.
void FreeAutoSpeedTest();
// Where the tests made from now on go; the build's settings by default.
void SetAutoSpeedTestConfig(TSpeedTestConfig config);
