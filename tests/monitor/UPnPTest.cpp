// UPnP discovery, descriptions and counters against a scripted gateway on loopback.

#include "AdapterTestSupport.h"
#include "Core.DateTime.h"
#include "Core.Monitoring.h"
#include "Core.UPnP.h"
#include "Polling.h"
#include "UPnPGatewaySupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The scripted gateway listens on this loopback address, and descriptions and control URLs are
// only accepted when their host matches the address that answered the search.
const QString kGatewayHost = QStringLiteral("127.17.0.1");
// A second loopback host that serves a tempting description or control URL; tests check that it
// receives no request at all.
const QString kOtherHost = QStringLiteral("127.17.0.2");
const QString kLocalAddress = QStringLiteral("127.17.0.10");
const QString kScriptedWanUdn = QStringLiteral("uuid:wan-connection");

// Waits for the condition, at most five seconds.

TUPnPEndpoints EndpointsFor(const ScriptedGateway& gateway) {
    // Discovery settings aimed straight at one scripted gateway: the search is sent to its host
    // and its SSDP port instead of the multicast group.
    TUPnPEndpoints endpoints;
    endpoints.SearchAddress = gateway.Host();
    endpoints.SearchPort = gateway.SsdpPort();
    // Replaces the lookup of this machine's addresses with a fixed list, so the tests do not
    // depend on the host's interfaces.
    endpoints.LocalAddresses = [] {
        return std::vector<QString>{kLocalAddress};
    };
    // A 20 ms tick, compared with the 100 ms the namespace test uses, lets each WaitFor see
    // several discovery passes within its limit.
    endpoints.TickMs = 20;
    return endpoints;
}

// Copies of the tree's services, by UDN.
QMap<QString, TUPnPServiceItem> Services(TUPnPDiscovery& discovery) {
    // The copies are taken under the tree's lock and returned, so callers can inspect them after
    // the lock is released.
    QMap<QString, TUPnPServiceItem> services;
    std::lock_guard lock(discovery.Services);
    for (const auto& [usn, list] : discovery.Services.Lists)
        services.insert(list->Items);
    return services;
}

// Counts lists rather than services; a reply whose description was refused still leaves one empty
// list, which the refusal tests rely on.
size_t ListCount(TUPnPDiscovery& discovery) {
    std::lock_guard lock(discovery.Services);
    return discovery.Services.Lists.size();
}

// Builds an item by hand for the counter tests and skips discovery. Host is the gateway's own
// address, so the control URL passes the host check.
TUPnPServiceItem ItemOn(const ScriptedGateway& gateway) {
    return {QStringLiteral("urn:upnp-org:serviceId:WANCommonIFC1"),
            gateway.Url(QStringLiteral("/ctl")), QStringLiteral("Gateway"), gateway.Host()};
}

// --- descriptions ----------------------------------------------------------------------------

struct DescriptionCase {
    // The parameter name; each instantiation turns it into the test's name.
    const char* Name;
    QByteArray Body;
    // The URL the description was fetched from; relative control URLs are resolved against it
    // unless a URLBase is given.
    QString Location;
    // Expected UDN → control URL and friendly name; empty: no service.
    QString Udn;
    QString ControlURL;
    QString FriendlyName;
};

// Each DescriptionCase is parsed on its own list; no network is involved.
class DescriptionParsing : public testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionParsing, FindsTheWanCounterService) {
    const DescriptionCase& c = GetParam();
    TUPnPServiceList list(c.Location, QStringLiteral("192.0.2.1"));
    list.ParseDescription(c.Body);
    // An empty expected UDN means the body must give no items at all, whether it is not XML or has
    // no device.
    if (c.Udn.isEmpty()) {
        EXPECT_TRUE(list.Items.isEmpty());
        return;
    }
    // Exactly one key is expected. Duplicates under one UDN must collapse, and extra services must
    // not appear.
    ASSERT_EQ(list.Items.keys(), QStringList{c.Udn});
    EXPECT_EQ(list.Items[c.Udn].ControlURL, c.ControlURL);
    EXPECT_EQ(list.Items[c.Udn].FriendlyName, c.FriendlyName);
    EXPECT_EQ(list.Items[c.Udn].ServiceId, QStringLiteral("urn:upnp-org:serviceId:WANCommonIFC1"));
    EXPECT_EQ(list.Items[c.Udn].Host, QStringLiteral("192.0.2.1"));
}

