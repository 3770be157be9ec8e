// The adapters dialog, the router dialog and the SNMP settings dialog on a real database
// file, with a scripted UPnP gateway, a scripted SNMP agent and net-snmp's agent on loopback.

#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Monitoring.h"
#include "Core.RouterSecrets.h"
#include "Core.Settings.h"
#include "GUI.Adapters.h"
#include "GUI.FormHooks.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.RouterSelect.h"
#include "GUI.Settings.Snmp.h"
#include "GUI.Settings.h"
#include "GUI.SettingsHooks.h"
#include "ModalTestUtil.h"
#include "SharedSecretStore.h"
#include "SnmpAgentSupport.h"
#include "SystemSupport.h"
#include "UPnPGatewaySupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

// This UDN matches the "udn" inside kUPnPConfig, so a gateway added over UPnP is named exactly
// kUPnPConfig.
const QString kWanUdn = QStringLiteral("uuid:wan-connection");
const QString kUPnPConfig = QStringLiteral(R"({"udn":"uuid:wan-connection","name":"Home Router"})");
// The NAME of adapter 2; its community text lets tests check that the configuration never shows in
// the dialog or the file.
const QString kSNMPConfig = QStringLiteral(
    R"({"wanifname":"ppp0","target":"127.0.0.1","version":2,"community":"s3cret-community"})");

// Polls every 20 ms up to 250 times, about five seconds, with qWait keeping the event loop
// running, then checks once more after the last wait.
template <class Condition> bool WaitFor(Condition condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition())
            return true;
        QTest::qWait(20);
    }
    return condition();
}

// A real database file with a machine interface, an SNMP router with usage, and a scripted
// gateway that discovery finds on loopback.
class RouterDialogs : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        // The tests use this instance directly and hand it to the dialogs, not the global
        // database.
        fDB = std::make_unique<TVelquarDB>(fDir.path());
        Exec(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1)");
        // Kind 1 rows are SNMP routers: NAME holds the configuration, and DESC the name the dialog
        // shows.
        Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
                            "(2, '%1', 1, '127.0.0.1 ppp0', 1)")
                 .arg(kSNMPConfig));
        Exec("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')");
        // Both adapters have usage in the same hour, so a delete can be checked to take only
        // adapter 2's row.
        Exec("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
             "(1, 1, '2024-01-17', 10, 5, 6), (2, 1, '2024-01-17', 10, 7, 8)");
        // After this load Count() reports 3, while the dialog lists two rows.
        Adapters = std::make_unique<TAdapterListEx>(nullptr, fDB.get());
        Adapters->Load();
        // The gateway answers /desc.xml with its description, named "Home Router", carrying
        // kWanUdn and control path /ctl; every other request gets counters, and a test waits for
        // the 1000.
        fGateway.SetHttpHandler([](const THttpRequestSeen& request) {
            if (request.Path == "/desc.xml")
                return THttpAnswer{200, ScriptedGateway::Description(QStringLiteral("Home Router"),
                                                                     kWanUdn, "/ctl")};
            return CounterAnswer(request, 1000, 2000, 3, 4);
        });
        // Discovery searches at the gateway's loopback address and SSDP port, sees one local
        // address, and ticks every 20 ms.
        TUPnPEndpoints endpoints;
        endpoints.SearchAddress = fGateway.Host();
        endpoints.SearchPort = fGateway.SsdpPort();
        endpoints.LocalAddresses = [] {
            return std::vector<QString>{QStringLiteral("127.17.1.10")};
        };
        endpoints.TickMs = 20;
        SetUPnPEndpoints(endpoints);
        // The router dialog opens without waiting for discovery; DefaultAddress gives no SNMP
        // target unless a test sets one.
        TfmRouterSelect::FirstDiscoveryWaitMs = 0;
        TfmRouterSelect::DefaultAddress = [] {
            return QString();
        };
        // Counts menu rebuilds; a successful delete expects exactly one.
        SettingsHooks().RebuildGraphMenu = [this] {
            ++GraphMenuRebuilds;
        };
    }
    // Static hooks go back to their normal values, including the 3000 ms wait, so later tests see
    // the defaults.
    void TearDown() override {
        Adapters.reset();
        // Without a factory, no new poll devices are made for routers activated later.
        SetCounterSourceFactory(nullptr);
        FreeUPnPDiscovery();
        SetUPnPEndpoints({});
        TfmRouterSelect::FirstDiscoveryWaitMs = 3000;
        TfmRouterSelect::DefaultAddress = nullptr;
        SettingsHooks().RebuildGraphMenu = nullptr;
    }

    void Exec(const QString& sql) {
        TDBLock lock(*fDB);
        fDB->ExecSQL(sql);
    }
    QStringList Rows(const QString& sql) {
        QStringList rows;
        TDBLock lock(*fDB);
        fDB->WithStatement(sql, [&] {
            while (fDB->Next())
                rows << fDB->FieldAsString(0);
        });
        return rows;
    }
    bool GatewayDiscovered() {
        TUPnPDiscovery& discovery = UPnPDiscovery();
        // Services is locked while read, since discovery can change it from elsewhere.
        std::lock_guard lock(discovery.Services);
        return !discovery.Services.Lists.empty();
    }
    std::unique_ptr<TfmAdapters> OpenAdapters() {
        return std::make_unique<TfmAdapters>(Adapters.get(), fDB.get());
    }
    // Returns -1 when no row has the text.
    static int RowOf(const TfmAdapters& dialog, const QString& text) {
        for (int i = 0; i < dialog.clAdapters->count(); ++i)
            if (dialog.clAdapters->item(i)->text() == text)
                return i;
        return -1;
    }
    static QStringList RowTexts(const TfmAdapters& dialog) {
        QStringList texts;
        for (int i = 0; i < dialog.clAdapters->count(); ++i)
            texts << dialog.clAdapters->item(i)->text();
        return texts;
    }

    QTemporaryDir fDir;
    std::unique_ptr<TVelquarDB> fDB;
    std::unique_ptr<TAdapterListEx> Adapters;
    ScriptedGateway fGateway{QStringLiteral("127.17.1.1")};
    TRecordingMessageSink Sink;
    // Declared after Sink, so it is built after it and released first; questions are answered from
    // Sink.Answers, and No when that is empty.
    TMessageSinkScope SinkScope{Sink};
    int GraphMenuRebuilds = 0;
};

