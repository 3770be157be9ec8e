/*
 * Tests for the welcome and about windows. They check that language detection maps locale strings
 * to built-in language names. They check that the Applications mode is disabled with a visible
 * reason when capture is refused, and that choosing a language retranslates the window through its
 * OnLanguageChange hook. Size, centring and layout must hold in every language, and the windows
 * must report their choices and free themselves on close. Language() is shared state across tests,
 * so any test that switches it must restore English, either in the fixture's TearDown or by hand.
 */
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.About.h"
#include "GUI.FormHooks.h"
#include "GUI.Welcome.h"
#include "TestNames.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Resetting to English here matters because later tests compare English captions, and a German or
// Dutch choice would otherwise leak into them.
class WelcomeWindow : public ::testing::Test {
protected:
    void TearDown() override { Language().SetLanguage(QStringLiteral("English")); }

    // Selects by item data, the language name, not by the shown caption, so it works whatever
    // language the captions are in; an unknown name gives findData -1, which leaves no item
    // selected.
    static void Choose(TfmWelcome& welcome, const QString& language) {
        welcome.cmbLang->setCurrentIndex(welcome.cmbLang->findData(language));
    }
};

// One row of the detection table: Lang is a locale string as found in LANG, Language the name
// DetectLanguage must return.
struct TLangCase {
    const char* Lang;
    const char* Language;
};

class DetectLanguage : public ::testing::TestWithParam<TLangCase> {};

TEST_P(DetectLanguage, ProposesTheLanguageOfTheEnvironment) {
    EXPECT_EQ(TfmWelcome::DetectLanguage(QString::fromLatin1(GetParam().Lang)),
              QString::fromLatin1(GetParam().Language));
}

// Only a Hant script tag gives Traditional Chinese, matched without regard to case ("zh_hANT");
// zh_TW alone gives Simplified. nb_NO falls back to English while no_NO gives Norwegian, "C" gives
// English, and "PT_br" shows the language part is matched without regard to case.
INSTANTIATE_TEST_SUITE_P(Table, DetectLanguage,
                         ::testing::Values(TLangCase{"de_DE.UTF-8", "German"},
                                           TLangCase{"zh_Hant_TW", "Chinese (Traditional)"},
                                           TLangCase{"zh_hANT.UTF-8", "Chinese (Traditional)"},
                                           TLangCase{"zh_CN.UTF-8", "Chinese (Simplified)"},
                                           TLangCase{"zh_TW.UTF-8", "Chinese (Simplified)"},
                                           TLangCase{"nb_NO.UTF-8", "English"},
                                           TLangCase{"no_NO", "Norwegian"},
                                           TLangCase{"", "English"}, TLangCase{"C", "English"},
                                           TLangCase{"PT_br", "Portuguese"},
                                           TLangCase{"sv_SE", "Swedish"},
                                           TLangCase{"ko_KR", "Korean"}),
                         NamedBy(&TLangCase::Lang));

TEST(DetectLanguageNames, EveryProposedLanguageIsBuiltIn) {
    const QStringList names = Language().GetLanguageNames();
    // Bare codes rather than full locales; every proposal must appear in GetLanguageNames, so the
    // detection rules and the built-in list cannot name different languages.
    for (const char* code : {"ru", "nl", "de", "fr", "cs", "ja", "no", "it", "es", "pl", "sv", "da",
                             "pt", "ko", "fi", "zh", "zh_Hant", "en"}) {
        const QString proposed = TfmWelcome::DetectLanguage(QString::fromLatin1(code));
        EXPECT_TRUE(names.contains(proposed)) << code << " -> " << proposed.toStdString();
    }
}

TEST_F(WelcomeWindow, ApplicationsModeNeedsCaptureSupport) {
    const QString why = QStringLiteral("capture refused");
    // without gets a refusal reason, with gets none; the reason must show both as tooltip and as
    // the label under the disabled radio button.
    TfmWelcome without(why), with;
    EXPECT_FALSE(without.rbApplications->isEnabled());
    EXPECT_EQ(without.rbApplications->toolTip(), why);
    EXPECT_EQ(without.lblApplications->text(), why);
    EXPECT_TRUE(without.lblApplications->isVisibleTo(&without));
    // With Applications disabled, the mode falls back to wmAdapters.
    EXPECT_EQ(without.SelectedMode(), TfmWelcome::wmAdapters);
    EXPECT_FALSE(with.lblApplications->isVisibleTo(&with));
    ASSERT_TRUE(with.rbApplications->isEnabled());
    with.rbApplications->setChecked(true);
    EXPECT_EQ(with.SelectedMode(), TfmWelcome::wmApplications);
}

