/*
 * Tests the JSON text of the SNMP and UPnP configuration records and the polling thread of remote
 * devices. The SNMP cases build a record with ConfigOfVersion and save it with SaveToJSON. They
 * check the exact text, and that LoadFromJSON followed by another save gives the same text back.
 * Other cases feed partial, mistyped or broken text and check which members are read, reset to
 * defaults or left as they were. TimedDevice stands in for a router: its Poll logs its start time
 * under a mutex, sleeps, and then either throws or calls SetReading. This lets the tests time the
 * polls, watch the error and reading flags, and time the destructor.
 */
#include "Core.Monitoring.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// Fills every member, the SNMPv3 ones included, whatever the version, so the expected texts show
// which members each version writes; the interface name holds quotes so that escaping is checked
// too.
TSNMPConfig ConfigOfVersion(int version) {
    TSNMPConfig config;
    config.WanIfName = QStringLiteral("eth0 \"wan\"");
    config.CommInfo.Target = QStringLiteral("127.0.0.1");
    config.CommInfo.Version = version;
    config.CommInfo.Community = QStringLiteral("c");
    config.CommInfo.Username = QStringLiteral("u");
    config.CommInfo.AuthPass = QStringLiteral("a");
    config.CommInfo.PrivPass = QStringLiteral("p");
    config.CommInfo.AuthPriv = 2;
    config.CommInfo.AuthType = 1;
    config.CommInfo.PrivType = 4;
    return config;
}

// Versions 1 and 2 write the community, version 3 writes the user, password and type members
// instead, and version 7 writes neither; each text must also come back unchanged after a load and
// a second save.
TEST(SNMPConfigTest, TheTextHoldsTheMembersOfItsVersionInOrder) {
    const struct {
        int Version;
        const char* Text;
    } cases[] = {
        {1, R"({"wanifname":"eth0 \"wan\"","target":"127.0.0.1","version":1,"community":"c"})"},
        {2, R"({"wanifname":"eth0 \"wan\"","target":"127.0.0.1","version":2,"community":"c"})"},
        {3, R"({"wanifname":"eth0 \"wan\"","target":"127.0.0.1","version":3,"username":"u",)"
            R"("authpass":"a","privpass":"p","authpriv":2,"authtype":1,"privtype":4})"},
        {7, R"({"wanifname":"eth0 \"wan\"","target":"127.0.0.1","version":7})"},
    };
    for (const auto& c : cases) {
        const QString text = ConfigOfVersion(c.Version).SaveToJSON();
        EXPECT_EQ(text, QString::fromUtf8(c.Text));
        TSNMPConfig read;
        // read starts from defaults, so an equal second save shows that every written member was
        // read back.
        read.LoadFromJSON(text);
        EXPECT_EQ(read.SaveToJSON(), text);
    }
}

// SNMPv3 passwords kept in the secret store: the text names their item instead.
TEST(SNMPConfigTest, ASecretKeyTakesThePlaceOfThePasswords) {
    TSNMPConfig config = ConfigOfVersion(3);
    EXPECT_TRUE(config.HoldsPasswords());
    // PasswordsSecret is taken while the record still holds the passwords; once SecretKey is set,
    // HoldsPasswords turns false and the saved text has secret where authpass and privpass stood.
    const QString secret = config.PasswordsSecret();
    config.SecretKey = QStringLiteral("SNMPv3 k");
    EXPECT_FALSE(config.HoldsPasswords());
    const QString text = config.SaveToJSON();
    EXPECT_EQ(text, QStringLiteral(R"({"wanifname":"eth0 \"wan\"","target":"127.0.0.1",)"
                                   R"("version":3,"username":"u","secret":"SNMPv3 k",)"
                                   R"("authpriv":2,"authtype":1,"privtype":4})"));

    TSNMPConfig read;
    ASSERT_TRUE(read.LoadFromJSON(text));
    EXPECT_EQ(read.SecretKey, config.SecretKey);
    EXPECT_TRUE(read.CommInfo.AuthPass.isEmpty());
    // A secret text such as [1] is refused; the one taken above restores both passwords, and the
    // text saved afterwards is unchanged because the secret key still stands in their place.
    EXPECT_FALSE(read.TakePasswordsSecret(QStringLiteral("[1]")));
    ASSERT_TRUE(read.TakePasswordsSecret(secret));
    EXPECT_EQ(read.CommInfo.AuthPass, QStringLiteral("a"));
    EXPECT_EQ(read.CommInfo.PrivPass, QStringLiteral("p"));
    EXPECT_EQ(read.SaveToJSON(), text);

    // A text that names an item takes no passwords of its own.
    ASSERT_TRUE(read.LoadFromJSON(QString(text).replace(
        QStringLiteral("\"secret\""), QStringLiteral("\"authpass\":\"x\",\"secret\""))));
    EXPECT_TRUE(read.CommInfo.AuthPass.isEmpty());
    // Other versions have no such member.
    ASSERT_TRUE(read.LoadFromJSON(QStringLiteral(R"({"version":2,"secret":"s"})")));
    // The version-2 text's secret member is not read, so the load leaves SecretKey empty even
    // though read held a key before.
    EXPECT_TRUE(read.SecretKey.isEmpty());
}

