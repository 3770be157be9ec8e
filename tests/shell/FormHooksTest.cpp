/*
 * Tests the form hooks against the global language that Language() holds and sets. Two parameter
 * tables check the pure geometry helpers. The other tests cover translating a form's controls, the
 * widening and translating on first show with its marker, dialog placement, key names, combo box
 * widths and file dialog side bars. The placement tests install an application-wide event filter
 * that runs the first-show step and centres dialogs on each Show. Every test that changes the
 * language sets it back to English, so no other test inherits it.
 */
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.QtTranslations.h"
#include "GUI.About.h"
#include "GUI.BaseDialog.h"
#include "GUI.FormHooks.h"
#include "GUI.Welcome.h"
#include "TestNames.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row of the scaling table: a form's geometry, the language's window factor, and the geometry
// expected after widening.
struct TScaleCase {
    QRect Before;
    double Factor;
    QRect After;
};

class ScaledForm : public ::testing::TestWithParam<TScaleCase> {};

// Only the width grows, by Factor, and x moves left by half the growth so the centre stays put.
// For example, 400 wide at 1.25 becomes 500, and the growth of 100 moves x from 100 to 50; y and
// height stay as they were.
TEST_P(ScaledForm, GrowsEquallyToBothSides) {
    EXPECT_EQ(ScaledFormGeometry(GetParam().Before, GetParam().Factor), GetParam().After);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledForm,
    ::testing::Values(TScaleCase{QRect(100, 20, 400, 300), 1.25, QRect(50, 20, 500, 300)},
                      TScaleCase{QRect(100, 20, 400, 300), 1.0, QRect(100, 20, 400, 300)},
                      // 12.5 rounds to the even 12; the growth 2.5 to 2.
                      TScaleCase{QRect(0, 0, 10, 10), 1.25, QRect(-1, 0, 12, 10)},
                      // 13.5 to 14, growth 4.5 to 4.
                      TScaleCase{QRect(0, 0, 9, 10), 1.5, QRect(-2, 0, 14, 10)}),
    NamedBy([](const TScaleCase& c) { return "factor_" + std::to_string(c.Factor); }));

// One row of the fitting table: a window's box and the box it should have inside the work area.
struct TFitCase {
    QRect Box;
    QRect Fitted;
};

class FittedBox : public ::testing::TestWithParam<TFitCase> {};

// Into an area of 1024 x 740 below a 28-pixel panel.
TEST_P(FittedBox, LiesInsideTheArea) {
    // The rows show a box moved in, not shrunk, while it fits. For example, x 900 plus width 400
    // passes 1024, so x becomes 624, and y 0 lies above the panel, so it becomes 28. A box larger
    // than the area in both directions becomes the area itself.
    EXPECT_EQ(FitInto(GetParam().Box, QRect(0, 28, 1024, 740)), GetParam().Fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FittedBox,
    ::testing::Values(TFitCase{QRect(100, 100, 400, 300), QRect(100, 100, 400, 300)},
                      // widened past the left edge, as at x = -62
                      TFitCase{QRect(-62, 40, 864, 600), QRect(0, 40, 864, 600)},
                      TFitCase{QRect(900, 0, 400, 300), QRect(624, 28, 400, 300)},
                      TFitCase{QRect(-10, 500, 2000, 900), QRect(0, 28, 1024, 740)}),
    NamedBy([](const TFitCase& c) {
        return std::to_string(c.Box.x()) + "_" + std::to_string(c.Box.y()) + "_" +
               std::to_string(c.Box.width()) + "x" + std::to_string(c.Box.height());
    }));

// A small form of the kinds of controls the program's windows use.
class TSampleForm : public QWidget {
public:
    // Every caption is a word the dictionary translates, except the line edit's, which stands for
    // text a user typed. The menu's item ends in an ellipsis, and the combo's selection starts on
    // its last item so a lost selection would show.
    TSampleForm() {
        setWindowTitle(QStringLiteral("About"));
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("Language"), this);
        button = new QPushButton(QStringLiteral("Continue"), this);
        group = new QGroupBox(QStringLiteral("Mode"), this);
        combo = new QComboBox(this);
        combo->addItems(
            {QStringLiteral("About"), QStringLiteral("Exit"), QStringLiteral("Continue")});
        // Index 2 is the item the translation test expects still selected afterwards.
        combo->setCurrentIndex(2);
        edit = new QLineEdit(QStringLiteral("Exit"), this);
        // The action and the menu are children of the form but not in its layout, so the
        // translation must reach objects beyond the laid-out widgets.
        action = new QAction(QStringLiteral("Exit"), this);
        menu = new QMenu(QStringLiteral("Language"), this);
        menu->addAction(QStringLiteral("Open File..."));
        layout->addWidget(label);
        layout->addWidget(button);
        layout->addWidget(group);
        layout->addWidget(combo);
        layout->addWidget(edit);
        resize(400, 200);
    }
    QLabel* label;
    QPushButton* button;
    QGroupBox* group;
    QComboBox* combo;
    QLineEdit* edit;
    QAction* action;
    QMenu* menu;
};

