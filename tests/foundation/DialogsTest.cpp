/*
 * Tests the dialog layer. Message boxes, questions, text prompts and file choices go to an
 * installed message sink when one is in scope, and otherwise to real modal Qt dialogs.
 * TRecordingMessageSink under TMessageSinkScope captures calls and returns scripted answers
 * without showing anything. ModalDriver stands in for the user by polling for the active modal
 * widget and handing each new one to the next scripted step, so a blocking call can run inside a
 * test. Further tests check how filters are converted and how file dialogs are set up. The rest
 * check where dialogs attach: parent, modality and the stay-on-top flag, depending on which window
 * is active.
 */
#include "Core.Dialogs.h"
#include "TestNames.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using TModalStep = std::function<void(QWidget*)>;

// Plays the part of the user: each modal window that opens gets the next step, run from the
// event loop so that a step may open a further modal window itself.
class ModalDriver {
public:
    // The driver must exist before the blocking call. That call's own event loop is what fires the
    // 10 ms timer.
    explicit ModalDriver(QList<TModalStep> steps) : fSteps(std::move(steps)) {
        fTimer.callOnTimeout([this] { Poll(); });
        fTimer.start(10);
    }
    // Tests check this after the call to prove that every scripted window really appeared.
    bool Done() const { return fSteps.isEmpty(); }

private:
    // A window equal to fLast is skipped, so a dialog that stays open across several timer ticks
    // gets its step only once.
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == fLast || fSteps.isEmpty())
            return;
        fLast = modal;
        // takeFirst consumes the step at once, before it runs. Using the modal widget as the
        // context object means Qt drops the call if that widget is destroyed first.
        QTimer::singleShot(0, modal, [modal, step = fSteps.takeFirst()] { step(modal); });
    }

    // Steps still waiting to run, in the order the windows are expected to open.
    QList<TModalStep> fSteps;
    // The last modal window handed a step, compared only by address.
    QWidget* fLast = nullptr;
    QTimer fTimer;
};

// ASSERT_NE inside the step returns only from the step; the blocking call would then still wait
// for its window.
TModalStep Click(QMessageBox::StandardButton button) {
    return [button](QWidget* window) {
        auto* box = qobject_cast<QMessageBox*>(window);
        ASSERT_NE(box, nullptr);
        box->button(button)->click();
    };
}

// Closes the window without pressing any button, to check what closing counts as.
void CloseWindow(QWidget* window) {
    window->close();
}

// --- The sink -------------------------------------------------------------------------

TEST(MessageSink, RoutesEveryBoxToTheInstalledSinkAndRestoresThePrevious) {
    TRecordingMessageSink outer;
    // The outer scope stays installed while the inner one covers it. When the inner scope ends,
    // the outer sink gets the boxes again.
    TMessageSinkScope outerScope(outer);
    {
        TRecordingMessageSink inner;
        TMessageSinkScope innerScope(inner);
        // Answers are used in call order. The sixth call finds none left and returns false.
        inner.Answers = {true, false, true};
        ShowError("broken");
        ShowInfo("");
        EXPECT_TRUE(AskOkCancel("go?"));
        EXPECT_FALSE(AskYesNo("sure?"));
        EXPECT_TRUE(AskYesNo("really?"));
        EXPECT_FALSE(AskOkCancel("unscripted answers are no"));
        // All six calls are recorded, including the questions, each with its kind and text.
        ASSERT_EQ(inner.Messages.size(), 6);
        EXPECT_EQ(inner.Messages[0].Kind, TMessageBoxKind::mbError);
        EXPECT_EQ(inner.Messages[0].Text, "broken");
        EXPECT_EQ(inner.Messages[1].Kind, TMessageBoxKind::mbInfo);
        EXPECT_EQ(inner.Messages[1].Text, "");
        EXPECT_EQ(inner.Messages[2].Kind, TMessageBoxKind::mbOkCancel);
        EXPECT_EQ(inner.Messages[3].Kind, TMessageBoxKind::mbYesNo);
    }
    ShowInfo("back outside");
    ASSERT_EQ(outer.Messages.size(), 1);
    EXPECT_EQ(outer.Messages[0].Text, "back outside");
}