// --- adapters dialog -------------------------------------------------------------------------

TEST_F(RouterDialogs, ListsEveryAdapterButApplicationsCheckedWhenActive) {
    // The dialog is titled "All Connections".
    const auto dialog = OpenAdapters();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("All Connections"));
    EXPECT_EQ(RowTexts(*dialog), (QStringList{"Wired", "127.0.0.1 ppp0"}));
    for (int i = 0; i < dialog->clAdapters->count(); ++i)
        EXPECT_EQ(dialog->clAdapters->item(i)->checkState(), Qt::Checked);
    // The community text in kSNMPConfig must appear in no row and not in the title.
    const QStringList shown = RowTexts(*dialog) << dialog->windowTitle();
    for (const QString& text : shown)
        EXPECT_FALSE(text.contains(QStringLiteral("s3cret")));
}

// It opens with no row picked and empty details; three empty lines stood between the list
// and the buttons.
TEST_F(RouterDialogs, OpensWithNoRowPickedAndNoEmptyBand) {
    const auto dialog = OpenAdapters();
    dialog->show();
    QApplication::processEvents();
    EXPECT_EQ(dialog->clAdapters->currentRow(), -1);
    EXPECT_TRUE(dialog->lbDetails->text().isEmpty());
    const int lines = dialog->lbDetails->fontMetrics().lineSpacing();
    // The details panel may be no taller than two and a half lines: with 16-pixel lines, at most
    // 40 pixels.
    EXPECT_LE(dialog->pnDetails->height(), 2 * lines + lines / 2);
}

// In English and German every row shows its name whole. With VQ_SCREENSHOT_DIR set a picture
// of the screen around the dialog (with the window manager's frame when one runs) is kept.
TEST_F(RouterDialogs, RowsShowTheirNamesWholeInEnglishAndGerman) {
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    for (const QString language : {"English", "German"}) {
        Language().SetLanguage(language);
        const auto dialog = OpenAdapters();
        // The form is prepared as at its first showing, and row 1 is selected, so the layout is
        // the one a user sees.
        FormFirstShow(*dialog);
        dialog->show();
        dialog->clAdapters->setCurrentRow(1);
        QApplication::processEvents();
        const QFontMetrics metrics(dialog->clAdapters->font());
        for (int i = 0; i < dialog->clAdapters->count(); ++i) {
            const QString text = dialog->clAdapters->item(i)->text();
            // Each name must fit in the list's viewport, in the list's own font.
            EXPECT_LT(metrics.horizontalAdvance(text), dialog->clAdapters->viewport()->width())
                << language.toStdString() << ": " << text.toStdString();
        }
        if (!dir.isEmpty()) {
            // Waits for the window manager to draw its frame, then grabs 10 pixels beyond it on
            // each side.
            QTest::qWait(400);
            const QRect frame = dialog->frameGeometry().adjusted(-10, -10, 10, 10);
            QGuiApplication::primaryScreen()
                ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                .save(QStringLiteral("%1/adapters-%2.png").arg(dir, language));
        }
    }
    // Switches back to English for the tests that follow.
    Language().SetLanguage(QStringLiteral("English"));
}

// A router shows its display name alone, however it is read.
TEST_F(RouterDialogs, RoutersShowTheirDisplayNameOnly) {
    // Two more inactive routers, of versions 3 and 1, share the same DESC; each row shows only
    // DESC, whatever its configuration holds.
    Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES "
                        "('%1', 1, '127.0.0.1 ppp0', 0), ('%2', 1, '127.0.0.1 ppp0', 0)")
             .arg(R"({"wanifname":"ppp0","target":"127.0.0.1","version":3,"username":"ops",)"
                  R"("secret":"SNMPv3 k","authpriv":2,"authtype":1,"privtype":2})",
                  R"({"wanifname":"ppp0","target":"127.0.0.1","version":1,"community":"c"})"));
    // Reloading picks up the rows inserted behind the list's back.
    Adapters->Load();
    const auto dialog = OpenAdapters();
    EXPECT_EQ(RowTexts(*dialog),
              (QStringList{"Wired", "127.0.0.1 ppp0", "127.0.0.1 ppp0", "127.0.0.1 ppp0"}));
}

