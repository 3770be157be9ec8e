// The interface list on real interfaces: two network namespaces made by the test, joined by
// veth pairs. Namespace A holds enp3s0 (up, two IPv4 addresses, one IPv6 address, default
// route through B) and enp5s0 (down); B holds their peers. Traffic only flows between them.
#include "NamespaceTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// kSecondAddr4 sits on a /25 beside kLocalAddr4's /24, so the list must carry two different masks;
// kPeerAddr4 is B's end of the pair and A's default gateway.
const QString kLocalAddr4 = QStringLiteral("10.77.3.1");
const QString kSecondAddr4 = QStringLiteral("10.77.4.1");
const QString kPeerAddr4 = QStringLiteral("10.77.3.2");
const QString kLocalAddr6 = QStringLiteral("fd77:3::1");
const QString kHWAddr = QStringLiteral("02:00:00:00:03:00");

// Byte and packet counts of one interface, filled either from ip's statistics or from a list item,
// so the two sources compare field by field.
struct TCounters {
    qint64 RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0;
};

class IfListNamespace : public NetNamespaceTest {
protected:
    // Only enp5s0 stays down while its peer enp6s0 is up, so A's list must leave it out. With
    // address generation set to none, neither end of the first pair gets an automatic IPv6
    // link-local address, and nodad makes kLocalAddr6 usable at once, so ipv6 holds exactly one
    // entry.
    void SetUp() override {
        NetNamespaceTest::SetUp();
        if (IsSkipped())
            return;
        IpAll({
            {"-n", fA, "link", "add", "enp3s0", "address", kHWAddr, "type", "veth", "peer", "name",
             "enp4s0", "netns", fB},
            {"-n", fA, "link", "add", "enp5s0", "type", "veth", "peer", "name", "enp6s0", "netns",
             fB},
            {"-n", fA, "link", "set", "enp3s0", "addrgenmode", "none"},
            {"-n", fB, "link", "set", "enp4s0", "addrgenmode", "none"},
            {"-n", fA, "addr", "add", kLocalAddr4 + "/24", "dev", "enp3s0"},
            {"-n", fA, "addr", "add", kSecondAddr4 + "/25", "dev", "enp3s0"},
            {"-n", fA, "addr", "add", kLocalAddr6 + "/64", "dev", "enp3s0", "nodad"},
            {"-n", fA, "addr", "add", "10.77.5.1/24", "dev", "enp5s0"},
            {"-n", fB, "addr", "add", kPeerAddr4 + "/24", "dev", "enp4s0"},
            {"-n", fA, "link", "set", "lo", "up"},
            {"-n", fA, "link", "set", "enp3s0", "up"},
            {"-n", fB, "link", "set", "enp4s0", "up"},
            {"-n", fB, "link", "set", "enp6s0", "up"},
            {"-n", fA, "route", "add", "default", "via", kPeerAddr4, "dev", "enp3s0"},
        });
        // Stops when a step above failed fatally, so the carrier wait does not run on a half-built
        // pair.
        if (HasFatalFailure())
            return;
        // Carrier comes only when both ends of the pair are up; before that, traffic and the
        // list's view could lag the setup.
        ASSERT_TRUE(WaitForCarrier());
    }

    // Runs the list tool inside a namespace.
    std::optional<QByteArray> InNamespace(const QString& ns, const QStringList& arguments) {
        // The tool runs through ip netns exec so that it sees namespace A or B instead of the
        // test's own interfaces; a failed run leaves no output and sets fError.
        return Ip(QStringList{"netns", "exec", ns, QStringLiteral(VQ_IFLIST_TOOL)} + arguments);
    }

    // A missing output yields an empty array after a recorded failure, so the callers' size checks
    // fail instead of reading a null document.
    QJsonArray Json(const std::optional<QByteArray>& output) {
        EXPECT_TRUE(output) << fError.toStdString();
        return output ? QJsonDocument::fromJson(*output).array() : QJsonArray();
    }

    // The interface list of namespace A, as the tool prints it.
    QJsonArray Snapshot() { return Json(InNamespace(fA, {"dump"})); }

    // What ip reports for one interface of namespace A.
    QJsonObject IpLink(const QString& name, const char* what) {
        // `what` is "link" or "addr"; -j and -s ask for JSON with statistics, and the single entry
        // for that device is taken.
        return Json(Ip({"-n", fA, "-j", "-s", what, "show", "dev", name})).at(0).toObject();
    }

    // Polls up to 50 times, 100 ms apart, about five seconds in all.
    bool WaitForCarrier() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (IpLink("enp3s0", "link")["flags"].toArray().contains("LOWER_UP"))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    TCounters IpCounters() {
        const QJsonObject stats = IpLink("enp3s0", "link")["stats64"].toObject();
        const QJsonObject rx = stats["rx"].toObject(), tx = stats["tx"].toObject();
        return {rx["bytes"].toInteger(), tx["bytes"].toInteger(), rx["packets"].toInteger(),
                tx["packets"].toInteger()};
    }
};

// The same four counters as IpCounters, under the tool's field names.
TCounters ItemCounters(const QJsonObject& item) {
    return {item["rxBytes"].toInteger(), item["txBytes"].toInteger(), item["rxPackets"].toInteger(),
            item["txPackets"].toInteger()};
}

QStringList Texts(const QJsonValue& array) {
    QStringList texts;
    for (const QJsonValue& value : array.toArray())
        texts << value.toString();
    return texts;
}

QString PrefixToMask(int prefix) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mask >> 24)
        .arg(mask >> 16 & 0xFF)
        .arg(mask >> 8 & 0xFF)
        .arg(mask & 0xFF);
}

