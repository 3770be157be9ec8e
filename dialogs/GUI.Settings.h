#pragma once

#include "Core.Common.h"
#include "GUI.BaseDialog.h"
#include "HotKey.h"

#include <QPushButton>
#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPainter;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class TAdapterItemEx;
class TAdapterListEx;
class TAutoReportsPage;
class THistogram;
class TSQLiteDBEx;
class TfmAdapters;
struct TSettingsValues;

// One week of hour statuses: row 0 is Monday, row 6 Sunday; column h is h:00 to h:59.
using THourGrid = std::array<std::array<THourStatus, 24>, 7>;

// The grid row of a WEEK_DAY of the HOUR table (0 Sunday .. 6 Saturday) and back.
int HourRowOfWeekDay(int weekDay);
int WeekDayOfHourRow(int row);
// The status after a click: peak, off-peak, unmetered, peak again.
THourStatus NextHourStatus(THourStatus status);
// "1st", "2nd", ... "31st" in English, the bare numbers in any other language.
QStringList MonthDayNames(bool english);

// The peak-hour grid: seven days by 24 hours, each peak, off-peak or unmetered, with a legend
// of the three colours and a line about the hour under the mouse. Clicking a cell advances
// its status; dragging paints the status of the first cell; a double click on a legend
// swatch picks its colour.
class THourDisplay : public QWidget {
    Q_OBJECT
public:
    explicit THourDisplay(QWidget* parent = nullptr);

    // Fills the statuses from the HOUR table.
    void LoadFromDatabase(TSQLiteDBEx& db);
    // Writes the statuses in one transaction when a click changed any.
    void SaveToDatabase(TSQLiteDBEx& db);

    TColor Color(THourStatus status) const { return FColors[status]; }
    void SetColor(THourStatus status, TColor color);
    THourStatus GetStatus(int row, int hour) const { return FStatus[row][hour]; }
    void SetStatus(int row, int hour, THourStatus status) { FStatus[row][hour] = status; }
    bool Modified() const { return FModified; }
    const QString& InfoText() const { return FInfoText; }
    // The legend's captions: peak, off-peak, unmetered.
    const std::array<QString, 3>& Captions() const { return FCaptions; }

    QRect CellRect(int row, int hour) const;
    // The cell holding the point; on a shared line the lower row and the left hour.
    bool CellAt(QPoint point, int& row, int& hour) const;
    static QString DayName(int row);

    // Fired after a click changed a status.
    std::function<void()> OnChange;
    // Picks a colour for a legend swatch; none keeps the colour. Defaults to the colour dialog.
    std::function<std::optional<TColor>(TColor current)> PickColor;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void TranslateCaptions();
    THourStatus NextStatus(THourStatus status);
    int RightArea() const;
    void ShowInfo(int row, int hour);

    THourGrid FStatus{};
    std::array<TColor, 3> FColors{};
    std::array<QString, 3> FCaptions;
    std::array<QRect, 3> FLegendRects;
    bool FModified = false;
    bool FDragging = false;
    THourStatus FDragStatus = hsOnPeakHour;
    int FHoverRow = -1;
    int FHoverHour = -1;
    QString FInfoText;
    int FLeftMargin;
};

// A button showing a colour; clicking it opens the colour dialog.
class TColorButton : public QPushButton {
    Q_OBJECT
public:
    explicit TColorButton(QWidget* parent = nullptr);
    TColor Color() const { return fColor; }
    void SetColor(TColor color);

Q_SIGNALS:
    void ColorChanged();

private:
    TColor fColor = 0;
};

// A line edit for a file name with a button that opens the file dialog.
class TFileNameEdit : public QWidget {
    Q_OBJECT
public:
    explicit TFileNameEdit(QWidget* parent = nullptr);
    QString FileName() const;
    void SetFileName(const QString& fileName);
    // Pascal-style filter: "Caption|*.a;*.b".
    QString Filter;
    QLineEdit* Edit;

Q_SIGNALS:
    void FileNameChanged();
};

// What the settings window works with; each empty member means the process-wide object.
struct TSettingsWindowServices {
    TAdapterListEx* Adapters = nullptr;
    TSQLiteDBEx* Database = nullptr;
    // Global hot keys work on this machine.
    std::function<bool()> HotKeysSupported;
    // Why applications cannot be monitored here; empty where they can.
    std::function<QString()> CaptureUnsupportedReason;
    std::function<bool()> IsAdmin;
    // Shows the adapters dialog; true when closed with OK. Empty: shown modally.
    std::function<bool(TfmAdapters&)> ExecAdapters;
};

// The window in which the user edits the live settings. Not modal: OK and Apply write the
// controls into TSettings::Instance(), save them and let the main window apply them. It
// frees itself when closed.
class TfmSettings : public TfmBaseDialog {
    Q_OBJECT
public:
    explicit TfmSettings(TSettingsWindowServices services = {}, QWidget* parent = nullptr);
    ~TfmSettings() override;

    void StoreSettings();
    void UpdatePreview();
    void CopyGraphSettings(TSettingsValues& target) const;
    void EnableControls();
    void FillMonitoredAdapters();
    void AddMonitored(TAdapterItemEx& adapter);
    // Adds the machine interfaces with a default gateway, as a first start monitors them.
    void OfferFirstStartAdapters();
    void UpdateEmailCaption();

