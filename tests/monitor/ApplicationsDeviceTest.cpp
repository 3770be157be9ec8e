// The Applications adapter over its real poll thread object, passes made by the test: what
// the store counts reaches the adapter's history and totals, second by second.
#include "AdapterTestSupport.h"
#include "ApplicationsDeviceSupport.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

class ApplicationsDevice : public ::testing::Test {
protected:
    ApplicationsDevice() {
        SetCounterSourceFactory([this](TAdapterKind) {
            return std::make_unique<SteppedProcessDevice>(
                ScriptedDeviceOptions(fTrack, fScript, fDatabase.DB()));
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

// The excluded programs are read at the first pass and after each change notice, not every
// second: passes go on while the table cannot be read, and a notice brings the change.
TEST_F(ApplicationsDevice, ExcludedProgramsAreReadAgainOnlyAfterANotice) {
    Second(1000);
    fDatabase.Exec(QStringLiteral("INSERT INTO PROCESS (FILE_NAME, FILE_DESC, EXCLUDED) VALUES "
                                  "('%1', 'curl', 1)")
                       .arg(kScriptedProgram));
    fDatabase.Exec(QStringLiteral("ALTER TABLE PROCESS RENAME TO PROCESS_AWAY"));
    Second(500);
    EXPECT_FALSE(fAdapter.HasDeviceError()) << fAdapter.Device()->LastError().toStdString();
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 500u);

    fDatabase.Exec(QStringLiteral("ALTER TABLE PROCESS_AWAY RENAME TO PROCESS"));
    NotifyExcludedApplicationsChanged();
    Second(400);
    EXPECT_EQ(fAdapter.RecvHistory().GetItem(0), 0u) << "curl is excluded now";
}

// A capture that notes when each pass asked it for its bytes; while held, a pass waits in it
// until let go. It says it is quiet when told.
class PassClock : public TProcessCollector {
public:
    PassClock(std::vector<uint64_t>& passes, std::mutex& lock, std::condition_variable& letGo,
              const bool& held, const std::atomic<bool>& quiet)
        : fPasses(passes), fLock(lock), fLetGo(letGo), fHeld(held), fQuiet(quiet) {}
    void Collect() override {
        std::unique_lock guard(fLock);
        fPasses.push_back(MonotonicMs());
        fLetGo.wait(guard, [this] { return !fHeld; });
    }
    bool Quiet() const override { return fQuiet.load(); }

private:
    std::vector<uint64_t>& fPasses;
    std::mutex& fLock;
    std::condition_variable& fLetGo;
    const bool& fHeld;
    const std::atomic<bool>& fQuiet;
};

class ApplicationsDeviceThread : public ::testing::Test {
protected:
    ApplicationsDeviceThread() {
        SetCounterSourceFactory([this](TAdapterKind) {
            TProcessDevice::TOptions options =
                ScriptedDeviceOptions(fTrack, fScript, fDatabase.DB());
            options.NewCollector = [this] {
                return std::make_unique<PassClock>(fPasses, fLock, fLetGo, fHeld, fQuiet);
            };
            options.IdleIntervalMs = fIdleClockMs;
            return std::make_unique<TProcessDevice>(options);
        });
        fAdapter.SetActive(true);
    }
    ~ApplicationsDeviceThread() override {
        HoldPasses(false);
        fAdapter.SetActive(false);
        SetCounterSourceFactory(nullptr);
    }
    size_t Passes() {
        std::lock_guard guard(fLock);
        return fPasses.size();
    }
    uint64_t LastPass() {
        std::lock_guard guard(fLock);
        return fPasses.back();
    }
    // Reads the adapter every 550 ms (passes may follow reads 500 ms apart); the passes that
    // followed.
    size_t PassesAfterReads(int reads) {
        const size_t before = Passes();
        for (int read = 0; read < reads; ++read) {
            QTest::qWait(550);
            fAdapter.PollDevice(fDatabase.DB());
        }
        QTest::qWait(300);
        return Passes() - before;
    }
    // The adapter made again with an idle clock longer than the thread's own one-second clock,
    // short enough for a test; after its first pass.
    void RestartWithAShortIdleClock() {
        fIdleClockMs = 2500;
        fAdapter.SetActive(false);
        {
            std::lock_guard guard(fLock);
            fPasses.clear();
        }
        fAdapter.SetActive(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 1; }, 5000));
    }
    // Without reads, the passes from that one on come on the idle clock.
    void ExpectTheIdleClockFrom(size_t first) {
        QTest::qWait(5500);
        std::lock_guard guard(fLock);
        ASSERT_GE(fPasses.size(), first + 1) << "the idle clock runs";
        for (size_t i = first; i < fPasses.size(); ++i)
            EXPECT_GE(fPasses[i] - fPasses[i - 1], uint64_t(fIdleClockMs) - 50) << "pass " << i;
    }
    void HoldPasses(bool held) {
        {
            std::lock_guard guard(fLock);
            fHeld = held;
        }
        fLetGo.notify_all();
    }

    TTestDatabase fDatabase;
    TProcessTrack fTrack;
    TCaptureScript fScript;
    std::mutex fLock;
    std::condition_variable fLetGo;
    bool fHeld = false;
    std::atomic<bool> fQuiet{false};
    std::vector<uint64_t> fPasses;
    // The idle clock of the devices made from now on; 0 for the program's.
    int fIdleClockMs = 0;
    TAdapterItem fAdapter{akApplications, ApplicationsAdapterName, QStringLiteral("Applications")};

    bool DeviceIdle() const {
        return static_cast<const TProcessDevice&>(*fAdapter.Device()).Idle();
    }
};

// Each read of the adapter is followed by a pass at once, not when the thread's own clock
// says: a read and a pass a moment apart on two clocks would give a second without bytes and
// then one with two seconds' worth.
TEST_F(ApplicationsDeviceThread, APassFollowsEachReadOfTheAdapter) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 1; }, 5000));
    const uint64_t firstPass = LastPass();
    QTest::qWait(600);
    const uint64_t readMs = MonotonicMs();
    fAdapter.PollDevice(fDatabase.DB());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 2; }, 5000));
    // The thread's own clock would make it a second after the first pass.
    EXPECT_LT(LastPass() - readMs, 300u) << "first pass " << firstPass << ", read " << readMs;
}

