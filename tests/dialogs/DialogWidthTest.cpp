// The small fixed-size dialogs in every built-in language: every text whole, and no empty band
// between their controls.
#include "Core.Lang.h"
#include "GUI.FormHooks.h"
#include "GUI.HiddenSettings.h"
#include "GUI.PassPrompt.h"
#include "GUI.QuotaModify.h"
#include "UsageTestDB.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Make builds a new dialog on each call, so every language gets one created after its switch.
struct TDialogCase {
    const char* Name;
    std::function<std::unique_ptr<TfmBaseDialog>()> Make;
};

// The prompt is translated when the dialog is made, in whatever language is set at that moment.
std::unique_ptr<TfmBaseDialog> PasswordPrompt(const char* prompt) {
    auto dialog = std::make_unique<TfmPassPrompt>();
    dialog->lbPassword->setText(Language().Translate(QLatin1String(prompt)));
    return dialog;
}

const TDialogCase kDialogs[] = {
    {"password",
     [] {
         return PasswordPrompt("Please enter the password");
     }},
    {"new password",
     [] {
         return PasswordPrompt("Enter a password to set");
     }},
    {"quota setup",
     [] {
         return std::make_unique<TfmQuotaModify>();
     }},
    {"hidden settings",
     [] {
         return std::make_unique<TfmHiddenSettings>();
     }},
};

// The widest empty band between the shown controls of the content, from top to bottom.
int WidestGap(const QWidget& content) {
    // Only direct, visible children count, so a hidden control's space becomes part of a band.
    std::vector<QRect> boxes;
    for (const QWidget* child : content.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            boxes.push_back(child->geometry());
    // Sorted by top edge so that one running bottom edge finds each band.
    std::sort(boxes.begin(), boxes.end(),
              [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    int gap = 0, bottom = 0;
    for (const QRect& box : boxes) {
        gap = std::max(gap, box.top() - bottom);
        // QRect::bottom is inclusive, hence the +1, and max keeps a shorter control from pulling
        // the edge back up. Example: boxes spanning 0-19 and 30-49 in a 60-high panel give bands
        // of 0, 10 and then 10 below, so 10.
        bottom = std::max(bottom, box.bottom() + 1);
    }
    // The band below the last control counts as well; with no visible child the whole height is
    // the answer.
    return std::max(gap, content.height() - bottom);
}

// With VQ_SCREENSHOT_DIR set, a picture of the screen around the dialog (with the window
// manager's frame when one runs) in English, German and Japanese, for a look by eye.
void KeepPicture(const QWidget& dialog, const QString& language, const char* name) {
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    if (dir.isEmpty() || !QStringList({"English", "German", "Japanese"}).contains(language))
        return;
    // The pause lets the window be drawn before the screen is grabbed.
    QTest::qWait(400);
    const QRect frame = dialog.frameGeometry().adjusted(-10, -10, 10, 10);
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(
        0, frame.x(), frame.y(), frame.width(), frame.height());
    // For example "quota setup" in German is saved as dialog-quota-setup-German.png.
    picture.save(QStringLiteral("%1/dialog-%2-%3.png")
                     .arg(dir, QString::fromLatin1(name).replace(' ', '-'), language));
}

class DialogWidth : public UsageDBTest {
protected:
    // English again, so later tests do not run in the loop's last language.
    void TearDown() override {
        Language().SetLanguage(QStringLiteral("English"));
        UsageDBTest::TearDown();
    }
};

TEST_F(DialogWidth, TextsFitWithoutGapsInEveryLanguage) {
    for (const QString& language : Language().GetLanguageNames()) {
        Language().SetLanguage(language);
        for (const TDialogCase& c : kDialogs) {
            const std::string where = language.toStdString() + ", " + c.Name;
            const std::unique_ptr<TfmBaseDialog> dialog = c.Make();
            FormFirstShow(*dialog);
            dialog->adjustSize();
            dialog->show();
            for (const QLabel* label : dialog->findChildren<QLabel*>())
                if (label->isVisible()) {
                    // A label or button narrower than its minimum size hint would cut its text.
                    EXPECT_GE(label->width(), label->minimumSizeHint().width())
                        << where << ": " << label->text().toStdString();
                }
            for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
                if (button->isVisible()) {
                    EXPECT_GE(button->width(), button->minimumSizeHint().width())
                        << where << ": " << button->text().toStdString();
                }
            // The allowed band is one line of the dialog's font.
            EXPECT_LE(WidestGap(*dialog->pnContent), QFontMetrics(dialog->font()).height())
                << where;
            KeepPicture(*dialog, language, c.Name);
        }
    }
}

} // namespace