TEST_F(RouterDialogs, RenameChangesTheShownNameButNotTheKeyOrItsUsage) {
    const auto dialog = OpenAdapters();
    QStringList asked;
    // InputQuery is replaced, so no input box opens; asked records the caption, prompt and shown
    // value.
    dialog->InputQuery = [&](const QString& caption, const QString& prompt, const QString& value) {
        asked << caption << prompt << value;
        return std::optional<QString>(QStringLiteral("Upstairs router"));
    };
    dialog->clAdapters->setCurrentRow(1);
    ASSERT_TRUE(dialog->acRename->isEnabled());
    dialog->acRename->trigger();
    EXPECT_EQ(asked, (QStringList{"Connection", "Rename", "127.0.0.1 ppp0"}));
    EXPECT_EQ(dialog->clAdapters->item(1)->text(), QStringLiteral("Upstairs router"));
    // The new name reaches the database only through SaveUsage; NAME keeps the configuration, and
    // usage stays with ID 2.
    Adapters->SaveUsage();
    EXPECT_EQ(Rows("SELECT DESC FROM ADAPTER WHERE ID = 2"), QStringList{"Upstairs router"});
    EXPECT_EQ(Rows("SELECT NAME FROM ADAPTER WHERE ID = 2"), QStringList{kSNMPConfig});
    EXPECT_EQ(Rows("SELECT DATA_IN FROM USAGE WHERE ADAPTER_ID = 2"), QStringList{"7"});
}

// A router renamed to nothing is stored under a plain word, never under its configuration.
TEST_F(RouterDialogs, ARouterRenamedToNothingKeepsItsCredentialsOutOfTheDescription) {
    const auto dialog = OpenAdapters();
    // The rename is answered with empty text.
    dialog->InputQuery = [](const QString&, const QString&, const QString&) {
        return std::optional<QString>(QString());
    };
    dialog->clAdapters->setCurrentRow(1);
    dialog->acRenameExecute();
    Adapters->SaveUsage();
    // The empty name is stored as "Router", not as the configuration.
    EXPECT_EQ(Rows("SELECT DESC FROM ADAPTER WHERE ID = 2"), QStringList{"Router"});
}

TEST_F(RouterDialogs, DeleteRemovesTheRouterWithItsUsageAfterAsking) {
    const auto dialog = OpenAdapters();
    dialog->clAdapters->setCurrentRow(0);
    // Row 0 is the machine interface.
    EXPECT_FALSE(dialog->acDeleteAdapter->isEnabled()) << "machine interfaces are never deleted";
    dialog->clAdapters->setCurrentRow(1);
    ASSERT_TRUE(dialog->acDeleteAdapter->isEnabled());

    // Sink has no answers yet, so the question is answered No and the count stays 3.
    dialog->acDeleteAdapter->trigger(); // answered No
    EXPECT_EQ(Adapters->Count(), 3);

    Sink.Answers = {true};
    dialog->acDeleteAdapter->trigger();
    // Two messages: the earlier question answered No, and this one answered Yes.
    ASSERT_EQ(Sink.Messages.size(), 2);
    EXPECT_EQ(Sink.Messages[1].Kind, TMessageBoxKind::mbWarningYesNo);
    EXPECT_EQ(Sink.Messages[1].Caption, QStringLiteral("All Connections"));
    EXPECT_TRUE(Sink.Messages[1].Text.startsWith("This will delete all usage data"));
    EXPECT_EQ(RowTexts(*dialog), QStringList{"Wired"});
    // The router is gone from the registry, the ADAPTER table and USAGE, and the graph menu was
    // rebuilt once.
    EXPECT_EQ(Adapters->Find(akSNMP, kSNMPConfig), nullptr);
    EXPECT_EQ(Rows("SELECT NAME FROM ADAPTER"), QStringList{"eth0"});
    EXPECT_EQ(Rows("SELECT ADAPTER_ID FROM USAGE"), QStringList{"1"});
    EXPECT_EQ(GraphMenuRebuilds, 1);
}

