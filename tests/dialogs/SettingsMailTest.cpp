/*
 * Tests that the settings window lists the stored automatic reports on its last page, and that its
 * notification e-mail controls work. Each test gets a fresh database in a temporary directory,
 * reloaded live settings, an autostart instance and an adapter list. It also gets two saved
 * automatic reports, one written to a file and one sent by e-mail. Messages raised by the code go
 * to a recording sink while the scope lives. The window is built last so that it sees all of this,
 * and TearDown frees it first.
 */
#include "GUI.Settings.h"

#include "Core.AdapterList.h"
#include "Core.AutoReports.h"
#include "Core.AutoStart.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "GUI.EmailSettings.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.Settings.Reports.h"
#include "ModalTestUtil.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The settings window over a fresh database with two stored automatic reports.
class SettingsMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        // Installed before the settings load, so Load reads this test's empty database and not
        // values left over from another test.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TSettings::Instance().Load();
        // The autostart instance works under the temporary directory with a fixed program path, so
        // the window's autostart box never touches the real home.
        TAutoStart::SetInstanceForTesting(
            std::make_unique<TAutoStart>(fDir.path(), QStringLiteral("/usr/bin/velquar")));
        fAdapters = std::make_unique<TAdapterListEx>(nullptr, &TVelquarDB::Instance());
        // One report for each output kind; the target is chosen by kind: a file path for aoFile,
        // an address for aoEmail.
        for (TAutoReportOutput output : {aoFile, aoEmail}) {
            auto report = std::make_unique<TAutoReport>();
            report->FOutput = output;
            report->FTarget = output == aoFile ? "/tmp/usage.csv" : "boss@example.test";
            AutoReports().Add(std::move(report));
        }
        // Saved before the window is created; the reports page is expected to list exactly these
        // two.
        AutoReports().Save();
        fSink = std::make_unique<TMessageSinkScope>(fMessages);
        TSettingsWindowServices services;
        services.Adapters = fAdapters.get();
        fWindow = std::make_unique<TfmSettings>(services);
        // Without this the window may delete itself on close, as Cancel does below, and the
        // unique_ptr would then delete it a second time.
        fWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    // Reverse order of SetUp: the window goes while the adapter list, reports and database it was
    // built over still exist.
    void TearDown() override {
        fWindow.reset();
        fSink.reset();
        fAdapters.reset();
        FreeAutoReports();
        TAutoStart::SetInstanceForTesting(nullptr);
        TVelquarDB::FreeInstance();
    }

    QTemporaryDir fDir;
    TMemorySecretSettings fSettings;
    std::unique_ptr<TAdapterListEx> fAdapters;
    // Declared before fSink so it outlives the scope that points messages at it.
    TRecordingMessageSink fMessages;
    std::unique_ptr<TMessageSinkScope> fSink;
    std::unique_ptr<TfmSettings> fWindow;
};

// With VQ_SCREENSHOT_DIR set the page is kept there for a look.
TEST_F(SettingsMailTest, TheReportsPageListsTheAutomaticReports) {
    QTabWidget& pages = *fWindow->pcMain;
    ASSERT_EQ(pages.tabText(pages.count() - 1), "Reports");
    EXPECT_EQ(pages.widget(pages.count() - 1), fWindow->tsReports);
    EXPECT_EQ(fWindow->tsReports->stAutoReports->RootNodeCount(), 2);
    // Pictures are taken only on request; the first report is selected so the saved page shows a
    // selection.
    if (const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR"); !dir.isEmpty()) {
        fWindow->show();
        pages.setCurrentWidget(fWindow->tsReports);
        fWindow->tsReports->stAutoReports->SetSelected(
            fWindow->tsReports->stAutoReports->Child(nullptr, 0), true);
        fWindow->grab().save(QDir(dir).filePath(QStringLiteral("reports-page.png")));
    }
}

// The button is enabled only while both boxes are checked: notifications off with e-mail on gives
// disabled, both on gives enabled, and e-mail off gives disabled again.
TEST_F(SettingsMailTest, TheEmailButtonFollowsTheNotificationAndEmailBoxes) {
    fWindow->cbEnableNotifications->setChecked(false);
    fWindow->cbNotifyEmail->setChecked(true);
    EXPECT_FALSE(fWindow->btNotifyEmail->isEnabled());
    fWindow->cbEnableNotifications->setChecked(true);
    EXPECT_TRUE(fWindow->btNotifyEmail->isEnabled());
    fWindow->cbNotifyEmail->setChecked(false);
    EXPECT_FALSE(fWindow->btNotifyEmail->isEnabled());
}

// The address goes into the live settings, which Cancel does not take back, and reaches the
// database with the next save of the settings, not before.
TEST_F(SettingsMailTest, TheEmailAddressGoesIntoTheLiveSettingsAndIsSavedWithThem) {
    EXPECT_EQ(fWindow->cbNotifyEmail->text(), "Send an e-mail to <not configured>");
    fWindow->cbEnableNotifications->setChecked(true);
    fWindow->cbNotifyEmail->setChecked(true);
    // Registers the answer for the next modal e-mail dialog; it must run before each click,
    // because the dialog blocks until it is closed.
    const auto enterAddress = [] {
        OnNextModal<TfmEmailSettings>([](TfmEmailSettings& dialog) {
            dialog.cbSmtpAuto->setChecked(true);
            dialog.leSmtpAddr->setText("me@example.test");
            dialog.fmModalControls->btOK->click();
        });
    };
    enterAddress();
    fWindow->btNotifyEmail->click();
    EXPECT_EQ(TSettings::Instance().SmtpAddr, "me@example.test");
    EXPECT_EQ(fWindow->cbNotifyEmail->text(), "Send an e-mail to me@example.test");
    // Cancel closes the window, but the address was already written into the live settings by the
    // dialog's OK.
    fWindow->btCancelClick();
    EXPECT_EQ(TSettings::Instance().SmtpAddr, "me@example.test") << "Cancel keeps it";
    // Reloading from the database drops the unsaved address, which proves nothing was written yet.
    TSettings::Instance().Load();
    EXPECT_EQ(TSettings::Instance().SmtpAddr, "") << "not saved at once";

    enterAddress();
    fWindow->btNotifyEmail->click();
    fWindow->btApply->click();
    // Cleared in memory only, so the address read back by Load can come only from what Apply
    // saved.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.SmtpAddr.clear(); });
    TSettings::Instance().Load();
    EXPECT_EQ(TSettings::Instance().SmtpAddr, "me@example.test") << "saved with the settings";
}

} // namespace