// A user outside the group velquar is told how to join it, with a command that works as root
// (where no sudo is set up, and where root's $USER would name root); other refusals show as
// they are.
TEST_F(WelcomeWindow, AUserOutsideTheGroupIsToldHowToJoinIt) {
    const QString refusal = QStringLiteral("capture refused");
    const QString user = QStringLiteral("alice");
    // No refusal gives no text; when the second argument is false the refusal comes back
    // unchanged; when true the text carries the join command naming the user passed in.
    EXPECT_EQ(ApplicationsUnavailableReason(QString(), true, user), QString());
    EXPECT_EQ(ApplicationsUnavailableReason(refusal, false, user), refusal);
    const QString outside = ApplicationsUnavailableReason(refusal, true, user);
    EXPECT_TRUE(outside.contains(QStringLiteral(
        "add yourself to the group velquar (as root: adduser alice velquar), then log in again")))
        << outside.toStdString();
    // German must keep the command verbatim inside translated text; TearDown restores English
    // afterwards.
    Language().SetLanguage(QStringLiteral("German"));
    const QString german = ApplicationsUnavailableReason(refusal, true, user);
    EXPECT_TRUE(german.contains(QStringLiteral("(als root: adduser alice velquar)")))
        << german.toStdString();
    // The window shows plain text: no language marks the command up.
    for (const QString& language : Language().GetLanguageNames()) {
        Language().SetLanguage(language);
        const QString hint = ApplicationsUnavailableReason(refusal, true, user);
        EXPECT_TRUE(hint.contains(QStringLiteral("adduser alice velquar")) && !hint.contains(u'`'))
            << hint.toStdString();
    }
}

TEST_F(WelcomeWindow, ShowsItselfInTheProposedLanguageAndRetranslatesOnEachChoice) {
    // LANG is set only around construction, since detection happens in the constructor; unsetting
    // it afterwards shows the choice is kept, not re-read.
    qputenv("LANG", "de_DE.UTF-8");
    TfmWelcome welcome(QStringLiteral("refused"));
    qunsetenv("LANG");
    int changes = 0;
    // show() calls the hook once and each Choose once more: 1 + 3 = 4 calls, as checked below.
    welcome.OnLanguageChange = [&](QWidget& form) {
        ++changes;
        FormFirstShow(form);
    };
    EXPECT_EQ(welcome.SelectedLanguage(), QStringLiteral("German"));
    welcome.show();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Language().LanguageName(), QStringLiteral("German"));
    EXPECT_EQ(welcome.btFinish->text(), QStringLiteral("Weiter"));
    // Width taken in German; the French, English and German choices that follow must leave it
    // unchanged.
    const int width = welcome.width();

    Choose(welcome, QStringLiteral("French"));
    EXPECT_EQ(welcome.btFinish->text(), QStringLiteral("Continuer"));
    Choose(welcome, QStringLiteral("English"));
    EXPECT_EQ(welcome.btFinish->text(), QStringLiteral("Continue"));
    Choose(welcome, QStringLiteral("German"));
    EXPECT_EQ(welcome.btFinish->text(), QStringLiteral("Weiter"));
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(welcome.width(), width);
    EXPECT_EQ(FirstShowMarker(welcome), fsDone);
    // The list keeps the language names whatever the captions became.
    EXPECT_EQ(welcome.SelectedLanguage(), QStringLiteral("German"));
}

// A language with longer texts makes the window wider; it opens centred at its final size,
// not grown to the right from where a narrower window would have stood.
TEST_F(WelcomeWindow, OpensCentredAtTheSizeOfTheProposedLanguage) {
    qputenv("LANG", "de_DE.UTF-8");
    TfmWelcome welcome(QStringLiteral("refused"));
    qunsetenv("LANG");
    welcome.OnLanguageChange = [](QWidget& form) {
        FormFirstShow(form);
    };
    welcome.show();
    // Lets the show and its geometry settle before the window is measured.
    QCoreApplication::processEvents();
    ASSERT_EQ(welcome.btFinish->text(), QStringLiteral("Weiter"));
    const QRect area = welcome.screen()->availableGeometry();
    // The window must be at least as wide as its layout needs, and its frame centred on the
    // available area within one pixel to allow for integer halving of odd sizes.
    EXPECT_GE(welcome.width(), welcome.minimumSizeHint().width());
    EXPECT_NEAR(welcome.frameGeometry().center().x(), area.center().x(), 1);
    EXPECT_NEAR(welcome.frameGeometry().center().y(), area.center().y(), 1);
}