// A read while a pass is under way (the user interface was held up) gets that pass's bytes at
// the next read; a pass half a second later would split the next two readings in halves.
TEST_F(ApplicationsDeviceThread, AReadDuringAPassLeavesTheNextPassToTheNextRead) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 1; }, 5000));
    QTest::qWait(600);
    HoldPasses(true);
    fAdapter.PollDevice(fDatabase.DB());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 2; }, 5000));
    fAdapter.PollDevice(fDatabase.DB());
    HoldPasses(false);
    QTest::qWait(900);
    EXPECT_EQ(Passes(), 2u) << "a pass came before the next read";
    const uint64_t readMs = MonotonicMs();
    fAdapter.PollDevice(fDatabase.DB());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 3; }, 5000));
    EXPECT_LT(LastPass() - readMs, 300u);
}

// With the capture quiet and the store settled a pass would change nothing: reads bring
// none. Whatever a pass would change brings one with the next read: a frame, a change of the
// excluded programs, traffic added to the store (and while its bytes fill a window, every
// read brings one).
TEST_F(ApplicationsDeviceThread, AnIdleCaptureIsPassedOnlyOnceSomethingHappens) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 1; }, 5000));
    const auto idle = [this] {
        fQuiet = true;
        // The pass that finds the capture quiet, unless the last one did: on a loaded machine
        // it may come with a later read.
        for (int settle = 0; settle < 5 && PassesAfterReads(1) > 0; ++settle) {
        }
        EXPECT_EQ(PassesAfterReads(2), 0u) << "reads with nothing to pass";
    };
    idle();
    fQuiet = false;
    EXPECT_EQ(PassesAfterReads(1), 1u) << "a frame came";

    idle();
    NotifyExcludedApplicationsChanged();
    EXPECT_EQ(PassesAfterReads(1), 1u) << "the excluded programs changed";

    idle();
    {
        TProcessTrackLock lock(fTrack);
        auto item = std::make_unique<TProcessItem>();
        item->Pid = kScriptedPid;
        item->Path = kScriptedProgram;
        auto connection = std::make_unique<TConnectionItem>(TConnectionTuple());
        connection->AddTraffic(900, 0);
        item->Connections[1] = std::move(connection);
        lock.Processes().Add(std::move(item));
    }
    fTrack.NoteChange();
    EXPECT_EQ(PassesAfterReads(2), 2u) << "traffic added to the store";
}

// Reads that stop while the capture is idle (monitoring suspended) leave the thread on its
// idle clock, not on a pass each second.
TEST_F(ApplicationsDeviceThread, AnIdleCaptureWhoseReadsStopStaysOnTheIdleClock) {
    RestartWithAShortIdleClock();
    // A read right after the first pass brings the pass that finds the capture quiet.
    fQuiet = true;
    fAdapter.PollDevice(fDatabase.DB());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Passes() >= 2; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceIdle(); }, 1000));
    ExpectTheIdleClockFrom(2);
}

// The same when the capture went idle between reads (the user interface was held up): reads
// that find nothing to pass still tell the thread that reads come.
TEST_F(ApplicationsDeviceThread, ReadsThatFindTheCaptureIdleLeaveItOnTheIdleClockToo) {
    RestartWithAShortIdleClock();
    fQuiet = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceIdle(); }, 3000))
        << "the thread's own clock finds the capture quiet";
    fAdapter.PollDevice(fDatabase.DB());
    // The wait under way ends on the one-second clock.
    ExpectTheIdleClockFrom(Passes() + 1);
}

} // namespace