// The adapter leaves the registry first, with its row: when the database then refuses, the
// error comes up and the stored rows stay.
TEST_F(RouterDialogs, ADeleteTheDatabaseRefusesHasRemovedTheAdapterFirst) {
    // This trigger makes every delete on ADAPTER abort with "kept", so the database step throws.
    Exec("CREATE TRIGGER KEEP BEFORE DELETE ON ADAPTER BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const auto dialog = OpenAdapters();
    dialog->clAdapters->setCurrentRow(1);
    Sink.Answers = {true};
    // The action runs directly so its exception reaches the test instead of the event loop.
    EXPECT_ANY_THROW(dialog->acDeleteAdapterExecute());
    EXPECT_EQ(Adapters->Find(akSNMP, kSNMPConfig), nullptr);
    EXPECT_EQ(RowTexts(*dialog), QStringList{"Wired"});
    // Both usage rows remain after the refused delete.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM USAGE"), QStringList{"2"});
}

TEST_F(RouterDialogs, CheckMarksReachTheRegistryOnlyOnOK) {
    // A fresh dialog each round: after Cancel eth0 stays active, after OK it is inactive.
    for (const bool ok : {false, true}) {
        const auto dialog = OpenAdapters();
        dialog->clAdapters->item(0)->setCheckState(Qt::Unchecked);
        if (ok)
            dialog->fmModalControls->btOK->click();
        else
            dialog->fmModalControls->btCancel->click();
        EXPECT_EQ(Adapters->Find(akLocal, "eth0")->Active(), !ok);
    }
}

// A user adds a router over UPnP: it is listed checked, and OK starts counting its traffic.
TEST_F(RouterDialogs, RouterMonitoringAddsADiscoveredGatewayThatCountsAfterOK) {
    // Skips on machines without an interface for multicast, which discovery searches through.
    VQ_SKIP_IF_MISSING(MulticastInterfaceMissing()); // discovery searches through one
    // With this factory, active routers get devices that poll them.
    SetCounterSourceFactory(NewRemoteDevice);
    ASSERT_TRUE(WaitFor([&] { return GatewayDiscovered(); }));
    const auto dialog = OpenAdapters();
    // ExecRouterSelect replaces the modal run; returning true accepts the gateway, whose interface
    // comes from the scripted description.
    dialog->ExecRouterSelect = [](TfmRouterSelect& router) {
        router.rbUPnP->setChecked(true);
        EXPECT_EQ(router.cmbUPnPTarget->currentText(), QStringLiteral("Home Router"));
        EXPECT_EQ(router.cmbUPnPWanIf->currentText(), QStringLiteral("WANCommonIFC1"));
        return true;
    };
    dialog->btRouterMonitoring->click();
    TAdapterItemEx* added = Adapters->Find(akUPnP, kUPnPConfig);
    ASSERT_NE(added, nullptr);
    // The new router stays inactive until the adapters dialog's OK.
    EXPECT_FALSE(added->Active());
    const int row = RowOf(*dialog, QStringLiteral("Home Router WANCommonIFC1"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(dialog->clAdapters->currentRow(), row);
    EXPECT_EQ(dialog->clAdapters->item(row)->checkState(), Qt::Checked);

    // The same gateway again selects its row and adds nothing.
    dialog->clAdapters->setCurrentRow(0);
    // Choosing the same gateway again selects its row and leaves the count at 4, the three loaded
    // plus one.
    dialog->btRouterMonitoring->click();
    EXPECT_EQ(dialog->clAdapters->currentRow(), row);
    EXPECT_EQ(Adapters->Count(), 4);

    dialog->fmModalControls->btOK->click();
    ASSERT_TRUE(added->Active());
    // BytesOut reaches 1000 from the gateway's counter answer once polling runs.
    ASSERT_TRUE(WaitFor([&] { return added->Device()->BytesOut() == 1000; }));
    dialog->clAdapters->setCurrentRow(row);
    dialog->ShowDetails();
    // The details show only the router's name.
    EXPECT_EQ(dialog->lbDetails->text(), QStringLiteral("Name: Home Router"));
}

TEST_F(RouterDialogs, TheDetailsOfAFailingRouterNameItOnly) {
    SetCounterSourceFactory(NewRemoteDevice);
    const auto dialog = OpenAdapters();
    TAdapterItemEx* router = Adapters->Find(akSNMP, kSNMPConfig);
    // The router is restarted against a free loopback port where nothing answers, so its poll
    // records an error.
    router->SetActive(false);
    SetSNMPAgentPort(FreeLoopbackPort());
    router->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return router->HasDeviceError(); }));
    dialog->clAdapters->setCurrentRow(1);
    dialog->ShowDetails();
    // The details still show only the name, without the error.
    EXPECT_EQ(dialog->lbDetails->text(), QStringLiteral("Name: 127.0.0.1 ppp0"));
    router->SetActive(false);
    // Port 161 is the default the other tests expect.
    SetSNMPAgentPort(161);
}

// --- router dialog ---------------------------------------------------------------------------

struct EmptyListCase {
    const char* Name;
    bool Upnp;
    const char* Message;
};

class RouterSelectValidation : public RouterDialogs,
                               public testing::WithParamInterface<EmptyListCase> {};

TEST_P(RouterSelectValidation, AnEmptyListKeepsTheDialogOpenWithTheProtocolHint) {
    TfmRouterSelect dialog;
    (GetParam().Upnp ? dialog.rbUPnP : dialog.rbSNMP)->setChecked(true);
    dialog.cmbUPnPTarget->clear();
    dialog.cmbUPnPWanIf->clear();
    dialog.fmModalControls->btOK->click();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(Sink.Messages.size(), 1);
    EXPECT_EQ(Sink.Messages[0].Kind, TMessageBoxKind::mbError);
    EXPECT_EQ(Sink.Messages[0].Text, QLatin1String(GetParam().Message));
}

INSTANTIATE_TEST_SUITE_P(
    Router, RouterSelectValidation,
    testing::Values(EmptyListCase{"Snmp", false,
                                  "Router interface cannot be empty. Probably your router does not "
                                  "support the SNMP protocol, which is required for this feature."},
                    EmptyListCase{
                        "UPnP", true,
                        "Gateway name cannot be empty. Probably your router does not "
                        "support the UPnP protocol, which is required for this feature."}),
    [](const auto& test) { return std::string(test.param.Name); });