TEST(MessageSink, SelectFileWritesTheNameBackOnlyWhenConfirmed) {
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    // std::nullopt stands for a cancelled dialog, and the name passed in must then stay unchanged.
    sink.FileAnswers = {std::nullopt, QString("/tmp/usage.DB")};
    QString fileName = "previous.DB";
    EXPECT_FALSE(SelectFile(fileName, "DB|*.DB", ".DB", "Backup", "/tmp", true));
    EXPECT_EQ(fileName, "previous.DB");
    EXPECT_TRUE(SelectFile(fileName, "DB|*.DB", ".DB", "", "", false));
    EXPECT_EQ(fileName, "/tmp/usage.DB");
    // Every request records the arguments it was made with, including whether it was a save.
    ASSERT_EQ(sink.FileRequests.size(), 2);
    const TFileDialogRequest& first = sink.FileRequests[0];
    EXPECT_EQ(first.Filter, "DB|*.DB");
    EXPECT_EQ(first.DefaultExt, ".DB");
    EXPECT_EQ(first.Title, "Backup");
    EXPECT_EQ(first.InitialDir, "/tmp");
    EXPECT_EQ(first.FileName, "previous.DB");
    EXPECT_TRUE(first.Save);
    EXPECT_FALSE(sink.FileRequests[1].Save);
}

TEST(MessageSink, InputQueryWritesTheTextBackOnlyWhenConfirmed) {
    TRecordingMessageSink sink;
    TMessageSinkScope scope(sink);
    // Text answers work the same way, and Prompts keeps the prompt of each call in order.
    sink.TextAnswers = {std::nullopt, QString("Home")};
    QString name = "Office";
    EXPECT_FALSE(InputQuery("Name", "Name:", name));
    EXPECT_EQ(name, "Office");
    EXPECT_TRUE(InputQuery("Name", "New name:", name));
    EXPECT_EQ(name, "Home");
    EXPECT_EQ(sink.Prompts, QStringList({"Name:", "New name:"}));
}

// --- The real boxes -------------------------------------------------------------------

struct BoxCase {
    const char* label;
    TMessageBoxKind kind;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.label;
}

class MessageBoxLook : public ::testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxLook, IsCaptionedVelquarWithItsIconAndButtons) {
    // NewMessageBox builds the box without showing it, so its look can be checked directly. The
    // plain-text format makes the markup show literally.
    const auto box = NewMessageBox(GetParam().kind, "<b>not markup</b>");
    EXPECT_EQ(box->windowTitle(), "Velquar");
    EXPECT_EQ(box->icon(), GetParam().icon);
    EXPECT_EQ(box->standardButtons(), GetParam().buttons);
    EXPECT_EQ(box->text(), "<b>not markup</b>");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageBoxLook,
    ::testing::Values(
        BoxCase{"Error", TMessageBoxKind::mbError, QMessageBox::Critical, QMessageBox::Ok},
        BoxCase{"Info", TMessageBoxKind::mbInfo, QMessageBox::Information, QMessageBox::Ok},
        BoxCase{"OkCancel", TMessageBoxKind::mbOkCancel, QMessageBox::Question,
                QMessageBox::Ok | QMessageBox::Cancel},
        BoxCase{"YesNo", TMessageBoxKind::mbYesNo, QMessageBox::Question,
                QMessageBox::Yes | QMessageBox::No},
        BoxCase{"WarningYesNo", TMessageBoxKind::mbWarningYesNo, QMessageBox::Warning,
                QMessageBox::Yes | QMessageBox::No}),
    ParamName());

struct AnswerCase {
    const char* label;
    // The blocking question under test.
    std::function<bool(const QString&)> ask;
    // The user's action on the box that opens.
    TModalStep answer;
    bool expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.label;
}

