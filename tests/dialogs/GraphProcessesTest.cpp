// The graph window's applications mode over a per-application store filled with fixed
// programs and rates, and the connections window's rates read from such a store.
#include "Core.DB.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.Graph.h"
#include "GUI.GraphProcesses.h"
#include "GUI.Histogram.h"
#include "GUI.NetStat.h"
#include "GUI.ProcessLookup.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Must match the ADAPTER row that SetUp inserts; the window is opened on this name.
const QString kAdapter = QStringLiteral("Applications");

// The result of StrToIPAddr is not checked; callers pass only literal addresses.
TIPAddr Addr(const char* text) {
    TIPAddr address;
    StrToIPAddr(QString::fromLatin1(text), address);
    return address;
}

TConnectionTuple Tuple(uint16_t localPort, uint8_t protocol = kIpProtocolTcp,
                       const char* remote = "10.1.2.3") {
    TConnectionTuple ends;
    ends.LocalAddr = Addr("10.0.0.5");
    ends.RemoteAddr = Addr(remote);
    ends.LocalPort = localPort;
    ends.RemotePort = 443;
    ends.Protocol = protocol;
    return ends;
}

// A program with one connection that moved the given bytes in its one closed second.
struct TFixedProcess {
    uint32_t Pid;
    const char* Path;
    uint64_t Rx;
    uint64_t Tx;
    bool Excluded = false;
    // Each process gets this local port unless a case sets another.
    uint16_t LocalPort = 40000;
};

// Replaces the whole store under the lock with one process per entry and one connection each. Name
// is the path after its last '/', so "/opt/my app&co" gives "my app&co", and a path without '/'
// stays whole because lastIndexOf gives -1.
void Fill(TProcessTrack& track, const std::vector<TFixedProcess>& processes) {
    TProcessTrackLock lock(track);
    lock.Processes().Clear();
    for (const TFixedProcess& fixed : processes) {
        auto process = std::make_unique<TProcessItem>();
        process->Pid = fixed.Pid;
        process->Path = QString::fromUtf8(fixed.Path);
        process->Name = process->Path.mid(process->Path.lastIndexOf(u'/') + 1);
        process->Excluded = fixed.Excluded;
        auto connection = std::make_unique<TConnectionItem>(Tuple(fixed.LocalPort));
        connection->AddTraffic(fixed.Rx, fixed.Tx);
        uint64_t rx = 0, tx = 0;
        // TakeSample closes the second, so the traffic just added becomes the connection's rates
        // that the tests read.
        connection->TakeSample(rx, tx);
        // The pid serves as the connection's key here; ConnectionRatesOf adds its second
        // connection under key 1.
        process->Connections.emplace(fixed.Pid, std::move(connection));
        lock.Processes().Add(std::move(process));
    }
}

// One program start that the lookup asked for, kept instead of run.
struct TLaunched {
    QString Program;
    QStringList Arguments;
};