class FormHooks : public ::testing::Test {
protected:
    // Undoes any language a test switched to, because Language() is shared by every test in the
    // process.
    void TearDown() override { Language().SetLanguage(QStringLiteral("English")); }
    // Switches the global language to German as a side effect. A test that calls it leaves the
    // language German for whatever it runs next.
    static QString German(const char* english) {
        Language().SetLanguage(QStringLiteral("German"));
        return Language().Translate(QString::fromLatin1(english));
    }
};

TEST_F(FormHooks, TranslatesEveryKindOfTextAndBackKeepingTheSelection) {
    TSampleForm form;
    int changes = 0;
    // Counts every change of the combo's selection; rewriting its items must not fire the signal,
    // so the count is expected to stay 0.
    QObject::connect(form.combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
    // Besides giving the German word, this call is what puts the form's translation below in
    // German.
    const QString continueDe = German("Continue");
    ASSERT_NE(continueDe, QStringLiteral("Continue"));
    // A line edit's text counts as user input and is expected to stay untouched.
    TranslateControls(form);
    EXPECT_EQ(form.windowTitle(), German("About"));
    EXPECT_EQ(form.label->text(), German("Language"));
    EXPECT_EQ(form.button->text(), continueDe);
    EXPECT_EQ(form.group->title(), German("Mode"));
    EXPECT_EQ(form.combo->itemText(1), German("Exit"));
    EXPECT_EQ(form.combo->currentIndex(), 2);
    EXPECT_EQ(form.action->text(), German("Exit"));
    EXPECT_EQ(form.menu->title(), German("Language"));
    EXPECT_EQ(form.edit->text(), QStringLiteral("Exit")) << "typed by the user";
    // The translated menu item must keep the trailing ellipsis of its English text.
    EXPECT_TRUE(form.menu->actions().at(0)->text().endsWith(QStringLiteral("...")));
    EXPECT_EQ(changes, 0);

    // Translating back to English must restore the exact English texts, so the form keeps its
    // source texts across a translation.
    Language().SetLanguage(QStringLiteral("English"));
    TranslateControls(form);
    EXPECT_EQ(form.button->text(), QStringLiteral("Continue"));
    EXPECT_EQ(form.combo->itemText(1), QStringLiteral("Exit"));
    EXPECT_EQ(form.menu->actions().at(0)->text(), QStringLiteral("Open File..."));
}

TEST_F(FormHooks, FirstShowWidensOnceAndTranslatesByTheMarker) {
    Language().SetLanguage(QStringLiteral("German"));
    // The German run only means something if German widens windows; otherwise the widths below
    // could not differ from 400.
    ASSERT_TRUE(Language().IsScaled());
    const double scale = Language().WindowScale();
    TSampleForm form;
    form.setGeometry(100, 100, 400, 200);
    FormFirstShow(form);
    // std::nearbyint rounds in the current rounding mode, round-half-to-even by default, matching
    // the helper's rounding in the scaling table.
    EXPECT_EQ(form.width(), int(std::nearbyint(400 * scale)));
    EXPECT_EQ(form.button->text(), Language().Translate(QStringLiteral("Continue")));
    EXPECT_EQ(FirstShowMarker(form), fsDone);

    Language().SetLanguage(QStringLiteral("English"));
    // With the marker at fsDone a second first show is a no-op, so the form keeps its German texts
    // although the language is now English.
    FormFirstShow(form);
    EXPECT_NE(form.button->text(), QStringLiteral("Continue")) << "done: left alone";
    // fsTranslateAgain asks the next first show to translate again without widening the window a
    // second time.
    SetFirstShowMarker(form, fsTranslateAgain);
    FormFirstShow(form);
    EXPECT_EQ(form.button->text(), QStringLiteral("Continue"));
    EXPECT_EQ(form.width(), int(std::nearbyint(400 * scale))) << "widened only once";
}

// A dialog sized by its layout, never placed: it grows and opens inside the screen.
TEST_F(FormHooks, FixedSizeDialogGrowsAndOpensInsideTheScreen) {
    // SetFixedSize lets the layout dictate the dialog's size, so the width taken from sizeHint
    // before the first show is the one the widening starts from.
    Language().SetLanguage(QStringLiteral("German"));
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(15, 15, 15, 15);
    auto* text = new QLabel(QStringLiteral("Continue"), &dialog);
    text->setMinimumWidth(500);
    layout->addWidget(text);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const int before = dialog.sizeHint().width();
    FormFirstShow(dialog);
    dialog.show();
    QCoreApplication::processEvents();
    // The expected width is the layout's own width times the scale, so the widening must survive
    // the fixed-size constraint once the dialog is shown.
    EXPECT_EQ(dialog.width(), int(std::nearbyint(before * Language().WindowScale())));
    EXPECT_GT(text->width(), 500) << "the controls follow";
    const QRect area = dialog.screen()->availableGeometry();
    // Holding the whole frame inside the available area catches a dialog that grew past the left
    // edge of the screen.
    EXPECT_TRUE(area.contains(dialog.frameGeometry())) << "left " << dialog.x();
    EXPECT_LE(std::abs(dialog.frameGeometry().center().x() - area.center().x()), 2)
        << "still in the middle";
}

// Runs the first-show step and places dialogs as the program does, when a window is about to
// be shown.
class TFirstShowFilter : public QObject {
protected:
    // Acts only on Show events of top-level windows and always returns false, so the event still
    // reaches the window. Spontaneous show events come from the window system rather than from
    // show(), and those windows are not re-centred.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() != QEvent::Show || !widget || !widget->isWindow())
            return false;
        FormFirstShow(*widget);
        if (!event->spontaneous())
            CentreDialog(*widget);
        return false;
    }
};

