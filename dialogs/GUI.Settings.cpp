/*
 * Builds the settings window as six tab pages and loads them from the TSettings instance and the
 * HOUR table. It keeps a live sample graph in step with the graph controls. Apply writes the
 * controls back, switches adapters on or off by the tracking mode, saves and runs the apply hook.
 * FLoaded is false while controls are loaded, so loading starts no preview and no adapter offer;
 * the change handlers are connected only after loading. The peak-hour grid, colour button, file
 * name edit and radio group helpers are widgets the window places on its pages.
 * TSettingsWindowServices can replace the adapter list, database, dialogs and platform checks;
 * empty members fall back to the program's globals.
 */
#include "GUI.Settings.h"

#include "Core.AdapterList.h"
#include "Core.AutoReports.h"
#include "Core.AutoStart.h"
#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Notify.h"
#include "Core.Settings.h"
#include "GUI.About.h"
#include "GUI.Adapters.h"
#include "GUI.EmailSettings.h"
#include "GUI.FormHooks.h"
#include "GUI.Graph.h"
#include "GUI.HiddenSettings.h"
#include "GUI.Histogram.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.NetSelection.h"
#include "GUI.PassPrompt.h"
#include "GUI.Settings.Reports.h"
#include "GUI.SettingsHooks.h"
#include "GUI.TrayGraph.h"
#include "GUI.Welcome.h"
#include "OSUtil.Linux.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// One grid row per weekday and one column per hour.
constexpr int kHours = 24;
constexpr int kDays = 7;
// Width of the day-name column left of the grid; THourDisplay also uses it as a gap at the right,
// inside RightArea.
constexpr int kLeftMargin = 40;
constexpr int kLegendGap = 10;
constexpr int kLegendItemHeight = 15;
// Legend rows sit 20 pixels apart and are 15 high, leaving a 5-pixel gap between swatches.
constexpr int kLegendItemStep = 20;
constexpr int kSwatchWidth = 20;
constexpr QSize kSettingsSize(740, 580);
// The legend caption starts 25 pixels after the swatch's left edge: the 20-pixel swatch and a
// 5-pixel gap.
constexpr int kCaptionIndent = 25;
// The info text starts below the three legend rows, which end at 2 * 20 + 15 = 55.
constexpr int kInfoTop = 60;
// The marker for the current hour is the cell shrunk by 5 pixels on each side.
constexpr int kTodayInset = 5;
constexpr int kDayNameIndent = 5;

// The font list's first entry: the graph's own font.
constexpr const char* kDefaultFont = "default";
// Used as the tooltip of the hotkey controls when hotkeys cannot be read.
constexpr const char* kNoKeyboardDevice =
    "No keyboard device can be read: add your account to the group \"input\" (sudo adduser "
    "$USER input), then log in again";
// The default font entry is inserted before the font families, so every family's index is one
// higher than in QFontDatabase::families().
constexpr int kDefaultFontIndex = 0;

// Bounds of both notification spin boxes; LoadNotifications caps larger stored values at the
// maximum.
constexpr int kNotifyValueMin = 0;
constexpr int kNotifyValueMax = 100;
constexpr int kMinLineStep = 1;
constexpr int kMaxLineStep = 10;

// Tray click items in list order, as stored values (TTrayClickAction).
constexpr std::array<uint8_t, 11> kTrayClickValues = {0, 1, 2, 3, 4, 10, 5, 6, 7, 8, 9};
// Volume unit items in list order, as stored values.
constexpr std::array<uint8_t, 6> kVolumeUnitValues = {0, 5, 1, 2, 3, 4};
// Notification traffic items ("All traffic", "Peak", "Off-peak") as stored NotifyHours.
constexpr std::array<uint8_t, 3> kNotifyHoursValues = {2, 0, 1};

// Stored TrackMode values for the two mode radio buttons; any other value checks neither.
constexpr uint8_t kTrackAdapters = 0;
constexpr uint8_t kTrackApplications = 1;

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

// The list index of a stored value, -1 when no item stores it.
template <std::size_t N> int IndexOfValue(const std::array<uint8_t, N>& values, int value) {
    // Goes from a stored value to a list index: a TrayClick of 10 gives 5 ("Applications"), and a
    // value the table lacks gives -1, leaving the combo with no choice.
    const auto found = std::find(values.begin(), values.end(), value);
    return found == values.end() ? -1 : static_cast<int>(found - values.begin());
}

// A combo box's selection as a stored value; `current` when nothing is selected.
template <std::size_t N, class T>
T ValueOfIndex(const std::array<uint8_t, N>& values, int index, T current) {
    // Goes from a list index back to a stored value: index 5 gives 10; -1, when nothing is chosen,
    // keeps the current value.
    return index >= 0 && index < static_cast<int>(N) ? static_cast<T>(values[index]) : current;
}

template <class T> T IndexOr(int index, T current) {
    // For lists whose index is the stored value itself; -1 keeps the stored value unchanged.
    return index >= 0 ? static_cast<T>(index) : current;
}

QSpinBox* NewSpin(QWidget* parent, int minimum, int maximum) {
    auto* spin = new QSpinBox(parent);
    spin->setRange(minimum, maximum);
    return spin;
}

QComboBox* NewCombo(QWidget* parent, const QStringList& items) {
    auto* combo = new QComboBox(parent);
    combo->addItems(items);
    // Combos size to their longest item, so translated or refilled items are not cut off.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return combo;
}

QButtonGroup* ButtonsOf(const QGroupBox& group) {
    // Finds the button group made by NewRadioGroup; each group given to RadioIndex or
    // SetRadioIndex must come from it.
    return group.findChild<QButtonGroup*>();
}

QLabel* BuddyLabel(const QString& caption, QWidget* buddy) {
    // The label is a child of the buddy's parent, so EnableControls can find it by its buddy among
    // the window's children.
    auto* label = new QLabel(caption, buddy->parentWidget());
    label->setBuddy(buddy);
    return label;
}

// Made-up rates for the tray icon pictures of the graph kinds, in proportion to the icon's
// scale, so that the picture shows bars whatever unit and fixed scale the settings have.
QIcon TrayKindIcon(int kind, const TSettingsValues& settings) {
    // Kinds below ikHistogram are fixed icon pictures; the graph kinds are drawn from made-up
    // samples.
    if (kind < ikHistogram)
        return QIcon(QPixmap::fromImage(TrayIconPicture(kind, QSize(16, 16), false)));
    TTrayGraphStyle style = TrayGraphStyleOf(settings);
    style.GraphIconKind = kind;
    // The icon's full scale at level 0 for the current settings; the samples below are fractions
    // of it.
    const double scale = double(TTrayGraph::GetScale(0, style));
    TSpeedHistory received;
    TSpeedHistory sent;
    for (int i = 0; i < 30; ++i) {
        // 30 samples: received swings between 0.2 and 0.9 of the scale and sent between 0.1 and
        // 0.5, so both series stay in view whatever unit or fixed scale is set.
        received.Push(static_cast<uint64_t>(scale * (0.55 + 0.35 * std::sin(i / 3.0))));
        sent.Push(static_cast<uint64_t>(scale * (0.3 + 0.2 * std::cos(i / 4.0))));
    }
    TTrayGraph graph;
    graph.SetSize(QSize(16, 16));
    graph.Draw(received, sent, style);
    return QIcon(QPixmap::fromImage(graph.Image()));
}

QPointer<TfmSettings>& OpenWindow() {
    // A QPointer clears itself when the window is deleted on close, so ShowSettings then builds a
    // new window.
    static QPointer<TfmSettings> window;
    return window;
}

} // namespace

// --- peak-hour grid -------------------------------------------------------------------------

int HourRowOfWeekDay(int weekDay) {
    // Database weekday 0 goes to row 6 and 1 to row 0. DayName labels row 6 as day 7 and
    // paintEvent takes Qt's day 7 as row 6, so rows run Monday first with database day 0 last.
    return (weekDay + kDays - 1) % kDays;
}

int WeekDayOfHourRow(int row) {
    // The inverse of HourRowOfWeekDay: row 0 gives 1, row 6 gives 0.
    return (row + 1) % kDays;
}

THourStatus NextHourStatus(THourStatus status) {
    switch (status) {
    case hsOnPeakHour:
        return hsOffPeakHour;
    case hsOffPeakHour:
        return hsIgnoreHour;
    default:
        // The cycle is on-peak, off-peak, ignored, then on-peak again; any other value also
        // restarts at on-peak.
        return hsOnPeakHour;
    }
}

QStringList MonthDayNames(bool english) {
    QStringList names;
    for (int day = 1; day <= 31; ++day) {
        QString name = QString::number(day);
        if (english) {
            // Day 11 to 19 take "th" because of the teen test; others go by the last digit: 1st,
            // 22nd, 23rd, 30th, 31st.
            const int last = day % 10;
            const bool teen = day / 10 == 1;
            name += teen || last == 0 || last > 3
                        ? QStringLiteral("th")
                        : QStringList{QStringLiteral("st"), QStringLiteral("nd"),
                                      QStringLiteral("rd")}[last - 1];
        }
        // Without English the names are bare numbers "1" to "31".
        names.append(name);
    }
    return names;
}