// An agent that answers only SNMPv2c: the dialog's read with version 1 fails, the second
// with version 2 succeeds, and the configuration keeps version 2.
TEST_F(RouterDialogs, AnAgentOfVersion2cOnlyIsReadWithVersion2) {
    TableAgent table;
    // Four interfaces; down0 alone takes a ninth argument, 2, and is left out of the dialog's
    // list.
    table.AddInterface(1, "lo", 1, 1, 1, 1, 1, 1);
    table.AddInterface(2, "wan10", 1, 1, 1, 1, 1, 1);
    table.AddInterface(3, "wan9", 1, 1, 1, 1, 1, 1);
    table.AddInterface(4, "down0", 1, 1, 1, 1, 1, 1, 2);
    FakeAgent agent([&](const QByteArray& request) -> std::optional<QByteArray> {
        // Version 1 requests get no answer, so the dialog's first read fails and its second uses
        // version 2.
        if (DecodeCommunityMessage(request).Version == svV1)
            return std::nullopt;
        return table.Answer(request);
    });
    SetSNMPAgentPort(agent.Port());
    TfmRouterSelect::DefaultAddress = [] {
        return QStringLiteral("127.0.0.1");
    };
    TfmRouterSelect dialog;
    QStringList items;
    for (int i = 0; i < dialog.cmbSNMPWanIf->count(); ++i)
        items << dialog.cmbSNMPWanIf->itemText(i);
    // The list orders names by their numbers, wan9 before wan10, and leaves out down0.
    EXPECT_EQ(items, (QStringList{"lo", "wan9", "wan10"}));
    // Index 2 in that list is wan10.
    dialog.cmbSNMPWanIf->setCurrentIndex(2);
    EXPECT_EQ(dialog.GetKind(), akSNMP);
    EXPECT_EQ(dialog.GetDescription(), QStringLiteral("127.0.0.1 wan10"));
    EXPECT_EQ(
        dialog.GetConfigText(),
        QStringLiteral(
            R"({"wanifname":"wan10","target":"127.0.0.1","version":2,"community":"public"})"));
    // Puts the agent port back to 161 for later tests.
    SetSNMPAgentPort(161);
}

// Router passwords go to this store while the object lives.
struct TRouterSecrets {
    TRouterSecrets() {
        // The factory captures the one shared store, so every request gets the same store; the
        // destructor removes the factory again.
        SetRouterSecretStoreFactory([store = Store] { return store; });
    }
    ~TRouterSecrets() { SetRouterSecretStoreFactory(nullptr); }
    std::shared_ptr<SharedSecretStore> Store = std::make_shared<SharedSecretStore>();
};

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    // An empty array when the file cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char* const kAuthPass = "router-auth-secret";
const char* const kPrivPass = "router-priv-secret";

// The agent of the router tests: interface "wan0" for versions 1 and 2c; version 3 requests
// go unanswered.
class WanAgent {
public:
    // Requests the table cannot answer, such as version 3, become no answer instead of an
    // exception in the agent.
    WanAgent()
        : fAgent([this](const QByteArray& request) -> std::optional<QByteArray> {
              try {
                  return fTable.Answer(request);
              } catch (const std::exception&) {
                  return std::nullopt;
              }
          }) {
        fTable.AddInterface(1, "wan0", 1, 1, 1, 1, 1, 1);
        // Points SNMP at this agent and the router dialog's default address at loopback, so the
        // dialog reads wan0 when it opens.
        SetSNMPAgentPort(fAgent.Port());
        TfmRouterSelect::DefaultAddress = [] {
            return QStringLiteral("127.0.0.1");
        };
    }
    // Puts the agent port back to 161 for later tests.
    ~WanAgent() { SetSNMPAgentPort(161); }

private:
    TableAgent fTable;
    FakeAgent fAgent;
};

// Sets up the router of the agent on loopback, read with SNMPv3 as user "admin" with the
// passwords, through the adapters dialog's "Router Monitoring".
void SetUpV3Router(TfmAdapters& dialog, const char* authPass, const char* privPass) {
    dialog.ExecRouterSelect = [=](TfmRouterSelect& router) {
        // Interfaces are read first with the dialog's current settings; the settings dialog then
        // opens on page 2 (version 3) with user admin and both passwords.
        router.GetSnmpInterfaces();
        OnNextModal<TfmSnmpSettings>([=](TfmSnmpSettings& settings) {
            settings.pcDeviceInfo->setCurrentIndex(2);
            settings.leUserName->setText(QStringLiteral("admin"));
            settings.cmbAuthPriv->setCurrentIndex(2);
            settings.leAuthPass->setText(QLatin1String(authPass));
            settings.lePrivPass->setText(QLatin1String(privPass));
            settings.fmModalControls->btOK->click();
        });
        // After the settings dialog closes with OK, the router dialog holds version 3.
        router.acSettingsExecute();
        EXPECT_EQ(router.CommInfo().Version, 3);
        router.fmModalControls->btOK->click();
        // The router dialog's result tells the adapters dialog whether to add the router.
        return router.result() == QDialog::Accepted;
    };
    dialog.btRouterMonitoring->click();
}

