/*
 * Checks that switching the language leaves open windows with the texts they opened with, while
 * windows opened afterwards use only the new language. ShownTexts collects the visible strings of
 * one widget. WindowTexts runs it over a window and all its descendants and prefixes each string
 * with the widget's class, giving lists that the tests compare position by position. The
 * LanguageSwitch fixture builds on the usage-database fixture with ten sample weeks and keeps
 * every window it opens in fWindows. TearDown frees those windows, the automatic speed test and
 * the uptime instance, then goes back to English.
 */
#include "Core.AdapterList.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.SpeedTest.Auto.h"
#include "Core.Uptime.h"
#include "GUI.About.h"
#include "GUI.CommonTree.h"
#include "GUI.Downtime.h"
#include "GUI.FormHooks.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.Graph.h"
#include "GUI.NetStat.h"
#include "GUI.Quota.h"
#include "GUI.Settings.h"
#include "GUI.SpeedTest.h"
#include "GUI.TimedMessagePostpone.h"
#include "GUI.UpdateFound.h"
#include "GUI.Uptime.h"
#include "GUI.UsageReport.h"
#include "Graphics.StateSwitch.h"
#include "UsageTestDB.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace {

// Every text a widget shows, painted ones of the program's own controls included.
QStringList ShownTexts(QWidget& widget) {
    // Each cast that applies adds its strings, so one widget can add several kinds, for example a
    // button's tooltip and actions as well as its text.
    QStringList texts;
    // Only a top-level window shows a title, so child widgets add none.
    if (widget.isWindow())
        texts << widget.windowTitle();
    texts << widget.toolTip();
    for (const QAction* action : widget.actions())
        texts << action->text() << action->toolTip();
    if (auto* menu = qobject_cast<const QMenu*>(&widget))
        texts << menu->title();
    if (auto* button = qobject_cast<const QAbstractButton*>(&widget))
        texts << button->text();
    if (auto* label = qobject_cast<const QLabel*>(&widget))
        texts << label->text();
    if (auto* group = qobject_cast<const QGroupBox*>(&widget))
        texts << group->title();
    if (auto* edit = qobject_cast<const QLineEdit*>(&widget))
        texts << edit->placeholderText() << edit->text();
    if (auto* combo = qobject_cast<const QComboBox*>(&widget))
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
    if (auto* tabs = qobject_cast<const QTabBar*>(&widget))
        for (int i = 0; i < tabs->count(); ++i)
            texts << tabs->tabText(i);
    // For each column, the header text, then that column's cell text in every row directly under
    // the root (parent nullptr). Rows below those are not read.
    if (auto* tree = qobject_cast<TLazVirtualStringTree*>(&widget)) {
        for (int column = 0; column < tree->ColumnCount(); ++column) {
            texts << tree->Column(column).Text;
            for (int row = 0; row < tree->ChildCount(nullptr); ++row)
                texts << tree->CellText(tree->Child(nullptr, row), column, ttNormal);
        }
    }
    if (auto* hours = qobject_cast<const THourDisplay*>(&widget))
        texts << QStringList(hours->Captions().begin(), hours->Captions().end())
              << hours->InfoText();
    // The state switch's item texts are added with the rest.
    if (auto* states = qobject_cast<const TStateSwitch*>(&widget))
        texts << states->Items();
    if (auto* info = qobject_cast<const TConnInfo*>(&widget))
        texts << info->FAddressText << info->FServerText;
    // Empty strings are removed, so widgets without a tooltip or title add no entries to the lists
    // being compared.
    texts.removeAll(QString());
    return texts;
}

// The texts of a window and of everything in it, each with the class of its widget.
QStringList WindowTexts(QWidget& window) {
    QStringList texts;
    // findChildren returns descendants at every depth, and the window itself is put first. The
    // tests compare by position, so a window's tree must yield the same order on each read.
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets.prepend(&window);
    for (QWidget* widget : widgets)
        for (const QString& text : ShownTexts(*widget))
            texts << QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(": ") +
                         text;
    return texts;
}

