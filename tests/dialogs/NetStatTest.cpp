/*
 * Tests the netstat window over a scripted socket table. TTestNetStat fills its rows from the
 * fixture's Sockets vector. Open builds the window with optional rates and a country-database
 * folder, and the process lookup is replaced by one that records programs started and links
 * opened. The table reads Sockets by reference at each fill, so tests change the vector and call
 * UpdateList to add or remove sockets. Later tests cover the process lookup alone, the single
 * shared window, the machine's real sockets, and closing windows with Escape.
 */
#include "../services/MaxMindTestFiles.h"
#include "ColumnTitles.h"
#include "Core.Dialogs.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.About.h"
#include "GUI.CommonTree.h"
#include "GUI.NetStat.h"
#include "GUI.ProcessLookup.h"
#include "SystemSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace {

// Turns dotted address text into a TIPAddr for the scripted sockets and the flag lookups.
TIPAddr Addr(const char* text) {
    TIPAddr address;
    StrToIPAddr(QString::fromLatin1(text), address);
    return address;
}

// One scripted socket: both ends, protocol, TCP state, owning pid and the program's full path.
struct TSocket {
    const char* Local;
    uint16_t LocalPort;
    const char* Remote;
    uint16_t RemotePort;
    TNetProtocol Protocol;
    TNetStatTcpState State;
    uint32_t Pid;
    QString Path;
};

// A table holding the sockets that the test puts in Sockets.
class TTestNetStat final : public TNetStat {
public:
    // Keeps a reference, not a copy, so sockets added or erased after the window opens appear at
    // the next fill. The vector must outlive the table.
    explicit TTestNetStat(std::vector<TSocket>& sockets) : fSockets(sockets) {}

protected:
    // Each socket becomes one row. The application name is the part of the path after its last
    // slash, so "/opt/my app&co" gives "my app&co". With no slash, lastIndexOf gives -1 and mid(0)
    // keeps the whole path.
    void Fill() override {
        for (const TSocket& s : fSockets)
            Add(Addr(s.Local), Addr(s.Remote), s.LocalPort, s.RemotePort, s.Protocol, s.State,
                s.Pid, s.Path.mid(s.Path.lastIndexOf(u'/') + 1), s.Path);
    }

private:
    std::vector<TSocket>& fSockets;
};

// A program run request, recorded instead of run.
struct TStarted {
    QString Program;
    QStringList Arguments;
};