// Computed in floating point, so an odd width gives a centre ending in .5, unlike QRect::center,
// which works in integers.
QPointF CentreOf(const QRect& box) {
    return {box.x() + box.width() / 2.0, box.y() + box.height() / 2.0};
}

// Dialogs shaped as the program's, with its texts, whose translations are longer or shorter
// than the English.
std::unique_ptr<QDialog> NewMessageLikeDialog(QWidget& owner) {
    // The owner makes it a dialog over that window. The unique_ptr still deletes it first, and
    // deleting a QObject takes it out of its parent's children.
    auto dialog = std::make_unique<QDialog>(&owner);
    auto* layout = new QVBoxLayout(dialog.get());
    layout->addWidget(new QLabel(QStringLiteral("Continue"), dialog.get()));
    return dialog;
}

std::unique_ptr<QDialog> NewSetupQuotaLikeDialog(QWidget& owner) {
    // The rows go into the dialog's pnContent, mirroring how the program builds its Setup Quota
    // dialog, with captions and list items the dictionary knows.
    auto dialog = std::make_unique<TfmBaseDialog>(&owner);
    dialog->setWindowTitle(QStringLiteral("Setup Quota"));
    auto* rows = new QFormLayout(dialog->pnContent);
    // Captures the dialog and the form layout by reference; it is only called while both are in
    // scope.
    const auto addList = [&](const char* caption, const QStringList& items) {
        auto* list = new QComboBox(dialog->pnContent);
        list->addItems(items);
        rows->addRow(QString::fromLatin1(caption), list);
    };
    addList("Quota type", {"Daily", "Weekly", "Monthly"});
    addList("Hours", {"Flat rate", "On/Off-peak"});
    addList("Traffic", {"Total", "Downloads only", "Uploads only"});
    addList("Volume unit", {"MB", "GB", "TB"});
    rows->addRow(QStringLiteral("Off-peak allowance"), new QLineEdit(dialog->pnContent));
    return dialog;
}