// Adapts the two-argument AskYesNoWarning to the one-argument shape in AnswerCase, with a fixed
// title.
bool AskWarning(const QString& text) {
    return AskYesNoWarning(text, QStringLiteral("All Connections"));
}

class ModalAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ModalAnswer, ClosingCountsAsCancelOrNo) {
    // Constructed before ask, because ask blocks until the step has answered.
    ModalDriver user({GetParam().answer});
    EXPECT_EQ(GetParam().ask("Proceed?"), GetParam().expected);
    EXPECT_TRUE(user.Done());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModalAnswer,
    ::testing::Values(AnswerCase{"OkCancelOk", AskOkCancel, Click(QMessageBox::Ok), true},
                      AnswerCase{"OkCancelCancel", AskOkCancel, Click(QMessageBox::Cancel), false},
                      AnswerCase{"OkCancelClosed", AskOkCancel, CloseWindow, false},
                      AnswerCase{"YesNoYes", AskYesNo, Click(QMessageBox::Yes), true},
                      AnswerCase{"YesNoNo", AskYesNo, Click(QMessageBox::No), false},
                      AnswerCase{"YesNoClosed", AskYesNo, CloseWindow, false},
                      AnswerCase{"WarningYesNoYes", AskWarning, Click(QMessageBox::Yes), true},
                      AnswerCase{"WarningYesNoNo", AskWarning, Click(QMessageBox::No), false},
                      AnswerCase{"WarningYesNoClosed", AskWarning, CloseWindow, false}),
    ParamName());

TEST(ModalBox, WarningIsCaptionedWithTheTitleGiven) {
    ModalDriver user({[](QWidget* window) {
        EXPECT_EQ(window->windowTitle(), "All Connections");
        Click(QMessageBox::Yes)(window);
    }});
    EXPECT_TRUE(AskWarning("Delete?"));
    EXPECT_TRUE(user.Done());
}

// ShowError blocks until Ok is clicked, and Done shows that the box really came up.
TEST(ModalBox, ErrorBoxWaitsForOk) {
    ModalDriver user({Click(QMessageBox::Ok)});
    ShowError("Something failed");
    EXPECT_TRUE(user.Done());
}

TEST(ModalInput, OfferedTextComesBackEditedOrNotAtAllWhenCancelled) {
    // Each typing step also checks that the dialog opened with the offered text "Office".
    auto type = [](const QString& text) {
        return [text](QWidget* window) {
            auto* dialog = qobject_cast<QInputDialog*>(window);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Name");
            EXPECT_EQ(dialog->textValue(), "Office");
            dialog->setTextValue(text);
            dialog->accept();
        };
    };
    ModalDriver user({type("Home"), CloseWindow});
    QString name = "Office";
    EXPECT_TRUE(InputQuery("Name", "Name", name));
    EXPECT_EQ(name, "Home");
    // The name is reset so the cancelled second call can be seen to leave it untouched.
    name = "Office";
    EXPECT_FALSE(InputQuery("Name", "Name", name));
    EXPECT_EQ(name, "Office");
    EXPECT_TRUE(user.Done());
}

// --- File dialogs ---------------------------------------------------------------------

struct FilterCase {
    const char* filter;
    QStringList expected;
};

// Failures are labelled by the number of filters.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.expected.size() << " filters";
}

class FileFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FileFilters, BecomeQtNameFilters) {
    // Both sides are joined with ";;" into std::string, so a failure prints readable text.
    EXPECT_EQ(FileDialogFilters(GetParam().filter).join(";;").toStdString(),
              GetParam().expected.join(";;").toStdString());
}

// "name|pattern" pairs become "name (pattern)". Patterns split by "; " are joined by spaces. A
// lone pattern with no "|" becomes its own label.
INSTANTIATE_TEST_SUITE_P(
    Table, FileFilters,
    ::testing::Values(FilterCase{"DB|*.DB", {"DB (*.DB)"}},
                      FilterCase{"Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json",
                                 {"Plain text (*.txt)", "CSV (*.csv)", "HTML (*.htm)",
                                  "XML (*.xml)", "JSON (*.json)"}},
                      FilterCase{"Images|*.png; *.jpg", {"Images (*.png *.jpg)"}},
                      FilterCase{"*.ini", {"*.ini (*.ini)"}}),
    NamedBy(&FilterCase::filter));