THourDisplay::THourDisplay(QWidget* parent) : QWidget(parent), FLeftMargin(kLeftMargin) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    TranslateCaptions();
    for (int row = 0; row < kDays; ++row)
        for (int hour = 0; hour < kHours; ++hour)
            FStatus[row][hour] = static_cast<THourStatus>(hour % 3);
    // The default colour picker; returning no value on Cancel leaves the legend colour unchanged.
    PickColor = [this](TColor current) -> std::optional<TColor> {
        QColorDialog dialog(ToQColor(current), this);
        if (ExecDialog(dialog) != QDialog::Accepted)
            return std::nullopt;
        return FromQColor(dialog.currentColor());
    };
}

void THourDisplay::LoadFromDatabase(TSQLiteDBEx& db) {
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR"), [&] {
        while (db.Next()) {
            const int weekDay = db.FieldAsInteger(0);
            const int hour = db.FieldAsInteger(1);
            // Rows with a weekday or hour out of range are skipped, so damaged rows cannot index
            // outside FStatus.
            if (weekDay < 0 || weekDay >= kDays || hour < 0 || hour >= kHours)
                continue;
            const QString letter = db.FieldAsString(2).left(1);
            // Only the first letter counts: "I" is ignored, "N" is off-peak, anything else, an
            // empty text included, is on-peak. Loading does not set FModified.
            FStatus[HourRowOfWeekDay(weekDay)][hour] = letter == u'I'   ? hsIgnoreHour
                                                       : letter == u'N' ? hsOffPeakHour
                                                                        : hsOnPeakHour;
        }
    });
    update();
}

void THourDisplay::SaveToDatabase(TSQLiteDBEx& db) {
    // Only a click or drag in the grid sets FModified; untouched grids write nothing.
    if (!FModified)
        return;
    TDBLock lock(db);
    // All 168 updates run in one transaction under the database lock.
    db.InTransaction([&] {
        // Only rows already in HOUR are changed; the last test skips rows that already hold the
        // letter.
        db.WithStatement(QStringLiteral("UPDATE HOUR SET STATUS = ? WHERE WEEK_DAY = ? AND "
                                        "HOUR_DAY = ? AND STATUS <> ?"),
                         [&] {
                             for (int row = 0; row < kDays; ++row)
                                 for (int hour = 0; hour < kHours; ++hour) {
                                     const QString letter(
                                         QChar::fromLatin1(HourStatusLetter(FStatus[row][hour])));
                                     db.BindText(1, letter);
                                     // Row back to database weekday, so row 0 is saved as 1 and
                                     // row 6 as 0.
                                     db.BindInteger(2, WeekDayOfHourRow(row));
                                     db.BindInteger(3, hour);
                                     // The same letter again for the STATUS <> ? test.
                                     db.BindText(4, letter);
                                     db.Execute();
                                 }
                         });
    });
}

void THourDisplay::SetColor(THourStatus status, TColor color) {
    FColors[status] = color;
    update();
}

THourStatus THourDisplay::NextStatus(THourStatus status) {
    // Every status advanced by the user goes through here, which marks the grid for
    // SaveToDatabase.
    FModified = true;
    return NextHourStatus(status);
}

int THourDisplay::RightArea() const {
    // The widest legend caption plus the left margin is reserved at the right for the legend and
    // info text.
    int widest = 0;
    for (const QString& caption : FCaptions)
        widest = std::max(widest, fontMetrics().horizontalAdvance(caption));
    return widest + FLeftMargin;
}

QRect THourDisplay::CellRect(int row, int hour) const {
    // With width 500, RightArea 100 and margin 40, w = 359 / 24, about 14.96 pixels per hour.
    const double w = (width() - RightArea() - FLeftMargin - 1) / double(kHours);
    const double h = (height() - 1) / double(kDays);
    const int left = static_cast<int>(std::ceil(hour * w)) + FLeftMargin;
    // Continuing, hour 2 gets left ceil(29.92) + 40 = 70 and right 86, so it covers 70..85; hour 3
    // starts at 85, so neighbouring cells share one border pixel.
    const int right = static_cast<int>(std::ceil(left + w + 1));
    const int top = static_cast<int>(std::ceil(row * h));
    const int bottom = static_cast<int>(std::ceil(top + h + 1));
    // Clipped to the widget so the last cells never reach past its edge.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(rect());
}

bool THourDisplay::CellAt(QPoint point, int& row, int& hour) const {
    // A null point, (0, 0) included, is replaced by the cursor's position.
    if (point.isNull())
        point = mapFromGlobal(QCursor::pos());
    bool found = false;
    for (int r = 0; r < kDays; ++r)
        for (int h = 0; h < kHours; ++h)
            if (CellRect(r, h).contains(point)) {
                row = r;
                hour = h;
                found = true;
                // The break ends only the hour scan, so on a pixel shared by two rows the lower
                // row is the one returned.
                break;
            }
    return found;
}

QString THourDisplay::DayName(int row) {
    // The locale's, as the dates of the reports, whatever the program's language.
    return QLocale().dayName(row + 1, QLocale::ShortFormat);
}

// Room for 16 pixels per hour and 18 per day; the minimum allows 10 and 14.
QSize THourDisplay::sizeHint() const {
    return {FLeftMargin + kHours * 16 + RightArea() + 1, kDays * 18 + 1};
}

QSize THourDisplay::minimumSizeHint() const {
    return {FLeftMargin + kHours * 10 + RightArea() + 1, kDays * 14 + 1};
}

void THourDisplay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QDateTime now = ToQDateTime(Now());
    // Qt counts Monday as 1, so Monday is row 0, as in DayName.
    const int todayRow = now.date().dayOfWeek() - 1;
    const int currentHour = now.time().hour();
    painter.setPen(palette().color(QPalette::WindowText));
    for (int row = 0; row < kDays; ++row) {
        const QRect cell = CellRect(row, 0);
        painter.drawText(
            QRect(kDayNameIndent, cell.top(), FLeftMargin - 2 * kDayNameIndent, cell.height()),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, DayName(row));
    }
    painter.setPen(Qt::black);
    for (int row = 0; row < kDays; ++row)
        for (int hour = 0; hour < kHours; ++hour) {
            const QRect cell = CellRect(row, hour);
            painter.setBrush(ToQColor(FColors[FStatus[row][hour]]));
            painter.drawRect(cell.adjusted(0, 0, -1, -1));
            // The current hour of today gets a black square 5 pixels inside its cell.
            if (row == todayRow && hour == currentHour)
                painter.fillRect(
                    cell.adjusted(kTodayInset, kTodayInset, -kTodayInset, -kTodayInset), Qt::black);
        }
    const int legendLeft = width() + kLegendGap - RightArea();
    for (int i = 0; i < 3; ++i) {
        const int top = i * kLegendItemStep;
        // The legend rectangles are kept from the last paint; mouseDoubleClickEvent tests clicks
        // against them.
        FLegendRects[i] = QRect(legendLeft, top, kSwatchWidth, kLegendItemHeight);
        painter.setPen(Qt::black);
        // Legend entry i uses colour i and caption i, so the caption order must follow the status
        // values.
        painter.setBrush(ToQColor(FColors[i]));
        painter.drawRect(FLegendRects[i].adjusted(0, 0, -1, -1));
        const QRect captionRect(legendLeft + kCaptionIndent, top,
                                width() - legendLeft - kCaptionIndent, kLegendItemHeight);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(
            captionRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            fontMetrics().elidedText(FCaptions[i], Qt::ElideRight, captionRect.width()));
    }
    // The parent has filled the background of the information area.
    const QRect info(legendLeft, kInfoTop, width() - legendLeft, height() - kInfoTop);
    painter.drawText(info, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, FInfoText);
}

void THourDisplay::mousePressEvent(QMouseEvent* event) {
    int row = 0;
    int hour = 0;
    // Only a left press on a cell starts a drag; the cell advances one status and the drag paints
    // that status.
    if (event->button() != Qt::LeftButton || !CellAt(event->position().toPoint(), row, hour))
        return;
    FDragging = true;
    FStatus[row][hour] = NextStatus(FStatus[row][hour]);
    FDragStatus = FStatus[row][hour];
    if (OnChange)
        OnChange();
    update();
}

void THourDisplay::mouseMoveEvent(QMouseEvent* event) {
    int row = 0;
    int hour = 0;
    // Mouse tracking brings moves without a button too; moves that stay in the hovered cell are
    // ignored.
    if (!CellAt(event->position().toPoint(), row, hour) || (row == FHoverRow && hour == FHoverHour))
        return;
    if (FDragging)
        FStatus[row][hour] = FDragStatus;
    ShowInfo(row, hour);
}

void THourDisplay::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::LanguageChange)
        return;
    TranslateCaptions();
    // The info text is rebuilt so its caption and day name follow the new language.
    if (FHoverRow >= 0)
        ShowInfo(FHoverRow, FHoverHour);
    update();
}

void THourDisplay::TranslateCaptions() {
    FCaptions = {Tr("Peak"), Tr("Off-peak"), Tr("Unmetered")};
}

void THourDisplay::ShowInfo(int row, int hour) {
    // FCaptions is indexed by the cell's status, so the captions must stay in status order. For
    // hour 14 the first line ends "14:00 - 14:59".
    FInfoText = Language().TranslateFormat(QStringLiteral("%s %d:00 - %d:59\n%s"),
                                           {DayName(row), QString::number(hour),
                                            QString::number(hour), FCaptions[FStatus[row][hour]]});
    FHoverRow = row;
    FHoverHour = hour;
    update();
}

