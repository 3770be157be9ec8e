// The network selection dialog over the process-wide known networks (real database file)
// and a configuration monitor fed by scripted interfaces and neighbours.
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.NetSelection.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.NetSelection.h"
#include "GUI.Settings.h"
#include "GUI.SettingsHooks.h"
#include "GatewayScript.h"

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Parses the twelve-hex-digit text these tests use into an address. The dialog shows the same
// address with colons, as the first test expects.
THWAddr HW(const char* text) {
    return StrToHWAddr(QString::fromLatin1(text));
}

class NetSelectionDialog : public ::testing::Test {
protected:
    // Each test gets a fresh database in a temporary folder and settings loaded from it. The clock
    // is fixed at noon on one day. Two known networks are added: one named, enabled and seen that
    // day, and one unnamed, disabled and seen the day before. Save writes both to the table before
    // any dialog opens.
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        // Freeing first makes Instance() build new settings, which Load then reads from the
        // database just installed.
        TSettings::FreeInstance();
        TSettings::Instance().Load();
        SetClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(12, 0)); });
        AddKnown("0000000000AA", QStringLiteral("Home"), true, EncodeDate(2024, 3, 5));
        AddKnown("0000000000BB", QString(), false, EncodeDate(2024, 3, 4));
        NetSelection().Save();
    }
    void TearDown() override {
        // The dialog is destroyed first, while the net selection and database it was built over
        // still exist. The clock and language go back to their defaults for later tests.
        fDialog.reset();
        FreeNetSelection();
        TSettings::FreeInstance();
        TVelquarDB::FreeInstance();
        SetClockForTesting(nullptr);
        Language().SetLanguage(QStringLiteral("English"));
    }

    // Changes only the in-memory selection. The row reaches the GATEWAY table with a later Save.
    static void AddKnown(const char* address, const QString& name, bool enabled, TDateTime seen) {
        TNetSelectionItem& item = NetSelection().Add(HW(address));
        item.Name = name;
        item.Enabled = enabled;
        item.LastSeen = seen;
    }

    // last is the final byte of the gateway address the scripted monitor reports. The tests pass 0
    // when no listed network should be current.
    void StartMonitor(uint8_t last) { ASSERT_TRUE(fScript.StartProcessMonitor(last)); }

    // An earlier dialog is deleted by the reset. The reference returned stays valid until the next
    // Open or TearDown.
    TfmNetSelection& Open() {
        fDialog = std::make_unique<TfmNetSelection>();
        return *fDialog;
    }

    // index counts the rows directly under the root, in the list's order.
    PVirtualNode Row(int index) const { return fDialog->stNetworks->Child(nullptr, index); }
    QString Cell(int row, int column) const {
        return fDialog->stNetworks->CellText(Row(row), column, ttNormal);
    }
    // Calls the tree's paint-text handler on a default font and reports whether it came back bold,
    // which is how the list marks a row.
    bool Bold(int row) const {
        QFont font;
        QColor color;
        fDialog->stNetworks->OnPaintText(Row(row), 0, font, color);
        return font.bold();
    }
    bool Checked(int row) const { return fDialog->stNetworks->CheckState(Row(row)) == Qt::Checked; }
    // Reads the stored rows straight from the table, sorted by address, as "address|enabled|name".
    // A null name is shown as <null> so it can be told apart from an empty one.
    QStringList GatewayRows() {
        TVelquarDB& db = TVelquarDB::Instance();
        // The lock is held for the statement and for the whole read loop.
        TDBLock lock(db);
        QStringList rows;
        db.WithStatement(QStringLiteral("SELECT HWADDR, ENABLED, IFNULL(NAME, '<null>') FROM "
                                        "GATEWAY ORDER BY HWADDR"),
                         [&] {
                             while (db.Next())
                                 rows << db.FieldAsString(0) + "|" + db.FieldAsString(1) + "|" +
                                             db.FieldAsString(2);
                         });
        return rows;
    }

    // Reads one stored setting from CONFIG. A missing row gives an empty string.
    static QString StoredSetting(const char* name) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        QString value;
        db.WithStatement(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?"),
                         [&] {
                             db.BindText(1, QString::fromLatin1(name));
                             if (db.Next())
                                 value = db.FieldAsString(0);
                         });
        return value;
    }

    QTemporaryDir fDir;
    GatewayScript fScript;
    std::unique_ptr<TfmNetSelection> fDialog;
};

