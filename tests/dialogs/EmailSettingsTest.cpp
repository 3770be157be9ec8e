/*
 * Tests TfmEmailSettings, the dialog for the outgoing mail account and the report address: loading
 * stored values, the controls that automatic settings switch off, the port written when a
 * connection type is chosen, the checks on OK and on Test, a test send to a local server, and what
 * Execute stores. The fixture gives each test a fresh database in a temporary folder holding a
 * known manual account, an in-memory secret store, and a sink that records message boxes instead
 * of showing them. Tests of Execute drive the modal dialog through OnNextModal before calling it.
 */
#include "GUI.EmailSettings.h"

#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.ModalButtonsFrame.h"
#include "ModalTestUtil.h"
#include "NetTestUtil.h"
#include "OSUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The settings on a fresh database file with the password in a memory secret store, and
// the message boxes recorded.
class EmailSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        // The database instance must exist before Load and Save, so that the stored account lands
        // in this test's own file.
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TSettings::Instance().Load();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.SmtpAuto = false;
            s.SmtpHost = "stored.example.test:2525";
            s.SmtpUser = "stored-user";
            s.SmtpPass = "stored-secret";
            s.SmtpConn = 1;
            s.SmtpAddr = "sender@example.test";
        });
        TSettings::Instance().Save();
        // From here on message boxes go into fMessages; resetting fSink in TearDown ends that.
        fSink = std::make_unique<TMessageSinkScope>(fMessages);
        // Called here and in TearDown, so every test begins and ends with it reset.
        ResetMailCounterForTesting();
    }
    void TearDown() override {
        fSink.reset();
        Language().SetLanguage("English");
        TVelquarDB::FreeInstance();
        ResetMailCounterForTesting();
    }
    static QString ConfigValue(const char* name) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        QString value = QStringLiteral("<none>");
        db.WithStatement("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = :NAME", [&] {
            db.BindTextByName("NAME", QString::fromLatin1(name));
            if (db.Next())
                value = db.FieldAsString(0);
        });
        return value;
    }

    QTemporaryDir fDir;
    // Tests read its Secrets and Notices only after calling Settle.
    TMemorySecretSettings fSettings;
    TRecordingMessageSink fMessages;
    std::unique_ptr<TMessageSinkScope> fSink;
};

TEST_F(EmailSettingsTest, LoadsTheAddressAndTheStoredAccount) {
    TfmEmailSettings dialog;
    // The address comes from Load's argument while the other fields come from the stored settings;
    // the stored sender address is not shown.
    dialog.Load("me@example.test");
    EXPECT_EQ(dialog.leSmtpAddr->text(), "me@example.test");
    EXPECT_EQ(dialog.leSmtpHost->text(), "stored.example.test:2525");
    EXPECT_EQ(dialog.leSmtpUser->text(), "stored-user");
    EXPECT_EQ(dialog.leSmtpPass->text(), "stored-secret");
    EXPECT_EQ(dialog.leSmtpPass->echoMode(), QLineEdit::Password);
    // Stored SmtpConn 1 selects the second entry.
    EXPECT_EQ(dialog.cmbSmtpConn->currentIndex(), 1);
    EXPECT_TRUE(dialog.leSmtpHost->isEnabled());
    // Automatic settings switch off the server, account and connection controls but leave the
    // address editable.
    dialog.cbSmtpAuto->setChecked(true);
    for (QWidget* control : QList<QWidget*>{dialog.leSmtpHost, dialog.leSmtpUser, dialog.leSmtpPass,
                                            dialog.lbConnType, dialog.cmbSmtpConn})
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_TRUE(dialog.leSmtpAddr->isEnabled());
}

// Server is the text typed first, Choices the connection entries picked in order, Expected the
// server text left afterwards.
struct TPortCase {
    const char* Name;
    const char* Server;
    std::vector<int> Choices;
    const char* Expected;
};

class EmailConnectionPortTest : public EmailSettingsTest,
                                public ::testing::WithParamInterface<TPortCase> {};

TEST_P(EmailConnectionPortTest, ChoosingAConnectionWritesItsPort) {
    TfmEmailSettings dialog;
    dialog.Load({});
    dialog.leSmtpHost->setText(GetParam().Server);
    for (int choice : GetParam().Choices) {
        dialog.cmbSmtpConn->setCurrentIndex(choice);
        // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so it
        // is emitted here as a pick would.
        Q_EMIT dialog.cmbSmtpConn->activated(choice);
    }
    EXPECT_EQ(dialog.leSmtpHost->text(), GetParam().Expected);
}

