#pragma once

#include "Core.Common.h"
#include "Core.History.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

enum TGraphLineType : uint8_t { ltHistogram = 0, ltPolyline = 1, ltNumeric = 2, ltColumns = 3 };

// Everything the graph reads from the settings; ApplySettings copies it whole.
struct THistogramSettings {
    TGraphLineType LineType = ltHistogram;
    bool LeftToRight = false; // newest sample at the left edge
    bool LogScale = false;
    bool OriginAxis = false; // value labels on the newest-sample side
    bool MinuteTicks = false;
    uint64_t FixedScaleMaximum = 0; // in the display unit; 0: automatic scale
    uint8_t DisplayUnit = 0;        // 0 bytes, 1 bits per second
    uint8_t DisplayOrder = 0;       // 0 received first, 1 sent first
    uint8_t DisplayFormat = 0;      // automatic scale floor: 0 none, 1 kilo, 2 mega, 3 giga
    bool SmoothGraph = false;
    uint32_t MeanSamples = 0;
    TColor BackColor = 0xFFFFFF;
    TColor RecvColor = 0x800000;
    TColor SendColor = 0x008000;
    TColor TextColor = 0x000000;
    TColor GradientColor = 0xFFAAAA; // RGB(170, 170, 255)
    bool EnableGradient = false;
    bool EnableBackImage = false;
    QString BackImageFileName;
    int GraphLineStep = 1;
    QString FontName; // empty or "default": the control's font
    int FontSize = 0; // points; 0: the control's size
    // A rate in the display unit as text, in the rate format of that unit.
    std::function<QString(uint64_t rate)> RateText;
};

struct TSettingsValues;

// The graph's part of the settings; rates are written by the value formatter.
THistogramSettings HistogramSettingsFrom(const TSettingsValues& settings);

// The font that the FontName and FontSize settings name; what they leave unset ("default",
// size 0) stays the application's.
QFont FontOfSettings(const QString& name, int size);

// Geometry and scale rules of the graph, kept apart so they can be checked on their own.

// Pixels per sample: 0 in numeric mode, else an even number (at least 1 for bars, 2 for lines).
int GraphSampleStep(int graphLineStep, double scaleFactor, int screenPpi, TGraphLineType type);

// Samples that fit the plot: (bitmap width - label column + 2 steps) / step.
int VisibleSampleCount(int bitmapWidth, int labelColumnWidth, int step);

// The scroll offset limit for that many visible samples (0 when they cover the hour).
int MaxScrollOffset(int visibleCount);

// A linear scale: LineCount grid lines Step apart up to Maximum (= LineCount x Step).
struct TLinearScale {
    int LineCount = 0;
    uint64_t Step = 0;
    uint64_t Maximum = 0;
    bool operator==(const TLinearScale&) const = default;
};
// Lines at least 1.5 text heights apart, at the smallest round step (1, 2 or 5 times a power
// of ten of a rate unit) whose labels (label of a plot value) differ from line to line.
TLinearScale LinearScale(uint64_t maximum, int plotHeight, int textHeight, bool bits,
                         const std::function<QString(uint64_t)>& label = {});

// Row of a value on a linear scale whose bottom row is plotBottom - 1.
int LinearY(uint64_t value, uint64_t maximum, int plotBottom, int plotHeight);

// Whole decades a logarithmic scale needs for the maximum (0 for 0).
int LogDecades(uint64_t maximum);
// Row of a value on a logarithmic scale of that many decades and that height.
int LogY(uint64_t value, int decades, int scaleHeight, int plotBottom);
// Label of grid line i of lineCount on a logarithmic scale.
uint64_t LogLabel(int i, int decades, int lineCount);
// The grid labels from the bottom up with each one that reads like the one shown below it
// left empty: rounded to the display's precision, neighbouring lines may say the same.
QStringList DistinctLabels(QStringList labels);

// In bytes mode rates from one giga up are drawn in decimal thousands so that round scale
// steps read as round labels; RateOfPlotValue undoes it for the labels.
uint64_t PlotValueOfRate(uint64_t rate, bool bits);
uint64_t RateOfPlotValue(uint64_t value, bool bits);

// Mean of samples index .. index + span (integer), or none when they run past the hour.
std::optional<uint64_t> SmoothedSample(const TSpeedHistory& history, int index, int span);
// Sum of the block of n pushes that index falls in, divided by n.
uint64_t ColumnSample(const TSpeedHistory& history, int index, int n);

// "-1 h 2 min 3 s", "-2 min 5 s" or "-7 s" with translated units.
QString ScrollText(int seconds);