TEST(FileDialogSetUp, SaveAsksBeforeOverwritingAndOpenWantsAnExistingFile) {
    // A save dialog asks before overwriting and keeps the default extension without its dot. An
    // open dialog accepts only an existing file, and an empty extension gives no suffix.
    const auto save = NewFileDialog({"DB|*.DB", ".DB", "Backup", "/tmp", "usage.DB", true});
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_FALSE(save->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(save->defaultSuffix(), "DB");
    EXPECT_EQ(save->windowTitle(), "Backup");
    EXPECT_EQ(save->nameFilters(), QStringList{"DB (*.DB)"});
    EXPECT_EQ(save->directory().absolutePath(), "/tmp");

    const auto open = NewFileDialog({"Languages|*.ini", "", "", "", "", false});
    EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(open->defaultSuffix(), "");
}

TEST(FileDialogSetUp, FilterSuffixIsTheFirstPatternsExtension) {
    // The suffix is the extension of the first pattern only, so "*.bmp *.png" gives "bmp". A bare
    // "*" gives an empty suffix.
    for (auto [filter, suffix] : {std::pair{"CSV (*.csv)", "csv"},
                                  {"Images (*.bmp *.png)", "bmp"},
                                  {"All files (*)", ""},
                                  {"Plain text (*.txt)", "txt"}})
        EXPECT_EQ(FilterSuffix(QString::fromUtf8(filter)), QString::fromUtf8(suffix)) << filter;
}

// An empty starting folder falls back to the home folder.
TEST(FileDialogSetUp, WithoutAFolderItStartsAtHomeNotTheWorkingFolder) {
    const auto dialog = NewFileDialog({"CSV|*.csv", ".csv", "", "", "report.csv", true});
    EXPECT_EQ(dialog->directory().absolutePath(), QDir::home().absolutePath());
}

// --- Where boxes and dialogs come up ----------------------------------------------------

bool Activate(QWidget& window) {
    window.show();
    window.activateWindow();
    // qWaitFor returns false if the platform never reports this window as active within its
    // default timeout.
    return QTest::qWaitFor([&window] { return QApplication::activeWindow() == &window; });
}

// A window the user works in.
class ActiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture depends on the window really having the focus, so the test
        // stops here if it does not.
        ASSERT_TRUE(Activate(window)) << "the platform gives no window the focus";
    }

    QWidget window;
};

using TDialogBuilder = std::function<std::unique_ptr<QDialog>()>;

// Built once and shared. Every builder except "dialog run" returns a dialog that was never
// executed.
const std::vector<std::pair<const char*, TDialogBuilder>>& DialogBuilders() {
    static const std::vector<std::pair<const char*, TDialogBuilder>> builders = {
        {"message box",
         [] {
             return NewMessageBox(TMessageBoxKind::mbInfo, "Done");
         }},
        {"save dialog",
         [] {
             return NewFileDialog({"DB|*.DB", ".DB", "", "", "", true});
         }},
        {"open dialog",
         [] {
             return NewFileDialog({"DB|*.DB", ".DB", "", "", "", false});
         }},
        {"text box",
         [] {
             return NewInputDialog("Name", "Name", "");
         }},
        {"dialog run", [] {
             auto dialog = std::make_unique<QDialog>();
             // The zero timer fires once ExecDialog's loop has started, so the run ends by itself
             // and the dialog can be checked afterwards.
             QTimer::singleShot(0, dialog.get(), &QDialog::reject);
             ExecDialog(*dialog);
             return dialog;
         }}};
    return builders;
}

// Each comes up above the window it was opened from and blocks that window alone, so that
// the other windows of the program go on answering.
TEST_F(ActiveWindow, DialogsBelongToTheActiveWindowAndBlockOnlyIt) {
    for (const auto& [name, build] : DialogBuilders()) {
        const std::unique_ptr<QDialog> dialog = build();
        EXPECT_EQ(dialog->parentWidget(), &window) << name;
        EXPECT_TRUE(dialog->isWindow()) << name;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal) << name;
        EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << name;
    }
}