// A device with no friendlyName whose two WANCommonInterfaceConfig services share UDN uuid:a. The
// expected result keeps c1 and an empty friendly name.
const QByteArray kNamelessTop = QByteArrayLiteral(
    "<root><device><UDN>uuid:a</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
    "service:WANCommonInterfaceConfig:1</serviceType><serviceId>urn:upnp-org:serviceId:"
    "WANCommonIFC1</serviceId><controlURL>c1</controlURL></service><service><serviceType>"
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>second"
    "</serviceId><controlURL>c2</controlURL></service></serviceList></device></root>");

INSTANTIATE_TEST_SUITE_P(
    UPnP, DescriptionParsing,
    testing::Values(
        DescriptionCase{"EmbeddedTwoLevelsDownWithRelativeControlURL",
                        ScriptedGateway::Description("Home Router", kScriptedWanUdn, "/ctl/IFC"),
                        "http://192.0.2.1:5000/rootDesc.xml", kScriptedWanUdn,
                        "http://192.0.2.1:5000/ctl/IFC", "Home Router"},
        DescriptionCase{"URLBaseWins",
                        ScriptedGateway::Description("Home Router", kScriptedWanUdn, "ctl",
                                                     "http://192.0.2.1:49000/igd/"),
                        "http://192.0.2.1:5000/rootDesc.xml", kScriptedWanUdn,
                        "http://192.0.2.1:49000/igd/ctl", "Home Router"},
        // Two services under one UDN: the first is kept and nothing raises.
        DescriptionCase{"NamelessTopAndDuplicateUdn", kNamelessTop, "http://192.0.2.1/d.xml",
                        "uuid:a", "http://192.0.2.1/c1", ""},
        DescriptionCase{"NotXml", "<html><body>login", "http://192.0.2.1/", "", "", ""},
        DescriptionCase{"NoDevice", "<root><URLBase>x</URLBase></root>", "http://192.0.2.1/", "",
                        "", ""}),
    [](const auto& test) { return std::string(test.param.Name); });

// Devices nested `depth` levels deep, the WAN counter service on level `serviceLevel` only.
QByteArray NestedDevices(int depth, int serviceLevel) {
    // Opening tags build up in document order, and closing tags build up in reverse so that the
    // nesting balances.
    QByteArray open;
    QByteArray close;
    for (int level = 1; level <= depth; ++level) {
        // Only the outer device is bare; each deeper one sits inside a deviceList. With depth 2
        // the result is <root><device><deviceList><device>…</device></deviceList></device></root>.
        open += level == 1 ? "<device>" : "<deviceList><device>";
        if (level == serviceLevel)
            open += "<UDN>uuid:deep</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
                    "service:WANCommonInterfaceConfig:1</serviceType><controlURL>c</controlURL>"
                    "</service></serviceList>";
        // Prepending puts the innermost closing tags first, mirroring the order in which the
        // opening tags were appended.
        close.prepend(level == 1 ? "</device>" : "</device></deviceList>");
    }
    return "<root>" + open + close + "</root>";
}

// Found says whether a service on the deepest level should be kept at that depth.
struct NestingCase {
    const char* Name;
    int Depth;
    bool Found;
};

// Each case nests the service at its deepest level, so the test shows how far the walk goes.
class DescriptionNesting : public testing::TestWithParam<NestingCase> {};

// The walk goes far deeper than gateways nest, and a description nested deeper than any
// stack holds neither crashes it nor adds what lies below its limit.
TEST_P(DescriptionNesting, WalksEmbeddedDevicesToALimit) {
    TUPnPServiceList list(QStringLiteral("http://192.0.2.1/d.xml"), QStringLiteral("192.0.2.1"));
    // Depth is passed as the service level too, so the UDN appears only on the innermost device.
    list.ParseDescription(NestedDevices(GetParam().Depth, GetParam().Depth));
    EXPECT_EQ(list.Items.contains(QStringLiteral("uuid:deep")), GetParam().Found);
}

// Sixteen levels are found and seventeen are not, which pins the limit. Twenty thousand levels
// checks that a very deep document is handled without crashing and adds nothing.
INSTANTIATE_TEST_SUITE_P(UPnP, DescriptionNesting,
                         testing::Values(NestingCase{"ThreeLevels", 3, true},
                                         NestingCase{"SixteenLevels", 16, true},
                                         NestingCase{"SeventeenLevels", 17, false},
                                         NestingCase{"TwentyThousandLevels", 20000, false}),
                         [](const auto& test) { return std::string(test.param.Name); });