// A user sets up an SNMPv3 router and saves: the passwords go to the secret store when the
// router dialog's OK is pressed, and the usage database file never holds them, whether a poll
// thread ever runs for the router or not.
// A store that cannot take them is reported in the dialog; the file holds them no more.
TEST_F(RouterDialogs, TheV3PasswordsOfANewRouterNeverReachTheDatabaseFile) {
    // Version 3 requests go unanswered: the list keeps the interfaces version 1 found.
    WanAgent agent;
    // First round with the store available, second with it refusing.
    for (const bool available : {true, false}) {
        TRouterSecrets secrets;
        secrets.Store->SetAvailable(available);
        // Messages from earlier rounds are counted so each round checks only its own.
        const int messages = Sink.Messages.size();
        const auto dialog = OpenAdapters();
        SetUpV3Router(*dialog, kAuthPass, kPrivPass);
        const QString shown = QStringLiteral("127.0.0.1 wan0");
        ASSERT_GE(RowOf(*dialog, shown), 0) << available;
        // Saved active, its row is written; no poll thread runs that could move them.
        dialog->fmModalControls->btOK->click();
        Adapters->SaveUsage();

        // The router row is found by wan0 inside its configuration NAME.
        QStringList names = Rows("SELECT NAME FROM ADAPTER WHERE KIND = 1 AND NAME LIKE "
                                 "'%wan0%'");
        ASSERT_EQ(names.size(), 1) << available;
        // RouterSecretKey derives the store key from the configuration name.
        const QString key = RouterSecretKey(names[0]);
        EXPECT_FALSE(key.isEmpty()) << names[0].toStdString();
        // The whole database file is searched for the passwords as bytes.
        const QByteArray bytes = FileBytes(fDB->FileName());
        EXPECT_FALSE(bytes.contains(kAuthPass)) << available;
        EXPECT_FALSE(bytes.contains(kPrivPass)) << available;
        if (available) {
            EXPECT_TRUE(secrets.Store->Items().value(key).contains(QLatin1String(kPrivPass)));
            EXPECT_EQ(Sink.Messages.size(), messages);
        } else {
            EXPECT_TRUE(secrets.Store->Items().isEmpty());
            // With the store refusing, the passwords are kept in memory under the key, and one
            // message reports it.
            EXPECT_TRUE(KeptRouterPasswords(key).value_or(QString()).contains(kAuthPass));
            ASSERT_EQ(Sink.Messages.size(), messages + 1);
            EXPECT_TRUE(Sink.Messages.back().Text.contains("could not be put in the desktop's "
                                                           "secret store"));
            // Once the store answers, the router's poll thread moves them there.
            secrets.Store->SetAvailable(true);
            // Restarting the router with a polling factory makes its poll thread move the kept
            // passwords to the store.
            SetCounterSourceFactory(NewRemoteDevice);
            TAdapterItemEx* router = Adapters->Find(akSNMP, names[0]);
            router->SetActive(false);
            router->SetActive(true);
            EXPECT_TRUE(WaitFor([&] { return !KeptRouterPasswords(key).has_value(); }));
            EXPECT_TRUE(secrets.Store->Items().value(key).contains(QLatin1String(kAuthPass)));
            router->SetActive(false);
        }
        // Deleting the router removes its item.
        dialog->clAdapters->setCurrentRow(RowOf(*dialog, shown));
        // The delete is answered Yes, and the store item goes with the router.
        Sink.Answers = {true};
        dialog->acDeleteAdapter->trigger();
        EXPECT_FALSE(secrets.Store->Items().contains(key)) << available;
    }
}