TEST_F(NetSelectionDialog, ListsTheKnownNetworksInTheirOrderWithTheCurrentOneBold) {
    // Gateway BB is current. The rows keep the order in which they were added. AA is checked and
    // BB is bold but unchecked. The unnamed row reads "Unnamed", and the last-seen texts read
    // Today and Yesterday against the fixed clock.
    StartMonitor(0xBB);
    TfmNetSelection& dialog = Open();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Networks"));
    ASSERT_EQ(dialog.stNetworks->RootNodeCount(), 2);
    EXPECT_EQ(Cell(0, TfmNetSelection::colName), QStringLiteral("Home"));
    EXPECT_EQ(Cell(0, TfmNetSelection::colGateway), QStringLiteral("00:00:00:00:00:AA"));
    EXPECT_EQ(Cell(0, TfmNetSelection::colLastConnect), QStringLiteral("Today"));
    EXPECT_EQ(Cell(1, TfmNetSelection::colName), QStringLiteral("Unnamed"));
    EXPECT_EQ(Cell(1, TfmNetSelection::colLastConnect), QStringLiteral("Yesterday"));
    EXPECT_TRUE(Checked(0));
    EXPECT_FALSE(Checked(1));
    EXPECT_FALSE(Bold(0));
    EXPECT_TRUE(Bold(1));
    // The header must not offer sorting, so the rows stay in the selection's order.
    EXPECT_FALSE(dialog.stNetworks->Flags().testFlag(sfSortableHeader));
}

TEST_F(NetSelectionDialog, WithoutAGatewayNoRowIsBold) {
    StartMonitor(0);
    Open();
    EXPECT_FALSE(Bold(0));
    EXPECT_FALSE(Bold(1));
}

// The Cancel run comes first. Run after OK, it would see marks already swapped and could not show
// that Cancel changed nothing.
TEST_F(NetSelectionDialog, OkStoresTheCheckMarksAndCancelDropsThem) {
    StartMonitor(0);
    // Swaps the two marks, then closes the dialog with OK or Cancel.
    auto swapMarks = [this](bool ok) {
        TfmNetSelection& dialog = Open();
        dialog.stNetworks->SetCheckState(Row(0), Qt::Unchecked);
        dialog.stNetworks->SetCheckState(Row(1), Qt::Checked);
        ok ? dialog.accept() : dialog.reject();
        // Read from the selection after the dialog has closed, not from the dialog.
        return std::pair(NetSelection().Find(HW("0000000000AA"))->Enabled,
                         NetSelection().Find(HW("0000000000BB"))->Enabled);
    };
    EXPECT_EQ(swapMarks(false), std::pair(true, false));
    EXPECT_EQ(swapMarks(true), std::pair(false, true));
}

TEST_F(NetSelectionDialog, ARenameStaysAfterCancelAndReachesTheTableWithTheNextSave) {
    StartMonitor(0);
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    // The sink answers the next text prompt with "Office", so the double click renames without a
    // real input box.
    sink.TextAnswers = {QStringLiteral("Office")};
    TfmNetSelection& dialog = Open();
    dialog.stNetworks->OnNodeDblClick(Row(1), 0);
    EXPECT_EQ(sink.Prompts, QStringList({QStringLiteral("Name")}));
    EXPECT_EQ(Cell(1, TfmNetSelection::colName), QStringLiteral("Office"));
    dialog.reject();
    EXPECT_EQ(NetSelection().Find(HW("0000000000BB"))->Name, QStringLiteral("Office"));
    // Cancel does not undo a rename: the in-memory name changes at once, but the table keeps a
    // null name until Save. Index 1 is BB because the rows are sorted by address.
    EXPECT_EQ(GatewayRows()[1], QStringLiteral("0000000000BB|0|<null>"));
    NetSelection().Save();
    EXPECT_EQ(GatewayRows()[1], QStringLiteral("0000000000BB|0|Office"));
}

TEST_F(NetSelectionDialog, ANetworkMetWhileOpenShowsUpUncheckedAndBoldKeepingTheUsersMarks) {
    StartMonitor(0xAA);
    TfmNetSelection& dialog = Open();
    dialog.stNetworks->SetCheckState(Row(1), Qt::Checked);
    // Switching the scripted gateway to CC makes the monitor report a network not yet known. The
    // dialog gets up to ten seconds to add it.
    fScript.SetGateway(0xCC);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.stNetworks->RootNodeCount() == 3; }, 10000));
    EXPECT_EQ(Cell(2, TfmNetSelection::colGateway), QStringLiteral("00:00:00:00:00:CC"));
    EXPECT_FALSE(Checked(2));
    EXPECT_TRUE(Bold(2));
    EXPECT_FALSE(Bold(0));
    EXPECT_TRUE(Checked(1)) << "a mark set before the change stays";
    // The new network reaches the table without any Save call from the test.
    EXPECT_EQ(GatewayRows().size(), 3) << "the new network is saved at once";
}

TEST_F(NetSelectionDialog, ClosedDialogNoLongerListens) {
    StartMonitor(0xAA);
    Open();
    fDialog.reset();
    // Once the dialog is destroyed, the monitor's OnChange must be empty, so a later change calls
    // nothing left from the dialog.
    EXPECT_FALSE(NetConfigMonitor().OnChange);
}