// A window kept on top of others (a graph window) keeps its dialogs above it.
TEST_F(ActiveWindow, DialogsOfAWindowKeptOnTopStayAboveIt) {
    // A tool window kept on top, whose dialogs must take the same hint.
    QWidget graph(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    ASSERT_TRUE(Activate(graph));
    for (const auto& [name, build] : DialogBuilders()) {
        const std::unique_ptr<QDialog> dialog = build();
        EXPECT_EQ(dialog->parentWidget(), &graph) << name;
        EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << name;
    }
}

// Another window waits on a dialog of its own (the connection monitor on its downtime list):
// what the active window opens belongs to the active window, and blocks it alone.
TEST_F(ActiveWindow, ADialogOfAnotherWindowDoesNotTakeTheActiveWindowsDialogs) {
    // Another window's own dialog is shown and becomes the active modal widget. New dialogs must
    // still attach to the active window.
    QWidget other;
    QDialog othersDialog;
    AttachDialog(othersDialog, &other);
    other.show();
    othersDialog.show();
    ASSERT_TRUE(Activate(window));
    ASSERT_EQ(QApplication::activeModalWidget(), &othersDialog);
    for (const auto& [name, build] : DialogBuilders()) {
        const std::unique_ptr<QDialog> dialog = build();
        EXPECT_EQ(dialog->parentWidget(), &window) << name;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal) << name;
    }
}

// The active window waits on a dialog of its own: a dialog opened now goes over that one.
TEST_F(ActiveWindow, ADialogOpenedWhileTheWindowWaitsOnOneGoesOverIt) {
    QWidget other;
    QDialog othersDialog;
    AttachDialog(othersDialog, &other);
    other.show();
    othersDialog.show();
    // The window's own dialog is activated, so a new box must stack on that dialog rather than on
    // the window.
    QDialog ownDialog;
    AttachDialog(ownDialog, &window);
    ownDialog.show();
    ASSERT_TRUE(Activate(ownDialog));
    const std::unique_ptr<QMessageBox> box = NewMessageBox(TMessageBoxKind::mbInfo, "Done");
    EXPECT_EQ(box->parentWidget(), &ownDialog);
}

// The box is shown as its own window, over the one it belongs to, with the focus.
TEST_F(ActiveWindow, ABoxShownTakesTheFocusOverItsWindow) {
    ModalDriver user({[this](QWidget* box) {
        EXPECT_EQ(box->parentWidget(), &window);
        // The box has to become the active window itself, not merely be shown.
        EXPECT_TRUE(QTest::qWaitFor([box] { return QApplication::activeWindow() == box; }));
        Click(QMessageBox::Ok)(box);
    }});
    ShowInfo("Saved");
    EXPECT_TRUE(user.Done());
}

// Opened from the tray menu no window is active: the dialog blocks the whole program, and
// stays on top only while a window of the program does (it would come up under it), never
// above other programs' windows otherwise.
TEST(DialogPlacement, WithoutAnActiveWindowDialogsStayOnTopOnlyWhileAWindowDoes) {
    // This test only holds when nothing in the program has the focus.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    // WindowDoesNotAcceptFocus keeps the shown graph from becoming active, so only the stay-on-top
    // flag changes between the two passes.
    QWidget graph(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    // Each builder is checked once with the graph hidden and once with it shown.
    for (const bool graphShown : {false, true}) {
        graph.setVisible(graphShown);
        ASSERT_EQ(QApplication::activeWindow(), nullptr);
        for (const auto& [name, build] : DialogBuilders()) {
            const std::unique_ptr<QDialog> dialog = build();
            EXPECT_EQ(dialog->parentWidget(), nullptr) << name;
            EXPECT_EQ(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint), graphShown) << name;
            EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal) << name;
        }
    }
}

class FileDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Opening for writing creates the empty file that the tests choose as existing. QFile
        // closes it when it goes out of scope.
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir dir;
    // Declared after dir, so it is initialized after dir and can use its path.
    QString existing = dir.filePath("usage.DB");
};

TEST_F(FileDialog, SavingOverAnExistingFileAsksFirst) {
    QString prompt;
    // The first step accepts the dialog with the existing file preselected. The second answers the
    // overwrite question with Yes and keeps its text.
    ModalDriver user({[](QWidget* dialog) { static_cast<QDialog*>(dialog)->accept(); },
                      [&](QWidget* box) {
                          prompt = qobject_cast<QMessageBox*>(box)->text();
                          Click(QMessageBox::Yes)(box);
                      }});
    QString fileName = existing;
    ASSERT_TRUE(SelectFile(fileName, "DB|*.DB", ".DB", "", dir.path(), true));
    EXPECT_EQ(fileName, existing);
    EXPECT_TRUE(prompt.contains("usage.DB")) << prompt.toStdString();
    EXPECT_TRUE(user.Done());
}

// CSV chosen and "report" typed: report.csv, and the next dialog starts in that folder.
TEST_F(FileDialog, ANameTypedWithoutExtensionGetsTheChosenTypes) {
    ModalDriver user({[this](QWidget* window) {
        auto* files = qobject_cast<QFileDialog*>(window);
        // These child names only exist in a non-native Qt dialog. When one is missing, the step
        // rejects the dialog so the blocking call returns instead of hanging.
        auto* types = files->findChild<QComboBox*>("fileTypeCombo");
        if (!types) {
            ADD_FAILURE() << "no file type list";
            files->reject();
            return;
        }
        types->setCurrentIndex(1); // as the user picks it
        // setCurrentIndex does not emit activated or textActivated, which Qt emits only for user
        // picks, so both are emitted here by hand.
        Q_EMIT types->activated(1);
        Q_EMIT types->textActivated(types->currentText());
        auto* name = files->findChild<QLineEdit*>("fileNameEdit");
        if (!name) {
            ADD_FAILURE() << "no file name field";
            files->reject();
            return;
        }
        name->setText("report"); // typed without an extension
        static_cast<QDialog*>(files)->accept();
        // If the dialog refused the accept and stayed open, it is rejected so the test does not
        // hang.
        if (files->isVisible())
            files->reject();
    }});
    QString fileName;
    ASSERT_TRUE(SelectFile(fileName, "Plain text|*.txt|CSV|*.csv", ".txt", "", dir.path(), true));
    EXPECT_EQ(fileName, dir.filePath("report.csv"));
    EXPECT_TRUE(user.Done());
    // The next dialog starts in the folder of the file chosen last.
    const auto next = NewFileDialog({"CSV|*.csv", ".csv", "", "", "", true});
    EXPECT_EQ(next->directory().absolutePath(), QDir(dir.path()).absolutePath());
}

TEST_F(FileDialog, OpeningRefusesAMissingFileAndCancelKeepsTheName) {
    bool stayedOpen = false;
    // The first step accepts a missing file. The second closes whatever modal window appears after
    // that. The third finds the file dialog still open and rejects it.
    ModalDriver user({[this](QWidget* dialog) {
                          auto* files = qobject_cast<QFileDialog*>(dialog);
                          files->selectFile(dir.filePath("missing.DB"));
                          static_cast<QDialog*>(files)->accept();
                      },
                      CloseWindow,
                      [&](QWidget* dialog) {
                          // After the second window closes, the file dialog is active again. It
                          // differs from fLast, so the driver treats it as a new window and runs
                          // this step.
                          stayedOpen = dialog->isVisible();
                          qobject_cast<QFileDialog*>(dialog)->reject();
                      }});
    QString fileName = "kept.DB";
    EXPECT_FALSE(SelectFile(fileName, "DB|*.DB", "", "", dir.path(), false));
    EXPECT_EQ(fileName, "kept.DB");
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(user.Done());
}

} // namespace
