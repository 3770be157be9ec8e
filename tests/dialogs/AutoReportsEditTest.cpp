/*
 * Tests the automatic-report edit dialog: how its type, format and frequency boxes start, how
 * LoadReport fills them, how StoreReport writes them back, and how the target row (label,
 * placeholder, browse and e-mail buttons) follows the chosen type. Each test gets a fixture that
 * installs a database in a fresh temporary folder, loads the settings and opens a recording
 * message sink. Message boxes and file dialogs therefore land in fMessages: tests queue file
 * answers there and read back the requests and texts. A parameterised suite checks which format a
 * chosen file ending selects, one test drives the e-mail settings dialog through OnNextModal, and
 * the last checks that both dialogs fit their texts in English and German.
 */
#include "GUI.AutoReports.Edit.h"

#include "Core.AutoReports.h"
#include "Core.DB.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.EmailSettings.h"
#include "GUI.ModalButtonsFrame.h"
#include "ModalTestUtil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

class AutoReportsEditTest : public ::testing::Test {
protected:
    // The database instance is installed before the settings are loaded. The sink scope is opened
    // last, so every message and file dialog of the test is recorded; if the temporary folder
    // could not be made, the test stops before anything is installed.
    void SetUp() override {
        ASSERT_TRUE(fDir.isValid());
        TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(fDir.path()));
        TSettings::Instance().Load();
        fSink = std::make_unique<TMessageSinkScope>(fMessages);
    }
    // This runs SetUp in reverse: the sink scope ends before the database instance is freed, and
    // fDir, a member, removes its folder only after both.
    void TearDown() override {
        fSink.reset();
        TVelquarDB::FreeInstance();
    }

    QTemporaryDir fDir;
    TMemorySecretSettings fSettings;
    TRecordingMessageSink fMessages;
    // Held through a pointer so that TearDown can end the scope at a chosen point instead of at
    // member destruction.
    std::unique_ptr<TMessageSinkScope> fSink;
};

// Each box shows its first item. With the e-mail type, browsing is off and the e-mail settings
// button is on.
TEST_F(AutoReportsEditTest, ANewDialogStartsAtTheFirstItems) {
    TfmAutoReportsEdit editor;
    EXPECT_EQ(editor.cmbReportType->currentText(), "E-mail");
    EXPECT_EQ(editor.cmbReportFormat->currentText(), "HTML");
    EXPECT_EQ(editor.cmbReportFrequency->currentText(), "Daily");
    EXPECT_EQ(editor.lbReportTarget->text(), "E-mail");
    EXPECT_FALSE(editor.sbBrowse->isEnabled());
    EXPECT_TRUE(editor.btEmailSettings->isEnabled());
}

// A file report turns these on the other way round: browse on, e-mail settings off. The
// placeholder is expected to be example.csv in the home folder for the loaded CSV format.
TEST_F(AutoReportsEditTest, LoadingAFileReportSelectsItsItemsAndTargetRow) {
    TAutoReport report;
    report.FOutput = aoFile;
    report.FPeriod = apWeekly;
    report.FFormat = rfCSV;
    report.FTarget = "/tmp/usage.csv";
    TfmAutoReportsEdit editor;
    editor.LoadReport(report);
    EXPECT_EQ(editor.cmbReportType->currentText(), "File");
    EXPECT_EQ(editor.cmbReportFrequency->currentText(), "Weekly");
    EXPECT_EQ(editor.cmbReportFormat->currentText(), "CSV");
    EXPECT_EQ(editor.leReportTarget->text(), "/tmp/usage.csv");
    EXPECT_TRUE(editor.sbBrowse->isEnabled());
    EXPECT_FALSE(editor.btEmailSettings->isEnabled());
    EXPECT_EQ(editor.lbReportTarget->text(), "File");
    EXPECT_EQ(editor.leReportTarget->placeholderText(),
              QDir::homePath() + QDir::separator() + "example.csv");
}

// Only the type box is changed; it is indexed by the report-output values, so aoHttpPost picks the
// HTTP POST item. The typed target survives the switch and both buttons go off.
TEST_F(AutoReportsEditTest, SwitchingToHttpPostKeepsTheTarget) {
    TfmAutoReportsEdit editor;
    editor.leReportTarget->setText("kept");
    editor.cmbReportType->setCurrentIndex(aoHttpPost);
    EXPECT_FALSE(editor.sbBrowse->isEnabled());
    EXPECT_FALSE(editor.btEmailSettings->isEnabled());
    EXPECT_EQ(editor.leReportTarget->text(), "kept");
    EXPECT_EQ(editor.lbReportTarget->text(), "HTTP POST");
    EXPECT_TRUE(editor.leReportTarget->placeholderText().startsWith("https://"));
}

// The values set before LoadReport (identity, last run, busy flag) are not shown in the dialog;
// StoreReport must write the four edited fields and leave these as they were.
TEST_F(AutoReportsEditTest, StoringKeepsIdentityLastRunAndState) {
    TAutoReport report;
    report.FLastRun = 45300;
    report.FBusy = true;
    const QUuid id = report.FID;
    TfmAutoReportsEdit editor;
    editor.LoadReport(report);
    editor.cmbReportType->setCurrentIndex(aoHttpPost);
    editor.cmbReportFrequency->setCurrentIndex(apMonthly);
    editor.cmbReportFormat->setCurrentIndex(rfJSON);
    editor.leReportTarget->setText("https://example.test/in");
    editor.StoreReport(report);
    EXPECT_EQ(report.FOutput, aoHttpPost);
    EXPECT_EQ(report.FPeriod, apMonthly);
    EXPECT_EQ(report.FFormat, rfJSON);
    EXPECT_EQ(report.FTarget, "https://example.test/in");
    EXPECT_EQ(report.FID, id);
    EXPECT_EQ(report.FLastRun, 45300);
    EXPECT_TRUE(report.FBusy);
}