// Each field is checked twice: against what ip reports now and against the values SetUp gave, so a
// mistake shared by both readings still shows.
TEST_F(IfListNamespace, ListMatchesWhatIpReports) {
    const QJsonArray list = Snapshot();
    ASSERT_EQ(list.size(), 1) << QJsonDocument(list).toJson().toStdString();
    const QJsonObject item = list[0].toObject();
    EXPECT_EQ(item["name"].toString(), "enp3s0");

    const QJsonObject link = IpLink("enp3s0", "addr");
    EXPECT_EQ(item["index"].toInteger(), link["ifindex"].toInteger());
    EXPECT_EQ(item["hwaddr"].toString(), link["address"].toString().toUpper());
    EXPECT_EQ(item["hwaddr"].toString(), kHWAddr.toUpper());
    QStringList ipv4, masks, ipv6;
    for (const QJsonValue& info : link["addr_info"].toArray()) {
        const QJsonObject address = info.toObject();
        // Every entry that is not inet counts as IPv6, the only other family SetUp adds.
        if (address["family"].toString() == "inet") {
            ipv4 << address["local"].toString();
            masks << PrefixToMask(address["prefixlen"].toInt());
        } else {
            ipv6 << address["local"].toString();
        }
    }
    EXPECT_EQ(Texts(item["ipv4"]), ipv4);
    EXPECT_EQ(Texts(item["ipv4"]), QStringList({kLocalAddr4, kSecondAddr4}));
    EXPECT_EQ(Texts(item["masks"]), masks);
    EXPECT_EQ(Texts(item["masks"]), QStringList({"255.255.255.0", "255.255.255.128"}));
    EXPECT_EQ(Texts(item["ipv6"]), ipv6);
    EXPECT_EQ(Texts(item["ipv6"]), QStringList({kLocalAddr6}));
    EXPECT_EQ(Texts(item["gateways"]), QStringList({kPeerAddr4}));
    EXPECT_EQ(item["description"].toString(), "Ethernet (enp3s0)");
    EXPECT_EQ(item["text"].toString(), "Ethernet (enp3s0)");
    EXPECT_FALSE(item["wireless"].toBool());

    // The interfaces left out do exist: the one that is down and loopback.
    EXPECT_FALSE(IpLink("enp5s0", "link")["flags"].toArray().contains("UP"));
    EXPECT_TRUE(IpLink("lo", "link")["flags"].toArray().contains("UP"));
}

// Counters only grow, so the tool's reading, taken between two ip readings, must lie between them.
TEST_F(IfListNamespace, CountersFollowTrafficAcrossThePair) {
    const TCounters ipBefore = IpCounters();
    const QJsonArray first = Snapshot();
    const TCounters ipAfter = IpCounters();
    ASSERT_EQ(first.size(), 1);
    const TCounters start = ItemCounters(first[0].toObject());
    EXPECT_TRUE(ipBefore.RxBytes <= start.RxBytes && start.RxBytes <= ipAfter.RxBytes);
    EXPECT_TRUE(ipBefore.TxBytes <= start.TxBytes && start.TxBytes <= ipAfter.TxBytes);
    EXPECT_TRUE(ipBefore.RxPackets <= start.RxPackets && start.RxPackets <= ipAfter.RxPackets);
    EXPECT_TRUE(ipBefore.TxPackets <= start.TxPackets && start.TxPackets <= ipAfter.TxPackets);

    // Example: the 40 sent datagrams make at least 40 × (1000 + 42) = 41680 bytes on enp3s0; the
    // 25 received make at least 25 × 642 = 16050.
    constexpr int kSent = 40, kSentSize = 1000, kReceived = 25, kReceivedSize = 600;
    // UDP, IPv4 and Ethernet headers around each payload.
    constexpr int kOverhead = 8 + 20 + 14;
    ASSERT_TRUE(InNamespace(
        fA, {"send", kPeerAddr4, "9", QString::number(kSent), QString::number(kSentSize)}))
        << fError.toStdString();
    // B sends to A's enp3s0 address, so these datagrams are A's received traffic.
    ASSERT_TRUE(InNamespace(
        fB, {"send", kLocalAddr4, "9", QString::number(kReceived), QString::number(kReceivedSize)}))
        << fError.toStdString();

    // The first datagrams wait for address resolution; give the kernel a moment.
    TCounters delta;
    // Up to 30 snapshots, 100 ms apart, until both directions have reached their counts.
    for (int attempt = 0; attempt < 30; ++attempt) {
        const QJsonArray now = Snapshot();
        ASSERT_EQ(now.size(), 1);
        const TCounters end = ItemCounters(now[0].toObject());
        delta = {end.RxBytes - start.RxBytes, end.TxBytes - start.TxBytes,
                 end.RxPackets - start.RxPackets, end.TxPackets - start.TxPackets};
        if (delta.TxPackets >= kSent && delta.RxPackets >= kReceived)
            break;
        QThread::msleep(100);
    }
    EXPECT_GE(delta.TxPackets, kSent);
    EXPECT_GE(delta.TxBytes, kSent * (kSentSize + kOverhead));
    EXPECT_GE(delta.RxPackets, kReceived);
    EXPECT_GE(delta.RxBytes, kReceived * (kReceivedSize + kOverhead));
    // Beyond the datagrams only address resolution and port-unreachable replies flow.
    EXPECT_LE(delta.TxPackets, kSent + kReceived + 10);
    // Received: B's 25 datagrams plus replies to A's 40, with the same margin of 10.
    EXPECT_LE(delta.RxPackets, kReceived + kSent + 10);
}

} // namespace
