/*
 * Draws and hosts the quota picture. Plain helpers split the area into bar and text rows, count
 * the period's days and format the texts. TQuotaInfo::Render combines them with the quota's
 * allowance, usage and period into an image at device resolution, which paintEvent scales into the
 * widget. TfmQuota lays out the quota description, that picture and the notice settings; it saves
 * pending adapter usage before the first paint, reads the notice settings from TSettings when
 * created and writes them back when destroyed. ShowQuota keeps at most one such window through a
 * guarded pointer that clears itself when the window deletes itself on close.
 */
#include "GUI.Quota.h"

#include "Core.AdapterList.h"
#include "Core.Color.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Quota.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.PassPrompt.h"
#include "GUI.QuotaModify.h"
#include "OSUtil.Linux.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The share of the row width given to the bar, the margin around each region before scaling, the
// corner radius of the bars, and the amounts passed to DarkenColor for a bar's background fill and
// for its outline.
constexpr double kBarShare = 0.6;
constexpr int kMargin = 10;
constexpr int kCornerRadius = 20;
constexpr int kFillDarken = 45;
constexpr int kOutlineDarken = 30;

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

// The order of a and b does not matter: the absolute difference is truncated toward zero, so
// values 2.9 apart give 2.
int WholeDaysBetween(TDateTime a, TDateTime b) {
    return int(std::trunc(std::abs(b - a)));
}

// A function-local static, so ShowQuota can tell whether a window exists. The QPointer turns null
// when the window, which deletes itself on close, is destroyed.
QPointer<TfmQuota>& OpenWindow() {
    static QPointer<TfmQuota> window;
    return window;
}

// The vertical inset is capped at a quarter of the height, so a low row keeps at least half its
// height: a height of 20 with margin 10 is inset by 5 at top and bottom, leaving 10.
QRect Shrunk(const QRect& region, int margin) {
    const int vertical = std::min(margin, region.height() / 4);
    return region.adjusted(margin, vertical, -margin, -vertical);
}

// Without a maximum (no quota set) only the outline is drawn, so that the bar reads as empty.
void DrawBar(QPainter& painter, const QRect& bar, uint64_t value, uint64_t maximum, TColor color) {
    // The whole rounded bar is first painted as a track in a darker shade with a darker outline.
    // The used part is then painted over it in the plain color, from the left edge.
    painter.setPen(ToQColor(DarkenColor(color, kOutlineDarken)));
    painter.setBrush(ToQColor(DarkenColor(color, kFillDarken)));
    painter.drawRoundedRect(bar, kCornerRadius, kCornerRadius);
    if (maximum == 0)
        return;
    painter.setBrush(ToQColor(color));
    painter.drawRoundedRect(
        QRect(bar.topLeft(), QSize(QuotaBarFill(value, maximum, bar.width()), bar.height())),
        kCornerRadius, kCornerRadius);
}

void DrawTexts(QPainter& painter, const QRect& area, const QString& caption, const QString& value,
               const QFont& font) {
    // The caption is drawn in bold in the upper half and the value in the regular font in the
    // lower half.
    const int half = area.height() / 2;
    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.drawText(QRect(area.left(), area.top(), area.width(), half),
                     Qt::AlignLeft | Qt::AlignTop, caption);
    painter.setFont(font);
    // A long value (sizes in bytes) wraps within its place instead of running past the edge.
    painter.drawText(QRect(area.left(), area.top() + half, area.width(), area.height() - half),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value);
}

// Render draws on an image of size times scale pixels and sets no device pixel ratio, so the font
// must grow by the same factor. Qt reports a point size of -1 for a font set in pixels, which is
// why the second branch exists. A 10 pt font at scale 2 becomes 20 pt.
QFont ScaledFont(QFont font, double scale) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    else
        font.setPixelSize(int(std::nearbyint(font.pixelSize() * scale)));
    return font;
}

} // namespace

TQuotaPeriodDays QuotaPeriodDays(TDateTime from, TDateTime to, TDateTime now) {
    TQuotaPeriodDays days;
    // Worked example with from 0, to 30 and now 10.5: Total is 30, DaysLeft is trunc(19.5) + 2 =
    // 21 and Passed is 9. Total is raised to 1 so the period bar never gets a maximum of 0, which
    // would draw it as a bare outline.
    days.Total = std::max(WholeDaysBetween(from, to), 1);
    // Once to falls at or before today's date, one day is counted as left.
    days.DaysLeft = to <= DateOf(now) ? 1 : WholeDaysBetween(now, to) + 2;
    days.Passed = days.Total - days.DaysLeft;
    // Zero or negative counts, as when DaysLeft reaches or passes Total, are raised to 1 along
    // with 1 itself.
    if (days.Passed < 2)
        days.Passed = 1;
    return days;
}