void THourDisplay::mouseReleaseEvent(QMouseEvent*) {
    FDragging = false;
    update();
}

void THourDisplay::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    for (int i = 0; i < 3; ++i)
        if (FLegendRects[i].contains(point)) {
            // A double click on a legend swatch picks that status's colour; Cancel keeps the old
            // one.
            if (const auto chosen = PickColor(FColors[i]))
                FColors[i] = *chosen;
            update();
            return;
        }
    // The second press of a double click on a cell advances it once more.
    mousePressEvent(event);
}

// --- colour button and file name edit ---------------------------------------------------------

TColorButton::TColorButton(QWidget* parent) : QPushButton(parent) {
    setMinimumWidth(60);
    // Only a colour taken with OK emits ColorChanged; SetColor alone stays silent, so loading
    // colours starts no preview.
    connect(this, &QPushButton::clicked, this, [this] {
        QColorDialog dialog(ToQColor(fColor), this);
        if (ExecDialog(dialog) != QDialog::Accepted)
            return;
        SetColor(FromQColor(dialog.currentColor()));
        Q_EMIT ColorChanged();
    });
}

void TColorButton::SetColor(TColor color) {
    fColor = color;
    QPixmap swatch(36, 12);
    // The swatch shows ColorToRGB of the colour, while Color() keeps the colour as set.
    swatch.fill(ToQColor(ColorToRGB(color)));
    setIcon(QIcon(swatch));
    setIconSize(swatch.size());
}

TFileNameEdit::TFileNameEdit(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    Edit = new QLineEdit(this);
    auto* browse = new QToolButton(this);
    browse->setText(QStringLiteral("..."));
    layout->addWidget(Edit, 1);
    layout->addWidget(browse);
    // Typing and browsing both change the edit's text, so both emit FileNameChanged.
    connect(Edit, &QLineEdit::textChanged, this, &TFileNameEdit::FileNameChanged);
    connect(browse, &QToolButton::clicked, this, [this] {
        Guarded([this] {
            QString fileName = Edit->text();
            // Filter is passed to SelectFile; the text changes only when it returns true.
            if (SelectFile(fileName, Filter, {}, {}, {}, false))
                Edit->setText(fileName);
        });
    });
}

QString TFileNameEdit::FileName() const {
    return Edit->text();
}

void TFileNameEdit::SetFileName(const QString& fileName) {
    Edit->setText(fileName);
}

// --- radio groups ------------------------------------------------------------------------------

QGroupBox* NewRadioGroup(const QString& title, const QStringList& items, int columns,
                         QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QGridLayout(group);
    auto* buttons = new QButtonGroup(group);
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items[i], group);
        // Button ids equal item positions, which RadioIndex and SetRadioIndex use as stored
        // values.
        buttons->addButton(radio, i);
        // Laid out row by row: four items in two columns put items 0 and 1 on the first row and 2
        // and 3 on the second.
        layout->addWidget(radio, i / columns, i % columns);
    }
    return group;
}

int RadioIndex(const QGroupBox& group) {
    // -1 when no button is checked; IndexOr then keeps the stored value.
    return ButtonsOf(group)->checkedId();
}

void SetRadioIndex(QGroupBox& group, int index) {
    // An index with no button leaves the group as it was.
    if (QAbstractButton* button = ButtonsOf(group)->button(index))
        button->setChecked(true);
}

// --- the settings window -----------------------------------------------------------------------

TfmSettings::TfmSettings(TSettingsWindowServices services, QWidget* parent)
    : TfmBaseDialog(parent), fServices(std::move(services)) {
    // The window is deleted when it closes; OpenWindow's pointer then clears itself.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlag(Qt::Tool, false);
    pcMain = new QTabWidget(pnContent);
    auto* content = new QVBoxLayout(pnContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->addWidget(pcMain);
    pcMain->addTab(CreateMainPage(), QStringLiteral("Main"));
    pcMain->addTab(CreateAdvancedPage(), QStringLiteral("Advanced"));
    pcMain->addTab(CreateGraphPage(), QStringLiteral("Graph"));
    pcMain->addTab(CreateColoursPage(), QStringLiteral("Graph Colours"));
    pcMain->addTab(CreateNotificationsPage(), QStringLiteral("Notifications"));
    // The reports page works on the global report list and saves its own changes, whatever OK,
    // Apply or Cancel do later.
    tsReports = new TAutoReportsPage(AutoReports(), pcMain);
    pcMain->addTab(tsReports, QStringLiteral("Reports"));
    // While the reports page (whose height follows its width) is shown, the page control
    // measures no other page; at least the tallest page's height keeps the window's size.
    pcMain->setMinimumHeight(pcMain->sizeHint().height());
    // The filter catches double clicks on the buttons frame to open the hidden settings.
    fmModalControls->installEventFilter(this);
    acHiddenSettings = new QAction(QStringLiteral("Hidden Settings"), this);
    acHiddenSettings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    addAction(acHiddenSettings);
    connect(acHiddenSettings, &QAction::triggered, this,
            [this] { Guarded([this] { acHiddenSettingsExecute(); }); });
    // Comes after the pages, since it connects buttons made on the main page.
    CreateButtons();
    // While FLoaded is false, ModeChange offers no adapters and UpdatePreview returns at once; a
    // single preview follows once loading ends.
    FLoaded = false;
    FillLists();
    LoadSettings();
    FLoaded = true;
    UpdatePreview();
    LoadNotifications();
    EnableControls();
    {
        const QSignalBlocker block(cbAutoStart);
        // The box shows whether autostart is really on, not a stored setting; the blocker keeps
        // this from calling SetEnabled.
        cbAutoStart->setChecked(AutoStart().IsEnabled());
    }
    // The transparency box stays hidden; its stored value is still loaded and written back.
    cbTransparent->hide();
    const bool hotKeys =
        fServices.HotKeysSupported ? fServices.HotKeysSupported() : THotKeyGrabber::IsSupported();
    for (QWidget* control :
         QList<QWidget*>{lbGraphHotkey, FGraphHotKey, lbUsageHotkey, FUsageHotKey}) {
        control->setEnabled(hotKeys);
        if (!hotKeys)
            control->setToolTip(Tr(kNoKeyboardDevice));
    }
    // Connected last, so setting the loaded values above runs no change handler.
    ConnectChanges();
    // The window opens with the focus on the page control, not on the buttons below it, so
    // Ctrl+Tab turns the pages at once.
    pcMain->setFocus();
}

TfmSettings::~TfmSettings() = default;

TAdapterListEx& TfmSettings::Adapters() const {
    // With no adapter list among the services, the program's global list is used.
    return fServices.Adapters ? *fServices.Adapters : AdapterList();
}

TSQLiteDBEx& TfmSettings::Database() const {
    return fServices.Database ? *fServices.Database : TVelquarDB::Instance();
}

QWidget* TfmSettings::CreateMainPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    cbDarkMode = new QCheckBox(QStringLiteral("Dark mode"), page);
    cbAutoStart = new QCheckBox(QStringLiteral("Start automatically"), page);
    cbAutoCheck = new QCheckBox(QStringLiteral("Check for updates automatically"), page);
    for (QCheckBox* box : {cbDarkMode, cbAutoStart, cbAutoCheck})
        layout->addWidget(box);

    auto* grid = new QGridLayout;
    cmbVolumeUnit = NewCombo(page, {QStringLiteral("Automatic"), QStringLiteral("Terabyte"),
                                    QStringLiteral("Gigabyte"), QStringLiteral("Megabyte"),
                                    QStringLiteral("Kilobyte"), QStringLiteral("Byte")});
    // Filled by FillDisplayFormat, whose units depend on the rate unit radio group.
    cmbDisplayFormat = NewCombo(page, {});
    FGraphHotKey = new THotKey(page);
    FUsageHotKey = new THotKey(page);
    lbGraphHotkey = BuddyLabel(QStringLiteral("Graph hotkey"), FGraphHotKey);
    lbUsageHotkey = BuddyLabel(QStringLiteral("Usage hotkey"), FUsageHotKey);
    grid->addWidget(BuddyLabel(QStringLiteral("Volume unit"), cmbVolumeUnit), 0, 0);
    grid->addWidget(cmbVolumeUnit, 1, 0);
    grid->addWidget(BuddyLabel(QStringLiteral("Speed"), cmbDisplayFormat), 0, 1);
    grid->addWidget(cmbDisplayFormat, 1, 1);
    grid->addWidget(lbGraphHotkey, 2, 0);
    grid->addWidget(FGraphHotKey, 3, 0);
    grid->addWidget(lbUsageHotkey, 2, 1);
    grid->addWidget(FUsageHotKey, 3, 1);
    cmbTrayClick =
        NewCombo(page, {QStringLiteral("Current transfer rate"), QStringLiteral("Current session"),
                        QStringLiteral("Today's usage"), QStringLiteral("This week's usage"),
                        QStringLiteral("This month's usage"), QStringLiteral("Applications"),
                        QStringLiteral("Usage Report"), QStringLiteral("Usage graph"),
                        QStringLiteral("Quota"), QStringLiteral("Netstat"),
                        QStringLiteral("Connection Monitor")});
    cmbTrayHover =
        NewCombo(page, {QStringLiteral("Nothing"), QStringLiteral("Current transfer rate"),
                        QStringLiteral("Current session"), QStringLiteral("Today's usage"),
                        QStringLiteral("This week's usage"), QStringLiteral("This month's usage"),
                        QStringLiteral("Applications")});
    grid->addWidget(BuddyLabel(QStringLiteral("On tray icon click display"), cmbTrayClick), 4, 0);
    grid->addWidget(cmbTrayClick, 5, 0);
    grid->addWidget(BuddyLabel(QStringLiteral("On tray icon hover display"), cmbTrayHover), 4, 1);
    grid->addWidget(cmbTrayHover, 5, 1);
    layout->addLayout(grid);

    auto* mode = new QGroupBox(QStringLiteral("Mode"), page);
    auto* modeLayout = new QGridLayout(mode);
    rbModeAdapter = new QRadioButton(
        QStringLiteral("Monitor a network adapter on this computer or a remote router."), mode);
    rbModeProcess = new QRadioButton(
        QStringLiteral("Monitor application Internet usage while excluding local network "
                       "traffic."),
        mode);
    lbModeProcessUnavailable = new QLabel(mode);
    lbModeProcessUnavailable->setTextFormat(Qt::PlainText);
    lbModeProcessUnavailable->setWordWrap(true);
    // Shown only by EnableControls when application capture gives a reason it cannot run.
    lbModeProcessUnavailable->hide();
    lbMonIfs = new QListWidget(mode);
    btManageAdapters = new QPushButton(QStringLiteral("Settings..."), mode);
    btManageNetworks = new QPushButton(QStringLiteral("Networks"), mode);
    modeLayout->addWidget(rbModeAdapter, 0, 0, 1, 2);
    // The adapter list spans rows 1 to 3; row 3 stretches, so the list takes the spare height.
    modeLayout->addWidget(lbMonIfs, 1, 0, 3, 1);
    modeLayout->addWidget(btManageAdapters, 1, 1);
    modeLayout->addWidget(btManageNetworks, 2, 1);
    modeLayout->addWidget(rbModeProcess, 4, 0, 1, 2);
    modeLayout->addWidget(lbModeProcessUnavailable, 5, 0, 1, 2);
    modeLayout->setRowStretch(3, 1);
    layout->addWidget(mode, 1);
    return page;
}