// Entry 0 writes port 25, 1 writes 587 and 2 writes 465; the port replaces everything after the
// first colon outside brackets, so "relayhost:2525:x" loses ":2525:x" and "[::1]:2525" keeps its
// bracketed host.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmailConnectionPortTest,
    ::testing::Values(
        TPortCase{"StartTLS", "relayhost", {1}, "relayhost:587"},
        TPortCase{"ThenTLS", "relayhost", {1, 2}, "relayhost:465"},
        TPortCase{"RegularReplacesAllAfterTheColon", "relayhost:2525:x", {0}, "relayhost:25"},
        TPortCase{"EmptyServer", "", {0}, ":25"},
        TPortCase{"IPv6KeepsItsBrackets", "[::1]:2525", {1}, "[::1]:587"}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST_F(EmailSettingsTest, TheServerIsRequiredOnlyWithoutAutomaticSettings) {
    TfmEmailSettings dialog;
    dialog.Load("me@example.test");
    dialog.leSmtpHost->clear();
    dialog.fmModalControls->btOK->click();
    // An empty server with manual settings keeps the dialog open and shows one message.
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Text, "SMTP server must be specified");
    dialog.cbSmtpAuto->setChecked(true);
    dialog.fmModalControls->btOK->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The result is cleared so that the next check cannot pass on the earlier acceptance.
    dialog.setResult(0);
    dialog.leSmtpAddr->clear();
    dialog.fmModalControls->btOK->click();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(fMessages.Messages.last().Text, "E-mail address must be specified");
}

TEST_F(EmailSettingsTest, TestNeedsAnAddressWithAnAtSignAndAServer) {
    TfmEmailSettings dialog;
    dialog.Load("no-at-sign");
    // The address has no @, so Test stays off even with a stored server.
    EXPECT_FALSE(dialog.btTest->isEnabled());
    dialog.leSmtpAddr->setText("me@example.test");
    EXPECT_TRUE(dialog.btTest->isEnabled());
    dialog.leSmtpHost->clear();
    EXPECT_FALSE(dialog.btTest->isEnabled());
    dialog.cbSmtpAuto->setChecked(true);
    // Automatic settings stand in for the missing server.
    EXPECT_TRUE(dialog.btTest->isEnabled());
}

TEST_F(EmailSettingsTest, TestSendsWithTheDialogsValuesAndKeepsTheStoredOnes) {
    // Skipped, with the reason, when the peers that the local server needs are missing.
    if (QString missing = MissingTestPeers(); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    TTestServer server;
    ASSERT_TRUE(server.Start("smtp_server.py", {}).isEmpty());
    // Kept to show that Test sends with the dialog's values without storing them.
    const TSettingsValues before = TSettings::Instance().Snapshot();
    TfmEmailSettings dialog;
    dialog.Load("boss@example.test");
    dialog.leSmtpHost->setText("127.0.0.1:" + QString::number(server.Port()));
    dialog.cmbSmtpConn->setCurrentIndex(0);
    dialog.leSmtpUser->clear();
    dialog.btTest->click();
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(fMessages.Messages[0].Text, "E-mail sent successfully");
    const QJsonObject mail = server.Single();
    // The recipient is the address given to Load; the sender is the stored SmtpAddr.
    EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray{"boss@example.test"});
    EXPECT_EQ(mail["mail_from"].toString(), "sender@example.test");
    const QJsonObject message = mail["message"].toObject();
    EXPECT_EQ(message["subject"].toString(),
              "[" + TOSUtil::Instance().ComputerName() + "] Velquar");
    EXPECT_EQ(message["parts"].toArray()[0].toObject()["content"].toString(),
              "Test message from Velquar");
    EXPECT_EQ(TSettings::Instance().Snapshot(), before);
    // No override cursor is left behind once Test ends.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(EmailSettingsTest, AFailedTestShowsTheMailersErrorAndChangesNothing) {
    const TSettingsValues before = TSettings::Instance().Snapshot();
    TfmEmailSettings dialog;
    dialog.Load("boss@example.test");
    // This test starts no local server; the failure comes from the server text itself, as the
    // message shows.
    dialog.leSmtpHost->setText("not a host name");
    dialog.btTest->click();
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Kind, TMessageBoxKind::mbError);
    EXPECT_EQ(fMessages.Messages[0].Text,
              "E-mail sending failed\n\nInvalid SMTP server: not a host name");
    EXPECT_EQ(TSettings::Instance().Snapshot(), before);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(EmailSettingsTest, OKStoresTheAccountWithThePasswordOnlyInTheSecretStore) {
    // OnNextModal fills in and confirms the dialog that Execute shows next.
    OnNextModal<TfmEmailSettings>([](TfmEmailSettings& dialog) {
        dialog.leSmtpHost->setText("[2001:db8::25]:2525");
        dialog.leSmtpUser->setText("new-user");
        dialog.leSmtpPass->setText("new-secret");
        dialog.cmbSmtpConn->setCurrentIndex(2);
        dialog.leSmtpAddr->setText("new@example.test");
        dialog.fmModalControls->btOK->click();
    });
    QString address = "old@example.test";
    ASSERT_TRUE(TfmEmailSettings::Execute(address));
    // On OK, Execute writes the dialog's address back into its argument and returns true.
    EXPECT_EQ(address, "new@example.test");
    const TSettingsValues stored = TSettings::Instance().Snapshot();
    EXPECT_EQ(stored.SmtpHost, "[2001:db8::25]:2525");
    EXPECT_EQ(stored.SmtpUser, "new-user");
    EXPECT_EQ(stored.SmtpConn, 2);
    // The sender address stays as stored; the typed address only goes back through Execute's
    // argument.
    EXPECT_EQ(stored.SmtpAddr, "sender@example.test");
    EXPECT_EQ(ConfigValue("SmtpHost"), "[2001:db8::25]:2525");
    // The password never gets a CONFIG row; it reaches the secret store instead.
    EXPECT_EQ(ConfigValue("SmtpPass"), "<none>");
    fSettings.Settle();
    EXPECT_EQ(fSettings.Secrets->Items.value("SmtpPass"), "new-secret");
}