QList<TQuotaInfoRow> QuotaInfoRows(const QRect& area, bool split, int margin) {
    const int rows = split ? 3 : 2;
    // A width of 500 gives bars of 300 and texts of 200.
    const int barWidth = int(area.width() * kBarShare);
    QList<TQuotaInfoRow> result;
    for (int i = 0; i < rows; ++i) {
        // Row edges come from the cumulative share of the height, so rounding never leaves a gap
        // or an overlap and the last row takes the remainder: a height of 100 split into three
        // rows gives heights 33, 33 and 34.
        const int top = area.top() + area.height() * i / rows;
        const int height = area.top() + area.height() * (i + 1) / rows - top;
        const QRect bar(area.left(), top, barWidth, height);
        const QRect text(area.left() + barWidth, top, area.width() - barWidth, height);
        result.append({Shrunk(bar, margin), Shrunk(text, margin)});
    }
    return result;
}

int QuotaBarFill(uint64_t value, uint64_t maximum, int width) {
    if (maximum == 0)
        return 0;
    // The ratio is capped at 1 so overuse fills the bar without running past it: 3 of 4 on 200
    // pixels gives 150, and 5 of 4 gives 200.
    return int(std::min(double(value) / double(maximum), 1.0) * width);
}

QString QuotaPeriodValueText(const TQuota& quota, int daysLeft) {
    QString periodText;
    quota.GetPeriodText(periodText);
    // Only weekly and monthly periods show the days left; every other kind shows the period text
    // alone.
    if (quota.Kind() != qkWeekly && quota.Kind() != qkMonthly)
        return periodText;
    return Language().TranslateFormat(QStringLiteral("%s (%d days left)"),
                                      {periodText, QString::number(daysLeft)});
}

QString QuotaUsedText(uint64_t used, uint64_t allowance) {
    const TFormatter& formatter = TFormatter::Instance();
    // With no allowance there is nothing to measure against, so the text is empty.
    if (allowance == 0)
        return QString();
    // The percentage comes from QuotaPercent and is appended untranslated.
    return Language().TranslateFormat(
               QStringLiteral("%s of %s"),
               {formatter.FormatVolume(used), formatter.FormatVolume(allowance)}) +
           FormatText(QStringLiteral(" (%d%%)"), {QString::number(QuotaPercent(used, allowance))});
}

TQuotaInfo::TQuotaInfo(QWidget* parent) : QWidget(parent) {}

QImage TQuotaInfo::Render(QSize size, double scale, const QFont& font) {
    // The colors come from one settings snapshot taken per render.
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    const TQuota& quota = Quota();
    uint64_t onPeak = 0, offPeak = 0, used = 0, usedOffPeak = 0;
    TDateTime from = 0, to = 0;
    quota.GetAllowance(onPeak, offPeak);
    quota.GetUsage(used, usedOffPeak);
    quota.GetPeriod(from, to);
    const TQuotaPeriodDays days = QuotaPeriodDays(from, to, Now());
    // On/off-peak hours add a middle row for the off-peak usage.
    const bool split = quota.Hours() == qhOnOffPeak;

    // The image is scale times the logical size, so it stays sharp on high-density screens once
    // paintEvent draws it back into the logical rectangle.
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(ToQColor(settings.BackColor));
    QPainter painter(&image);
    painter.setPen(ToQColor(settings.TextColor));
    // A one-pixel frame in the text color. The rectangle is shrunk by one so its right and bottom
    // edges fall inside the image. Antialiasing is switched on only after the frame is drawn.
    painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
    painter.setRenderHint(QPainter::Antialiasing);

    // The margin is scaled too, so the spacing matches the logical size.
    const QList<TQuotaInfoRow> rows =
        QuotaInfoRows(image.rect(), split, int(std::nearbyint(kMargin * scale)));
    DrawBar(painter, rows[0].Bar, used, onPeak, settings.RecvColor);
    if (split)
        DrawBar(painter, rows[1].Bar, usedOffPeak, offPeak, settings.SendColor);
    // The last row is the period in both layouts: days passed out of the whole period, in the text
    // color.
    DrawBar(painter, rows.last().Bar, uint64_t(days.Passed), uint64_t(days.Total),
            settings.TextColor);

    const QFont scaled = ScaledFont(font, scale);
    painter.setPen(ToQColor(settings.TextColor));
    DrawTexts(painter, rows[0].Text, split ? Tr("Used Peak") : Tr("Used"),
              QuotaUsedText(used, onPeak), scaled);
    if (split)
        DrawTexts(painter, rows[1].Text, Tr("Used Off-Peak"), QuotaUsedText(usedOffPeak, offPeak),
                  scaled);
    DrawTexts(painter, rows.last().Text, Tr("Period"), QuotaPeriodValueText(quota, days.DaysLeft),
              scaled);
    return image;
}