// --- URLs ------------------------------------------------------------------------------------

struct UrlCase {
    const char* Name;
    const char* Url;
    bool Allowed;
};

// UPnPCheckedURL returns an empty string for a refused URL, and the test turns that into a bool.
class UPnPUrlCheck : public testing::TestWithParam<UrlCase> {};

TEST_P(UPnPUrlCheck, OnlyPlainHttpToTheAnsweringHost) {
    EXPECT_EQ(!UPnPCheckedURL(QLatin1String(GetParam().Url), QStringLiteral("192.0.2.1")).isEmpty(),
              GetParam().Allowed);
}

// Only an absolute http URL whose host is exactly the answering address passes. Schemes other than
// http, other hosts, names, user info and relative paths are all refused.
INSTANTIATE_TEST_SUITE_P(
    UPnP, UPnPUrlCheck,
    testing::Values(UrlCase{"SameHost", "http://192.0.2.1:5000/rootDesc.xml", true},
                    UrlCase{"SameHostDefaultPort", "http://192.0.2.1/d.xml", true},
                    UrlCase{"Https", "https://192.0.2.1/d.xml", false},
                    UrlCase{"File", "file:///etc/passwd", false},
                    UrlCase{"OtherHost", "http://192.0.2.7/d.xml", false},
                    UrlCase{"HostName", "http://localhost/d.xml", false},
                    // Names that an address text reads the answering host's address from.
                    UrlCase{"NameStartingWithTheAddress", "http://192.0.2.1.example/d.xml", false},
                    UrlCase{"NameOfTheAddressAndMore", "http://192.0.2.1.1/d.xml", false},
                    UrlCase{"UserInfo", "http://user@192.0.2.1/d.xml", false},
                    UrlCase{"Relative", "/d.xml", false}),
    [](const auto& test) { return std::string(test.param.Name); });

// --- discovery -------------------------------------------------------------------------------

class UPnPDiscoveryTest : public testing::Test {
protected:
    // The description is served at /desc.xml and every other path gets counter replies. Variants
    // of this fixture replace this handler in their own test body.
    void SetUp() override {
        fGateway.SetHttpHandler([this](const THttpRequestSeen& request) {
            if (request.Path == "/desc.xml")
                return THttpAnswer{200, ScriptedGateway::Description(QStringLiteral("Home Router"),
                                                                     kScriptedWanUdn, "/ctl")};
            // The arguments give bytes sent from fSent, 2000 bytes received, 30 packets sent and
            // 40 received, as the counter and device tests expect.
            return CounterAnswer(request, fSent, 2000, 30, 40);
        });
    }

    // A fresh discovery against this fixture's gateway, already started.
    std::unique_ptr<TUPnPDiscovery> StartDiscovery() {
        auto discovery = std::make_unique<TUPnPDiscovery>(EndpointsFor(fGateway));
        discovery->start();
        return discovery;
    }

    ScriptedGateway fGateway{kGatewayHost};
    // Atomic because the test stores a new value while the gateway answers. The handler reads it
    // at each request, so a store shows up in the next reply.
    std::atomic<uint64_t> fSent{1000};
};

// Goes from search through description to a live counter query: bytes sent come from fSent (1000)
// and packets received come from the handler (40).
TEST_F(UPnPDiscoveryTest, SearchesAndKeepsTheGatewaysCounterService) {
    const auto discovery = StartDiscovery();
    ASSERT_TRUE(WaitFor([&] { return Services(*discovery).contains(kScriptedWanUdn); }));
    const TUPnPServiceItem item = Services(*discovery)[kScriptedWanUdn];
    EXPECT_EQ(item.FriendlyName, QStringLiteral("Home Router"));
    EXPECT_EQ(item.ControlURL, fGateway.Url(QStringLiteral("/ctl")));
    EXPECT_EQ(item.Host, kGatewayHost);
    EXPECT_EQ(UPnPGetTotalBytesSent(item), 1000u);
    EXPECT_EQ(UPnPGetTotalPacketsReceived(item), 40u);
}