// Where one paint puts things, in device pixels.
struct THistogramLayout {
    QSize Device;   // the whole control
    QFont Font;     // graph and strip font at device size
    QFont TimeFont; // clock labels under the minute ticks
    int TextHeight = 0;
    int LabelWidth = 0; // value label column
    int Step = 0;       // pixels per sample
    int TimeStripHeight = 0;
    QRect Strip; // current rates (the whole control in numeric mode)
    QRect Graph; // empty in numeric mode
    QRect Plot;  // where the series go
    bool LabelsLeft = false;
    bool operator==(const THistogramLayout&) const = default;
};

// The value scale of a plot: linear steps or logarithmic decades and lines.
struct TPlotScale {
    int LineSpacing = 0;
    TLinearScale Linear;
    int Decades = 0;
    int LogLines = 0;
    bool operator==(const TPlotScale&) const = default;
};

// The plot inside a graph area: less the frame, the label column, half a text height at the
// top and the time strip at the bottom.
QRect GraphPlotArea(const QRect& graph, int textHeight, int labelWidth, bool labelsLeft,
                    int timeStripHeight);

// Live rate graph: the received and sent histories as bars, columns, lines or plain numbers.
// It shows what it was last given (SetData) in the form last applied (ApplySettings). Mouse
// events it does not use reach the parent window, which drags itself through them.
class THistogram : public QWidget {
    Q_OBJECT
public:
    explicit THistogram(QWidget* parent = nullptr);
    ~THistogram() override;

    // Copies the settings, converts the held samples when the rate unit changed, loads the
    // background picture (none when the file is missing or unreadable) and repaints.
    void ApplySettings(const THistogramSettings& settings);
    void ApplySettings(const TSettingsValues& settings);
    // Takes both histories (samples multiplied by 8 in bits mode) and repaints. The histories
    // last taken, pushed on since, add only their newest samples, and the next picture
    // scrolls the last one and draws just those.
    void SetData(const TSpeedHistory& received, const TSpeedHistory& sent);
    void Clear();
    void ScrollBack(int samples);
    void ScrollForward(int samples);
    void SetFontScale(double factor);
    // Made-up data for the settings preview: a full hour around a quarter of the fixed scale.
    void FillDemoData();

    int ScrollOffset() const { return fScrollOffset; }
    double FontScale() const { return fFontScale; }
    bool ShowBorder() const { return fShowBorder; }
    void SetShowBorder(bool show);
    const TSpeedHistory& Received() const { return fReceived; }
    const TSpeedHistory& Sent() const { return fSent; }

    THistogramLayout Layout() const;
    // The picture of the whole control in device pixels, as paintEvent shows it.
    const QImage& Render();
    // Rows of the last Render's grid lines from the bottom up, with their labels.
    std::vector<std::pair<int, QString>> GridLines() const;
    // Whether the last Render scrolled the picture before it instead of drawing it whole.
    bool LastRenderScrolled() const { return fLastRenderScrolled; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ConvertUnit(uint8_t displayUnit);
    void LoadBackImage();
    int VisibleCount() const;
    uint64_t InDisplayUnit(uint64_t sample) const;
    // Whether a picture can be made by scrolling the last one: bars of single samples with
    // nothing fixed to the plot's pixels (minute ticks, a background picture, scrolling).
    bool Scrollable() const;
    bool Level(int pushes);
    // Local time of the newest sample shown in milliseconds, which labels the minute ticks; 0
    // without them.
    int64_t TickClockMs() const;
    // The next Render draws the whole picture.
    void Redraw();
    // The held histories changed otherwise than by a push: the next SetData takes the
    // histories whole, and the level runs are counted anew.
    void Rewritten();

    THistogramSettings fSettings;
    TSpeedHistory fReceived;
    TSpeedHistory fSent;
    // Generations of the histories the held ones were last taken from (0: none); the held
    // ones count their pushes.
    uint64_t fReceivedSource = 0;
    uint64_t fSentSource = 0;
    // Samples from the newest on that equal it in each held history; 0: not counted yet.
    int fReceivedRun = 0;
    int fSentRun = 0;
    uint64_t fUnitBase = 1024;
    int fScrollOffset = 0;
    double fFontScale = 1.0;
    bool fShowBorder = false;
    QImage fBackImage;
    QImage fCanvas;
    // Samples pushed since the canvas was drawn; -1 when it must be drawn whole.
    int fNewPushes = -1;
    THistogramLayout fCanvasLayout;
    TPlotScale fCanvasScale;
    // The minute of TickClockMs the canvas was drawn in.
    int64_t fCanvasMinute = 0;
    bool fLastRenderScrolled = false;
};