QWidget* TfmSettings::CreateAdvancedPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* hours = new QGroupBox(QStringLiteral("Hours in 24-hr format"), page);
    auto* hoursLayout = new QVBoxLayout(hours);
    hoursLayout->setContentsMargins(10, 10, 10, 15);
    FHourDisplay = new THourDisplay(hours);
    hoursLayout->addWidget(FHourDisplay);
    layout->addWidget(hours, 1);

    auto* starts = new QGroupBox(QStringLiteral("Beginning of week and month"), page);
    auto* startsLayout = new QGridLayout(starts);
    cmbWeekStarts = NewCombo(starts, {QStringLiteral("Monday"), QStringLiteral("Tuesday"),
                                      QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
                                      QStringLiteral("Friday"), QStringLiteral("Saturday"),
                                      QStringLiteral("Sunday")});
    // Filled with day names by FillLists, in English with suffixes.
    cmbMonthStarts = NewCombo(starts, {});
    startsLayout->addWidget(BuddyLabel(QStringLiteral("Week starts on"), cmbWeekStarts), 0, 0);
    startsLayout->addWidget(cmbWeekStarts, 1, 0);
    startsLayout->addWidget(BuddyLabel(QStringLiteral("Month starts on"), cmbMonthStarts), 0, 1);
    startsLayout->addWidget(cmbMonthStarts, 1, 1);
    startsLayout->setColumnStretch(2, 1);
    layout->addWidget(starts);

    auto* sync = new QGroupBox(QStringLiteral("Synchronisation"), page);
    auto* syncLayout = new QVBoxLayout(sync);
    cbEnablePeerSync = new QCheckBox(
        QStringLiteral("Synchronise usage data with other Velquar instances on the network"), sync);
    syncLayout->addWidget(cbEnablePeerSync);
    layout->addWidget(sync);
    return page;
}

QWidget* TfmSettings::CreateGraphPage() {
    auto* page = new QWidget;
    auto* layout = new QGridLayout(page);
    cbAlwaysOnTop = new QCheckBox(QStringLiteral("Always on top"), page);
    btResetGraph = new QPushButton(QStringLiteral("Reset Position"), page);
    cbGraphTitleBar = new QCheckBox(QStringLiteral("Display window title bar"), page);
    cbEnableOpacity = new QCheckBox(QStringLiteral("Window opacity, %"), page);
    // Opacity from 10 to 100 percent in steps of 10.
    seGraphOpacity = NewSpin(page, 10, 100);
    seGraphOpacity->setSingleStep(10);
    cbDisplayAnibars =
        new QCheckBox(QStringLiteral("Display animated usage bars on the graph"), page);
    auto* top = new QHBoxLayout;
    top->addWidget(cbAlwaysOnTop);
    top->addStretch(1);
    top->addWidget(btResetGraph);
    auto* opacity = new QHBoxLayout;
    opacity->addWidget(cbEnableOpacity);
    opacity->addWidget(seGraphOpacity);
    opacity->addStretch(1);
    layout->addLayout(top, 0, 0, 1, 2);
    layout->addWidget(cbGraphTitleBar, 1, 0, 1, 2);
    layout->addLayout(opacity, 2, 0, 1, 2);
    layout->addWidget(cbDisplayAnibars, 3, 0, 1, 2);

    rgDisplayOrder = NewRadioGroup(QStringLiteral("Display order"),
                                   {QStringLiteral("▼ : ▲"), QStringLiteral("▲ : ▼")}, 1, page);
    rgDisplayUnit = NewRadioGroup(QStringLiteral("Transfer rate unit"),
                                  {QStringLiteral("Bytes/s"), QStringLiteral("Bits/s")}, 1, page);
    rgGraphType = NewRadioGroup(QStringLiteral("Graph type"),
                                {QStringLiteral("Histogram"), QStringLiteral("Polyline"),
                                 QStringLiteral("Numeric"), QStringLiteral("Columns")},
                                2, page);
    auto* groups = new QHBoxLayout;
    groups->addWidget(rgDisplayOrder);
    groups->addWidget(rgDisplayUnit);
    groups->addWidget(rgGraphType, 1);
    layout->addLayout(groups, 4, 0, 1, 2);

    // Filled with drawn icons by FillLists.
    cmbGraphIconKind = NewCombo(page, {});
    auto* icon = new QHBoxLayout;
    icon->addWidget(BuddyLabel(QStringLiteral("Tray icon"), cmbGraphIconKind));
    icon->addWidget(cmbGraphIconKind);
    icon->addStretch(1);
    layout->addLayout(icon, 5, 0, 1, 2);

    cbLeftToRight = new QCheckBox(QStringLiteral("Left to right"), page);
    cbLogScale = new QCheckBox(QStringLiteral("Logarithmic scale"), page);
    cbMinuteTicks = new QCheckBox(QStringLiteral("Minute ticks"), page);
    cbFixedScale = new QCheckBox(QStringLiteral("Fixed Y-axis scale"), page);
    layout->addWidget(cbLeftToRight, 6, 0);
    layout->addWidget(cbLogScale, 6, 1);
    layout->addWidget(cbMinuteTicks, 7, 0);
    layout->addWidget(cbFixedScale, 7, 1);
    leMaxRate = new QLineEdit(page);
    cmbFixedRateUnit = NewCombo(page, {QStringLiteral("KB"), QStringLiteral("MB"),
                                       QStringLiteral("kbit"), QStringLiteral("Mbit")});
    auto* rate = new QHBoxLayout;
    rate->addWidget(BuddyLabel(QStringLiteral("Max rate"), leMaxRate));
    rate->addWidget(leMaxRate);
    rate->addWidget(cmbFixedRateUnit);
    rate->addStretch(1);
    layout->addLayout(rate, 8, 0, 1, 2);

    cmbFontName = NewCombo(page, QFontDatabase::families());
    cmbFontName->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cmbFontName->setMinimumContentsLength(20);
    // Inserted at index 0 after the families, so the translated default is first.
    cmbFontName->insertItem(kDefaultFontIndex, Tr(kDefaultFont));
    // A size of 0 is allowed.
    seFontSize = NewSpin(page, 0, 100);
    auto* font = new QHBoxLayout;
    font->addWidget(BuddyLabel(QStringLiteral("Font"), cmbFontName));
    font->addWidget(cmbFontName);
    font->addWidget(seFontSize);
    font->addStretch(1);
    layout->addLayout(font, 9, 0, 1, 2);
    layout->setRowStretch(10, 1);
    return page;
}