    void btApplyClick();
    void btCancelClick();
    void btResetGraphClick();
    void acHiddenSettingsExecute();
    // The e-mail settings with the notification address; an edited address becomes SmtpAddr
    // in the live settings, saved with their next save (Cancel keeps it there).
    void btNotifyEmailClick();

    QTabWidget* pcMain;
    THourDisplay* FHourDisplay;
    THistogram* FHistogram;
    THotKey* FGraphHotKey;
    THotKey* FUsageHotKey;
    QPushButton* btApply;
    QPushButton* btHelp;
    QAction* acHiddenSettings;

    // Main
    QCheckBox* cbDarkMode;
    QCheckBox* cbAutoStart;
    QCheckBox* cbAutoCheck;
    QComboBox* cmbVolumeUnit;
    QComboBox* cmbDisplayFormat;
    QLabel* lbGraphHotkey;
    QLabel* lbUsageHotkey;
    QComboBox* cmbTrayClick;
    QComboBox* cmbTrayHover;
    QRadioButton* rbModeAdapter;
    QRadioButton* rbModeProcess;
    // Why the applications mode cannot be chosen; hidden where it can.
    QLabel* lbModeProcessUnavailable;
    QListWidget* lbMonIfs;
    QPushButton* btManageAdapters;
    QPushButton* btManageNetworks;
    // Advanced
    QComboBox* cmbWeekStarts;
    QComboBox* cmbMonthStarts;
    QCheckBox* cbEnablePeerSync;
    // Graph
    QCheckBox* cbAlwaysOnTop;
    QPushButton* btResetGraph;
    QCheckBox* cbGraphTitleBar;
    QCheckBox* cbEnableOpacity;
    QSpinBox* seGraphOpacity;
    QCheckBox* cbDisplayAnibars;
    QGroupBox* rgDisplayOrder;
    QGroupBox* rgDisplayUnit;
    QGroupBox* rgGraphType;
    QComboBox* cmbGraphIconKind;
    QCheckBox* cbLeftToRight;
    QCheckBox* cbLogScale;
    QCheckBox* cbMinuteTicks;
    QCheckBox* cbFixedScale;
    QLineEdit* leMaxRate;
    QComboBox* cmbFixedRateUnit;
    QComboBox* cmbFontName;
    QSpinBox* seFontSize;
    // Graph Colours
    QComboBox* cmbColorScheme;
    TColorButton* cbColorBack;
    TColorButton* cbColorRecv;
    TColorButton* cbColorSend;
    TColorButton* cbColorText;
    QCheckBox* cbEnableGradient;
    TColorButton* cbColorGrad;
    QCheckBox* cbTransparent;
    QCheckBox* cbEnableBackImage;
    TFileNameEdit* feBackImage;
    QSlider* tbLineSize;
    // Notifications
    QCheckBox* cbEnableNotifications;
    QGroupBox* gbNotifyCondition;
    QGroupBox* gbNotifyActions;
    QComboBox* cmbNotifyCondition;
    QComboBox* cmbNotifyComparison;
    QSpinBox* seNotifyValue;
    QComboBox* cmbNotifyUnit;
    QSpinBox* seNotifyTimeValue;
    QComboBox* cmbNotifyTimeUnit;
    QComboBox* cmbNotifyTraffic;
    QCheckBox* cbNotifyMessage;
    QCheckBox* cbNotifyEmail;
    QPushButton* btNotifyEmail;
    QCheckBox* cbNotifyGraph;
    QCheckBox* cbNotifyExecFile;
    TFileNameEdit* feNotifyExecFile;
    QCheckBox* cbNotifyShutdown;
    QComboBox* cmbNotifyShutdown;
    // Reports
    TAutoReportsPage* tsReports;

protected:
    void OKButtonClick() override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Texts composed in code follow a language switch.
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Sizes the window once for every page, as each is shown, and at least as laid out.
    void KeepOneSize();
    QWidget* CreateMainPage();
    QWidget* CreateAdvancedPage();
    QWidget* CreateGraphPage();
    QWidget* CreateColoursPage();
    QWidget* CreateNotificationsPage();
    void CreateButtons();
    void ConnectChanges();
    void FillLists();
    void FillDisplayFormat(int displayUnit);
    void FillColorSchemes();
    void LoadSettings();
    void LoadNotifications();
    void ModeChange();
    // Opens the adapters dialog; on OK refills the monitored adapters.
    void acManageAdaptersExecute();
    void ChangeGraphParams(QObject* sender);
    void cmbColorSchemeChange();
    void cbAutoStartChange();
    void ActivateAdapters(int trackMode);
    TAdapterListEx& Adapters() const;
    TSQLiteDBEx& Database() const;

    TSettingsWindowServices fServices;
    bool FLoaded = false;
    // KeepOneSize has run.
    bool fSized = false;
    // The preview's unit and fixed scale, to refill its demo data when they change.
    uint8_t fPreviewUnit = 0;
    int64_t fPreviewScale = 0;
};

// A group of radio buttons, one per item laid out in that many columns; button i has id i.
QGroupBox* NewRadioGroup(const QString& title, const QStringList& items, int columns,
                         QWidget* parent);
// The index of a radio group's checked button, -1 when none is; and checks button `index`.
int RadioIndex(const QGroupBox& group);
void SetRadioIndex(QGroupBox& group, int index);

// Opens the settings window, or brings the open one to the front: the tray menu's Settings
// command calls it.
TfmSettings& ShowSettings();