// The store was locked when the router was first set up: the passwords stayed in memory and
// were gone after a restart, so every poll failed. Setting the router up again with the store
// open puts the new passwords in place of the item the router named; the router keeps its
// row and usage, and its running poll thread reads with them.
TEST_F(RouterDialogs, ARouterSetUpAgainTakesTheNewPasswordsInPlaceOfItsItem) {
    WanAgent agent;
    TRouterSecrets secrets;
    // The store refuses during the first setup, so those passwords are kept only in memory.
    secrets.Store->SetAvailable(false);
    {
        // The block closes the dialog before saving.
        const auto dialog = OpenAdapters();
        SetUpV3Router(*dialog, "old-auth-secret", "old-priv-secret");
        dialog->fmModalControls->btOK->click();
    }
    Adapters->SaveUsage();
    const QString routerRow = QStringLiteral("SELECT ID || ' ' || NAME FROM ADAPTER WHERE NAME "
                                             "LIKE '%wan0%'");
    const QStringList before = Rows(routerRow);
    ASSERT_EQ(before.size(), 1);
    // The ID comes before the first space; the rest is the configuration NAME.
    const QString id = before[0].section(u' ', 0, 0);
    // Usage dated 18 January for the router shows later that the row and its usage are kept.
    Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                        "VALUES (%1, 1, '2024-01-18', 9, 11, 12)")
             .arg(id));
    const QString oldKey = RouterSecretKey(before[0].section(u' ', 1));
    // A restart: the passwords kept in memory are gone, and the router cannot be read.
    DropKeptRouterPasswords(oldKey);
    secrets.Store->SetAvailable(true);
    SetCounterSourceFactory(NewRemoteDevice);
    Adapters->Load();
    // The last error of the wan0 SNMP router that has a device, or empty text.
    const auto routerError = [&] {
        for (const auto& item : *Adapters)
            if (item->Kind() == akSNMP && item->Name().contains("wan0") && item->Device())
                return item->Device()->LastError();
        return QString();
    };
    const QString noPasswords = QStringLiteral("holds no SNMPv3 passwords");
    ASSERT_TRUE(WaitFor([&] { return routerError().contains(noPasswords); }));

    const auto dialog = OpenAdapters();
    const int rows = dialog->clAdapters->count();
    // Setting it up again keeps the row count and selects the router's row.
    SetUpV3Router(*dialog, kAuthPass, kPrivPass);
    EXPECT_EQ(dialog->clAdapters->count(), rows);
    EXPECT_EQ(dialog->clAdapters->currentItem()->text(), QStringLiteral("127.0.0.1 wan0"));
    const QStringList after = Rows(routerRow);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].section(u' ', 0, 0), id);
    const QString newKey = RouterSecretKey(after[0].section(u' ', 1));
    // The new configuration has a new key holding the new passwords; the old item is gone, while
    // the ID and usage stay.
    EXPECT_NE(newKey, oldKey);
    EXPECT_TRUE(secrets.Store->Items().value(newKey).contains(QLatin1String(kAuthPass)));
    EXPECT_FALSE(secrets.Store->Items().contains(oldKey));
    EXPECT_EQ(Rows(QStringLiteral("SELECT DATA_IN FROM USAGE WHERE ADAPTER_ID = %1").arg(id)),
              QStringList{"11"});
    // Read with the new passwords: the agent does not answer version 3.
    EXPECT_TRUE(WaitFor([&] {
        const QString error = routerError();
        return !error.isEmpty() && !error.contains(noPasswords);
    })) << routerError().toStdString();
    dialog->fmModalControls->btCancel->click();
    // Saved, it keeps its item at the end.
    Adapters->ForgetUnsavedRouters();
    EXPECT_TRUE(secrets.Store->Items().contains(newKey));
}

// A router added and the adapters dialog cancelled stays inactive, without a row, until the
// program ends: its passwords leave the store then.
TEST_F(RouterDialogs, ARouterNeverSavedLeavesNoPasswordsInTheStore) {
    WanAgent agent;
    TRouterSecrets secrets;
    const auto dialog = OpenAdapters();
    SetUpV3Router(*dialog, kAuthPass, kPrivPass);
    // The cancelled router has no row, but its item stays in the store until ForgetUnsavedRouters.
    dialog->fmModalControls->btCancel->click();
    Adapters->SaveUsage();
    ASSERT_EQ(secrets.Store->Items().size(), 1);
    EXPECT_TRUE(Rows("SELECT NAME FROM ADAPTER WHERE NAME LIKE '%wan0%'").isEmpty());
    Adapters->ForgetUnsavedRouters();
    EXPECT_TRUE(secrets.Store->Items().isEmpty());
}