class NetStatWindow : public ::testing::Test {
protected:
    // Settings are freed so each test starts from new ones. The process lookup gets a search base
    // and records every Run and OpenUrl call instead of acting on it.
    void SetUp() override {
        TSettings::FreeInstance();
        TProcessLookupServices services;
        services.SearchBase = QStringLiteral("https://search.test");
        services.Run = [this](const QString& program, const QStringList& arguments) {
            Started.push_back({program, arguments});
        };
        services.OpenUrl = [this](const QUrl& url) {
            Opened.push_back(url);
        };
        TProcessLookup::SetInstanceForTesting(std::make_unique<TProcessLookup>(services));
        // Five sockets: a TCP listener on port 22 for pid 700. For pid 900: two established
        // connections to remote port 443, added as local port 40001 then 40000, one close-wait
        // connection, and a UDP socket on 5353.
        Sockets = {
            {"0.0.0.0", 22, "0.0.0.0", 0, npTCP, tsListen, 700, "/usr/sbin/sshd"},
            {"10.0.0.5", 40001, "93.184.216.34", 443, npTCP, tsEstab, 900,
             "/usr/lib/firefox/firefox"},
            {"10.0.0.5", 40000, "93.184.216.34", 443, npTCP, tsEstab, 900,
             "/usr/lib/firefox/firefox"},
            {"10.0.0.5", 40002, "10.0.0.1", 80, npTCP, tsCloseWait, 900,
             "/usr/lib/firefox/firefox"},
            {"0.0.0.0", 5353, "0.0.0.0", 0, npUDP, tsNone, 900, "/usr/lib/firefox/firefox"},
        };
    }
    void TearDown() override {
        // The window is destroyed before the lookup and settings it was built with are removed.
        Window.reset();
        TProcessLookup::SetInstanceForTesting(nullptr);
        TSettings::FreeInstance();
    }
    // The update timer is stopped, so rows change only when a test calls UpdateList. An empty
    // rates function is passed on as it is.
    TfmNetStat& Open(std::function<TRatePair(const TNetStatItem&)> rates = {}) {
        TNetStatServices services;
        services.NewTable = [this] {
            return std::make_unique<TTestNetStat>(Sockets);
        };
        services.GetRates = std::move(rates);
        services.GeoDatabaseFolder = GeoFolder.path();
        Window = std::make_unique<TfmNetStat>(std::move(services));
        Window->tmUpdate->stop();
        return *Window;
    }
    // The texts of one column for the rows now shown, in display order, so filtering and sorting
    // are reflected.
    QStringList Rows(int column) const {
        QStringList texts;
        for (TVirtualNode* node : Window->stNetStat->ShownNodes())
            texts << Window->stNetStat->CellText(node, column, ttNormal);
        return texts;
    }
    // Finds the shown row with this local address text. Returns nullptr when the row is filtered
    // out or absent.
    TVirtualNode* RowWithLocal(const QString& local) const {
        for (TVirtualNode* node : Window->stNetStat->ShownNodes())
            if (Window->stNetStat->CellText(node, TfmNetStat::colLocal, ttNormal) == local)
                return node;
        return nullptr;
    }