QWidget* TfmSettings::CreateColoursPage() {
    auto* page = new QWidget;
    auto* layout = new QGridLayout(page);
    auto* colours = new QGroupBox(QStringLiteral("Colours"), page);
    auto* coloursLayout = new QGridLayout(colours);
    cmbColorScheme = NewCombo(colours, {});
    coloursLayout->addWidget(BuddyLabel(QStringLiteral("Colour scheme"), cmbColorScheme), 0, 0);
    coloursLayout->addWidget(cmbColorScheme, 0, 1);
    const std::array<std::pair<TColorButton**, const char*>, 4> buttons = {{
        {&cbColorBack, "Background"},
        {&cbColorRecv, "Data in"},
        {&cbColorSend, "Data out"},
        {&cbColorText, "Text"},
    }};
    int row = 1;
    for (auto [button, caption] : buttons) {
        *button = new TColorButton(colours);
        coloursLayout->addWidget(BuddyLabel(QString::fromUtf8(caption), *button), row, 0);
        coloursLayout->addWidget(*button, row++, 1);
    }
    cbEnableGradient = new QCheckBox(QStringLiteral("Gradient background"), colours);
    cbColorGrad = new TColorButton(colours);
    coloursLayout->addWidget(cbEnableGradient, row, 0);
    coloursLayout->addWidget(cbColorGrad, row, 1);
    layout->addWidget(colours, 0, 0);

    auto* sample = new QWidget(page);
    auto* sampleLayout = new QVBoxLayout(sample);
    sampleLayout->setContentsMargins(0, 0, 0, 0);
    sampleLayout->addWidget(new QLabel(QStringLiteral("Sample graph"), sample));
    FHistogram = new THistogram(sample);
    FHistogram->SetShowBorder(true);
    FHistogram->setMinimumSize(260, 150);
    // Demo samples so the sample graph has something to show; UpdatePreview fills them again when
    // unit or scale change.
    FHistogram->FillDemoData();
    sampleLayout->addWidget(FHistogram, 1);
    layout->addWidget(sample, 0, 1);

    auto* extra = new QGroupBox(QStringLiteral("Extra stuff"), page);
    auto* extraLayout = new QGridLayout(extra);
    cbTransparent = new QCheckBox(QStringLiteral("%s"), extra);
    cbEnableBackImage = new QCheckBox(QStringLiteral("Background image"), extra);
    feBackImage = new TFileNameEdit(extra);
    tbLineSize = new QSlider(Qt::Horizontal, extra);
    // The same 1..10 range that CopyGraphSettings clamps the value to.
    tbLineSize->setRange(kMinLineStep, kMaxLineStep);
    tbLineSize->setTickPosition(QSlider::TicksBelow);
    extraLayout->addWidget(cbTransparent, 0, 0, 1, 2);
    extraLayout->addWidget(cbEnableBackImage, 1, 0);
    extraLayout->addWidget(feBackImage, 1, 1);
    extraLayout->addWidget(BuddyLabel(QStringLiteral("Line step and size"), tbLineSize), 2, 0);
    extraLayout->addWidget(tbLineSize, 2, 1);
    layout->addWidget(extra, 1, 0, 1, 2);
    layout->setRowStretch(2, 1);
    layout->setColumnStretch(1, 1);
    return page;
}

QWidget* TfmSettings::CreateNotificationsPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    cbEnableNotifications = new QCheckBox(QStringLiteral("Enable notifications"), page);
    layout->addWidget(cbEnableNotifications);

    gbNotifyCondition = new QGroupBox(QStringLiteral("Notification condition"), page);
    auto* condition = new QGridLayout(gbNotifyCondition);
    cmbNotifyCondition =
        NewCombo(gbNotifyCondition, {QStringLiteral("▲ Uploaded"), QStringLiteral("▼ Downloaded"),
                                     QStringLiteral("▼ Downloaded or ▲ Uploaded")});
    cmbNotifyComparison =
        NewCombo(gbNotifyCondition, {QStringLiteral("More than"), QStringLiteral("Less than")});
    seNotifyValue = NewSpin(gbNotifyCondition, kNotifyValueMin, kNotifyValueMax);
    cmbNotifyUnit = NewCombo(gbNotifyCondition,
                             {QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});
    // Shares the 0..100 range with the size spin box.
    seNotifyTimeValue = NewSpin(gbNotifyCondition, kNotifyValueMin, kNotifyValueMax);
    cmbNotifyTimeUnit = NewCombo(gbNotifyCondition,
                                 {QStringLiteral("s"), QStringLiteral("min"), QStringLiteral("h")});
    cmbNotifyTraffic =
        NewCombo(gbNotifyCondition, {QStringLiteral("All traffic"), QStringLiteral("Peak"),
                                     QStringLiteral("Off-peak")});
    condition->addWidget(cmbNotifyCondition, 0, 0);
    condition->addWidget(cmbNotifyComparison, 0, 1);
    condition->addWidget(BuddyLabel(QStringLiteral("Size"), seNotifyValue), 1, 0);
    auto* size = new QHBoxLayout;
    size->addWidget(seNotifyValue);
    size->addWidget(cmbNotifyUnit);
    condition->addLayout(size, 1, 1);
    condition->addWidget(BuddyLabel(QStringLiteral("Time period"), seNotifyTimeValue), 2, 0);
    auto* time = new QHBoxLayout;
    time->addWidget(seNotifyTimeValue);
    time->addWidget(cmbNotifyTimeUnit);
    condition->addLayout(time, 2, 1);
    condition->addWidget(BuddyLabel(QStringLiteral("Traffic"), cmbNotifyTraffic), 3, 0);
    condition->addWidget(cmbNotifyTraffic, 3, 1);
    condition->setColumnStretch(2, 1);
    layout->addWidget(gbNotifyCondition);

    gbNotifyActions = new QGroupBox(QStringLiteral("Actions"), page);
    auto* actions = new QGridLayout(gbNotifyActions);
    cbNotifyMessage = new QCheckBox(QStringLiteral("Display message"), gbNotifyActions);
    // Left without a caption; UpdateEmailCaption writes the address into it.
    cbNotifyEmail = new QCheckBox(gbNotifyActions);
    btNotifyEmail = new QPushButton(QStringLiteral("E-mail Settings"), gbNotifyActions);
    cbNotifyGraph = new QCheckBox(QStringLiteral("Bring up the graph"), gbNotifyActions);
    cbNotifyExecFile = new QCheckBox(QStringLiteral("Run"), gbNotifyActions);
    feNotifyExecFile = new TFileNameEdit(gbNotifyActions);
    cbNotifyShutdown = new QCheckBox(QStringLiteral("Shutdown the computer"), gbNotifyActions);
    cmbNotifyShutdown =
        NewCombo(gbNotifyActions, {QStringLiteral("Power off"), QStringLiteral("Hibernate"),
                                   QStringLiteral("Stand by"), QStringLiteral("Restart")});
    actions->addWidget(cbNotifyMessage, 0, 0, 1, 2);
    actions->addWidget(cbNotifyEmail, 1, 0);
    actions->addWidget(btNotifyEmail, 1, 1, Qt::AlignLeft);
    actions->addWidget(cbNotifyGraph, 2, 0, 1, 2);
    actions->addWidget(cbNotifyExecFile, 3, 0);
    actions->addWidget(feNotifyExecFile, 3, 1);
    actions->addWidget(cbNotifyShutdown, 4, 0);
    actions->addWidget(cmbNotifyShutdown, 4, 1, Qt::AlignLeft);
    actions->setColumnStretch(1, 1);
    layout->addWidget(gbNotifyActions);
    layout->addStretch(1);
    return page;
}

void TfmSettings::CreateButtons() {
    // Cancel closes the window without storing; what Apply already stored stays.
    connect(fmModalControls->btCancel, &QPushButton::clicked, this,
            [this] { Guarded([this] { btCancelClick(); }); });
    btApply = AddButton(Tr("Apply"));
    btApply->setObjectName(QStringLiteral("btApply"));
    connect(btApply, &QPushButton::clicked, this, [this] { Guarded([this] { btApplyClick(); }); });
    QPushButton* btPassword = AddButton(Tr("Password..."));
    connect(btPassword, &QPushButton::clicked, this,
            [] { Guarded([] { TfmPassPrompt::SetPassword(); }); });
    btHelp = AddButton(Tr("Help"));
    connect(btHelp, &QPushButton::clicked, this, [] { Guarded([] { OpenManual(); }); });
    connect(btManageAdapters, &QPushButton::clicked, this,
            [this] { Guarded([this] { acManageAdaptersExecute(); }); });
    connect(btManageNetworks, &QPushButton::clicked, this,
            [this] { Guarded([this] { ManageNetworks(this); }); });
}

void TfmSettings::FillLists() {
    const TSettings& settings = TSettings::Instance();
    // The speed units follow the stored DisplayUnit; changeEvent and ChangeGraphParams later use
    // the radio group instead.
    FillDisplayFormat(settings.DisplayUnit);
    const QStringList kinds = {QStringLiteral("Colourful icon"), QStringLiteral("Dark icon"),
                               QStringLiteral("Light icon"),     QStringLiteral("Histogram"),
                               QStringLiteral("Thick bars"),     QStringLiteral("Thin bars")};
    for (int kind = 0; kind < kinds.size(); ++kind)
        cmbGraphIconKind->addItem(TrayKindIcon(kind, settings), kinds[kind]);
    cmbMonthStarts->addItems(MonthDayNames(Language().IsEnglish()));
    // A description, a bar, then the patterns separated by semicolons.
    feBackImage->Filter = Tr("Images") + QStringLiteral("|*.bmp;*.png;*.jpg;*.jpeg");
    UpdateEmailCaption();
}