std::unique_ptr<QDialog> NewResetLikeDialog(QWidget& owner) {
    auto dialog = std::make_unique<TfmBaseDialog>(&owner);
    // The label and group box start without a parent; adding them to the layout on pnContent makes
    // them children of the dialog.
    auto* warning = new QLabel(QStringLiteral("Are you sure you want to reset all statistics for"));
    warning->setWordWrap(true);
    auto* group = new QGroupBox(QStringLiteral("Reset usage data"));
    auto* rows = new QFormLayout(group);
    rows->addRow(QStringLiteral("Received"), new QLineEdit(QStringLiteral("0")));
    rows->addRow(QStringLiteral("Sent"), new QLineEdit(QStringLiteral("0")));
    auto* column = new QVBoxLayout(dialog->pnContent);
    column->addWidget(warning);
    column->addWidget(group);
    return dialog;
}

// In a widened language a message box came up hundreds of pixels left of the window it
// belongs to: placed for its size before it had fitted itself to its text. A dialog came up
// in the middle of the screen, not over its window.
TEST_F(FormHooks, AWidenedDialogComesUpOverItsWindow) {
    // The filter is installed on the whole application, so every window shown in this test,
    // message box included, passes through the first-show step and the centring.
    TFirstShowFilter filter;
    QCoreApplication::instance()->installEventFilter(&filter);
    for (const char* language : {"English", "German", "Russian"}) {
        Language().SetLanguage(QString::fromLatin1(language));
        QWidget window;
        window.setGeometry(250, 50, 540, 300);
        window.show();
        // The owner's horizontal centre, which each shown dialog's frame must match within a
        // pixel.
        const double centre = CentreOf(window.frameGeometry()).x();
        auto box = NewMessageBox(
            TMessageBoxKind::mbError,
            QStringLiteral("Router interface cannot be empty. Probably your router does not "
                           "support the SNMP protocol, which is required for this feature."),
            &window);
        QDialog dialog(&window);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QStringLiteral("Continue"), &dialog));
        layout->setSizeConstraint(QLayout::SetFixedSize);
        // The cast gives both pointers one type for the braced list.
        for (QDialog* shown : {static_cast<QDialog*>(box.get()), &dialog}) {
            shown->show();
            QCoreApplication::processEvents();
            EXPECT_LE(std::abs(CentreOf(shown->frameGeometry()).x() - centre), 1)
                << language << " " << shown->metaObject()->className() << " at " << shown->x()
                << ", " << shown->width() << " wide";
            // Hidden before the next dialog, so each is placed on its own over the same owner.
            shown->hide();
        }
    }
    // Removed before the filter goes out of scope; no assertion in the loop can return early, so
    // this line is always reached.
    QCoreApplication::instance()->removeEventFilter(&filter);
}