    // Addresses below 128.0.0.0 are in Germany.
    void WriteGermanyDatabase() {
        // The window is told to look in GeoFolder, so a file written here is the country database
        // it opens.
        QFile file(GeoFolder.filePath(QStringLiteral("geo.mmdb")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The test database holds a single record whose country iso_code is DE. The first argument
        // is passed empty as given.
        file.write(TestDatabase(
            {}, Encode::Map({{"country", Encode::Map({{"iso_code", Encode::String("DE")}})}})));
    }

    // Empty unless a test writes a database into it, so by default no country can be looked up.
    QTemporaryDir GeoFolder;
    std::vector<TSocket> Sockets;
    std::unique_ptr<TfmNetStat> Window;
    std::vector<TStarted> Started;
    std::vector<QUrl> Opened;
};

TEST_F(NetStatWindow, ListsListeningEstablishedAndUdpSocketsByApplication) {
    TfmNetStat& window = Open();
    EXPECT_EQ(window.windowTitle(), "Netstat");
    // Rows are grouped by application. Within pid 900 the two established rows come first, 40000
    // before 40001 though added the other way round, then the UDP row. The close-wait socket is
    // not listed at all.
    EXPECT_EQ(Rows(TfmNetStat::colApplication),
              QStringList({"firefox", "firefox", "firefox", "sshd"}));
    EXPECT_EQ(Rows(TfmNetStat::colProtocol), QStringList({"TCP", "TCP", "UDP", "TCP"}));
    EXPECT_EQ(Rows(TfmNetStat::colLocal),
              QStringList({"10.0.0.5:40000", "10.0.0.5:40001", "0.0.0.0:5353", "0.0.0.0:22"}));
    // A UDP socket shows "*:*" as its remote and an empty state, while the TCP listener shows its
    // zero address and port.
    EXPECT_EQ(Rows(TfmNetStat::colRemote),
              QStringList({"93.184.216.34:443", "93.184.216.34:443", "*:*", "0.0.0.0:0"}));
    EXPECT_EQ(Rows(TfmNetStat::colState),
              QStringList({"ESTABLISHED", "ESTABLISHED", "", "LISTENING"}));
}

TEST_F(NetStatWindow, PublicRemoteAddressesShowTheirCountrysFlag) {
    WriteGermanyDatabase();
    // An extra connection to a private address, which must get no flag.
    Sockets.push_back(
        {"10.0.0.5", 40003, "192.168.1.1", 443, npTCP, tsEstab, 900, "/usr/lib/firefox/firefox"});
    TfmNetStat& window = Open();
    TVirtualNode* browser = RowWithLocal(QStringLiteral("10.0.0.5:40001"));
    TVirtualNode* lan = RowWithLocal(QStringLiteral("10.0.0.5:40003"));
    ASSERT_TRUE(browser && lan);
    // A flag appears only in the remote column of a public address, never in the local column.
    EXPECT_FALSE(window.stNetStat->OnGetImage(browser, TfmNetStat::colRemote).isNull());
    EXPECT_TRUE(window.stNetStat->OnGetImage(browser, TfmNetStat::colLocal).isNull());
    EXPECT_TRUE(window.stNetStat->OnGetImage(lan, TfmNetStat::colRemote).isNull());
    // Each address is looked up once: an emptied database does not take the flag away.
    const int flag = window.FlagIndex(Addr("93.184.216.34"));
    EXPECT_GE(flag, 0);
    // Truncating the file to zero bytes and refreshing shows that a country, once found, stays
    // cached for that address, while an address not looked up before now gets -1.
    ASSERT_TRUE(QFile::resize(GeoFolder.filePath(QStringLiteral("geo.mmdb")), 0));
    window.UpdateList();
    EXPECT_EQ(window.FlagIndex(Addr("93.184.216.34")), flag);
    EXPECT_EQ(window.FlagIndex(Addr("93.184.216.35")), -1);
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    // Set VQ_SCREENSHOT_DIR to save a picture. The short wait lets the window paint first.
    if (!dir.isEmpty()) {
        window.show();
        QTest::qWait(200);
        window.grab().save(QDir(dir).filePath(QStringLiteral("netstat-flags.png")));
    }
}

TEST_F(NetStatWindow, WithoutACountryDatabaseNoRowHasAFlag) {
    TfmNetStat& window = Open();
    // With no database file in the folder, a public address still gets no flag index.
    EXPECT_EQ(window.FlagIndex(Addr("93.184.216.34")), -1);
}

TEST_F(NetStatWindow, NamesApplicationsWithoutPath) {
    TfmNetStat& window = Open();
    TNetStatItem item;
    item.Pid = 0x1a2b;
    // Without a path, the name is "Unknown" followed by the pid in hex in brackets. Pid 0 is named
    // "System".
    EXPECT_EQ(window.GetCellText(item, TfmNetStat::colApplication), "Unknown (0x1a2b)");
    item.Pid = 0;
    EXPECT_EQ(window.GetCellText(item, TfmNetStat::colApplication), "System");
}

// The columns fill the list in every language, whatever their titles.
TEST_F(NetStatWindow, ColumnsFillTheWidthInEveryLanguage) {
    // Track mode 1 with a rates function makes the rate columns visible, so the width check
    // includes them.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 1; });
    TfmNetStat& window = Open([](const TNetStatItem&) { return TRatePair{}; });
    ASSERT_TRUE(window.stNetStat->IsColumnVisible(TfmNetStat::colDownload));
    window.resize(600, 400);
    ExpectColumnsFillTheWidthInEveryLanguage(window, *window.stNetStat);
}

// Settings given before the window opens, and what the header must then show: whether the rate
// columns are visible and whether download sits left of upload.
struct TRateCase {
    const char* Name;
    uint8_t TrackMode;
    uint8_t DisplayOrder;
    bool RatesShown;
    bool DownloadLeft;
};

class NetStatRates : public NetStatWindow, public ::testing::WithParamInterface<TRateCase> {};

TEST_P(NetStatRates, ShowsTheRateColumnsOnlyWhenApplicationsAreTracked) {
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.TrackMode = GetParam().TrackMode;
        s.DisplayOrder = GetParam().DisplayOrder;
    });
    int asked = 0;
    // Only the socket on local port 40000 gets rates, 4096 and 1023. asked counts every call, to
    // check that values are cached.
    TfmNetStat& window = Open([&](const TNetStatItem& item) {
        ++asked;
        return item.LocalPort == 40000 ? TRatePair{4096, 1023} : TRatePair{};
    });
    EXPECT_EQ(window.stNetStat->IsColumnVisible(TfmNetStat::colUpload), GetParam().RatesShown);
    EXPECT_EQ(window.stNetStat->IsColumnVisible(TfmNetStat::colDownload), GetParam().RatesShown);
    const QHeaderView* header = window.stNetStat->header();
    EXPECT_EQ(header->visualIndex(TfmNetStat::colDownload) <
                  header->visualIndex(TfmNetStat::colUpload),
              GetParam().DownloadLeft);
    TVirtualNode* busy = RowWithLocal(QStringLiteral("10.0.0.5:40000"));
    ASSERT_NE(busy, nullptr);
    // For that row the upload cell is empty and the download cell starts with the down-arrow
    // prefix.
    EXPECT_TRUE(window.stNetStat->CellText(busy, TfmNetStat::colUpload, ttNormal).isEmpty());
    EXPECT_TRUE(window.stNetStat->CellText(busy, TfmNetStat::colDownload, ttNormal)
                    .startsWith(QStringLiteral("▼ ")));
    // Reading a cell again must not call the rates function: values are fetched once per row and
    // refresh.
    const int afterFirst = asked;
    window.stNetStat->CellText(busy, TfmNetStat::colUpload, ttNormal);
    EXPECT_EQ(asked, afterFirst) << "rates are read once per row and refresh";
}