TEST(SNMPConfigTest, ReadingFillsMissingMembersWithTheirDefaults) {
    TSNMPConfig config;
    // A version written as a string does not fail the load: the version falls back to 1, the
    // community is read, and username is not, since version 1 has no user.
    config.LoadFromJSON(QStringLiteral(R"({"version":"2","community":"x","username":"u"})"));
    EXPECT_EQ(config.CommInfo.Version, 1);
    EXPECT_EQ(config.CommInfo.Community, QStringLiteral("x"));
    EXPECT_TRUE(config.CommInfo.Username.isEmpty());
    EXPECT_TRUE(config.WanIfName.isEmpty());

    // A wrong-typed interface name just leaves it empty, and authpriv 258 is read as 2, the value
    // in its low byte.
    config.LoadFromJSON(QStringLiteral(R"({"wanifname":5,"version":3,"authpriv":258})"));
    EXPECT_TRUE(config.WanIfName.isEmpty());
    EXPECT_EQ(config.CommInfo.AuthPriv, 2);
    // Version 3 reads no community: the record's default stays.
    EXPECT_EQ(config.CommInfo.Community, QStringLiteral("public"));
}

TEST(SNMPConfigTest, TextThatCannotBeReadKeepsTheConfiguration) {
    // Each bad text, from empty input and non-objects to cut-off JSON and members of the wrong
    // type, must fail as a whole, so the record still saves the good version-3 text loaded just
    // before it.
    const QString good = ConfigOfVersion(3).SaveToJSON();
    for (const char* bad : {"", "not json", "[1,2]", "{\"target\":", R"({"target":1})",
                            R"({"version":3,"username":[]})", R"({"version":3,"authtype":"1"})",
                            R"({"version":2,"community":null})", R"({"version":3,"secret":5})"}) {
        TSNMPConfig config;
        config.LoadFromJSON(good);
        config.LoadFromJSON(QLatin1String(bad));
        EXPECT_EQ(config.SaveToJSON(), good) << bad;
    }
}

TEST(SNMPConfigTest, LoadingResetsThePollState) {
    // These members stand for state left behind by earlier polls; any load resets them,
    // MaxRepetitions back to 50 and the rest to empty or zero.
    TSNMPConfig config;
    config.CommInfo.MaxRepetitions = 0;
    config.CommInfo.InstanceCached = true;
    config.CommInfo.DescrOID = QStringLiteral("1.3.6.1.2.1.2.2.1.2.4");
    config.CommInfo.RequestId = 77;
    config.LoadFromJSON(QStringLiteral(R"({"wanifname":"wan","target":"r","version":2})"));
    EXPECT_EQ(config.CommInfo.MaxRepetitions, 50);
    EXPECT_FALSE(config.CommInfo.InstanceCached);
    EXPECT_TRUE(config.CommInfo.DescrOID.isEmpty());
    EXPECT_EQ(config.CommInfo.RequestId, 0);
}

TEST(UPnPConfigTest, TextRoundTripsAndEscapes) {
    TUPnPConfig config;
    config.Udn = QStringLiteral("uuid:1234");
    config.Name = QStringLiteral("Box\\1\n\x01 ü");
    const QString text = config.SaveToJSON();
    EXPECT_EQ(text, QStringLiteral("{\"udn\":\"uuid:1234\",\"name\":\"Box\\\\1\\n\\u0001 ü\"}"));
    TUPnPConfig read;
    read.LoadFromJSON(text);
    EXPECT_EQ(read.Udn, config.Udn);
    EXPECT_EQ(read.Name, config.Name);
    // A member missing from the text is reset, so the udn goes empty; a udn of the wrong type
    // instead fails the load and leaves the name alone.
    read.LoadFromJSON(QStringLiteral("{\"name\":\"other\"}"));
    EXPECT_TRUE(read.Udn.isEmpty());
    EXPECT_EQ(read.Name, QStringLiteral("other"));
    read.LoadFromJSON(QStringLiteral("{\"udn\":3}"));
    EXPECT_EQ(read.Name, QStringLiteral("other"));
}

// The stored text is kept as it is, so nothing of the row is lost; polling reports it.
TEST(SNMPDeviceTest, AnUnreadableConfigurationIsKeptAsStored) {
    TSNMPDevice device;
    // The unreadable text is kept and returned unchanged, while ToString then gives a single
    // space.
    device.SetConfig(QStringLiteral("garbage"));
    EXPECT_EQ(device.GetConfig(), QStringLiteral("garbage"));
    EXPECT_EQ(device.ToString(), QStringLiteral(" "));
}

