#pragma once

#include "Core.Common.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A line's colour when none was set: the popup's text colour.
constexpr TColor clDefault = 0x20000000;

// One line of the popup.
struct TLineInfo {
    QString Text;
    TColor Color = clDefault;
    // A rule under the line.
    bool Separator = false;
};

// What the popup shows; stored as the number of its click action's popup.
enum TTrayPopupKind : uint8_t {
    ppRate = 0,
    ppSession = 1,
    ppDay = 2,
    ppWeek = 3,
    ppMonth = 4,
    ppApplications = 5
};

// The number of lines of a kind: rates 2, session 4, periods 3, applications 9.
int PopupLineCount(TTrayPopupKind kind);

// What one refresh gathers once for all its lines.
class TPopupData {
public:
    virtual ~TPopupData() = default;
};

// The popup's painted content: a bold title and coloured lines on the graph's colours.
class TPopupInfo : public QWidget {
    Q_OBJECT
public:
    // Fills one line; data is what OnGetData returned for this refresh (null without it).
    using TGetLine = std::function<void(int index, TLineInfo& line, const TPopupData* data)>;
    using TGetData = std::function<std::unique_ptr<TPopupData>()>;

    static constexpr int kMargin = 10;
    static constexpr int kMinWidth = 200;
    // The height of the gap that holds a rule.
    static constexpr int kRuleGap = 7;

    explicit TPopupInfo(QWidget* parent = nullptr);

    QString Title;
    std::vector<TLineInfo> Lines;
    TGetLine OnGetLine;
    TGetData OnGetData;

    // Every line reset, the data fetched, each line asked for, then a repaint.
    void Refresh();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // A rule follows the line: one marked with a separator, unless it is the last.
    bool HasRule(size_t index) const;
};

// The small window a tray click shows. It refreshes its lines once a second for ten seconds
// and then closes; closing frees it.
class TfmTrayClickPopup : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshTicks = 10;

    // The content takes the graph font of the settings.
    explicit TfmTrayClickPopup(QWidget* parent = nullptr);
    ~TfmTrayClickPopup() override;

    TPopupInfo& Info() const { return *fInfo; }
    int Ticks() const { return fTicks; }
    // Once a second: ticks 1 to 10 refresh the lines, the 11th closes the popup.
    void Tick();
    // The popups that are open, oldest first, and the first of them (null for none).
    static QList<TfmTrayClickPopup*> OpenPopups();
    static TfmTrayClickPopup* OpenPopup();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // At the mouse pointer, kept on its screen.
    void PlaceAtPointer();

    TPopupInfo* fInfo;
    int fTicks = 0;
};