void TQuotaInfo::paintEvent(QPaintEvent*) {
    Guarded([this] {
        // The image is rendered at the device pixel ratio and drawn into rect(), which scales it
        // back to logical pixels.
        const QImage image = Render(size(), devicePixelRatioF(), font());
        QPainter painter(this);
        painter.drawImage(rect(), image);
    });
}

TfmQuota::TfmQuota(TAdapterListEx* adapters, QWidget* parent)
    : QWidget(parent, Qt::Window), fAdapters(adapters ? adapters : &AdapterList()) {
    // The window deletes itself on close, which clears the pointer that ShowQuota keeps.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("My Quota"));

    gbQuotaInfo = new QGroupBox(QStringLiteral("Quota summary"), this);
    lbQuotaInfo = new QLabel(gbQuotaInfo);
    // Plain text, so a description is never interpreted as rich text.
    lbQuotaInfo->setTextFormat(Qt::PlainText);
    lbQuotaInfo->setWordWrap(true);
    QFont bold = lbQuotaInfo->font();
    bold.setBold(true);
    lbQuotaInfo->setFont(bold);
    btSetup = new QPushButton(QStringLiteral("Settings..."), gbQuotaInfo);
    connect(btSetup, &QPushButton::clicked, this, [this] { Guarded([this] { btSetupClick(); }); });
    auto* flow = new QHBoxLayout(gbQuotaInfo);
    flow->addWidget(lbQuotaInfo, 1);
    flow->addWidget(btSetup, 0, Qt::AlignTop);

    pnInfo = new QWidget(this);
    QuotaInfo = new TQuotaInfo(pnInfo);
    auto* fill = new QVBoxLayout(pnInfo);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(QuotaInfo);

    cbQuotaNotify =
        new QCheckBox(QStringLiteral("Display a message when the quota is used up by, %"), this);
    seThreshold = new QSpinBox(this);
    // The threshold runs from 10 to 100 in steps of 5.
    seThreshold->setRange(10, 100);
    seThreshold->setSingleStep(5);
    auto* notify = new QHBoxLayout;
    notify->addWidget(cbQuotaNotify);
    notify->addWidget(seThreshold);
    notify->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbQuotaInfo);
    layout->addWidget(pnInfo, 1);
    layout->addLayout(notify);
    resize(600, 400);

    cbQuotaNotify->setChecked(TSettings::Instance().QuotaNotifyEnabled);
    seThreshold->setValue(TSettings::Instance().QuotaNotifyThreshold);
    fAdapters->SaveUsage();
    UpdateSummary();
}

TfmQuota::~TfmQuota() {
    // The notice settings are stored here, so they are kept however the window goes.
    Guarded([this] { FormDestroy(); });
}

void TfmQuota::FormDestroy() {
    // The checkbox and the threshold go into the settings values, which are then saved at once.
    TSettings::Instance().Modify([this](TSettingsValues& values) {
        values.QuotaNotifyEnabled = cbQuotaNotify->isChecked();
        values.QuotaNotifyThreshold = seThreshold->value();
    });
    TSettings::Instance().Save();
}

void TfmQuota::changeEvent(QEvent* event) {
    // The base handler runs first; after that, a language switch composes the description again.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        Guarded([this] { UpdateSummary(); });
}

void TfmQuota::UpdateSummary() {
    QString description;
    Quota().GetDescription(description);
    lbQuotaInfo->setText(description);
}

void TfmQuota::btSetupClick() {
    // Nothing happens unless the password check passes.
    if (!TfmPassPrompt::CheckPassword())
        return;
    // The set-up dialog lives on the stack, and the quota changes only when the dialog is
    // accepted.
    TfmQuotaModify modify(this);
    modify.LoadFrom(Quota());
    if (ExecDialog(modify) != QDialog::Accepted)
        return;
    modify.StoreTo(Quota());
    // Both the description and the picture are refreshed to show the changed quota.
    UpdateSummary();
    QuotaInfo->update();
}

TfmQuota& ShowQuota() {
    // The window has no parent, so it is a top-level window. BringUp applies whether the window
    // was just made or was already open.
    QPointer<TfmQuota>& window = OpenWindow();
    if (!window)
        window = new TfmQuota;
    BringUp(*window);
    return *window;
}
