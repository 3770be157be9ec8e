// The tray popup window and its painted lines, without the main window.
#include "Core.Color.h"
#include "Core.Settings.h"
#include "GUI.TrayClickPopup.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Three distinct colours, so each painted pixel can be attributed. The text colour also draws the
// border and the rules, as the paint test checks.
constexpr TColor kBack = 0x202020;
constexpr TColor kGradient = 0xE0E0E0;
constexpr TColor kText = 0x00FFFF;

class TrayClickPopup : public ::testing::Test {
protected:
    void SetUp() override {
        // Every popup starts with no gradient, font size 9 and an empty font name.
        TSettings::Instance().Modify([](TSettingsValues& values) {
            values.BackColor = kBack;
            values.GradientColor = kGradient;
            values.EnableGradient = false;
            values.TextColor = kText;
            values.FontName.clear();
            values.FontSize = 9;
        });
    }
    void TearDown() override {
        // fPopup is a QPointer, so it is already null when the popup freed itself, and deleting
        // null does nothing.
        delete fPopup;
        TSettings::FreeInstance();
    }

    // A popup whose handler writes "line <index> #<refresh>" and counts its data fetches.
    TfmTrayClickPopup& NewPopup(int lines) {
        fPopup = new TfmTrayClickPopup();
        TPopupInfo& info = fPopup->Info();
        info.Title = QStringLiteral("Title");
        info.Lines.resize(size_t(lines));
        // Each fetch bumps fFetches, which the line text shows, so a test can tell which refresh
        // filled a line.
        info.OnGetData = [this] {
            ++fFetches;
            return std::make_unique<TPopupData>();
        };
        info.OnGetLine = [this](int index, TLineInfo& line, const TPopupData* data) {
            EXPECT_NE(data, nullptr);
            // With fOnlyFirst set, lines after the first are left as the handler receives them,
            // which shows whether Refresh cleared them.
            if (fOnlyFirst && index > 0)
                return;
            line.Text = QStringLiteral("line %1 #%2").arg(index).arg(fFetches);
            line.Color = index == 0 ? 0x0000FF : clDefault;
            line.Separator = true;
        };
        return *fPopup;
    }

    static QImage Render(QWidget& widget) {
        // RGB32 has no alpha, so the widget's painting is captured onto an opaque image.
        QImage image(widget.size(), QImage::Format_RGB32);
        widget.render(&image);
        return image;
    }

    QPointer<TfmTrayClickPopup> fPopup;
    int fFetches = 0;
    bool fOnlyFirst = false;
};