TEST_F(UPnPDiscoveryTest, ALowerCaseLocationHeaderIsAccepted) {
    // The reply spells its header "location", so header names must be matched without regard to
    // case.
    fGateway.SetSearchReplies({ScriptedGateway::SearchReply(
        QStringLiteral("uuid:gw::igd"), fGateway.Url(QStringLiteral("/desc.xml")), "location")});
    const auto discovery = StartDiscovery();
    EXPECT_TRUE(WaitFor([&] { return Services(*discovery).contains(kScriptedWanUdn); }));
}

// Two replies naming one device (under different USNs) are both stored, and a broken reply
// before them stops nothing.
TEST_F(UPnPDiscoveryTest, RepliesWithOneUdnDoNotStopDiscovery) {
    // Both good replies point at the same description, so both lists parse to one UDN.
    const QString location = fGateway.Url(QStringLiteral("/desc.xml"));
    // The first reply is not a valid SSDP response. It must be skipped without ending the
    // discovery thread.
    fGateway.SetSearchReplies(
        {"garbage\r\n\r\n", ScriptedGateway::SearchReply(QStringLiteral("uuid:gw::a"), location),
         ScriptedGateway::SearchReply(QStringLiteral("uuid:gw::b"), location)});
    const auto discovery = StartDiscovery();
    // One list is kept per USN, so two USNs give two lists even though they name one device.
    ASSERT_TRUE(WaitFor([&] { return ListCount(*discovery) == 2; }));
    EXPECT_EQ(Services(*discovery).keys(), QStringList{kScriptedWanUdn});
    EXPECT_TRUE(discovery->isRunning());
}

struct RefusedLocation {
    const char* Name;
    // Location path on the gateway, or a full URL when it starts with a scheme.
    const char* Location;
};

// Reuses the discovery fixture but replaces the gateway's handler for each location.
class UPnPRefusedDescription : public UPnPDiscoveryTest,
                               public testing::WithParamInterface<RefusedLocation> {};