// In English and German no radio button text is cut and the three columns are in view, 150
// pixels each and widened alike to fill the list, whatever their titles; with
// VQ_SCREENSHOT_DIR set the dialog is written there as PNG files.
TEST_F(NetSelectionDialog, FitsItsTextsInEnglishAndGerman) {
    StartMonitor(0xBB);
    // A third network with accented letters, added after Save, gives the list a row with non-ASCII
    // text.
    AddKnown("0000000000CC", QStringLiteral("Café Ümlaut"), false, EncodeDate(2024, 2, 1));
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    for (const QString& language : {QStringLiteral("English"), QStringLiteral("German")}) {
        Language().SetLanguage(language);
        TfmNetSelection& dialog = Open();
        // Selected-networks mode, FormFirstShow and a current first row set the dialog up before
        // any size is read.
        SetRadioIndex(*dialog.rgNetSelection, nsSelectedNetworks);
        FormFirstShow(dialog);
        dialog.show();
        dialog.stNetworks->setCurrentIndex(dialog.stNetworks->IndexOf(Row(0)));
        QApplication::processEvents();
        if (!dir.isEmpty())
            dialog.grab().save(QDir(dir).filePath(QStringLiteral("networks-%1.png").arg(language)));
        // Each radio button must be at least as wide as its minimum size hint. Any narrower and
        // its text would be cut.
        for (QRadioButton* radio : dialog.rgNetSelection->findChildren<QRadioButton*>())
            EXPECT_GE(radio->width(), radio->minimumSizeHint().width())
                << language.toStdString() << ": " << radio->text().toStdString();
        // The header's total length must fit the viewport, so no column is scrolled out of view.
        EXPECT_LE(dialog.stNetworks->header()->length(), dialog.stNetworks->viewport()->width());
        const QHeaderView& header = *dialog.stNetworks->header();
        for (int column = 0; column < dialog.stNetworks->ColumnCount(); ++column) {
            EXPECT_GE(header.sectionSize(column), 150) << language.toStdString();
            // Each column within 1 pixel of the first, which allows for rounding when spare width
            // is shared out.
            EXPECT_NEAR(header.sectionSize(column), header.sectionSize(0), 1)
                << language.toStdString() << ": column " << column;
        }
        fDialog.reset();
    }
}

// Answers the modal network dialog that the settings window opens.
void AnswerNetworkDialog(const std::function<void(TfmNetSelection&)>& answer) {
    // A zero timer fires on a later pass of the event loop. By then the click below has opened the
    // dialog, and the lambda finds it as the active modal widget.
    QTimer::singleShot(0, [answer] {
        auto* dialog = qobject_cast<TfmNetSelection*>(QApplication::activeModalWidget());
        // An ASSERT here only returns from the lambda, and the failure is recorded for the test.
        ASSERT_NE(dialog, nullptr);
        answer(*dialog);
    });
}

TEST_F(NetSelectionDialog,
       SettingsWindowNetworksButtonPutsTheModeIntoTheSettingsAndSavesTheNetworksOnOk) {
    StartMonitor(0);
    TfmSettings window;
    // The window lives on the stack, so deleting itself on close must be turned off.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    ASSERT_TRUE(window.btManageNetworks->isEnabled());

    // First run: the dialog starts in all-networks mode. It is switched to selected networks, BB
    // is checked, and OK is pressed.
    AnswerNetworkDialog([](TfmNetSelection& dialog) {
        EXPECT_EQ(RadioIndex(*dialog.rgNetSelection), nsAllNetworks);
        SetRadioIndex(*dialog.rgNetSelection, nsSelectedNetworks);
        dialog.stNetworks->SetCheckState(dialog.stNetworks->Child(nullptr, 1), Qt::Checked);
        dialog.accept();
    });
    window.btManageNetworks->click();
    // OK puts the mode into the live settings and writes both checked rows to the table at once,
    // but the CONFIG row is not written yet.
    EXPECT_EQ(TSettings::Instance().NetSelection, nsSelectedNetworks);
    EXPECT_EQ(GatewayRows(), QStringList({"0000000000AA|1|Home", "0000000000BB|1|<null>"}));
    EXPECT_NE(StoredSetting("NetSelection"), QStringLiteral("1"))
        << "in the live settings, saved with their next save";

    // Second run: switching back to all networks and cancelling must leave the mode the first run
    // set.
    AnswerNetworkDialog([](TfmNetSelection& dialog) {
        EXPECT_EQ(RadioIndex(*dialog.rgNetSelection), nsSelectedNetworks);
        SetRadioIndex(*dialog.rgNetSelection, nsAllNetworks);
        dialog.reject();
    });
    window.btManageNetworks->click();
    EXPECT_EQ(TSettings::Instance().NetSelection, nsSelectedNetworks);
    // Apply saves the live settings, so the stored row now holds the value the earlier check said
    // it must not have yet.
    window.btApply->click();
    EXPECT_EQ(StoredSetting("NetSelection"), QStringLiteral("1"));
}

} // namespace