// Track mode 0 hides the rate columns and mode 1 shows them. With display order 0, download sits
// left of upload; with 1 it does not.
INSTANTIATE_TEST_SUITE_P(Cases, NetStatRates,
                         ::testing::Values(TRateCase{"NotTracked", 0, 1, false, false},
                                           TRateCase{"Tracked", 1, 1, true, false},
                                           TRateCase{"TrackedDownloadFirst", 1, 0, true, true}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Without a rate source of its own the window reads the program's per-application store.
TEST_F(NetStatWindow, RatesComeFromTheProgramsStore) {
    // With no rate function of its own, the window must read the process-track store. A connection
    // on the same ends as the port-40000 socket is put there with 8192 bytes, and after TakeSample
    // the cell must read 8.0 KB (8192 / 1024).
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 1; });
    {
        // The lock is scoped, so it is released before the window reads the store.
        TProcessTrackLock lock(ProcessTrack());
        auto process = std::make_unique<TProcessItem>();
        process->Pid = 900;
        TConnectionTuple ends;
        ends.LocalAddr = Addr("10.0.0.5");
        ends.RemoteAddr = Addr("93.184.216.34");
        ends.LocalPort = 40000;
        ends.RemotePort = 443;
        ends.Protocol = kIpProtocolTcp;
        auto connection = std::make_unique<TConnectionItem>(ends);
        connection->AddTraffic(8192, 0);
        uint64_t rx = 0, tx = 0;
        connection->TakeSample(rx, tx);
        process->Connections.emplace(1, std::move(connection));
        lock.Processes().Add(std::move(process));
    }
    TNetStatServices services;
    services.NewTable = [this] {
        return std::make_unique<TTestNetStat>(Sockets);
    };
    services.GeoDatabaseFolder = GeoFolder.path();
    // Built here rather than with Open so that GetRates stays unset.
    Window = std::make_unique<TfmNetStat>(std::move(services));
    EXPECT_EQ(Window->stNetStat->CellText(RowWithLocal(QStringLiteral("10.0.0.5:40000")),
                                          TfmNetStat::colDownload, ttNormal),
              "▼ 8.0 KB");
    // A socket with no matching connection in the store shows an empty download cell.
    EXPECT_EQ(Window->stNetStat->CellText(RowWithLocal(QStringLiteral("10.0.0.5:40001")),
                                          TfmNetStat::colDownload, ttNormal),
              "");
    // The store is shared by the whole process, so it is cleared for later tests.
    ProcessTrack().Clear();
}