// The ranges cover hiragana and katakana, the common CJK ideographs and fullwidth forms. One such
// character marks the text as Japanese.
bool HasJapaneseCharacters(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0x4E00 && u <= 0x9FFF) ||
            (u >= 0xFF01 && u <= 0xFF60))
            return true;
    }
    return false;
}

// Switches the language as the language menu does for every window but the main window.
void SwitchTo(const char* language) {
    Language().SetLanguage(QString::fromLatin1(language));
    // An ASSERT in a void helper only returns from the helper. The failure is recorded and the
    // calling test keeps running.
    ASSERT_EQ(Language().LanguageName(), QString::fromLatin1(language));
}

// Every window the program can have open at once, opened in Japanese with usage, settings,
// a reminder and the speed meter's status on screen; after the switch to German they keep
// their texts, and opened again they show no Japanese.
class LanguageSwitch : public UsageDBTest {
protected:
    // Ten weeks of sample usage give the report pages figures to show. The automatic speed test
    // gets a default-built config here and the build's config back in TearDown. Japanese is set
    // last, so every window a test opens starts in it.
    void SetUp() override {
        UsageDBTest::SetUp();
        AddSampleWeeks(10);
        AdapterList().Load();
        SetAutoSpeedTestConfig(TSpeedTestConfig{});
        Language().SetLanguage(QStringLiteral("Japanese"));
    }
    void TearDown() override {
        // A window that deleted itself leaves a null QPointer, and deleting null does nothing, so
        // windows already gone are skipped.
        for (const QPointer<QWidget>& window : fWindows)
            delete window.data();
        FreeAutoSpeedTest();
        SetAutoSpeedTestConfig(TSpeedTestConfig::FromBuild());
        TUptime::FreeInstance();
        Language().SetLanguage(QStringLiteral("English"));
        UsageDBTest::TearDown();
    }

    // Shows the window and records it for TearDown. The same reference is returned, so callers can
    // go on using the window, as with the report and uptime windows.
    template <class TWindow> TWindow& Keep(TWindow& window) {
        window.show();
        fWindows << &window;
        return window;
    }

    void OpenEveryWindow() {
        TfmUsageReport& report = Keep(*TfmUsageReport::ShowReport());
        // The per-week page is made current so its texts are among those compared.
        report.pcMain->setCurrentWidget(report.fmPerWeek);
        Keep(ShowQuota());
        Keep(ShowNetStat());
        TfmUptime& uptime = Keep(ShowUptime());
        // The downtime window is opened over the uptime window for one fixed day, using the test
        // database.
        Keep(*new TfmDowntime(&uptime, EncodeDate(2024, 1, 16), DB()));
        TfmSpeedTest& speed = Keep(ShowSpeedTest());
        // Waits until the connection info has an address text, so the speed window's status is
        // part of the texts compared. The assert fails if qWaitFor's default timeout passes first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !speed.FConnInfo->FAddressText.isEmpty(); }));
        TSettingsWindowServices services;
        services.Adapters = &AdapterList();
        Keep(*new TfmSettings(services));
        Keep(*new TfmGraph(QStringLiteral("eth0")));
        Keep(*new TfmAbout());
        Keep(*new TfmUpdateFound(QStringLiteral("1.0"), QStringLiteral("1.1"),
                                 QUrl(QStringLiteral("https://example.invalid/"))));
        // The reminder gets a function that builds its text through Language(), with the
        // percentage filled into the translated format.
        Keep(*ShowTimedMessage<TfmTimedMessagePostpone>(60, [] {
            return Language().TranslateFormat(
                QStringLiteral("Your quota has been used by %s. Please choose 'Quota' from the "
                               "popup menu for details."),
                {QStringLiteral("80%")});
        }));
        // One pass of the event loop lets the windows finish posted work before their texts are
        // read.
        QCoreApplication::processEvents();
    }

