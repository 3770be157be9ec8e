// The Applications adapter over its real poll thread object, passes made by the test: what
// the store counts reaches the adapter's history and totals, second by second.
#include "AdapterTestSupport.h"
#include "Core.Monitoring.h"

#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral("/usr/bin/curl");
constexpr uint32_t kPid = 4242;

// What the scripted capture hands to the store at its next pass.
struct TCaptureScript {
    uint64_t Received = 0;
    uint64_t Sent = 0;
    bool Fails = false;
};

class ScriptedCollector : public TProcessCollector {
public:
    ScriptedCollector(TProcessTrack& track, TCaptureScript& script)
        : fTrack(track), fScript(script) {}

    void Collect() override {
        if (fScript.Fails)
            throw EVelquarError(QStringLiteral("the capture stopped"));
        TProcessTrackLock lock(fTrack);
        TProcessItem* process = lock.Processes().Find(kPid);
        if (!process) {
            auto item = std::make_unique<TProcessItem>();
            item->Pid = kPid;
            item->Path = kProgram;
            item->Name = QStringLiteral("curl");
            process = &lock.Processes().Add(std::move(item));
        }
        auto& connection = process->Connections[1];
        if (!connection)
            connection = std::make_unique<TConnectionItem>(TConnectionTuple());
        connection->AddTraffic(fScript.Received, fScript.Sent);
        fScript.Received = fScript.Sent = 0;
    }

private:
    TProcessTrack& fTrack;
    TCaptureScript& fScript;
};

// The device as it ships, except that the test makes its passes instead of its thread.
class SteppedProcessDevice : public TProcessDevice {
public:
    using TProcessDevice::TProcessDevice;
    void Start() override {}
    void Pass() { PollOnce(); }
};

class ApplicationsDevice : public ::testing::Test {
protected:
    ApplicationsDevice() {
        SetCounterSourceFactory([this](TAdapterKind) {
            TProcessDevice::TOptions options;
            options.IsActiveInstance = [] {
                return true;
            };
            options.NewCollector = [this] {
                return std::make_unique<ScriptedCollector>(fTrack, fScript);
            };
            options.Database = &fDatabase.DB();
            options.Track = &fTrack;
            return std::make_unique<SteppedProcessDevice>(options);
        });
        fAdapter.SetActive(true);
    }
    ~ApplicationsDevice() override {
        fAdapter.SetActive(false);
        SetCounterSourceFactory(nullptr);
    }

    // One second: the capture hands in the bytes, the device passes, the adapter samples.
    void Second(uint64_t received, uint64_t sent = 0) {
        fScript.Received = received;
        fScript.Sent = sent;
        Device().Pass();
        fAdapter.PollDevice(fDatabase.DB());
    }
    SteppedProcessDevice& Device() {
        return static_cast<SteppedProcessDevice&>(*fAdapter.Device());
    }

    TTestDatabase fDatabase;
    TProcessTrack fTrack;
    TCaptureScript fScript;
    TAdapterItem fAdapter{akApplications, ApplicationsAdapterName, QStringLiteral("Applications")};
};

// The device counts from 0: the first bytes ever seen are a second like any other, not the
// base of the next one.
TEST_F(ApplicationsDevice, TheFirstSecondWithTrafficIsCounted) {
    Second(0);
    Second(0);
    Second(1'500'000, 20'000);
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 1'500'000u);
    EXPECT_EQ(fAdapter.SendHistory().GetItem(0), 20'000u);
    Second(1'000'000);
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 1'000'000u);
    EXPECT_EQ(fAdapter.PendingIn(), 2'500'000u);
    EXPECT_EQ(fAdapter.SessionIn(), 2'500'000u);
}

// A failed pass shows the error and samples nothing; the bytes it could not hand over come
// with the next pass, and nothing counted before is lost or counted twice.
TEST_F(ApplicationsDevice, AFailedPassLosesNothing) {
    Second(0);
    Second(700);
    fScript.Fails = true;
    Second(0);
    EXPECT_TRUE(fAdapter.HasDeviceError());
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 0u);
    fScript.Fails = false;
    Second(300);
    EXPECT_FALSE(fAdapter.HasDeviceError());
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 300u);
    EXPECT_EQ(fAdapter.PendingIn(), 1000u);
}

// A reset starts the device's totals again, so the next seconds count only what came after,
// also when the adapter samples before the device's next pass.
TEST_F(ApplicationsDevice, AfterAResetOnlyNewTrafficCounts) {
    Second(0);
    Second(5'000'000);
    fAdapter.Reset();
    fAdapter.PollDevice(fDatabase.DB());
    Second(40'000);
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 40'000u);
    EXPECT_EQ(fAdapter.SessionIn(), 40'000u);
}

} // namespace