TEST_F(NetStatWindow, SelectionFollowsItsSocketAcrossRefreshes) {
    // The selection follows the socket, not the row position. After a socket is added, the port 22
    // listener stays the only selected row. Once its socket is removed, nothing is selected and
    // the commands that need a selection turn off.
    TfmNetStat& window = Open();
    TVirtualNode* ssh = RowWithLocal(QStringLiteral("0.0.0.0:22"));
    window.stNetStat->SetSelected(ssh, true);
    EXPECT_TRUE(window.acProperties->isEnabled());
    Sockets.push_back({"0.0.0.0", 21, "0.0.0.0", 0, npTCP, tsListen, 10, "/usr/sbin/aftpd"});
    window.UpdateList();
    ASSERT_NE(window.SelectedItem(), nullptr);
    EXPECT_EQ(window.SelectedItem()->LocalPort, 22);
    EXPECT_EQ(window.stNetStat->SelectedNodes().size(), 1u);
    // The first element is the port 22 listener.
    Sockets.erase(Sockets.begin());
    window.UpdateList();
    EXPECT_EQ(window.SelectedItem(), nullptr);
    EXPECT_FALSE(window.acProperties->isEnabled());
    EXPECT_FALSE(window.acOpenLocation->isEnabled());
}

TEST_F(NetStatWindow, FilterStaysAppliedAfterRefresh) {
    TfmNetStat& window = Open();
    // The filter is matched without regard to case, so "SSH" finds the application named in lower
    // case.
    window.edFind->setText(QStringLiteral("SSH"));
    EXPECT_EQ(Rows(TfmNetStat::colApplication), QStringList({"sshd"}));
    Sockets.push_back({"0.0.0.0", 2222, "0.0.0.0", 0, npTCP, tsListen, 701, "/usr/sbin/sshd"});
    // A second listener of the same program, added after filtering, shows at once because the
    // filter is applied again at refresh.
    window.UpdateList();
    EXPECT_EQ(Rows(TfmNetStat::colLocal), QStringList({"0.0.0.0:22", "0.0.0.0:2222"}));
    window.edFind->clear();
    // With the filter cleared, five rows show: the four listed at first plus the new listener.
    EXPECT_EQ(Rows(TfmNetStat::colLocal).size(), 5);
}

TEST_F(NetStatWindow, CommandsOfTheSelectedApplication) {
    // A path with a space and an ampersand tests encoding. The search URL must percent-encode
    // both, and the folder opened is the path's directory.
    Sockets.push_back({"0.0.0.0", 9, "0.0.0.0", 0, npUDP, tsNone, 55, "/opt/my app&co"});
    TfmNetStat& window = Open();
    window.stNetStat->SetSelected(RowWithLocal(QStringLiteral("0.0.0.0:9")), true);
    window.acSearchWeb->trigger();
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0].toString(QUrl::FullyEncoded), "https://search.test/search?q=my%20app%26co");
    window.acOpenLocation->trigger();
    ASSERT_EQ(Started.size(), 1u);
    // Open location runs xdg-open with the folder alone as its one argument.
    EXPECT_EQ(Started[0].Program, "xdg-open");
    EXPECT_EQ(Started[0].Arguments, QStringList({"/opt"}));
    window.stNetStat->clearSelection();
    window.stNetStat->SetSelected(RowWithLocal(QStringLiteral("10.0.0.5:40000")), true);

    window.acProperties->trigger();
    // The properties window is a child of the netstat window, so findChild finds it and deleting
    // the window deletes it too, as the QPointer check shows.
    auto* properties = window.findChild<TfmProcessProperties*>();
    ASSERT_NE(properties, nullptr);
    EXPECT_EQ(properties->stProperties->RowsAsText(properties->stProperties->ShownNodes()),
              "Process ID\t900\nApplication\t/usr/lib/firefox/firefox");
    QPointer<TfmProcessProperties> guard(properties);
    Window.reset();
    EXPECT_TRUE(guard.isNull());
}