// A graph window on a usage database with the adapter's row, applications tracked, and the
// lookups caught by the test.
class ApplicationsMode : public ::testing::Test {
protected:
    void SetUp() override {
        // The usage database goes into the temporary folder first, since the ADAPTER insert and
        // the window need it.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(dir.path()));
        {
            TDBLock lock(TVelquarDB::Instance());
            TVelquarDB::Instance().ExecSQL(QStringLiteral(
                "INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('Applications', 0, "
                "'Applications', 1)"));
        }
        TSettings::Instance().Modify([](TSettingsValues& s) {
            // TrackMode 1 makes applications available; WithoutTrackingOnlyTheGraphIsShown sets 0.
            s.TrackMode = 1;
            s.GraphToolbar = true;
            s.GraphTitleBar = true;
            s.AlwaysOnTop = true;
            s.BackColor = 0x202020;
            s.TextColor = 0xFFFFFF;
        });
        UseLookup(QStringLiteral("https://search.test"));
        // The window's list reads the fixture's track rather than the program's store; TearDown
        // removes the factory.
        TfmGraph::SetApplicationListFactory(
            [this](QWidget& parent, QMenu& menu) { return new TProcesses(parent, menu, track); });
        // Five programs: 902 is excluded and 903 idle, so three should be listed; 904 only sends.
        Fill(track, {{900, "/usr/bin/curl", 50000, 2000},
                     {901, "/usr/bin/python3.11", 3000, 1000},
                     {902, "/usr/bin/excluded", 900000, 900000, true},
                     {903, "/usr/bin/idle", 0, 0},
                     {904, "/usr/bin/uploader", 0, 4000}});
    }
    void TearDown() override {
        // The window goes first, before the factory, lookup, settings and database it was built
        // with.
        window.reset();
        TfmGraph::SetApplicationListFactory(nullptr);
        TProcessLookup::SetInstanceForTesting(nullptr);
        TSettings::FreeInstance();
        TVelquarDB::SetInstanceForTesting(nullptr);
    }
    // Program starts and opened addresses are recorded, not carried out; an empty searchBase gives
    // a lookup without a search address.
    void UseLookup(const QString& searchBase) {
        TProcessLookupServices services;
        services.SearchBase = searchBase;
        services.Run = [this](const QString& program, const QStringList& arguments) {
            launched.push_back({program, arguments});
        };
        services.OpenUrl = [this](const QUrl& url) {
            opened.push_back(url);
        };
        TProcessLookup::SetInstanceForTesting(std::make_unique<TProcessLookup>(services));
    }

    TfmGraph& Open() {
        window = std::make_unique<TfmGraph>(kAdapter);
        // Both directions share one empty history, so the graph has nothing to draw.
        window->RecvHistory = &history;
        window->SendHistory = &history;
        window->show();
        // EXPECT rather than ASSERT, since the function returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }
    TfmGraph& OpenInApplicationsMode() {
        Open().acModeProcess->trigger();
        return *window;
    }
    // Valid only while the factory installed in SetUp built the list as a TProcesses.
    TProcesses& List() const { return static_cast<TProcesses&>(*window->Applications()); }
    QStringList Column(int column) const {
        QStringList texts;
        for (TVirtualNode* node : List().ShownNodes())
            texts << List().CellText(node, column, ttNormal);
        return texts;
    }
    // Focuses the row of an application, as a click would.
    void Focus(const QString& name) {
        // Every row with that name is made current, the last one winning; the ASSERT fails when
        // none is.
        for (TVirtualNode* node : List().ShownNodes())
            if (List().CellText(node, TProcesses::colApplication, ttNormal) == name)
                List().setCurrentIndex(List().IndexOf(node));
        ASSERT_TRUE(List().HasFocusedRow()) << name.toStdString() << " is not listed";
    }

    QTemporaryDir dir;
    TProcessTrack track;
    TSpeedHistory history; // the graph's, empty in both directions
    std::unique_ptr<TfmGraph> window;
    std::vector<TLaunched> launched;
    std::vector<QUrl> opened;
};

// The rate list on its own: excluded and idle programs are dropped, and curl, with the most
// traffic, comes first.
TEST_F(ApplicationsMode, ListsTheBusiestApplicationsFirstWithoutExcludedOrIdleOnes) {
    TProcessRateList list;
    list.Refresh(track);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0].Name, "curl");
    EXPECT_EQ(list[0].Path, "/usr/bin/curl");
    EXPECT_EQ(list[0].Pid, 900u);
    // The 50000 bytes of curl's one closed second are its receive rate.
    EXPECT_EQ(list[0].RxRate, 50000u);
    EXPECT_EQ(list[0].TxRate, 2000u);
    EXPECT_EQ(list[1].Name, "python3.11");
    EXPECT_EQ(list[2].Name, "uploader");
    EXPECT_EQ(list.IndexOf(902), -1);
    EXPECT_EQ(list.IndexOf(903), -1);
}