// The first opening with nothing discovered yet waits for discovery before the dialog is
// shown, under the hourglass; meanwhile the program's timers run and its windows redraw.
TEST_F(RouterDialogs, TheFirstOpeningWaitsForDiscoveryWithTheProgramRunning) {
    // Overrides the fixture's zero wait with 1500 ms.
    TfmRouterSelect::FirstDiscoveryWaitMs = 1500;
    int ticks = 0;
    QTimer other;
    QObject::connect(&other, &QTimer::timeout, [&] { ++ticks; });
    // A timer every 100 ms: at least five ticks during the 1.5-second wait show the event loop
    // ran.
    other.start(100);
    Qt::CursorShape cursor = Qt::ArrowCursor;
    // At 700 ms, during the wait, the override cursor's shape is read.
    QTimer::singleShot(700, [&] {
        if (QGuiApplication::overrideCursor())
            cursor = QGuiApplication::overrideCursor()->shape();
    });
    QElapsedTimer clock;
    clock.start();
    TfmRouterSelect dialog;
    EXPECT_GE(clock.elapsed(), 1500) << "discovery had its time";
    EXPECT_GE(ticks, 5) << "the event loop ran meanwhile";
    EXPECT_EQ(cursor, Qt::WaitCursor);
    // The override cursor is gone once the dialog is built.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// --- SNMP settings dialog --------------------------------------------------------------------

TEST(SnmpSettingsDialog, IsTitledSettings) {
    Language().SetLanguage(QStringLiteral("German"));
    TfmSnmpSettings dialog;
    // The expected title is the German translation, read before switching back to English.
    TranslateControls(dialog);
    const QString settings = Language().Translate(QStringLiteral("Settings"));
    Language().SetLanguage(QStringLiteral("English"));
    EXPECT_EQ(dialog.windowTitle(), settings);
}

TEST(SnmpSettingsDialog, MovesTheRecordInAndOutPageByPage) {
    TfmSnmpSettings dialog;
    TCommInfo settings;
    settings.Target = QStringLiteral("192.0.2.1");
    settings.Version = 3;
    settings.Username = QStringLiteral("admin");
    settings.AuthPass = QStringLiteral("a");
    settings.PrivPass = QStringLiteral("p");
    settings.AuthPriv = 2;
    settings.AuthType = 1;
    settings.PrivType = 4;
    settings.MaxRepetitions = 10;
    dialog.SetCommInfo(settings);
    EXPECT_EQ(dialog.pcDeviceInfo->currentIndex(), 2);
    const TCommInfo back = dialog.GetCommInfo();
    EXPECT_EQ(back.Target, settings.Target);
    EXPECT_EQ(back.Version, 3);
    EXPECT_EQ(back.Username, settings.Username);
    EXPECT_EQ(back.AuthPriv, 2);
    EXPECT_EQ(back.AuthType, 1);
    EXPECT_EQ(back.PrivType, 4);
    // MaxRepetitions comes back as 50, not the 10 that was set.
    EXPECT_EQ(back.MaxRepetitions, 50) << "the poll state starts afresh";

    // Page 1 is version 2c, which takes its community from leCommunityV2.
    dialog.pcDeviceInfo->setCurrentIndex(1);
    dialog.leCommunityV2->setText(QStringLiteral("v2only"));
    EXPECT_EQ(dialog.GetCommInfo().Version, 2);
    EXPECT_EQ(dialog.GetCommInfo().Community, QStringLiteral("v2only"));
}

TEST(SnmpSettingsDialog, AuthNoPrivWithoutAPasswordDisablesTest) {
    TfmSnmpSettings dialog;
    dialog.pcDeviceInfo->setCurrentIndex(2);
    dialog.leUserName->setText(QStringLiteral("admin"));
    // Index 1 is authentication without privacy: the auth password is needed, the privacy password
    // is not.
    dialog.cmbAuthPriv->setCurrentIndex(1);
    EXPECT_TRUE(dialog.leAuthPass->isEnabled());
    EXPECT_FALSE(dialog.lePrivPass->isEnabled());
    EXPECT_FALSE(dialog.btTest->isEnabled());
    dialog.leAuthPass->setText(QStringLiteral("secret"));
    EXPECT_TRUE(dialog.btTest->isEnabled());
}

TEST(SnmpSettingsDialog, TestAsksTheAgentForItsSystemGroup) {
    // A real net-snmp agent; the test skips with its failure text when it cannot start.
    SnmpdProcess agent;
    if (!agent.Failure.isEmpty())
        GTEST_SKIP() << agent.Failure.toStdString();
    SetSNMPAgentPort(agent.Port);
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    TfmSnmpSettings dialog;
    TCommInfo settings;
    settings.Target = QStringLiteral("127.0.0.1");
    settings.Version = 2;
    settings.Community = QLatin1String(SnmpdProcess::kCommunity);
    dialog.SetCommInfo(settings);
    // The first test uses the right community and shows an info box; the second, with "wrong",
    // shows an error box.
    dialog.btTest->click();
    dialog.leCommunityV2->setText(QStringLiteral("wrong"));
    dialog.btTest->click();
    // The port is restored before any assertion can stop the test.
    SetSNMPAgentPort(161);
    ASSERT_EQ(sink.Messages.size(), 2);
    EXPECT_EQ(sink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    // The texts as the agent returns them, one per line.
    const QStringList lines = sink.Messages[0].Text.split(u'\n');
    ASSERT_EQ(lines.size(), 4) << sink.Messages[0].Text.toStdString();
    EXPECT_EQ(lines[0], QLatin1String(SnmpdProcess::kSysName));
    EXPECT_EQ(lines[2], QLatin1String(SnmpdProcess::kSysContact));
    EXPECT_EQ(lines[3], QLatin1String(SnmpdProcess::kSysLocation));
    EXPECT_EQ(sink.Messages[1].Kind, TMessageBoxKind::mbError);
    EXPECT_EQ(sink.Messages[1].Text, QStringLiteral("Connection error"));
}

// --- settings window -------------------------------------------------------------------------

TEST_F(RouterDialogs, TheSettingsWindowsAdapterButtonOpensTheAdaptersDialog) {
    QTemporaryDir settingsDir;
    // A separate global database for settings, so loading them leaves fDB alone; both are freed at
    // the end.
    TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(settingsDir.path()));
    TSettings::FreeInstance();
    TSettings::Instance().Load();
    TSettingsWindowServices services;
    services.Adapters = Adapters.get();
    services.Database = fDB.get();
    int opened = 0;
    // ExecAdapters replaces the modal run: it unchecks row 1, the router, and accepts.
    services.ExecAdapters = [&](TfmAdapters& dialog) {
        ++opened;
        dialog.clAdapters->item(1)->setCheckState(Qt::Unchecked);
        dialog.fmModalControls->btOK->click();
        return dialog.result() == QDialog::Accepted;
    };
    TfmSettings window(services);
    // The window lives on the stack, so it must not delete itself on close.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.rbModeProcess->setChecked(true);
    // The adapters button is enabled only in adapter mode.
    EXPECT_FALSE(window.btManageAdapters->isEnabled());
    window.rbModeAdapter->setChecked(true);
    ASSERT_TRUE(window.btManageAdapters->isEnabled());
    EXPECT_EQ(window.lbMonIfs->count(), 2);
    window.btManageAdapters->click();
    EXPECT_EQ(opened, 1);
    // Two monitored connections are listed before, one after unchecking the router.
    EXPECT_EQ(window.lbMonIfs->count(), 1);
    TSettings::FreeInstance();
    TVelquarDB::FreeInstance();
}

} // namespace