TEST(ProcessLookup, RefusesWhatItCannotOpenSafely) {
    std::vector<QStringList> started;
    std::vector<QUrl> opened;
    TProcessLookupServices services;
    services.Run = [&](const QString&, const QStringList& a) {
        started.push_back(a);
    };
    services.OpenUrl = [&](const QUrl& url) {
        opened.push_back(url);
    };
    const TProcessLookup lookup(services);
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    // Without SearchBase, web search reports itself unavailable, opens nothing and gives exactly
    // one message.
    EXPECT_FALSE(lookup.CanSearchWeb());
    lookup.SearchWeb(QStringLiteral("firefox"));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(sink.Messages.size(), 1) << "web search is not configured";
    // An empty path and one starting with '-' start nothing. For "/init" its folder "/" is opened.
    lookup.OpenLocation(QString());
    lookup.OpenLocation(QStringLiteral("-relative/x"));
    EXPECT_TRUE(started.empty());
    lookup.OpenLocation(QStringLiteral("/init"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], QStringList({"/"}));
    // WebSearchUrl keeps the unreserved characters - . _ ~ as they are, encodes the space as %20
    // and é as its two UTF-8 bytes.
    EXPECT_EQ(WebSearchUrl(QStringLiteral("https://s.test"), QStringLiteral("a-b._~ é"))
                  .toString(QUrl::FullyEncoded),
              "https://s.test/search?q=a-b._~%20%C3%A9");
}

// "Open File Location" did nothing visible without a file manager. The build's own starter runs
// an xdg-open from a folder of the test's: none at all, one that finds no file manager (exit
// code 3, as xdg-open has it) and one that opens the folder.
// Without xdg-open, with one that fails and with one that opens the folder, nothing is said.
TEST(ProcessLookup, ReportsNothingWhetherTheFolderOpensOrNot) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString script = bin.filePath(QStringLiteral("xdg-open"));
    // Writes a shell script that only exits with the given code and makes it executable by its
    // owner.
    const auto install = [&](const char* exitCode) {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#!/bin/sh\nexit ") + exitCode + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
    };
    const QByteArray savedPath = qgetenv("PATH");
    // PATH holds only the temporary folder, so the first run finds no xdg-open at all. PATH is
    // restored once the three runs are done.
    qputenv("PATH", QFile::encodeName(bin.path()));
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    const TProcessLookup lookup;
    const auto messagesAfterOpening = [&] {
        sink.Messages.clear();
        lookup.OpenLocation(QStringLiteral("/usr/bin/env"));
        // Each run waits 1.5 seconds, so any message the started process leads to has time to
        // arrive before counting.
        QTest::qWait(1500);
        return sink.Messages.size();
    };
    const qsizetype withoutXdgOpen = messagesAfterOpening();
    install("3");
    const qsizetype withoutFileManager = messagesAfterOpening();
    // The first message of the failing run, if there is one, is kept for the failure output.
    const QString message = sink.Messages.isEmpty() ? QString() : sink.Messages.first().Text;
    install("0");
    const qsizetype opened = messagesAfterOpening();
    qputenv("PATH", savedPath);
    EXPECT_EQ(withoutXdgOpen, 0);
    EXPECT_EQ(withoutFileManager, 0) << message.toStdString();
    EXPECT_EQ(opened, 0);
}