void TfmSettings::FillDisplayFormat(int displayUnit) {
    const QStringList units =
        displayUnit == 1
            ? QStringList{QStringLiteral("kbit"), QStringLiteral("Mbit"), QStringLiteral("Gbit")}
            : QStringList{QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")};
    const int selected = cmbDisplayFormat->currentIndex();
    // The refill keeps the chosen position and emits no change, so switching bytes to bits keeps,
    // say, the second entry selected.
    const QSignalBlocker block(cmbDisplayFormat);
    cmbDisplayFormat->clear();
    cmbDisplayFormat->addItem(Tr("Automatic"));
    for (const QString& unit : units)
        cmbDisplayFormat->addItem(Language().Translate(unit) + u'/' + Tr("s"));
    cmbDisplayFormat->setCurrentIndex(selected);
}

void TfmSettings::FillColorSchemes() {
    cmbColorScheme->clear();
    for (const TNamedColorScheme& scheme : ColorSchemes())
        cmbColorScheme->addItem(QString::fromUtf8(scheme.Name));
}

void TfmSettings::changeEvent(QEvent* event) {
    TfmBaseDialog::changeEvent(event);
    if (event->type() != QEvent::LanguageChange)
        return;
    // Uses the radio group rather than the stored unit, so unapplied choices survive a language
    // change.
    FillDisplayFormat(RadioIndex(*rgDisplayUnit));
    UpdateEmailCaption();
    EnableControls();
}

void TfmSettings::UpdateEmailCaption() {
    const QString address = TSettings::Instance().SmtpAddr;
    cbNotifyEmail->setText(
        Language().TranslateFormat(QStringLiteral("Send an e-mail to %s"),
                                   {address.isEmpty() ? Tr("<not configured>") : address}));
}

void TfmSettings::FillMonitoredAdapters() {
    lbMonIfs->clear();
    for (const auto& adapter : Adapters())
        if (adapter->Kind() != akApplications && adapter->Active())
            AddMonitored(*adapter);
}

void TfmSettings::AddMonitored(TAdapterItemEx& adapter) {
    auto* item = new QListWidgetItem(adapter.GetDisplayName(), lbMonIfs);
    // The adapter's address is the item's key; ActivateAdapters compares list entries with
    // adapters by this pointer.
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(&adapter)));
}

void TfmSettings::OfferFirstStartAdapters() {
    // Adds local adapters with a gateway without clearing the list; ModeChange calls it only when
    // the list is empty.
    for (const auto& adapter : Adapters())
        if (adapter->Kind() == akLocal && adapter->HasGateway)
            AddMonitored(*adapter);
}

void TfmSettings::LoadSettings() {
    const TSettings& s = TSettings::Instance();
    cbDarkMode->setChecked(s.DarkMode);
    cbAutoCheck->setChecked(s.EnableUpdateAutoCheck);
    // Stored values the table lacks leave no choice; Apply then keeps the stored value.
    cmbVolumeUnit->setCurrentIndex(IndexOfValue(kVolumeUnitValues, s.VolumeUnit));
    // An out-of-range format such as 5 gives -1, so nothing is chosen and IndexOr keeps 5 on
    // Apply.
    cmbDisplayFormat->setCurrentIndex(s.DisplayFormat < 4 ? s.DisplayFormat : -1);
    rbModeAdapter->setChecked(s.TrackMode == kTrackAdapters);
    // A TrackMode other than 0 or 1 checks neither radio; StoreSettings then keeps it.
    rbModeProcess->setChecked(s.TrackMode == kTrackApplications);
    // FLoaded is still false here, so this only sets the list's enabled state.
    ModeChange();
    FillMonitoredAdapters();
    cmbTrayClick->setCurrentIndex(IndexOfValue(kTrayClickValues, s.TrayClick));
    cmbTrayHover->setCurrentIndex(s.TrayHover < cmbTrayHover->count() ? s.TrayHover : -1);
    FGraphHotKey->SetHotKey(s.GraphHotkey);
    FUsageHotKey->SetHotKey(s.UsageHotkey);
    cbAlwaysOnTop->setChecked(s.AlwaysOnTop);
    cbGraphTitleBar->setChecked(s.GraphTitleBar);
    cbEnableOpacity->setChecked(s.EnableOpacity);
    cbDisplayAnibars->setChecked(s.DisplayAnibars);
    seGraphOpacity->setValue(s.GraphOpacity);
    SetRadioIndex(*rgDisplayOrder, s.DisplayOrder);
    SetRadioIndex(*rgGraphType, s.LineType);
    cmbGraphIconKind->setCurrentIndex(s.GraphIconKind < 6 ? s.GraphIconKind : -1);
    cbLeftToRight->setChecked(s.LeftToRight);
    cbLogScale->setChecked(s.LogScale);
    cbMinuteTicks->setChecked(s.MinuteTicks);
    cbFixedScale->setChecked(s.FixedScale);
    leMaxRate->setText(QString::number(s.FixedScaleValue));
    cmbFixedRateUnit->setCurrentIndex(s.FixedScaleUnit < 4 ? s.FixedScaleUnit : -1);
    SetRadioIndex(*rgDisplayUnit, s.DisplayUnit);
    cmbFontName->setCurrentIndex(s.FontName == QLatin1String(kDefaultFont)
                                     ? kDefaultFontIndex
                                     : cmbFontName->findText(s.FontName));
    seFontSize->setValue(s.FontSize);
    FHourDisplay->SetColor(hsIgnoreHour, s.IgnoreColor);
    FHourDisplay->SetColor(hsOnPeakHour, s.OnPeakColor);
    FHourDisplay->SetColor(hsOffPeakHour, s.OffPeakColor);
    // Loaded after the colours; cells not found in the table keep their starting pattern.
    FHourDisplay->LoadFromDatabase(Database());
    // A stored 1 chooses the first entry; 0 gives -1 and no choice.
    cmbWeekStarts->setCurrentIndex(s.WeekStartsOn - 1);
    cmbMonthStarts->setCurrentIndex(s.MonthStartsOn - 1);
    cbEnablePeerSync->setChecked(s.EnablePeerSync);
    FillColorSchemes();
    cbColorBack->SetColor(s.BackColor);
    cbColorRecv->SetColor(s.RecvColor);
    cbColorSend->SetColor(s.SendColor);
    cbColorText->SetColor(s.TextColor);
    {
        // The match ignores case, and the first scheme is chosen when none matches. The blocker
        // keeps the choice from copying the scheme's colours over the stored ones.
        const QSignalBlocker block(cmbColorScheme);
        cmbColorScheme->setCurrentIndex(0);
        for (int i = 0; i < cmbColorScheme->count(); ++i)
            if (cmbColorScheme->itemText(i).compare(s.ColorScheme, Qt::CaseInsensitive) == 0) {
                cmbColorScheme->setCurrentIndex(i);
                break;
            }
    }
    cbTransparent->setChecked(s.Transparent);
    cbColorGrad->SetColor(s.GradientColor);
    cbEnableGradient->setChecked(s.EnableGradient);
    cbEnableBackImage->setChecked(s.EnableBackImage);
    feBackImage->SetFileName(s.BackImageFileName);
    tbLineSize->setValue(s.GraphLineStep);
}

void TfmSettings::LoadNotifications() {
    const TSettings& s = TSettings::Instance();
    cbEnableNotifications->setChecked(s.NotificationEnabled);
    cmbNotifyCondition->setCurrentIndex(s.NotifyCondition < 3 ? s.NotifyCondition : -1);
    cmbNotifyComparison->setCurrentIndex(s.NotifyComparison < 2 ? s.NotifyComparison : -1);
    // Stored values above 100 show as 100, and Apply then stores 100.
    seNotifyTimeValue->setValue(
        static_cast<int>(std::min<uint32_t>(s.NotifyTimeValue, kNotifyValueMax)));
    cmbNotifyTimeUnit->setCurrentIndex(s.NotifyTimeUnit < 3 ? s.NotifyTimeUnit : -1);
    seNotifyValue->setValue(
        static_cast<int>(std::min<uint32_t>(s.NotifySizeValue, kNotifyValueMax)));
    cmbNotifyUnit->setCurrentIndex(s.NotifySizeUnit < 3 ? s.NotifySizeUnit : -1);
    // NotifyHours 2 chooses "All traffic", 0 "Peak" and 1 "Off-peak".
    cmbNotifyTraffic->setCurrentIndex(IndexOfValue(kNotifyHoursValues, s.NotifyHours));
    cbNotifyMessage->setChecked(s.NotifyActions & naMessage);
    cbNotifyEmail->setChecked(s.NotifyActions & naEmail);
    cbNotifyGraph->setChecked(s.NotifyActions & naGraph);
    cbNotifyExecFile->setChecked(s.NotifyActions & naRunFile);
    cbNotifyShutdown->setChecked(s.NotifyActions & naShutdown);
    feNotifyExecFile->SetFileName(s.NotifyExecFile);
    cmbNotifyShutdown->setCurrentIndex(s.NotifyShutdown < 4 ? s.NotifyShutdown : -1);
}