TEST_F(ApplicationsMode, RowsShowNamesAndRatesInTheirColours) {
    TSettings::Instance().Modify([](TSettingsValues& s) {
        // The stored colour has red in its low byte: 0x0000FF is drawn as red and 0x00FF00 as
        // green, as the checks below expect.
        s.RecvColor = 0x0000FF;
        s.SendColor = 0x00FF00;
    });
    OpenInApplicationsMode();
    EXPECT_FALSE(window->Graph().isVisible());
    EXPECT_TRUE(List().isVisible());
    EXPECT_EQ(Column(TProcesses::colApplication), QStringList({"curl", "python3.11", "uploader"}));
    // Rates are shown in KB of 1024 bytes: 50000 is 48.8, shown as 49 KB, 3000 is 2.93, shown as
    // 2.9 KB, and 0 reads 0.0 KB.
    EXPECT_EQ(Column(TProcesses::colDownload), QStringList({"▼ 49 KB", "▼ 2.9 KB", "▼ 0.0 KB"}));
    EXPECT_EQ(Column(TProcesses::colUpload), QStringList({"▲ 2.0 KB", "▲ 1.0 KB", "▲ 3.9 KB"}));
    QFont font;
    QColor colour;
    List().OnPaintText(List().Child(nullptr, 0), TProcesses::colDownload, font, colour);
    EXPECT_EQ(colour, QColor(255, 0, 0));
    List().OnPaintText(List().Child(nullptr, 0), TProcesses::colUpload, font, colour);
    EXPECT_EQ(colour, QColor(0, 255, 0));
    // The application column carries an image for the row.
    EXPECT_FALSE(List().OnGetImage(List().Child(nullptr, 0), TProcesses::colApplication).isNull());

    // A new second: the rows follow the store, one row or more.
    Fill(track, {{905, "/usr/bin/wget", 7000, 0}});
    // Tick re-reads the store; a lone wget replaces all three rows.
    window->Tick();
    EXPECT_EQ(Column(TProcesses::colApplication), QStringList({"wget"}));
    Fill(track, {{905, "/usr/bin/wget", 7000, 0}, {906, "/usr/bin/rsync", 9000, 0}});
    window->Tick();
    // rsync, at 9000, comes before wget at 7000.
    EXPECT_EQ(Column(TProcesses::colApplication), QStringList({"rsync", "wget"}));
    // With VQ_SCREENSHOT_DIR set, the window is saved for a look by eye.
    const QString screenshots = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (!screenshots.isEmpty())
        window->grab().save(QDir(screenshots).filePath(QStringLiteral("graph-applications.png")));

    // G takes the list's keyboard focus back to the graph.
    List().setFocus();
    QTest::keyClick(&List(), Qt::Key_G);
    EXPECT_FALSE(window->ApplicationsMode());
    EXPECT_TRUE(window->Graph().isVisible());
}

// DisplayOrder 0 puts Download before Upload and 1 the reverse; Application stays first.
struct TOrderCase {
    const char* Name;
    uint8_t DisplayOrder;
    QStringList Titles;
};

class ApplicationsColumns : public ApplicationsMode,
                            public ::testing::WithParamInterface<TOrderCase> {};

TEST_P(ApplicationsColumns, FollowTheDisplayOrder) {
    // GetParam is static in WithParamInterface, so the lambda needs no capture.
    TSettings::Instance().Modify(
        [](TSettingsValues& s) { s.DisplayOrder = GetParam().DisplayOrder; });
    OpenInApplicationsMode();
    QStringList titles;
    for (const int column : List().VisibleColumnsInDisplayOrder())
        titles << List().Column(column).Text;
    EXPECT_EQ(titles, GetParam().Titles);
    // Applying the settings again keeps the order.
    window->ApplySettings();
    titles.clear();
    for (const int column : List().VisibleColumnsInDisplayOrder())
        titles << List().Column(column).Text;
    EXPECT_EQ(titles, GetParam().Titles);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ApplicationsColumns,
    ::testing::Values(TOrderCase{"DownloadFirst", 0, {"Application", "Download", "Upload"}},
                      TOrderCase{"UploadFirst", 1, {"Application", "Upload", "Download"}}),
    [](const auto& param) { return std::string(param.param.Name); });