// Search Web is offered whatever the build; without a search base it says it is not configured.
TEST_F(NetStatWindow, SearchWebWithoutSearchBaseSaysItIsNotConfigured) {
    // A lookup with no services replaces the fixture's, so no search base is set.
    TProcessLookup::SetInstanceForTesting(
        std::make_unique<TProcessLookup>(TProcessLookupServices{}));
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    TfmNetStat& window = Open();
    window.stNetStat->SetSelected(RowWithLocal(QStringLiteral("0.0.0.0:22")), true);
    // Open location stays available for the selected row whatever the search base.
    EXPECT_TRUE(window.acOpenLocation->isEnabled());
    ASSERT_TRUE(window.acSearchWeb->isEnabled());
    window.acSearchWeb->trigger();
    ASSERT_EQ(sink.Messages.size(), 1);
    EXPECT_EQ(sink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(sink.Messages[0].Text, QStringLiteral("Web search is not configured in this build"));
}

TEST_F(NetStatWindow, OpensOnceAndFreesItselfWhenClosed) {
    // ShowNetStat returns the same window while it exists. Closing it schedules deletion, which
    // sendPostedEvents carries out at once.
    TfmNetStat& first = ShowNetStat();
    QPointer<TfmNetStat> open(&first);
    EXPECT_EQ(&ShowNetStat(), &first);
    first.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(open.isNull());
}

// The machine's own sockets: a listener of this test on 127.0.0.2 is listed with its pid.
// With VQ_SCREENSHOT_DIR set the window is written there as netstat.png.
TEST(NetStatRealWindow, ListsTheTestsOwnSockets) {
    // Reads the real socket table, so the test is skipped where socket diagnostics are missing.
    VQ_SKIP_IF_MISSING(SocketDiagnosticsMissing());
    TSettings::FreeInstance();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    // Port 0 lets the system choose a free port, which getsockname reads back below to build the
    // expected local text.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    // An IPv6 socket for the picture; the test does not need it.
    bind(udp, reinterpret_cast<sockaddr*>(&any6), sizeof(any6));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const QString local = QStringLiteral("127.0.0.2:%1").arg(ntohs(address.sin_port));

    // With no services given, the window reads the machine's own sockets.
    TfmNetStat window;
    window.show();
    bool found = false;
    for (TVirtualNode* node : window.stNetStat->ShownNodes()) {
        const auto* item = window.stNetStat->GetNodeObject<TNetStatItem>(node);
        if (window.stNetStat->CellText(node, TfmNetStat::colLocal, ttNormal) == local) {
            found = true;
            // The listener belongs to this test's own process, so its row must carry this pid.
            EXPECT_EQ(item->Pid, uint32_t(getpid()));
            EXPECT_EQ(window.stNetStat->CellText(node, TfmNetStat::colState, ttNormal),
                      "LISTENING");
        }
    }
    EXPECT_TRUE(found) << local.toStdString();
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QTest::qWait(200);
        window.grab().save(QDir(dir).filePath(QStringLiteral("netstat.png")));
    }
    close(listener);
    close(udp);
}

} // namespace

namespace {

// Esc closes the about window and an application's properties, as it closes every dialog.
TEST(EscapeKey, ClosesTheAboutWindowAndTheProperties) {
    QWidget owner;
    owner.show();
    // Each entry pairs a name for failure messages with a function that opens the window.
    const std::pair<const char*, std::function<QWidget*()>> windows[] = {
        {"about",
         [] {
             return new TfmAbout;
         }},
        {"properties", [&owner] {
             return &ShowProcessProperties(owner, {{"Process ID", "42"}});
         }}};
    for (const auto& [name, open] : windows) {
        const QPointer<QWidget> window = open();
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << name;
        QTest::keyClick(window, Qt::Key_Escape);
        // Closing may delete the window later, so posted deletions are run before the QPointer is
        // checked. The delete after that matters only when the window stayed open.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.isNull()) << name << " stays open";
        delete window.data();
    }
}

} // namespace