// The window changed width as the language changed, and the Russian button was tight.
TEST_F(WelcomeWindow, KeepsItsSizeAndCentreInEveryLanguage) {
    // No reason given, so capture counts as available and the Applications label stays hidden.
    TfmWelcome welcome;
    welcome.OnLanguageChange = [](QWidget& form) {
        FormFirstShow(form);
    };
    Choose(welcome, QStringLiteral("English"));
    welcome.show();
    QCoreApplication::processEvents();
    const QSize size = welcome.size();
    const int centre = welcome.frameGeometry().center().x();
    // Every language is applied in turn to one already-shown window; width and horizontal centre
    // must match the English values.
    for (const QString& language : Language().GetLanguageNames()) {
        Choose(welcome, language);
        QCoreApplication::processEvents();
        EXPECT_EQ(welcome.width(), size.width()) << language.toStdString();
        EXPECT_NEAR(welcome.frameGeometry().center().x(), centre, 1) << language.toStdString();
        // The button must leave at least two line heights beside its caption: with 16-pixel lines,
        // a 120-pixel caption needs a button at least 152 pixels wide.
        const int text =
            welcome.btFinish->fontMetrics().horizontalAdvance(welcome.btFinish->text());
        EXPECT_GE(welcome.btFinish->width() - text, 2 * welcome.btFinish->fontMetrics().height())
            << language.toStdString() << ": room around " << welcome.btFinish->text().toStdString();
    }
}

// Name labels the case; Unavailable is the refusal passed to the constructor, so cases cover the
// window with and without the Applications label.
struct TWelcomeLayoutCase {
    const char* Name;
    const char* Language;
    const char* Unavailable;
};

class WelcomeLayout : public WelcomeWindow,
                      public ::testing::WithParamInterface<TWelcomeLayoutCase> {};

// A dialog border: the window is exactly as large as its contents, so no control is cut and
// nothing hangs below the button, and the user cannot resize it.
TEST_P(WelcomeLayout, ShowsEveryControlWholeAndCannotBeResized) {
    TfmWelcome welcome(QString::fromUtf8(GetParam().Unavailable));
    welcome.OnLanguageChange = [](QWidget& form) {
        FormFirstShow(form);
    };
    Choose(welcome, QString::fromLatin1(GetParam().Language));
    welcome.show();
    QCoreApplication::processEvents();
    // Equal minimum and maximum sizes make the window fixed, so the user cannot resize it.
    EXPECT_EQ(welcome.minimumSize(), welcome.maximumSize());
    // inside is the window less the layout margins; each visible direct child must fit within it.
    const QRect inside = welcome.rect().marginsRemoved(welcome.layout()->contentsMargins());
    for (QWidget* control : welcome.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!control->isVisible())
            continue;
        const char* name = control->metaObject()->className();
        EXPECT_TRUE(inside.contains(control->geometry())) << name;
        // Wrapping controls must be as tall as heightForWidth at their actual width; the rest as
        // tall as their minimum size hint.
        const int needed = control->hasHeightForWidth() ? control->heightForWidth(control->width())
                                                        : control->minimumSizeHint().height();
        EXPECT_GE(control->height(), needed) << name;
    }
    // The button's bottom edge meets the bottom of the inside area, so no empty space or control
    // lies below it.
    EXPECT_EQ(welcome.btFinish->geometry().bottom(), inside.bottom()) << "nothing below it";
}

INSTANTIATE_TEST_SUITE_P(Languages, WelcomeLayout,
                         ::testing::Values(TWelcomeLayoutCase{"English", "English", ""},
                                           TWelcomeLayoutCase{"EnglishWithoutApplications",
                                                              "English", "refused"},
                                           TWelcomeLayoutCase{"German", "German", ""},
                                           TWelcomeLayoutCase{"Japanese", "Japanese", "refused"}),
                         ParamName());