// With TrackMode 0 both mode actions are hidden and disabled, the clear button ends the toolbar,
// and A leaves the graph in place.
TEST_F(ApplicationsMode, WithoutTrackingOnlyTheGraphIsShown) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TrackMode = 0; });
    TfmGraph& graph = Open();
    EXPECT_FALSE(graph.ApplicationsAvailable());
    for (QAction* mode : {graph.acModeGraph, graph.acModeProcess}) {
        EXPECT_FALSE(mode->isVisible());
        EXPECT_FALSE(mode->isEnabled());
    }
    QAction* lastShown = nullptr;
    for (QAction* action : graph.ToolBar().actions())
        if (action->isVisible())
            lastShown = action;
    EXPECT_EQ(lastShown, graph.acClear) << "nothing after the graph's own buttons";
    QTest::keyClick(&graph, Qt::Key_A);
    EXPECT_FALSE(graph.ApplicationsMode());
    EXPECT_TRUE(graph.Graph().isVisible());
}

// Which commands a state allows: graph commands in graph mode, application commands on a
// focused application.
struct TEnabledCase {
    // GraphCommands covers navigation, font and clear; ApplicationCommands covers Properties and
    // Open File Location.
    const char* Name;
    bool Applications;
    const char* Focused; // application focused, or null
    bool SearchConfigured;
    bool GraphCommands;
    bool ApplicationCommands;
    bool SearchWeb;
};

class ApplicationsCommands : public ApplicationsMode,
                             public ::testing::WithParamInterface<TEnabledCase> {};

TEST_P(ApplicationsCommands, AreEnabledByModeAndFocus) {
    const TEnabledCase& c = GetParam();
    if (!c.SearchConfigured)
        UseLookup({});
    TfmGraph& graph = Open();
    // A switches to applications and G back to the graph, as in the other tests.
    QTest::keyClick(&graph, c.Applications ? Qt::Key_A : Qt::Key_G);
    ASSERT_EQ(graph.ApplicationsMode(), c.Applications);
    if (c.Focused) {
        ASSERT_NO_FATAL_FAILURE(Focus(QString::fromLatin1(c.Focused)));
    }
    // The signal is emitted by hand, as when the menu opens, before the enabled states are read.
    graph.ApplicationMenu().aboutToShow();
    for (QAction* action : {graph.acBackward, graph.acForward, graph.acFontPlus, graph.acFontMinus,
                            graph.acFontReset, graph.acClear})
        EXPECT_EQ(action->isEnabled(), c.GraphCommands) << action->text().toStdString();
    EXPECT_EQ(graph.acProperties->isEnabled(), c.ApplicationCommands);
    EXPECT_EQ(graph.acOpenLocation->isEnabled(), c.ApplicationCommands);
    EXPECT_EQ(graph.acSearchWeb->isEnabled(), c.SearchWeb);
    // With tracking on, both mode actions stay visible in every state.
    EXPECT_TRUE(graph.acModeGraph->isVisible() && graph.acModeProcess->isVisible());
}

// Search Web stays enabled on a focused row even without a search address, per NoSearchAddress.
INSTANTIATE_TEST_SUITE_P(
    States, ApplicationsCommands,
    ::testing::Values(TEnabledCase{"GraphMode", false, nullptr, true, true, false, false},
                      TEnabledCase{"NoFocusedRow", true, nullptr, true, false, false, false},
                      TEnabledCase{"FocusedRow", true, "curl", true, false, true, true},
                      TEnabledCase{"NoSearchAddress", true, "curl", false, false, true, true}),
    [](const auto& param) { return std::string(param.param.Name); });

// A right-click in the list offers the row's commands and the list's own, none of the window's.
TEST_F(ApplicationsMode, TheListOffersTheRowCommandsNotTheWindowsMenu) {
    OpenInApplicationsMode();
    // The first three entries are the row's commands in this order.
    const QList<QAction*> actions = window->ApplicationMenu().actions();
    EXPECT_EQ(actions.mid(0, 3),
              (QList<QAction*>{window->acProperties, window->acOpenLocation, window->acSearchWeb}));
    for (QAction* own : window->Menu().actions())
        EXPECT_FALSE(actions.contains(own)) << own->text().toStdString();
}