// Where a window opens does not depend on the language: one that centres itself opens in the
// middle of the screen, a dialog centred on its window, any other where the window manager puts
// it (the program gives it no place), widened in the languages that widen windows. German and
// Russian moved every window not placed yet to the middle of the screen; in French and Japanese
// a dialog came up off centre (Setup Quota 90 pixels right), as it took the size of its
// translated texts only after Qt had placed it.
TEST_F(FormHooks, PlacementIsAlikeInEveryLanguage) {
    TFirstShowFilter filter;
    QCoreApplication::instance()->installEventFilter(&filter);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const char* language : {"English", "German", "Russian", "Japanese", "French"}) {
        Language().SetLanguage(QString::fromLatin1(language));
        // Languages that do not widen use a factor of 1, so the report's expected width is 500 in
        // them.
        const double scale = Language().IsScaled() ? Language().WindowScale() : 1.0;

        TSampleForm report;
        report.resize(500, 300);
        report.show();
        // WA_Moved stays false while nothing has given the window a position, leaving its place to
        // the window manager.
        EXPECT_FALSE(report.testAttribute(Qt::WA_Moved)) << language << ": at " << report.x();
        EXPECT_EQ(report.width(), int(std::nearbyint(500 * scale))) << language;

        TfmAbout about;
        about.show();
        // The About window centres itself, and the check is exact: its frame's centre must equal
        // the area's centre.
        EXPECT_EQ(about.frameGeometry().center(), area.center()) << language;

        QWidget owner;
        owner.setGeometry(250, 50, 540, 300);
        owner.show();
        // The three builders share one signature, so they form a list of function pointers; each
        // dialog is destroyed at the end of its iteration, before the owner.
        for (const auto newDialog :
             {NewMessageLikeDialog, NewSetupQuotaLikeDialog, NewResetLikeDialog}) {
            const auto dialog = newDialog(owner);
            dialog->show();
            QCoreApplication::processEvents();
            // Both axes within one pixel: the dialog must be centred on its owner, not on the
            // screen.
            const QPointF offset =
                CentreOf(dialog->frameGeometry()) - CentreOf(owner.frameGeometry());
            EXPECT_LE(std::abs(offset.x()), 1) << language << " " << dialog->width() << " wide";
            EXPECT_LE(std::abs(offset.y()), 1) << language << " " << dialog->height() << " high";
        }
    }
    QCoreApplication::instance()->removeEventFilter(&filter);
}

TEST_F(FormHooks, CentringKeepsEveryWindowInsideTheScreen) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget small;
    small.resize(200, 100);
    CentreOnScreen(small);
    // A window that fits is centred exactly.
    EXPECT_EQ(small.frameGeometry().center(), area.center());
    QWidget large;
    large.resize(area.width() + 300, area.height() + 200);
    CentreOnScreen(large);
    // A window larger than the area can only end up inside it if centring also shrinks it to the
    // area.
    EXPECT_TRUE(area.contains(large.frameGeometry())) << large.x() << "," << large.y();
}

TEST_F(FormHooks, UnscaledLanguageKeepsFormsButWidensTheWelcomeWindowByTheLargestScale) {
    Language().SetLanguage(QStringLiteral("English"));
    // English must be a language that does not widen, or the unchanged 400 would prove nothing.
    ASSERT_FALSE(Language().IsScaled());
    TSampleForm form;
    form.resize(400, 200);
    ScaleForLanguage(form);
    EXPECT_EQ(form.width(), 400);

    TfmWelcome welcome(QStringLiteral("refused"));
    welcome.adjustSize();
    const int before = welcome.width();
    ScaleForLanguage(welcome);
    // The welcome window is widened by the largest window scale of any language even when the
    // current language widens nothing.
    EXPECT_EQ(welcome.width(), int(std::nearbyint(before * Language().MaxWindowScale())));
    EXPECT_GT(welcome.width(), before);
}

} // namespace