    QList<QPointer<QWidget>> fWindows;
    TRecordingMessageSink fSink;
    TMessageSinkScope fSinkScope{fSink};
};

TEST_F(LanguageSwitch, OpenWindowsKeepTheirTextsAndOpenedAgainLeaveNoOldLanguage) {
    OpenEveryWindow();
    QList<QStringList> before;
    for (const QPointer<QWidget>& window : fWindows)
        before << WindowTexts(*window);
    // Requires at least one Japanese string before the switch. Otherwise the later check for no
    // Japanese would pass without proving anything.
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const QStringList& texts) {
        return std::any_of(texts.begin(), texts.end(), HasJapaneseCharacters);
    }));
    SwitchTo("German");
    QCoreApplication::processEvents();
    for (qsizetype i = 0; i < fWindows.size(); ++i) {
        // A window deleted during the switch has a null QPointer here.
        ASSERT_TRUE(fWindows[i]) << "a window closed on the switch";
        // The same strings in the same order as before: no open window retranslates itself in
        // place.
        EXPECT_EQ(WindowTexts(*fWindows[i]), before[i]) << fWindows[i]->metaObject()->className();
    }
    for (const QPointer<QWidget>& window : fWindows)
        delete window.data();
    fWindows.clear();
    // After every window is deleted, the same set is opened again, now in German, and none may
    // show a Japanese character.
    OpenEveryWindow();
    for (const QPointer<QWidget>& window : fWindows) {
        ASSERT_TRUE(window);
        for (const QString& text : WindowTexts(*window))
            EXPECT_FALSE(HasJapaneseCharacters(text))
                << window->metaObject()->className() << " > " << text.toStdString();
    }
}

// The General page's dates (under Today and Since) keep their language in a report open at the
// switch while the page is shown (shown again, the page fills its figures anew); a report opened
// after the switch shows them in the new language.
TEST_F(LanguageSwitch, TheGeneralPagesDatesFollowTheSwitchWhenOpenedAgain) {
    // Each pair is the language before and after a switch. Each pair runs twice: with the General
    // page shown at the switch, and with another page shown.
    const std::pair<const char*, const char*> switches[] = {{"English", "German"},
                                                            {"German", "Russian"},
                                                            {"Russian", "Japanese"},
                                                            {"Japanese", "French"}};
    for (const auto& [from, to] : switches) {
        for (const bool shownAtTheSwitch : {true, false}) {
            SwitchTo(from);
            TfmUsageReport& report = *new TfmUsageReport();
            report.show();
            report.pcMain->setCurrentWidget(report.tsGeneral);
            QCoreApplication::processEvents();
            const QStringList before = WindowTexts(*report.tsGeneral);
            // Leaving the General page before the switch lets it refill when shown again, so only
            // the shown-at-the-switch run requires unchanged texts.
            if (!shownAtTheSwitch)
                report.pcMain->setCurrentWidget(report.fmPerWeek);
            SwitchTo(to);
            report.pcMain->setCurrentWidget(report.tsGeneral);
            QCoreApplication::processEvents();
            // When the page was away at the switch, the refilled dates may be in either language,
            // so nothing is checked for this report.
            if (shownAtTheSwitch) {
                EXPECT_EQ(WindowTexts(*report.tsGeneral), before) << from << " to " << to;
            }
            TfmUsageReport& anew = *new TfmUsageReport();
            anew.show();
            QCoreApplication::processEvents();
            // A report opened after the switch must differ from the earlier texts, since its dates
            // come out in the new language.
            EXPECT_NE(WindowTexts(*anew.tsGeneral), before) << from << " to " << to;
            // Both reports are deleted here because neither is kept in fWindows.
            delete &anew;
            delete &report;
        }
    }
}

} // namespace
