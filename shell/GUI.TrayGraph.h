#pragma once

#include "Core.Common.h"
#include "Core.History.h"

#include <QImage>
#include <QRect>

#include <vector>

// Tray icon kinds 3 to 5 draw the live mini graph; 0 to 2 are symbol icons.
enum TTrayIconKind : uint8_t {
    ikColorful = 0,
    ikDark = 1,
    ikLight = 2,
    ikHistogram = 3,
    ikThickBars = 4,
    ikThinBars = 5,
};

// The display settings a tray graph draws with.
struct TTrayGraphStyle {
    int GraphIconKind = ikHistogram;
    TColor BackColor = 0;
    TColor RecvColor = 0;
    TColor SendColor = 0;
    TColor TextColor = 0;
    int DisplayOrder = 0;  // 0: received at the left
    int DisplayUnit = 0;   // 0: bytes, 1: bits
    int DisplayFormat = 0; // 0: automatic, 1..3: kilo, mega, giga
    bool FixedScale = false;
    uint64_t FixedScaleByteRate = 0;
    int32_t MeanSamples = 1;
};

// The tray icon as a tiny live picture of the summed rates: a scrolling column graph or two
// level bars. The caller sizes the picture, draws once a second and hands it to the tray.
class TTrayGraph {
public:
    void SetSize(QSize size);
    const QImage& Image() const { return fImage; }

    // Paints the picture of the histories; false, the picture left as it was, when it would
    // show what it shows already (an idle line, a steady rate).
    bool Draw(const TSpeedHistory& received, const TSpeedHistory& sent,
              const TTrayGraphStyle& style);

    // The rate (bytes per second) that fills the full height for a recent maximum.
    static uint64_t GetScale(uint64_t recentMax, const TTrayGraphStyle& style);
    // A value's level of n steps on a scale, rounded half to even and capped at n.
    static int Level(uint64_t value, uint64_t scale, int n);

private:
    // One rectangle of the picture filled with one colour; the picture is its fills in order.
    struct TFill {
        QRect Rect;
        TColor Color = 0;
        bool operator==(const TFill& other) const = default;
    };

    void AddFill(int x, int y, int width, int height, TColor color);
    // Each adds the fills of its picture; Draw paints them.
    void DrawFrame(const TTrayGraphStyle& style);
    void DrawGraph(const TTrayGraphStyle& style);
    void DrawBars(int segmentHeight, const TTrayGraphStyle& style);

    QImage fImage{22, 22, QImage::Format_ARGB32};
    TSpeedHistory RecvHistory;
    TSpeedHistory SendHistory;
    // The fills painted last (none for a picture not painted yet) and those planned now.
    std::vector<TFill> fPainted;
    std::vector<TFill> fPlanned;
};

struct TSettingsValues;

// The tray mini graph's drawing settings.
TTrayGraphStyle TrayGraphStyleOf(const TSettingsValues& settings);
// The symbol tray icon of kinds 0 to 2, with the CLOSE mark over its lower-right quarter
// when a router or the application collector failed its last poll.
QImage TrayIconPicture(int kind, QSize size, bool deviceError);