// Focus follows pid 901 when its row moves to the top, and clears, disabling Properties, when 901
// leaves the store.
TEST_F(ApplicationsMode, FocusFollowsItsApplicationAndGoesWithIt) {
    OpenInApplicationsMode();
    Focus(QStringLiteral("python3.11"));
    Fill(track, {{901, "/usr/bin/python3.11", 90000, 0}, {900, "/usr/bin/curl", 100, 0}});
    window->Tick();
    ASSERT_NE(List().FocusedItem(), nullptr);
    EXPECT_EQ(List().FocusedItem()->Pid, 901u);
    EXPECT_TRUE(window->acProperties->isEnabled());
    Fill(track, {{900, "/usr/bin/curl", 100, 0}});
    window->Tick();
    EXPECT_EQ(List().FocusedItem(), nullptr);
    EXPECT_FALSE(window->acProperties->isEnabled());
}

// What Open File Location starts for an executable path.
struct TLocationCase {
    const char* Name;
    QString Path;
    QStringList Arguments; // empty: nothing is started
};

class OpenLocation : public ApplicationsMode,
                     public ::testing::WithParamInterface<TLocationCase> {};

TEST_P(OpenLocation, StartsXdgOpenOnlyOnAnExistingFolder) {
    Fill(track, {{910, GetParam().Path.toUtf8().constData(), 5000, 0}});
    OpenInApplicationsMode();
    // Makes the only row current.
    List().setCurrentIndex(List().IndexOf(List().Child(nullptr, 0)));
    window->acOpenLocation->trigger();
    if (GetParam().Arguments.isEmpty()) {
        EXPECT_TRUE(launched.empty());
        return;
    }
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].Program, "xdg-open");
    EXPECT_EQ(launched[0].Arguments, GetParam().Arguments);
}