// The description is fetched only from the host that answered, only over http, without
// following redirects and only up to a size cap; any other list stays empty.
TEST_P(UPnPRefusedDescription, LeavesTheListEmpty) {
    // This host offers a valid description, so any request reaching it would show that a refusal
    // failed.
    ScriptedGateway other(kOtherHost);
    other.SetHttpHandler([](const THttpRequestSeen&) {
        return THttpAnswer{
            200, ScriptedGateway::Description(QStringLiteral("Evil"), kScriptedWanUdn, "/ctl")};
    });
    // The redirect points at the other host, and the huge answer puts 2 MiB of spaces before an
    // otherwise valid description, so only a size cap can refuse it.
    fGateway.SetHttpHandler([&](const THttpRequestSeen& request) {
        if (request.Path == "/redirect")
            return THttpAnswer{302, {}, "Location: " + other.Url("/d.xml").toUtf8() + "\r\n"};
        if (request.Path == "/huge")
            return THttpAnswer{200, QByteArray(2 * 1024 * 1024, ' ') +
                                        ScriptedGateway::Description(QStringLiteral("Big"),
                                                                     kScriptedWanUdn, "/ctl")};
        return THttpAnswer{404, {}};
    });
    QString location = QLatin1String(GetParam().Location);
    // "OTHER" stands for the other host's base URL. For example, "OTHER/d.xml" becomes that host's
    // /d.xml.
    location.replace(QStringLiteral("OTHER"), other.Url({}));
    // A bare path is made absolute on the scripted gateway: "/redirect" becomes
    // fGateway.Url("/redirect").
    if (location.startsWith(u'/'))
        location = fGateway.Url(location);
    fGateway.SetSearchReplies(
        {ScriptedGateway::SearchReply(QStringLiteral("uuid:gw::igd"), location)});
    const auto discovery = StartDiscovery();
    // The list for the reply still appears; waiting for it ensures the fetch was tried before
    // emptiness is checked.
    ASSERT_TRUE(WaitFor([&] { return ListCount(*discovery) == 1; }));
    EXPECT_TRUE(Services(*discovery).isEmpty());
    // Also proves that the 302 was not followed, because following it would have reached the other
    // host.
    EXPECT_TRUE(other.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(UPnP, UPnPRefusedDescription,
                         testing::Values(RefusedLocation{"OtherHost", "OTHER/d.xml"},
                                         RefusedLocation{"FileUrl", "file:///etc/passwd"},
                                         RefusedLocation{"Redirect", "/redirect"},
                                         RefusedLocation{"OverTheSizeCap", "/huge"}),
                         [](const auto& test) { return std::string(test.param.Name); });

// A slow description is fetched outside the tree's lock, so readers do not wait for it.
TEST_F(UPnPDiscoveryTest, ASlowDescriptionDoesNotHoldTheTree) {
    // The fourth field delays every answer by 1500 ms, so the description fetch stays in progress
    // for that long.
    fGateway.SetHttpHandler([](const THttpRequestSeen&) {
        return THttpAnswer{
            200,
            ScriptedGateway::Description(QStringLiteral("Slow"), kScriptedWanUdn, "/c"),
            {},
            1500};
    });
    const auto discovery = StartDiscovery();
    // Once the gateway has seen a request, the fetch is under way.
    ASSERT_TRUE(WaitFor([&] { return !fGateway.Requests().empty(); }));
    QElapsedTimer clock;
    clock.start();
    // ListCount takes the tree's lock. Getting it within 500 ms, while the 1500 ms fetch runs,
    // shows the fetch is not done under that lock.
    ListCount(*discovery);
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_TRUE(WaitFor([&] { return Services(*discovery).contains(kScriptedWanUdn); }));
}

TEST_F(UPnPDiscoveryTest, PurgeDropsListsNotRenewedFor300Seconds) {
    // Never started: HandleReply and Purge are called directly on this thread.
    TUPnPDiscovery discovery(EndpointsFor(fGateway));
    discovery.HandleReply(ScriptedGateway::SearchReply(QStringLiteral("uuid:gw::igd"),
                                                       fGateway.Url(QStringLiteral("/desc.xml"))),
                          kGatewayHost);
    ASSERT_EQ(ListCount(discovery), 1u);
    // TDateTime counts days, so 299.0 / 86400 adds 299 seconds.
    const TDateTime now = Now();
    // 299 seconds after the reply the list is still within the 300 second window; at 301 it is
    // dropped.
    discovery.Purge(now + 299.0 / 86400);
    EXPECT_EQ(ListCount(discovery), 1u);
    discovery.Purge(now + 301.0 / 86400);
    EXPECT_EQ(ListCount(discovery), 0u);
}

// --- counters --------------------------------------------------------------------------------

struct CounterCase {
    const char* Name;
    int Status;
    QByteArray Body;
    // The low 32 bits; ignored when the query raises.
    uint32_t Expected;
    bool Raises;
};

class UPnPCounterQuery : public testing::TestWithParam<CounterCase> {};

TEST_P(UPnPCounterQuery, ReadsOrRaises) {
    const CounterCase& c = GetParam();
    ScriptedGateway gateway(kGatewayHost);
    // The case's status and body answer every request, including requests for an action other than
    // the one expected.
    gateway.SetHttpHandler([&](const THttpRequestSeen&) { return THttpAnswer{c.Status, c.Body}; });
    const TUPnPServiceItem item = ItemOn(gateway);
    // A raising case checks only the exception type; no request count is asserted.
    if (c.Raises) {
        EXPECT_THROW(UPnPGetTotalBytesSent(item), EVelquarError);
        return;
    }
    EXPECT_EQ(UPnPGetTotalBytesSent(item), c.Expected);
    // One query sends exactly one request, a SOAP POST whose SOAPAction header and body name
    // GetTotalBytesSent.
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_TRUE(requests[0].Headers.contains(
        "SOAPAction: "
        "\"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1#GetTotalBytesSent\""));
    EXPECT_TRUE(requests[0].Body.contains(
        "<u:GetTotalBytesSent xmlns:u=\"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1\" "
        "/>"));
}

// The reply with only TotalBytesReceived reads as 0 instead of raising. Negative text, non-numeric
// text and a 500 status all raise.
INSTANTIATE_TEST_SUITE_P(
    UPnP, UPnPCounterQuery,
    testing::Values(CounterCase{"Plain", 200,
                                ScriptedGateway::CounterReply("TotalBytesSent", "123456"), 123456,
                                false},
                    CounterCase{"CutToLow32Bits", 200,
                                ScriptedGateway::CounterReply("TotalBytesSent", "4294967301"), 5,
                                false},
                    CounterCase{"MissingElementIsZero", 200,
                                ScriptedGateway::CounterReply("TotalBytesReceived", "7"), 0, false},
                    CounterCase{"NegativeRaises", 200,
                                ScriptedGateway::CounterReply("TotalBytesSent", "-1"), 0, true},
                    CounterCase{"NotANumberRaises", 200,
                                ScriptedGateway::CounterReply("TotalBytesSent", "lots"), 0, true},
                    CounterCase{"Status500Raises", 500, {}, 0, true}),
    [](const auto& test) { return std::string(test.param.Name); });

// Host still says the scripted gateway, but the control URL points elsewhere. The host check
// refuses it before anything is sent.
TEST(UPnPCounters, AControlURLOnAnotherHostIsNeverAsked) {
    ScriptedGateway gateway(kGatewayHost);
    ScriptedGateway other(kOtherHost);
    TUPnPServiceItem item = ItemOn(gateway);
    item.ControlURL = other.Url(QStringLiteral("/ctl"));
    EXPECT_THROW(UPnPGetTotalBytesSent(item), EVelquarError);
    EXPECT_TRUE(other.Requests().empty());
}

TEST(UPnPCounters, AGatewayThatDoesNotAnswerRaises) {
    // Port 9 on an address where no scripted gateway listens, so the request cannot succeed and
    // must raise rather than return 0.
    TUPnPServiceItem item{{}, QStringLiteral("http://127.17.0.3:9/ctl"), {}, "127.17.0.3"};
    EXPECT_THROW(UPnPGetTotalBytesSent(item), EVelquarError);
}

// --- the UPnP poll device --------------------------------------------------------------------

class UPnPDeviceTest : public UPnPDiscoveryTest {
protected:
    // The shared discovery used by TUPnPDevice searches this fixture's gateway.
    void SetUp() override {
        UPnPDiscoveryTest::SetUp();
        SetUPnPEndpoints(EndpointsFor(fGateway));
    }
    // Resets the counter source factory, the shared discovery and the endpoints, so the next test
    // starts with none of this test's state.
    void TearDown() override {
        SetCounterSourceFactory(nullptr);
        FreeUPnPDiscovery();
        SetUPnPEndpoints({});
    }
};

TEST_F(UPnPDeviceTest, ReadsTheGatewaysCounters) {
    TUPnPDevice device;
    // The configuration is JSON holding the UDN to look for and the name shown by ToString.
    device.SetConfig(QStringLiteral(R"({"udn":"uuid:wan-connection","name":"Home Router"})"));
    device.Start();
    // A pass reads the byte counters, then the packet counters.
    ASSERT_TRUE(WaitFor([&] { return device.BytesOut() == 1000 && device.PacketsIn() == 40; }));
    // Values from the fixture's handler: 2000 bytes in, 30 packets out, with fSent giving 1000
    // bytes out.
    EXPECT_EQ(device.BytesIn(), 2000u);
    EXPECT_EQ(device.PacketsOut(), 30u);
    EXPECT_EQ(device.PacketsIn(), 40u);
    EXPECT_FALSE(device.Error());
    EXPECT_EQ(device.ToString(), QStringLiteral("Home Router"));
}

// A gateway whose UDN changed is found again by its friendly name; the adapter's row takes
// the new configuration text and the counters follow from the next pass.
TEST_F(UPnPDeviceTest, AGatewayWithANewUdnIsFoundByName) {
    // With this factory the adapter builds its device through NewRemoteDevice, which yields the
    // UPnP device for akUPnP.
    SetCounterSourceFactory(NewRemoteDevice);
    // uuid:old is not on the gateway, so the device can only match it by the name Home Router.
    const QString old = QStringLiteral(R"({"udn":"uuid:old","name":"Home Router"})");
    const QString renamed = QStringLiteral(R"({"udn":"uuid:wan-connection","name":"Home Router"})");
    TTestDatabase db;
    db.InsertAdapter(old, akUPnP, QStringLiteral("Home Router WANCommonIFC1"));
    TAdapterItem item(akUPnP, old, QStringLiteral("Home Router WANCommonIFC1"));
    item.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return item.Device()->BytesOut() == 1000; }));
    // The poll stores the configuration under the gateway's current UDN, both in the item and in
    // the adapter's database row.
    item.PollDevice(db.DB());
    EXPECT_EQ(item.Name(), renamed);
    EXPECT_EQ(db.AdapterNames(), QStringList{renamed});
    // The gateway now reports 5000 bytes sent, so the next pass brings a new reading.
    fSent = 5000;
    ASSERT_TRUE(WaitFor([&] { return item.Device()->BytesOut() == 5000; }));
    item.PollDevice(db.DB());
    // The first reading of 1000 is the base, so 5000 − 1000 = 4000 bytes are pending.
    EXPECT_EQ(item.PendingOut(), 4000u);
    item.SetActive(false);
}