TEST_F(EmailSettingsTest, AnUnreachableSecretStoreKeepsThePasswordOutOfTheDatabase) {
    // With the store unreachable, the password stays in memory only, is still kept out of CONFIG,
    // and one notice is given.
    fSettings.Secrets->Available = false;
    OnNextModal<TfmEmailSettings>([](TfmEmailSettings& dialog) {
        dialog.leSmtpPass->setText("new-secret");
        dialog.fmModalControls->btOK->click();
    });
    QString address = "old@example.test";
    ASSERT_TRUE(TfmEmailSettings::Execute(address));
    EXPECT_EQ(ConfigValue("SmtpPass"), "<none>");
    EXPECT_EQ(TSettings::Instance().SmtpPass, "new-secret");
    fSettings.Settle();
    EXPECT_EQ(fSettings.Notices.size(), 1);
}

TEST_F(EmailSettingsTest, CancelChangesNothing) {
    const TSettingsValues before = TSettings::Instance().Snapshot();
    OnNextModal<TfmEmailSettings>([](TfmEmailSettings& dialog) {
        dialog.leSmtpHost->setText("other.example.test");
        dialog.leSmtpAddr->setText("new@example.test");
        dialog.fmModalControls->btCancel->click();
    });
    QString address = "old@example.test";
    // Cancel returns false and leaves the argument, the settings and CONFIG as they were.
    EXPECT_FALSE(TfmEmailSettings::Execute(address));
    EXPECT_EQ(address, "old@example.test");
    EXPECT_EQ(TSettings::Instance().Snapshot(), before);
    EXPECT_EQ(ConfigValue("SmtpHost"), "stored.example.test:2525");
}

// Values that happen to be translation keys stay as they were typed.
TEST_F(EmailSettingsTest, CaptionsAreTranslatedAndValuesAreNot) {
    Language().SetLanguage("German");
    // Stored after SetUp and before the dialog loads, so that Load reads it.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.SmtpUser = "Password"; });
    TfmEmailSettings dialog;
    dialog.Load("Test");
    dialog.show();
    // The title and the Test button follow the German language.
    EXPECT_EQ(dialog.windowTitle(), "E-Mail-Einstellungen");
    EXPECT_EQ(dialog.btTest->text(), "Testen");
    EXPECT_EQ(dialog.leSmtpAddr->text(), "Test");
    EXPECT_EQ(dialog.leSmtpUser->text(), "Password");
}

} // namespace