void TfmSettings::ConnectChanges() {
    // Makes a handler that passes its own sender, so ChangeGraphParams can tell a rate unit change
    // from the rest.
    const auto graphChange = [this](QObject* sender) {
        return [this, sender] {
            Guarded([&] { ChangeGraphParams(sender); });
        };
    };
    for (QGroupBox* group : {rgGraphType, rgDisplayOrder, rgDisplayUnit})
        connect(ButtonsOf(*group), &QButtonGroup::idToggled, this,
                [this, group, graphChange](int, bool checked) {
                    // idToggled fires for the button turned off and the one turned on; only the
                    // latter updates the preview.
                    if (checked)
                        graphChange(group)();
                });
    for (QCheckBox* box :
         {cbLeftToRight, cbLogScale, cbMinuteTicks, cbEnableGradient, cbEnableBackImage})
        connect(box, &QCheckBox::toggled, this, graphChange(box));
    connect(leMaxRate, &QLineEdit::textChanged, this, graphChange(leMaxRate));
    connect(cmbFixedRateUnit, &QComboBox::currentIndexChanged, this, graphChange(cmbFixedRateUnit));
    for (TColorButton* button : {cbColorBack, cbColorRecv, cbColorSend, cbColorText, cbColorGrad})
        connect(button, &TColorButton::ColorChanged, this, graphChange(button));
    connect(feBackImage, &TFileNameEdit::FileNameChanged, this, graphChange(feBackImage));
    connect(tbLineSize, &QSlider::valueChanged, this, graphChange(tbLineSize));
    connect(cbFixedScale, &QCheckBox::toggled, this, [this] {
        Guarded([this] {
            // Fixed scale also switches the max rate fields before the preview.
            EnableControls();
            ChangeGraphParams(cbFixedScale);
        });
    });
    connect(cmbColorScheme, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { cmbColorSchemeChange(); }); });
    for (QCheckBox* box :
         {cbEnableNotifications, cbNotifyExecFile, cbNotifyEmail, cbNotifyShutdown})
        connect(box, &QCheckBox::toggled, this, [this] { Guarded([this] { EnableControls(); }); });
    for (QRadioButton* radio : {rbModeAdapter, rbModeProcess})
        connect(radio, &QRadioButton::toggled, this, [this] { Guarded([this] { ModeChange(); }); });
    connect(cbAutoStart, &QCheckBox::toggled, this,
            [this] { Guarded([this] { cbAutoStartChange(); }); });
    connect(btResetGraph, &QPushButton::clicked, this,
            [this] { Guarded([this] { btResetGraphClick(); }); });
    connect(btNotifyEmail, &QPushButton::clicked, this,
            [this] { Guarded([this] { btNotifyEmailClick(); }); });
}

void TfmSettings::ModeChange() {
    // Only adapter mode uses the adapter list and its settings button.
    lbMonIfs->setEnabled(rbModeAdapter->isChecked());
    btManageAdapters->setEnabled(rbModeAdapter->isChecked());
    // Switched from applications to adapters with none left to monitor: the interfaces a
    // first start would monitor, so that Apply does not leave nothing monitored.
    if (FLoaded && rbModeAdapter->isChecked() && lbMonIfs->count() == 0)
        OfferFirstStartAdapters();
}

void TfmSettings::acManageAdaptersExecute() {
    TfmAdapters dialog(&Adapters(), &Database(), this);
    // A service, when given, runs the adapters dialog in place of ExecDialog; the list is refilled
    // only when it reports acceptance.
    if (fServices.ExecAdapters ? fServices.ExecAdapters(dialog)
                               : ExecDialog(dialog) == QDialog::Accepted)
        FillMonitoredAdapters();
}

void TfmSettings::ChangeGraphParams(QObject* sender) {
    // Nothing happens before the window is shown, which covers signals fired while it is built.
    if (!isVisible())
        return;
    UpdatePreview();
    if (sender == rgDisplayUnit)
        FillDisplayFormat(RadioIndex(*rgDisplayUnit));
}

void TfmSettings::cmbColorSchemeChange() {
    const int index = cmbColorScheme->currentIndex();
    // An index outside the scheme list, -1 included, changes no colour.
    if (index < 0 || index >= static_cast<int>(ColorSchemes().size()))
        return;
    const TColorScheme& scheme = ColorSchemes()[index].Scheme;
    cbColorRecv->SetColor(scheme.RecvColor);
    cbColorSend->SetColor(scheme.SendColor);
    cbColorBack->SetColor(scheme.BackColor);
    cbColorText->SetColor(scheme.TextColor);
    // The gradient colour is derived from the scheme's background rather than taken from the
    // scheme.
    cbColorGrad->SetColor(DeriveGradientColor(scheme.BackColor));
    UpdatePreview();
}

void TfmSettings::cbAutoStartChange() {
    try {
        // Autostart changes at once, not on Apply. On failure the error is shown and the box is
        // set back to the real state without running this again.
        AutoStart().SetEnabled(cbAutoStart->isChecked());
    } catch (const std::exception& e) {
        ShowError(ExceptionText(e));
        const QSignalBlocker block(cbAutoStart);
        cbAutoStart->setChecked(AutoStart().IsEnabled());
    }
}

void TfmSettings::EnableControls() {
    const bool fixed = cbFixedScale->isChecked();
    leMaxRate->setEnabled(fixed);
    cmbFixedRateUnit->setEnabled(fixed);
    const bool notify = cbEnableNotifications->isChecked();
    gbNotifyCondition->setEnabled(notify);
    gbNotifyActions->setEnabled(notify);
    // These follow only their own boxes; the disabled group above already greys them while
    // notifications are off.
    feNotifyExecFile->setEnabled(cbNotifyExecFile->isChecked());
    // Also needs notifications on; a disabled parent keeps the button disabled anyway, and this
    // keeps its own state matching.
    btNotifyEmail->setEnabled(notify && cbNotifyEmail->isChecked());
    cmbNotifyShutdown->setEnabled(cbNotifyShutdown->isChecked());
    const QString unavailable = fServices.CaptureUnsupportedReason
                                    ? fServices.CaptureUnsupportedReason()
                                    : ApplicationsUnavailableReason();
    // An empty reason means application capture is available; otherwise the reason is shown as
    // tooltip and label.
    rbModeProcess->setEnabled(unavailable.isEmpty());
    rbModeProcess->setToolTip(unavailable);
    lbModeProcessUnavailable->setText(unavailable);
    lbModeProcessUnavailable->setVisible(!unavailable.isEmpty());
    const bool admin = fServices.IsAdmin ? fServices.IsAdmin() : TOSUtil::Instance().IsAdmin();
    // With administrator rights running a file is disabled, whatever the boxes say.
    if (admin) {
        cbNotifyExecFile->setEnabled(false);
        feNotifyExecFile->setEnabled(false);
    }
    cbDarkMode->setEnabled(false);
    for (QWidget* combo : {cmbTrayClick, cmbTrayHover}) {
        combo->setEnabled(false);
        // The labels whose buddy is a tray combo are greyed too, searched among all the window's
        // children.
        for (QLabel* label : findChildren<QLabel*>())
            if (label->buddy() == combo)
                label->setEnabled(false);
    }
}

void TfmSettings::CopyGraphSettings(TSettingsValues& target) const {
    // Every IndexOr keeps the target's value when nothing is chosen, so a preview built on
    // defaults keeps defaults.
    target.LineType = IndexOr(RadioIndex(*rgGraphType), target.LineType);
    target.LeftToRight = cbLeftToRight->isChecked();
    target.LogScale = cbLogScale->isChecked();
    target.MinuteTicks = cbMinuteTicks->isChecked();
    target.FixedScale = cbFixedScale->isChecked();
    bool ok = false;
    const uint32_t maxRate = leMaxRate->text().toUInt(&ok);
    // A non-number such as "abc", or "-5" which toUInt rejects, gives 0.
    target.FixedScaleValue = ok ? maxRate : 0;
    target.FixedScaleUnit = IndexOr(cmbFixedRateUnit->currentIndex(), target.FixedScaleUnit);
    target.DisplayOrder = IndexOr(RadioIndex(*rgDisplayOrder), target.DisplayOrder);
    target.DisplayUnit = IndexOr(RadioIndex(*rgDisplayUnit), target.DisplayUnit);
    target.BackColor = cbColorBack->Color();
    target.RecvColor = cbColorRecv->Color();
    target.SendColor = cbColorSend->Color();
    target.TextColor = cbColorText->Color();
    target.ColorScheme = cmbColorScheme->currentText();
    target.Transparent = cbTransparent->isChecked();
    target.GradientColor = cbColorGrad->Color();
    target.EnableGradient = cbEnableGradient->isChecked();
    target.EnableBackImage = cbEnableBackImage->isChecked();
    target.BackImageFileName = feBackImage->FileName();
    // Clamped to 1..10, the slider's range.
    target.GraphLineStep = std::clamp(tbLineSize->value(), kMinLineStep, kMaxLineStep);
    // A stored name missing from this machine's fonts is kept; the first entry is shown
    // translated and stored in English.
    if (cmbFontName->currentIndex() == kDefaultFontIndex)
        target.FontName = QString::fromLatin1(kDefaultFont);
    else if (cmbFontName->currentIndex() > kDefaultFontIndex)
        target.FontName = cmbFontName->currentText();
    target.FontSize = seFontSize->value();
}

void TfmSettings::UpdatePreview() {
    if (!FLoaded)
        return;
    TSettingsValues preview;
    // A fresh record with only the graph settings and two hidden values filled; all else stays
    // default.
    CopyGraphSettings(preview);
    preview.Hidden.SmoothGraph = TSettings::Instance().Hidden.SmoothGraph;
    preview.Hidden.MeanSamples = TSettings::Instance().Hidden.MeanSamples;
    // The demo samples are made again only when the unit or fixed scale rate changed, since they
    // are scaled for those.
    const bool refill =
        preview.DisplayUnit != fPreviewUnit || preview.FixedScaleDisplayRate() != fPreviewScale;
    FHistogram->ApplySettings(preview);
    if (refill)
        FHistogram->FillDemoData();
    fPreviewUnit = preview.DisplayUnit;
    fPreviewScale = preview.FixedScaleDisplayRate();
}