// A device whose polls take a set time, record when they start and may throw.
class TimedDevice : public TRemoteDevice {
public:
    // The clock starts with the device, so each entry in Starts counts milliseconds since
    // construction.
    explicit TimedDevice(int pollMs) : fPollMs(pollMs) { fClock.start(); }
    // Ends the polling thread here, before this class's members that Poll uses are destroyed, as
    // the base destructor runs only after them.
    ~TimedDevice() override { TerminateAndWait(); }

    void SetConfig(const QString&) override {}
    QString GetConfig() const override { return {}; }
    QString ToString() const override { return {}; }

    // Returns a copy taken under the lock, since the polling thread appends to fStarts at the same
    // time.
    std::vector<qint64> Starts() const {
        std::lock_guard lock(fLock);
        return fStarts;
    }
    // Atomic because the test thread sets it while the polling thread reads it.
    std::atomic<bool> Fail{false};

protected:
    void Poll() override {
        {
            std::lock_guard lock(fLock);
            // The start is recorded before the sleep, so the gap between two starts measures the
            // scheduling of polls and not only their length.
            fStarts.push_back(fClock.elapsed());
        }
        QThread::msleep(fPollMs);
        if (Fail)
            throw EVelquarError(QStringLiteral("router gone"));
        // Reached only when no throw came first; the tests check BytesIn 1000, BytesOut 2000 and
        // PacketsOut 20 from this reading.
        SetReading(1000, 2000, 10, 20, false);
    }

private:
    int fPollMs;
    QElapsedTimer fClock;
    mutable std::mutex fLock;
    std::vector<qint64> fStarts;
};

TEST(RemoteDeviceTest, PollsStartOnceASecondOrAtOnceAfterALongPoll) {
    const struct {
        int PollMs;
        qint64 Gap;
    } cases[] = {{200, 1000}, {1500, 1500}};
    for (const auto& c : cases) {
        TimedDevice device(c.PollMs);
        device.Start();
        while (device.Starts().size() < 3)
            QThread::msleep(20);
        const auto starts = device.Starts();
        for (size_t i = 1; i < 3; ++i) {
            // The bounds allow 5 ms early and 150 ms late for the clock and the scheduler.
            EXPECT_GE(starts[i] - starts[i - 1], c.Gap - 5) << c.PollMs;
            EXPECT_LT(starts[i] - starts[i - 1], c.Gap + 150) << c.PollMs;
        }
    }
}

TEST(RemoteDeviceTest, AFailingPollLeavesNoReadingUntilAPollReadsAgain) {
    // Polls take no time, so Wake alone decides how soon the next one runs.
    TimedDevice device(0);
    EXPECT_FALSE(device.HasReading()) << "no poll yet";
    device.Start();
    while (!device.HasReading())
        QThread::msleep(10);
    device.Fail = true;
    // Wake runs the next poll now instead of after the second's wait, which keeps each wait well
    // inside its limit.
    device.Wake();
    QElapsedTimer waited;
    waited.start();
    while (!device.Error() && waited.elapsed() < 3000)
        QThread::msleep(10);
    EXPECT_TRUE(device.Error());
    // An error clears HasReading but keeps the counters of the last good reading.
    EXPECT_FALSE(device.HasReading());
    EXPECT_EQ(device.BytesIn(), 1000u) << "the last reading stands";
    EXPECT_EQ(device.PacketsOut(), 20u);

    device.Fail = false;
    device.Wake();
    while (device.Error() && waited.elapsed() < 6000)
        QThread::msleep(10);
    EXPECT_FALSE(device.Error());
    EXPECT_TRUE(device.HasReading());

    // Resetting leaves both the counters and the reading of a remote device as they were.
    device.ResetCounters();
    EXPECT_EQ(device.BytesOut(), 2000u) << "a router's counters are its own";
    EXPECT_TRUE(device.HasReading());
}

TEST(RemoteDeviceTest, DestroyingAWaitingDeviceEndsAtOnce) {
    QElapsedTimer clock;
    clock.start();
    {
        TimedDevice device(0);
        device.Start();
        while (device.Starts().empty())
            QThread::msleep(5);
    }
    // The destructor has to cut the one-second wait between polls short; 500 ms is well under that
    // wait.
    EXPECT_LT(clock.elapsed(), 500);
}

TEST(RemoteDeviceTest, TheFactoryMakesRouterDevicesOnly) {
    // Each unique pointer returned is a temporary that is freed at the end of its own check.
    EXPECT_NE(dynamic_cast<TSNMPDevice*>(NewRemoteDevice(akSNMP).get()), nullptr);
    EXPECT_EQ(NewRemoteDevice(akLocal), nullptr);
}

} // namespace