// An existing folder is handed to xdg-open, with a " (deleted)" suffix dropped first; a missing
// folder, a relative path and a path starting with '-' start nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, OpenLocation,
    ::testing::Values(TLocationCase{"Executable", "/usr/bin/env", {"/usr/bin"}},
                      TLocationCase{"ReplacedExecutable", "/usr/bin/env (deleted)", {"/usr/bin"}},
                      TLocationCase{"MissingFolder", "/nonexistent-vq16b/bin/tool", {}},
                      TLocationCase{"RelativePath", "bin/tool", {}},
                      TLocationCase{"OptionLikePath", "-x/tool", {}}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST_F(ApplicationsMode, SearchWebAndPropertiesActOnTheFocusedApplication) {
    // A space and an ampersand in the name test the encoding of the search address.
    Fill(track, {{920, "/opt/my app&co", 5000, 0}});
    OpenInApplicationsMode();
    ASSERT_NO_FATAL_FAILURE(Focus(QStringLiteral("my app&co")));
    window->acSearchWeb->trigger();
    ASSERT_EQ(opened.size(), 1u);
    // The space becomes %20 and & becomes %26, so the name stays one query value.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded), "https://search.test/search?q=my%20app%26co");

    window->acProperties->trigger();
    auto* properties = window->findChild<TfmProcessProperties*>();
    ASSERT_NE(properties, nullptr);
    // One tab-separated row per property, rows joined by newlines.
    EXPECT_EQ(properties->stProperties->RowsAsText(properties->stProperties->ShownNodes()),
              "Process ID\t920\nApplication\t/opt/my app&co\nDescription\tmy app&co");
    EXPECT_TRUE(properties->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        << "the graph window stays on top and would hide it";
    QPointer<TfmProcessProperties> guard(properties);
    window.reset();
    // The properties window is deleted with the graph window, so the guard turns null.
    EXPECT_TRUE(guard.isNull());
}

// The program's own wiring: the list that the start-up installs reads the program's store,
// and the lookup of the build starts the real xdg-open found on PATH.
TEST_F(ApplicationsMode, ShippedListReadsTheProgramsStore) {
    // InstallApplicationList puts in the program's own factory, which reads ProcessTrack() instead
    // of the fixture's track.
    InstallApplicationList();
    Fill(ProcessTrack(), {{930, "/usr/bin/rsync", 8000, 0}});
    OpenInApplicationsMode();
    EXPECT_EQ(Column(TProcesses::colApplication), QStringList({"rsync"}));
    window.reset();
    // ProcessTrack() outlives the test, so it is emptied again.
    ProcessTrack().Clear();
}

// A script named xdg-open placed first on PATH records its arguments, showing that the build's
// lookup finds the program through PATH.
TEST(ProcessLookupOfTheBuild, StartsXdgOpenFromThePath) {
    QTemporaryDir bin;
    const QString record = bin.filePath(QStringLiteral("arguments"));
    // printf writes each argument followed by '|' into a .new file, and mv renames it, so the
    // record appears only when whole.
    QFile script(bin.filePath(QStringLiteral("xdg-open")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // It lingers, as xdg-open does while a file manager starts: the program may end first.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1.new' && mv '%1.new' '%1'\n"
                                "sleep 2\n")
                     .arg(record)
                     .toUtf8());
    script.close();
    // Owner-only permissions, with execute so that the shell can run it.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    TProcessLookup(DefaultProcessLookupServices()).OpenLocation(QStringLiteral("/usr/bin/env"));
    // PATH is restored right after the call, so the search for xdg-open must happen within it.
    qputenv("PATH", path);
    // Waits up to 5000 ms for the renamed record.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(record); }, 5000));
    QFile arguments(record);
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    // One argument, the folder of /usr/bin/env, followed by printf's '|'.
    EXPECT_EQ(arguments.readAll(), "/usr/bin|");
}

// Rates of a socket in the store: its owner's connection with the same ends and protocol.
struct TConnectionCase {
    const char* Name;
    uint32_t Pid;
    uint16_t LocalPort;
    TNetProtocol Protocol;
    const char* Remote;
    uint64_t Rx;
    uint64_t Tx;
};

class ConnectionRatesOf : public ::testing::TestWithParam<TConnectionCase> {};

TEST_P(ConnectionRatesOf, FindsTheOwnersConnectionWithTheSameEnds) {
    TProcessTrack track;
    // curl's TCP connection on port 40000 carries 6000 received and 700 sent; a UDP connection on
    // 5353 with 100 and 200 is added beside it under key 1.
    Fill(track, {{900, "/usr/bin/curl", 6000, 700, false, 40000}});
    {
        TProcessTrackLock lock(track);
        auto udp = std::make_unique<TConnectionItem>(Tuple(5353, kIpProtocolUdp));
        udp->AddTraffic(100, 200);
        uint64_t rx = 0, tx = 0;
        udp->TakeSample(rx, tx);
        lock.Processes().Find(900)->Connections.emplace(1, std::move(udp));
    }
    TNetStatItem item;
    item.Pid = GetParam().Pid;
    item.LocalAddr = Addr("10.0.0.5");
    item.RemoteAddr = Addr(GetParam().Remote);
    item.LocalPort = GetParam().LocalPort;
    item.RemotePort = 443;
    item.Protocol = GetParam().Protocol;
    // Zero in both directions when no connection of the owner matches protocol, ports and both
    // addresses.
    const TRatePair rates = ConnectionRates(track, item);
    EXPECT_EQ(rates.Rx, GetParam().Rx);
    EXPECT_EQ(rates.Tx, GetParam().Tx);
}

// Only the socket that matches pid, protocol, local port and remote address gets rates; any one
// difference gives 0 and 0.
INSTANTIATE_TEST_SUITE_P(
    Sockets, ConnectionRatesOf,
    ::testing::Values(TConnectionCase{"SameEnds", 900, 40000, npTCP, "10.1.2.3", 6000, 700},
                      TConnectionCase{"Udp", 900, 5353, npUDP, "10.1.2.3", 100, 200},
                      TConnectionCase{"OtherProtocol", 900, 40000, npUDP, "10.1.2.3", 0, 0},
                      TConnectionCase{"OtherPort", 900, 40001, npTCP, "10.1.2.3", 0, 0},
                      TConnectionCase{"OtherRemote", 900, 40000, npTCP, "10.1.2.4", 0, 0},
                      TConnectionCase{"OtherProcess", 901, 40000, npTCP, "10.1.2.3", 0, 0}),
    [](const auto& param) { return std::string(param.param.Name); });

} // namespace
