#include "Core.Lang.h"
#include "GUI.FormHooks.h"
#include "GUI.Welcome.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

struct TScaleCase {
    QRect Before;
    double Factor;
    QRect After;
};

class ScaledForm : public ::testing::TestWithParam<TScaleCase> {};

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
                      TScaleCase{QRect(0, 0, 9, 10), 1.5, QRect(-2, 0, 14, 10)}));

// A small form of the kinds of controls the program's windows use.
class TSampleForm : public QWidget {
public:
    TSampleForm() {
        setWindowTitle(QStringLiteral("About"));
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("Language"), this);
        button = new QPushButton(QStringLiteral("Continue"), this);
        group = new QGroupBox(QStringLiteral("Mode"), this);
        combo = new QComboBox(this);
        combo->addItems(
            {QStringLiteral("About"), QStringLiteral("Exit"), QStringLiteral("Continue")});
        combo->setCurrentIndex(2);
        action = new QAction(QStringLiteral("Exit"), this);
        menu = new QMenu(QStringLiteral("Language"), this);
        menu->addAction(QStringLiteral("Open File..."));
        layout->addWidget(label);
        layout->addWidget(button);
        layout->addWidget(group);
        layout->addWidget(combo);
        resize(400, 200);
    }
    QLabel* label;
    QPushButton* button;
    QGroupBox* group;
    QComboBox* combo;
    QAction* action;
    QMenu* menu;
};

class FormHooks : public ::testing::Test {
protected:
    void TearDown() override { Language().SetLanguage(QStringLiteral("English")); }
    static QString German(const char* english) {
        Language().SetLanguage(QStringLiteral("German"));
        return Language().Translate(QString::fromLatin1(english));
    }
};

TEST_F(FormHooks, TranslatesEveryKindOfTextAndBackKeepingTheSelection) {
    TSampleForm form;
    int changes = 0;
    QObject::connect(form.combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
    const QString continueDe = German("Continue");
    ASSERT_NE(continueDe, QStringLiteral("Continue"));
    TranslateControls(form);
    EXPECT_EQ(form.windowTitle(), German("About"));
    EXPECT_EQ(form.label->text(), German("Language"));
    EXPECT_EQ(form.button->text(), continueDe);
    EXPECT_EQ(form.group->title(), German("Mode"));
    EXPECT_EQ(form.combo->itemText(1), German("Exit"));
    EXPECT_EQ(form.combo->currentIndex(), 2);
    EXPECT_EQ(form.action->text(), German("Exit"));
    EXPECT_EQ(form.menu->title(), German("Language"));
    EXPECT_TRUE(form.menu->actions().at(0)->text().endsWith(QStringLiteral("...")));
    EXPECT_EQ(changes, 0);

    Language().SetLanguage(QStringLiteral("English"));
    TranslateControls(form);
    EXPECT_EQ(form.button->text(), QStringLiteral("Continue"));
    EXPECT_EQ(form.combo->itemText(1), QStringLiteral("Exit"));
    EXPECT_EQ(form.menu->actions().at(0)->text(), QStringLiteral("Open File..."));
}

TEST_F(FormHooks, FirstShowWidensOnceAndTranslatesByTheMarker) {
    Language().SetLanguage(QStringLiteral("German"));
    ASSERT_TRUE(Language().IsScaled());
    const double scale = Language().WindowScale();
    TSampleForm form;
    form.setGeometry(100, 100, 400, 200);
    FormFirstShow(form);
    EXPECT_EQ(form.width(), int(std::nearbyint(400 * scale)));
    EXPECT_EQ(form.button->text(), Language().Translate(QStringLiteral("Continue")));
    EXPECT_EQ(FirstShowMarker(form), fsDone);

    Language().SetLanguage(QStringLiteral("English"));
    FormFirstShow(form);
    EXPECT_NE(form.button->text(), QStringLiteral("Continue")) << "done: left alone";
    SetFirstShowMarker(form, fsTranslateAgain);
    FormFirstShow(form);
    EXPECT_EQ(form.button->text(), QStringLiteral("Continue"));
    EXPECT_EQ(form.width(), int(std::nearbyint(400 * scale))) << "widened only once";
}

TEST_F(FormHooks, UnscaledLanguageKeepsFormsButWidensTheWelcomeWindowByTheLargestScale) {
    Language().SetLanguage(QStringLiteral("English"));
    ASSERT_FALSE(Language().IsScaled());
    TSampleForm form;
    form.resize(400, 200);
    ScaleForLanguage(form);
    EXPECT_EQ(form.width(), 400);

    TfmWelcome welcome(false);
    welcome.resize(400, welcome.height());
    ScaleForLanguage(welcome);
    EXPECT_EQ(welcome.width(), int(std::nearbyint(400 * Language().MaxWindowScale())));
    EXPECT_GT(welcome.width(), 400);
}

} // namespace
