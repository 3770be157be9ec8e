/*
 * Tests the process-wide automatic speed test against a local fake service, backed by a real
 * database file in a temporary directory. SetUp installs the database and registers four listeners
 * under the fixture's address, each logging an event name. TearDown frees the shared test, removes
 * those listeners, restores the build configuration and drops the database, so no later test
 * inherits any of them. The cases cover a stored valid run, a cancelled run that stores nothing,
 * and recovery from a failed server lookup through a restart. A final test checks when a speed
 * test item is valid.
 */
#include "Core.DB.h"
#include "Core.SpeedTest.Auto.h"
#include "SpeedTestFake.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct TStoredRow {
    int ping = -1;
    int64_t avgIn = 0, avgOut = 0, maxIn = 0, maxOut = 0;
    QString ip, location;
    bool ispIsNull = false;
};

// Holds the database lock while stepping through the statement; the finished listener calls this
// too, so the count shows whether the row was written before listeners ran.
std::vector<TStoredRow> StoredRows() {
    std::vector<TStoredRow> rows;
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("SELECT * FROM SPEEDTEST ORDER BY TIMESTAMP"), [&] {
        while (db.Next())
            rows.push_back({db.FieldAsIntegerByName("PING"), db.FieldAsInt64ByName("AVG_IN"),
                            db.FieldAsInt64ByName("AVG_OUT"), db.FieldAsInt64ByName("MAX_IN"),
                            db.FieldAsInt64ByName("MAX_OUT"), db.FieldAsStringByName("IP_ADDRESS"),
                            db.FieldAsStringByName("LOCATION"), db.FieldIsNullByName("ISP_NAME")});
    });
    return rows;
}

// A real database file and the process-wide test aimed at a fake service; the listeners log
// what they hear and, on finish, how many rows the table holds then.
class AutoSpeedTestTest : public testing::Test {
protected:
    void SetUp() override {
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        // The fixture's address is the listener key; TearDown removes by the same `this` pointer.
        const void* owner = this;
        TAutoSpeedTest::StartedListeners.Add(owner, [this](TSpeedTest* sender) {
            fEvents.push_back("started");
            fPhaseAtStart = sender->Phase();
        });
        TAutoSpeedTest::FinishedListeners.Add(owner, [this](TSpeedTest*) {
            fEvents.push_back("finished");
            fRowsAtFinish = StoredRows().size();
        });
        TAutoSpeedTest::ErrorListeners.Add(owner,
                                           [this](TSpeedTest*) { fEvents.push_back("error"); });
        TAutoSpeedTest::ServerInfoListeners.Add(
            owner, [this](TSpeedTest*) { fEvents.push_back("ready"); });
    }

    // The shared test is freed first, before listeners, configuration and database are reset.
    void TearDown() override {
        FreeAutoSpeedTest();
        for (auto* list : {&TAutoSpeedTest::StartedListeners, &TAutoSpeedTest::FinishedListeners,
                           &TAutoSpeedTest::ErrorListeners, &TAutoSpeedTest::ServerInfoListeners})
            list->Remove(this);
        SetAutoSpeedTestConfig(TSpeedTestConfig::FromBuild());
        TVelquarDB::SetInstanceForTesting(nullptr);
    }

    // When the fake cannot start, it sets Reason and this returns false, and the tests then skip;
    // an empty provider name is used to check NULL storage.
    bool StartFake(const QString& isp = QStringLiteral("Example Net")) {
        fFake = std::make_unique<TSpeedTestFake>(
            QJsonObject{{"meta", MetaJson("AMS", "198.51.100.7", isp)},
                        {"locations", LocationsJson()},
                        {"rate", TSpeedTestFake::kQuickRate}});
        return fFake->Reason.isEmpty();
    }

    // Succeeds once at least one event of that name has been logged, or fails after timeoutMs.
    bool WaitForEvent(const std::string& name, int timeoutMs = 60000) {
        return WaitUntil([&] { return std::count(fEvents.begin(), fEvents.end(), name) > 0; },
                         timeoutMs);
    }

    QTemporaryDir fDir;
    std::unique_ptr<TSpeedTestFake> fFake;
    std::vector<std::string> fEvents;
    // Starts as spDownload so the spIdle expectation can only pass if the started listener
    // actually ran.
    TSpeedTestPhase fPhaseAtStart = spDownload;
    size_t fRowsAtFinish = 0;
};