TEST_F(WelcomeWindow, ClosingReportsTheChoicesAndFreesTheWindow) {
    // QPointer becomes null once the widget is deleted, which is how the test sees the window
    // freed.
    QPointer<TfmWelcome> welcome = new TfmWelcome();
    welcome->show();
    Choose(*welcome, QStringLiteral("Dutch"));
    welcome->rbApplications->setChecked(true);
    QString language;
    TfmWelcome::TMode mode = TfmWelcome::wmNone;
    // The slot reads the choices while Closed is emitted, before any deferred deletion can run.
    QObject::connect(welcome, &TfmWelcome::Closed, [&](TfmWelcome& closing) {
        language = closing.SelectedLanguage();
        mode = closing.SelectedMode();
    });
    welcome->btFinish->click();
    EXPECT_EQ(language, QStringLiteral("Dutch"));
    EXPECT_EQ(mode, TfmWelcome::wmApplications);
    // Delivers pending DeferredDelete events so a deleteLater from closing takes effect now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(welcome.isNull());
}

// The language list has the focus when the window opens; Enter (the main key or the keypad's)
// presses Continue from there and from the mode choice.
TEST_F(WelcomeWindow, EnterPressesContinue) {
    // Return on the main keys, Enter with the keypad modifier, and Return after focus moved to the
    // Adapters radio button.
    const struct {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        bool FromMode;
    } cases[] = {{Qt::Key_Return, Qt::NoModifier, false},
                 {Qt::Key_Enter, Qt::KeypadModifier, false},
                 {Qt::Key_Return, Qt::NoModifier, true}};
    for (const auto& keyCase : cases) {
        SCOPED_TRACE(keyCase.Key);
        QPointer<TfmWelcome> welcome = new TfmWelcome();
        int closed = 0;
        QObject::connect(welcome, &TfmWelcome::Closed, [&] { ++closed; });
        welcome->show();
        welcome->activateWindow();
        // Focus checks only make sense once the window is active; a window never activated fails
        // the case here.
        ASSERT_TRUE(QTest::qWaitForWindowActive(welcome));
        EXPECT_EQ(QApplication::focusWidget(), welcome->cmbLang);
        if (keyCase.FromMode)
            welcome->rbAdapters->setFocus();
        QWidget* focused = QApplication::focusWidget();
        // The key goes to whatever has focus, or to the window itself if nothing does.
        QTest::keyClick(focused ? focused : welcome.data(), keyCase.Key, keyCase.Modifiers);
        EXPECT_EQ(closed, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(welcome.isNull());
        // A null QPointer makes this a no-op; a window that survived is removed so the next case
        // starts fresh.
        delete welcome;
    }
}

TEST(AboutWindow, ShowsTheVersionAndFreesItselfWhenClosed) {
    QPointer<TfmAbout> about = new TfmAbout;
    EXPECT_EQ(about->lbVersion->text(), QStringLiteral("Velquar " VQ_PROJECT_VERSION));
    EXPECT_TRUE(about->lbVersion->font().bold());
    about->show();
    about->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(about.isNull());
}

// The version is a link whatever the build; without a home page a click says it is not
// configured.
TEST(AboutWindow, VersionShowsTheHandAndWithoutAHomePageSaysItIsNotConfigured) {
    // With a home page configured, a click would open it instead of reporting anything, so the
    // check cannot run.
    if (!QStringLiteral(VQ_HOMEPAGE_URL).isEmpty())
        GTEST_SKIP() << "this build has a home page";
    Language().SetLanguage(QStringLiteral("German"));
    TfmAbout about;
    // The window lives on the stack, so delete-on-close must be off to keep a close from deleting
    // it.
    about.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_EQ(about.lbVersion->cursor().shape(), Qt::PointingHandCursor);
    TRecordingMessageSink sink;
    // While the scope lives, the click's message reaches sink, where its kind and text are read
    // back.
    TMessageSinkScope scope(sink);
    QTest::mouseClick(about.lbVersion, Qt::LeftButton);
    // English is restored before the assertions, since this plain TEST has no TearDown and a
    // failing ASSERT would return early; the German text is already recorded.
    Language().SetLanguage(QStringLiteral("English"));
    ASSERT_EQ(sink.Messages.size(), 1);
    EXPECT_EQ(sink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_EQ(sink.Messages[0].Text,
              QStringLiteral("Die Homepage ist in diesem Build nicht eingerichtet"));
}

} // namespace