void TfmSettings::showEvent(QShowEvent* event) {
    // Runs on the first show only; exchange marks it done.
    if (!std::exchange(fSized, true)) {
        KeepOneSize();
        CentreOnScreen(*this);
    }
    TfmBaseDialog::showEvent(event);
}

void TfmSettings::KeepOneSize() {
    // A page grows when it is first shown (its controls are polished then): each is shown
    // once before the window is, and the page control keeps room for the largest.
    const int current = pcMain->currentIndex();
    for (int page = 0; page < pcMain->count(); ++page)
        pcMain->setCurrentIndex(page);
    pcMain->setCurrentIndex(current);
    // For a window hint of 760x640 and a page control hint of 720x560, around is 40x80, so the
    // page control needs at least 700x500 for a 740x580 window; expandedTo keeps the larger
    // 720x560.
    const QSize around = sizeHint() - pcMain->sizeHint();
    pcMain->setMinimumSize(pcMain->sizeHint().expandedTo(kSettingsSize - around));
    // Laid out at once, so that the window is shown at that size.
    pnContent->layout()->activate();
    pnContent->updateGeometry();
    layout()->activate();
}

void TfmSettings::ActivateAdapters(int trackMode) {
    // What the adapters carried so far is booked to those active until now: an adapter
    // switched off loses nothing, one switched on counts from now.
    Adapters().SaveUsage();
    if (trackMode == kTrackAdapters) {
        QList<const void*> monitored;
        for (int i = 0; i < lbMonIfs->count(); ++i)
            monitored.append(lbMonIfs->item(i)->data(Qt::UserRole).value<void*>());
        // Unlisted adapters are switched off before listed ones are switched on.
        for (const auto& adapter : Adapters())
            if (!monitored.contains(adapter.get()))
                adapter->SetActive(false);
        for (const auto& adapter : Adapters())
            if (monitored.contains(adapter.get()))
                adapter->SetActive(true);
    } else if (trackMode == kTrackApplications) {
        for (const auto& adapter : Adapters())
            adapter->SetActive(adapter->Kind() == akApplications);
    }
}

void TfmSettings::StoreSettings() {
    TSettings& settings = TSettings::Instance();
    // The hour grid is written first, and only when it was changed.
    FHourDisplay->SaveToDatabase(Database());
    uint8_t trackMode = settings.TrackMode;
    settings.Modify([&](TSettingsValues& s) {
        s.DarkMode = cbDarkMode->isChecked();
        s.EnableUpdateAutoCheck = cbAutoCheck->isChecked();
        s.VolumeUnit = ValueOfIndex(kVolumeUnitValues, cmbVolumeUnit->currentIndex(), s.VolumeUnit);
        s.DisplayFormat = IndexOr(cmbDisplayFormat->currentIndex(), s.DisplayFormat);
        if (rbModeAdapter->isChecked())
            s.TrackMode = kTrackAdapters;
        else if (rbModeProcess->isChecked())
            s.TrackMode = kTrackApplications;
        // The mode as stored, so neither radio checked keeps the mode as it was.
        trackMode = s.TrackMode;
        s.TrayClick = ValueOfIndex(kTrayClickValues, cmbTrayClick->currentIndex(), s.TrayClick);
        s.TrayHover = IndexOr(cmbTrayHover->currentIndex(), s.TrayHover);
    });
    // Switched between the two Modify calls: the first fixes the mode, and usage is saved again
    // after the switch.
    ActivateAdapters(trackMode);
    Adapters().SaveUsage();
    settings.Modify([&](TSettingsValues& s) {
        s.IgnoreColor = FHourDisplay->Color(hsIgnoreHour);
        s.OnPeakColor = FHourDisplay->Color(hsOnPeakHour);
        s.OffPeakColor = FHourDisplay->Color(hsOffPeakHour);
        s.WeekStartsOn = cmbWeekStarts->currentIndex() + 1;
        s.MonthStartsOn = cmbMonthStarts->currentIndex() + 1;
        s.EnablePeerSync = cbEnablePeerSync->isChecked();
        // The graph settings go through CopyGraphSettings, the same reading the preview uses.
        CopyGraphSettings(s);
        s.GraphHotkey = FGraphHotKey->HotKey();
        s.UsageHotkey = FUsageHotKey->HotKey();
        s.AlwaysOnTop = cbAlwaysOnTop->isChecked();
        s.GraphTitleBar = cbGraphTitleBar->isChecked();
        s.EnableOpacity = cbEnableOpacity->isChecked();
        s.DisplayAnibars = cbDisplayAnibars->isChecked();
        s.GraphOpacity = seGraphOpacity->value();
        s.GraphIconKind = IndexOr(cmbGraphIconKind->currentIndex(), s.GraphIconKind);
        s.NotificationEnabled = cbEnableNotifications->isChecked();
        s.NotifyCondition = IndexOr(cmbNotifyCondition->currentIndex(), s.NotifyCondition);
        s.NotifyComparison = IndexOr(cmbNotifyComparison->currentIndex(), s.NotifyComparison);
        s.NotifyTimeValue = static_cast<uint32_t>(seNotifyTimeValue->value());
        s.NotifyTimeUnit = IndexOr(cmbNotifyTimeUnit->currentIndex(), s.NotifyTimeUnit);
        s.NotifySizeValue = static_cast<uint32_t>(seNotifyValue->value());
        s.NotifySizeUnit = IndexOr(cmbNotifyUnit->currentIndex(), s.NotifySizeUnit);
        s.NotifyHours =
            ValueOfIndex(kNotifyHoursValues, cmbNotifyTraffic->currentIndex(), s.NotifyHours);
        // Each checked action adds its flag; unchecked actions are cleared, not kept.
        s.NotifyActions = (cbNotifyEmail->isChecked() ? naEmail : 0) |
                          (cbNotifyGraph->isChecked() ? naGraph : 0) |
                          (cbNotifyMessage->isChecked() ? naMessage : 0) |
                          (cbNotifyExecFile->isChecked() ? naRunFile : 0) |
                          (cbNotifyShutdown->isChecked() ? naShutdown : 0);
        s.NotifyExecFile = feNotifyExecFile->FileName();
        s.NotifyShutdown = IndexOr(cmbNotifyShutdown->currentIndex(), s.NotifyShutdown);
    });
    // Open graph windows take the new values at once.
    for (TfmGraph* graph : TfmGraph::OpenWindows())
        graph->ApplySettings();
}

void TfmSettings::btApplyClick() {
    StoreSettings();
    // Stored values are also written to disk before the apply hook runs.
    TSettings::Instance().Save();
    RunApplySettingsHook();
}

void TfmSettings::OKButtonClick() {
    btApplyClick();
    // OK is Apply followed by closing, so a failure in Apply is not hidden by the close.
    close();
}

void TfmSettings::btCancelClick() {
    // Closing deletes the window; changes already applied, the e-mail address and autostart all
    // stay.
    close();
}

void TfmSettings::btResetGraphClick() {
    for (const auto& adapter : Adapters())
        adapter->CloseGraph();
    {
        TSQLiteDBEx& db = Database();
        TDBLock lock(db);
        // Clears position and size for every adapter row, active or not, under the database lock.
        db.ExecSQL(QStringLiteral("UPDATE ADAPTER SET GRAPH_TOP = NULL, GRAPH_LEFT = NULL, "
                                  "GRAPH_WIDTH = NULL, GRAPH_HEIGHT = NULL"));
    }
    for (const auto& adapter : Adapters())
        if (adapter->Active())
            adapter->ShowGraph();
}

void TfmSettings::btNotifyEmailClick() {
    QString address = TSettings::Instance().SmtpAddr;
    if (!TfmEmailSettings::Execute(address, this))
        return;
    // Into the live settings, saved with their next save; Cancel does not take it back.
    TSettings::Instance().Modify([&](TSettingsValues& s) { s.SmtpAddr = address; });
    UpdateEmailCaption();
}

void TfmSettings::acHiddenSettingsExecute() {
    TfmHiddenSettings hidden(this);
    ExecDialog(hidden);
    // Hidden settings can change smoothing or mean samples, which the preview copies from the live
    // settings.
    UpdatePreview();
}

void TfmSettings::mouseDoubleClickEvent(QMouseEvent* event) {
    TfmBaseDialog::mouseDoubleClickEvent(event);
    // A double click on the window background opens the hidden settings too.
    Guarded([this] { acHiddenSettingsExecute(); });
}

bool TfmSettings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fmModalControls && event->type() == QEvent::MouseButtonDblClick)
        Guarded([this] { acHiddenSettingsExecute(); });
    // The event still goes on to the base class, so the filter only adds to it.
    return TfmBaseDialog::eventFilter(watched, event);
}

TfmSettings& ShowSettings() {
    QPointer<TfmSettings>& window = OpenWindow();
    if (!window) {
        TSettingsWindowServices services;
        // Default services: every member empty, so the window uses the program's globals.
        window = new TfmSettings(std::move(services));
    }
    // An open window is only brought to the front; at most one settings window exists through this
    // path.
    BringUp(*window);
    return *window;
}