TEST_F(AutoSpeedTestTest, StoresValidRunBeforeTellingListeners) {
    if (!StartFake(QString()))
        GTEST_SKIP() << fFake->Reason.toStdString();
    SetAutoSpeedTestConfig(fFake->QuickRunConfig(-1));
    // This first call makes the shared test exist; it is not ready until its "ready" event
    // arrives.
    AutoSpeedTest();
    ASSERT_TRUE(WaitForEvent("ready"));
    TAutoSpeedTest& test = AutoSpeedTest();
    ASSERT_TRUE(test.IsReady());
    test.Start();
    // Started listeners run inside Start, so "started" is the last event as soon as Start returns.
    EXPECT_EQ(fEvents.back(), "started");
    EXPECT_EQ(fPhaseAtStart, spIdle) << "listeners run before the thread wakes";
    EXPECT_FALSE(test.IsReady());
    ASSERT_TRUE(WaitForEvent("finished", 120000));
    EXPECT_TRUE(test.FResultStored);
    EXPECT_TRUE(test.IsReady());
    EXPECT_FALSE(test.FCurrentItem);
    EXPECT_EQ(fRowsAtFinish, 1u) << "the row is there when the listeners run";
    const auto rows = StoredRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ping, 0) << "an unreachable ping target stores 0";
    EXPECT_GT(rows[0].avgIn, 0);
    EXPECT_GT(rows[0].avgOut, 0);
    EXPECT_GE(rows[0].maxIn, rows[0].avgIn);
    EXPECT_GE(rows[0].maxOut, rows[0].avgOut);
    EXPECT_EQ(rows[0].ip, "198.51.100.7");
    EXPECT_EQ(rows[0].location, "Amsterdam");
    EXPECT_TRUE(rows[0].ispIsNull) << "an empty provider is stored as NULL";
}

TEST_F(AutoSpeedTestTest, RunCancelledDuringUploadStoresNothing) {
    if (!StartFake())
        GTEST_SKIP() << fFake->Reason.toStdString();
    SetAutoSpeedTestConfig(fFake->QuickRunConfig());
    AutoSpeedTest();
    ASSERT_TRUE(WaitForEvent("ready"));
    AutoSpeedTest().Start();
    // Waits for the upload phase so the cancel hits a run that has already measured download.
    ASSERT_TRUE(WaitUntil([] { return AutoSpeedTest().Phase() == spUpload; }));
    AutoSpeedTest().Cancel();
    ASSERT_TRUE(WaitForEvent("finished"));
    EXPECT_FALSE(AutoSpeedTest().FResultStored);
    EXPECT_FALSE(AutoSpeedTest().FBusy);
    EXPECT_TRUE(StoredRows().empty());
}

TEST_F(AutoSpeedTestTest, FailedLookupWaitsForRestart) {
    if (!StartFake())
        GTEST_SKIP() << fFake->Reason.toStdString();
    TSpeedTestConfig broken = fFake->QuickRunConfig();
    // A CA file that does not exist makes the server lookup fail, which must raise "error", leave
    // the test not ready and set the error text.
    broken.CAFile = fFake->Path("missing-ca.pem");
    SetAutoSpeedTestConfig(broken);
    AutoSpeedTest();
    ASSERT_TRUE(WaitForEvent("error"));
    EXPECT_FALSE(AutoSpeedTest().IsReady());
    EXPECT_FALSE(AutoSpeedTest().FErrorText.isEmpty());
    SetAutoSpeedTestConfig(fFake->QuickRunConfig());
    // The listener lists are static members, so the replacement test reports to the same
    // listeners.
    RestartAutoSpeedTest();
    ASSERT_TRUE(WaitForEvent("ready")) << "listeners hear the replacement test";
    EXPECT_TRUE(AutoSpeedTest().IsReady());
    EXPECT_EQ(AutoSpeedTest().ServerLocation(), "Amsterdam");
}

TEST(SpeedTestItem, ValidOnlyWithAllFourRates) {
    // Every field the loop below clears is non-zero here.
    const TSpeedTestItem full{0, 0, 1, 2, 3, 4, {}, {}};
    EXPECT_TRUE(full.IsValid());
    // Each pass zeroes one rate in a copy; any single zero rate must make the item invalid.
    for (uint64_t TSpeedTestItem::*rate : {&TSpeedTestItem::FAvgIn, &TSpeedTestItem::FAvgOut,
                                           &TSpeedTestItem::FMaxIn, &TSpeedTestItem::FMaxOut}) {
        TSpeedTestItem item = full;
        item.*rate = 0;
        EXPECT_FALSE(item.IsValid());
    }
}

} // namespace