namespace {

// "Num++", "Left" and "Right" stood in English in the German graph menu; the numeric pad's
// name then read "Ziffernblock++" and "テンキー++" where the key cap says Num.
// With Qt's catalogues behind the program's dictionary, as the program runs: a keypad key
// reads alike in every language (Qt's German catalogue alone would say "Zahlenblock").
TEST(KeyNames, FollowTheProgramsLanguage) {
    // Expected native names of the keypad plus and the left arrow, per language.
    const struct {
        const char* Language;
        const char* Plus;
        const char* Left;
    } cases[] = {
        {"English", "Num++", "Left"},  {"German", "Num++", "Pfeil links"},
        {"Japanese", "Num++", "左"},   {"Russian", "Num++", "Влево"},
        {"French", "Num++", "Gauche"},
    };
    TQtTranslations qtTexts;
    QCoreApplication::installTranslator(&qtTexts);
    // Qt searches translators from the last installed, so the key name translator is asked before
    // Qt's own catalogues.
    TKeyNameTranslator keyNames;
    QCoreApplication::installTranslator(&keyNames);
    for (const auto& c : cases) {
        Language().SetLanguage(QString::fromUtf8(c.Language));
        // NativeText builds key names through the installed translators, so they change with the
        // language without recreating the sequences.
        EXPECT_EQ(
            QKeySequence(Qt::KeypadModifier | Qt::Key_Plus).toString(QKeySequence::NativeText),
            QString::fromUtf8(c.Plus))
            << c.Language;
        EXPECT_EQ(QKeySequence(Qt::Key_Left).toString(QKeySequence::NativeText),
                  QString::fromUtf8(c.Left))
            << c.Language;
    }
    Language().SetLanguage(QStringLiteral("English"));
    QCoreApplication::removeTranslator(&keyNames);
    QCoreApplication::removeTranslator(&qtTexts);
}

} // namespace

namespace {

// "明る…コン": a list shown before its translation kept the width of its English items.
TEST(TranslateControls, AComboBoxTakesTheWidthOfItsTranslatedItems) {
    // The window is shown first so the combo's English size hint is the one a shown list had.
    QWidget window;
    auto* combo = new QComboBox(&window);
    combo->addItem(QStringLiteral("Light icon"));
    (new QVBoxLayout(&window))->addWidget(combo);
    window.show();
    const int english = combo->sizeHint().width();
    Language().SetLanguage(QStringLiteral("German"));
    TranslateControls(window);
    // The language goes back to English before the checks; the combo keeps its German item, which
    // is what gets measured.
    Language().SetLanguage(QStringLiteral("English"));
    const QFontMetrics metrics(combo->font());
    // The pixel difference between the translated and the English item, in the combo's own font.
    const int longer = metrics.horizontalAdvance(combo->itemText(0)) -
                       metrics.horizontalAdvance(QStringLiteral("Light icon"));
    // Guards that the German item is wider; otherwise the final check would pass trivially.
    ASSERT_GT(longer, 0) << combo->itemText(0).toStdString();
    EXPECT_GE(combo->sizeHint().width(), english + longer);
}

} // namespace

namespace {

// A file dialog open at a language switch keeps the names of its side bar's places; the next
// one opened names them in the new language.
TEST(LanguageSwitch, AnOpenFileDialogKeepsItsPlacesAndTheNextOneNamesThemAnew) {
    TQtTranslations qtTexts;
    QCoreApplication::installTranslator(&qtTexts);
    const auto places = [](QFileDialog& dialog) {
        // Qt's own file dialog has a side bar list view named "sidebar". If none is found, the
        // lambda returns an empty list.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.show();
        auto* sidebar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
        QStringList names;
        for (int row = 0; sidebar && row < sidebar->model()->rowCount(); ++row)
            names << sidebar->model()->index(row, 0).data().toString();
        return names;
    };
    const TFileDialogRequest request{"DB|*.DB", ".DB", "", "", "", true};
    const auto open = NewFileDialog(request, nullptr);
    const QStringList before = places(*open);
    ASSERT_TRUE(before.contains(QStringLiteral("Computer")));
    Language().SetLanguage(QStringLiteral("Russian"));
    // Taken after the switch, from Qt's catalogues as installed here, so this is the name a newly
    // made dialog should show.
    const QString computer = QCoreApplication::translate("QFileSystemModel", "Computer");
    QCoreApplication::processEvents();
    const QStringList kept = places(*open);
    const auto next = NewFileDialog(request, nullptr);
    const QStringList renamed = places(*next);
    // English and the translator are restored before the expectations, so a failed check leaves no
    // Russian behind for later tests.
    Language().SetLanguage(QStringLiteral("English"));
    QCoreApplication::removeTranslator(&qtTexts);
    EXPECT_EQ(kept, before);
    EXPECT_NE(computer, QStringLiteral("Computer"));
    EXPECT_TRUE(renamed.contains(computer)) << renamed.join(", ").toStdString();
}

} // namespace