// Name becomes the test name, File is the path the file dialog answers, and Format is the text the
// format box must show afterwards.
struct TBrowseCase {
    const char* Name;
    const char* File;
    const char* Format;
};

class AutoReportsBrowseTest : public AutoReportsEditTest,
                              public ::testing::WithParamInterface<TBrowseCase> {};

// The format is preset to XML, so a case that expects XML proves that the chosen ending changed
// nothing. The browse button must ask exactly once, through a save dialog with the .txt default
// and the five-format filter.
TEST_P(AutoReportsBrowseTest, TheChosenFileSelectsTheFormatOfItsEnding) {
    TfmAutoReportsEdit editor;
    editor.cmbReportType->setCurrentIndex(aoFile);
    editor.cmbReportFormat->setCurrentIndex(rfXML);
    fMessages.FileAnswers << QString::fromUtf8(GetParam().File);
    editor.sbBrowse->click();
    ASSERT_EQ(fMessages.FileRequests.size(), 1);
    EXPECT_TRUE(fMessages.FileRequests[0].Save);
    EXPECT_EQ(fMessages.FileRequests[0].DefaultExt, ".txt");
    EXPECT_EQ(fMessages.FileRequests[0].Filter,
              "Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json");
    EXPECT_EQ(editor.leReportTarget->text(), GetParam().File);
    EXPECT_EQ(editor.cmbReportFormat->currentText(), GetParam().Format);
}

// Endings are matched exactly: ".HTM" in capitals and ".html" both leave the preset XML in place,
// while ".json" and ".htm" select their format.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoReportsBrowseTest,
    ::testing::Values(TBrowseCase{"Json", "/tmp/report.json", "JSON"},
                      TBrowseCase{"Htm", "/tmp/report.htm", "HTML"},
                      TBrowseCase{"CapitalsKeepTheFormat", "/tmp/report.HTM", "XML"},
                      TBrowseCase{"HtmlKeepsTheFormat", "/tmp/report.html", "XML"}),
    [](const auto& param) { return std::string(param.param.Name); });

// With the File type and an empty target, OK does not accept the dialog, and the single message
// names the type ("File").
TEST_F(AutoReportsEditTest, AnEmptyTargetIsRefusedWithTheTypesName) {
    TfmAutoReportsEdit editor;
    editor.cmbReportType->setCurrentIndex(aoFile);
    editor.fmModalControls->btOK->click();
    EXPECT_NE(editor.result(), QDialog::Accepted);
    ASSERT_EQ(fMessages.Messages.size(), 1);
    EXPECT_EQ(fMessages.Messages[0].Text, "File must be specified");
}

// The settings dialog opened by the button is driven by the handler given to OnNextModal, which
// records the address it was opened with, then edits and confirms it. Its address list becomes the
// target, and the SmtpAuto choice reaches TSettings.
TEST_F(AutoReportsEditTest, TheEmailSettingsReturnTheirAddressAsTarget) {
    TfmAutoReportsEdit editor;
    editor.leReportTarget->setText("old@example.test");
    QString shown;
    OnNextModal<TfmEmailSettings>([&shown](TfmEmailSettings& dialog) {
        shown = dialog.leSmtpAddr->text();
        dialog.cbSmtpAuto->setChecked(true);
        dialog.leSmtpAddr->setText("boss@example.test, me@example.test");
        dialog.fmModalControls->btOK->click();
    });
    editor.btEmailSettings->click();
    EXPECT_EQ(shown, "old@example.test");
    EXPECT_EQ(editor.leReportTarget->text(), "boss@example.test, me@example.test");
    EXPECT_TRUE(TSettings::Instance().SmtpAuto);
}

// Both dialogs in English and German: no label or button text is cut. With
// VQ_SCREENSHOT_DIR set they are written there as PNG files for a look.
TEST_F(AutoReportsEditTest, DialogsFitTheirTextsInEnglishAndGerman) {
    // When this is empty, no screenshots are written.
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    for (const char* language : {"English", "German"}) {
        // The language is set before the dialogs are created, so they are built with its texts.
        Language().SetLanguage(language);
        TfmAutoReportsEdit editor;
        TAutoReport report;
        report.FOutput = aoFile;
        editor.LoadReport(report);
        TfmEmailSettings email;
        email.Load("boss@example.test");
        for (QDialog* dialog : {static_cast<QDialog*>(&editor), static_cast<QDialog*>(&email)}) {
            // The dialog is shown and events are processed so that layouts give every widget its
            // real width before it is measured.
            dialog->show();
            QApplication::processEvents();
            // A visible button narrower than its minimumSizeHint would cut its text. Hidden
            // buttons and buttons without text are skipped.
            for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
                if (button->isVisible() && !button->text().isEmpty()) {
                    EXPECT_GE(button->width(), button->minimumSizeHint().width())
                        << language << ": " << button->text().toStdString();
                }
            }
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                if (label->isVisible()) {
                    EXPECT_GE(label->width(), label->minimumSizeHint().width())
                        << language << ": " << label->text().toStdString();
                }
            }
            // Each screenshot is named by the dialog's objectName and the language.
            if (!dir.isEmpty())
                dialog->grab().save(QDir(dir).filePath(
                    QStringLiteral("%1-%2.png").arg(dialog->objectName(), language)));
        }
    }
    // English is current again, so later tests see English texts.
    Language().SetLanguage("English");
}

} // namespace