TEST_F(TrayClickPopup, RefreshesTenTimesOnceASecondAndClosesAtTheEleventhTick) {
    TfmTrayClickPopup& popup = NewPopup(2);
    popup.show();
    // Showing the popup fetches once, and each of the kRefreshTicks ticks fetches again: ten ticks
    // make 11 fetches, and the last line reads "#11".
    EXPECT_EQ(fFetches, 1) << "filled when shown";
    for (int tick = 1; tick <= TfmTrayClickPopup::kRefreshTicks; ++tick)
        popup.Tick();
    EXPECT_EQ(fFetches, 11);
    EXPECT_EQ(popup.Info().Lines[1].Text, QStringLiteral("line 1 #11"));
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), &popup);
    // One more tick does not fetch; it clears OpenPopup and closes the popup. Sending the deferred
    // deletes then frees it.
    popup.Tick();
    EXPECT_EQ(fFetches, 11);
    EXPECT_EQ(TfmTrayClickPopup::OpenPopup(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(fPopup.isNull()) << "closing frees it";
}

TEST_F(TrayClickPopup, ARefreshStartsEveryLineAfresh) {
    TfmTrayClickPopup& popup = NewPopup(3);
    popup.Info().Refresh();
    fOnlyFirst = true;
    popup.Info().Refresh();
    const TLineInfo& untouched = popup.Info().Lines[2];
    EXPECT_TRUE(untouched.Text.isEmpty());
    EXPECT_EQ(untouched.Color, clDefault);
    EXPECT_FALSE(untouched.Separator);
}

TEST_F(TrayClickPopup, AClickOnTheContentClosesIt) {
    TfmTrayClickPopup& popup = NewPopup(2);
    popup.show();
    // The click goes to the content widget, not the window, at a point inside it.
    QTest::mouseClick(&popup.Info(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(popup.isVisible());
}

TEST_F(TrayClickPopup, IsAtLeast200PixelsWideAndFitsItsTitle) {
    TfmTrayClickPopup& popup = NewPopup(2);
    popup.Info().Refresh();
    // With short text the width is kMinWidth. A 120-character line leaves it there, but an
    // 80-character title widens it.
    EXPECT_EQ(popup.Info().sizeHint().width(), TPopupInfo::kMinWidth);
    popup.Info().Lines[0].Text = QString(120, QLatin1Char('W'));
    EXPECT_EQ(popup.Info().sizeHint().width(), TPopupInfo::kMinWidth) << "lines do not widen it";
    popup.Info().Title = QString(80, QLatin1Char('W'));
    EXPECT_GT(popup.Info().sizeHint().width(), TPopupInfo::kMinWidth);
}

TEST_F(TrayClickPopup, TakesTheGraphFont) {
    TSettings::Instance().Modify([](TSettingsValues& values) {
        values.FontName = QStringLiteral("default");
        values.FontSize = 20;
    });
    const QFont font = NewPopup(2).Info().font();
    EXPECT_EQ(font.pointSize(), 20);
    // The name "default" selects the default QFont family, not a font called "default".
    EXPECT_EQ(font.family(), QFont().family()) << "\"default\" names the desktop's font";
}

TEST_F(TrayClickPopup, PaintsBorderLinesAndRulesInTheirColours) {
    TfmTrayClickPopup& popup = NewPopup(2);
    popup.show();
    QImage image = Render(popup.Info());
    const QSize size = image.size();
    // Column 0 at half height is the border, drawn in the text colour; (4, 4) inside it is
    // background.
    EXPECT_EQ(image.pixelColor(0, size.height() / 2), ToQColor(kText)) << "border";
    EXPECT_EQ(image.pixelColor(4, 4), ToQColor(kBack));
    auto rowHolds = [&](int y, const QColor& color) {
        // Rows are scanned between the margins, so the border columns never count.
        for (int x = TPopupInfo::kMargin; x < size.width() - TPopupInfo::kMargin; ++x)
            if (image.pixelColor(x, y) == color)
                return true;
        return false;
    };
    auto rulesBelow = [&](int from) {
        int rules = 0;
        // A rule is a row whose every pixel between the margins is the text colour; the last row
        // is the border and is skipped.
        for (int y = from; y < size.height() - 1; ++y) {
            bool full = true;
            for (int x = TPopupInfo::kMargin; x < size.width() - TPopupInfo::kMargin; ++x)
                full = full && image.pixelColor(x, y) == ToQColor(kText);
            rules += full;
        }
        return rules;
    };
    int firstLineRow = -1;
    for (int y = 0; y < size.height() && firstLineRow < 0; ++y)
        if (rowHolds(y, QColor(255, 0, 0)))
            firstLineRow = y;
    EXPECT_GT(firstLineRow, TPopupInfo::kMargin) << "line 0 in its colour, under the title";
    // Two lines that both ask for a separator give one rule, between them, and none after the
    // last.
    EXPECT_EQ(rulesBelow(firstLineRow), 1) << "a rule between the lines, none under the last";

    // A line marked with a separator has its rule under it when only empty lines follow.
    fOnlyFirst = true;
    popup.Info().Refresh();
    image = Render(popup.Info());
    EXPECT_EQ(rulesBelow(firstLineRow), 1);
}

TEST_F(TrayClickPopup, PaintsAGradientFromTopToBottomWhenEnabled) {
    TSettings::Instance().Modify([](TSettingsValues& values) { values.EnableGradient = true; });
    TfmTrayClickPopup& popup = NewPopup(2);
    popup.show();
    const QImage image = Render(popup.Info());
    // Samples at x = 3, inside the border, one row below the top and one above the bottom. Red
    // above 200 at the top is near the gradient colour (0xE0); red below 60 at the bottom is near
    // the background (0x20).
    const QColor top = image.pixelColor(3, 1), bottom = image.pixelColor(3, image.height() - 2);
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(bottom.red(), 60);
}

} // namespace