// A gateway that takes its time over every action: stopping the adapter abandons the request
// in progress instead of holding the user-interface thread until it times out.
TEST_F(UPnPDeviceTest, DeactivatingWhileTheGatewayDoesNotAnswerReturnsAtOnce) {
    // The description still arrives at once, but every counter action waits 10 seconds.
    fGateway.SetHttpHandler([](const THttpRequestSeen& request) {
        if (request.Path == "/desc.xml")
            return THttpAnswer{
                200, ScriptedGateway::Description(QStringLiteral("R"), kScriptedWanUdn, "/ctl")};
        return THttpAnswer{200, {}, {}, 10'000};
    });
    SetCounterSourceFactory(NewRemoteDevice);
    TAdapterItem item(akUPnP, QStringLiteral(R"({"udn":"uuid:wan-connection","name":"R"})"),
                      QStringLiteral("R"));
    item.SetActive(true);
    // Waits until a counter request has reached the gateway, so the device is blocked in it when
    // the adapter is stopped.
    ASSERT_TRUE(WaitFor([&] {
        for (const THttpRequestSeen& request : fGateway.Requests())
            if (request.Path == "/ctl")
                return true;
        return false;
    }));
    QElapsedTimer clock;
    clock.start();
    item.SetActive(false);
    // 100 ms is far below the gateway's 10 second delay, so returning in time shows the request
    // was abandoned rather than waited out.
    EXPECT_LT(clock.elapsed(), 100);
}

struct DeviceFault {
    const char* Name;
    // Configures the gateway (or not) and gives the configuration text.
    std::function<QString(ScriptedGateway&)> Setup;
    const char* Error;
};

// Each case sets up its own fault on the fixture's gateway before the device starts.
class UPnPDeviceFault : public UPnPDeviceTest, public testing::WithParamInterface<DeviceFault> {};

// A gateway in trouble sets the device error with the reason instead of counting nothing.
TEST_P(UPnPDeviceFault, SetsTheDeviceError) {
    TUPnPDevice device;
    device.SetConfig(GetParam().Setup(fGateway));
    device.Start();
    // The error must come from a real pass; HasReading stays false because no counter value was
    // ever read.
    ASSERT_TRUE(WaitFor([&] { return device.Error(); }));
    EXPECT_TRUE(device.LastError().contains(QLatin1String(GetParam().Error)))
        << device.LastError().toStdString();
    EXPECT_FALSE(device.HasReading());
}

INSTANTIATE_TEST_SUITE_P(
    UPnP, UPnPDeviceFault,
    testing::Values(
        DeviceFault{"GatewayGone",
                    [](ScriptedGateway& gateway) {
                        // With no search replies the UDN is never found, and neither is the name.
                        gateway.SetSearchReplies({});
                        return QStringLiteral(R"({"udn":"uuid:x","name":"Gone"})");
                    },
                    "was not found"},
        DeviceFault{
            "CounterNotANumber",
            [](ScriptedGateway& gateway) {
                gateway.SetHttpHandler([](const THttpRequestSeen& request) {
                    if (request.Path == "/desc.xml")
                        return THttpAnswer{200, ScriptedGateway::Description(
                                                    QStringLiteral("R"), kScriptedWanUdn, "/c")};
                    // The counter text "-42" is negative, which the counter tests show raises; the
                    // device reports it as "not a counter".
                    return THttpAnswer{200, ScriptedGateway::CounterReply("TotalBytesSent", "-42")};
                });
                return QStringLiteral(R"({"udn":"uuid:wan-connection","name":"R"})");
            },
            "not a counter"},
        DeviceFault{"UnreadableConfiguration",
                    [](ScriptedGateway&) { return QStringLiteral("{\"udn\":"); },
                    "cannot be read"}),
    [](const auto& test) { return std::string(test.param.Name); });

} // namespace
