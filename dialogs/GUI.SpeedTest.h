#pragma once

#include "Core.SpeedTest.Auto.h"

#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QLabel;
class QSvgRenderer;
class QTimer;
class TLazVirtualStringTree;
class TStateSwitch;

// The two lines of the connection: the client's address and the test server.
class TConnInfo : public QWidget {
    Q_OBJECT
public:
    explicit TConnInfo(QWidget* parent = nullptr);
    void SetAddressText(const QString& text);
    void SetServerText(const QString& text);
    QString FAddressText, FServerText;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The speed-test tool window: runs the process-wide test, shows its progress and lists the
// stored results.
class TfmSpeedTest : public QWidget {
    Q_OBJECT
public:
    enum TColumn { colTime, colPing, colDownload, colUpload, colRating };

    explicit TfmSpeedTest(QWidget* parent = nullptr);
    ~TfmSpeedTest() override;

    // 1 to 5 stars: the smallest of the ping, download and upload grades.
    static int Rating(int32_t ping, uint64_t download, uint64_t upload);
    // The length of the progress bar after the elapsed seconds.
    static int GaugeBarLength(uint64_t elapsedSeconds, int areaWidth);

    void LoadHistory();
    void DeleteHistory();
    uint64_t DownloadValue(const TSpeedTestItem& item) const;
    uint64_t UploadValue(const TSpeedTestItem& item) const;
    uint64_t DownloadMaximum() const;
    uint64_t UploadMaximum() const;
    void ShowState();

    QAction* acStart;
    QAction* acSave;
    QAction* acSchedule;
    QAction* acRefresh;
    QAction* acClear;
    QWidget* pbGauge;
    TLazVirtualStringTree* stSpeedTest;
    TStateSwitch* FSpeedSwitch;
    TConnInfo* FConnInfo;
    QTimer* tmState;

    std::vector<std::unique_ptr<TSpeedTestItem>> FItems;
    uint64_t FMaxAvgIn = 0, FMaxAvgOut = 0, FMaxMaxIn = 0, FMaxMaxOut = 0;
    uint32_t FTick = 0;
    TDateTime FOpenedAt = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Texts composed in code follow a language switch.
    void changeEvent(QEvent* event) override;

private:
    void Subscribe();
    void UpdateActions();
    void acStartExecute();
    void acRefreshExecute();
    void acClearExecute();
    void TestStarted();
    void TestFinished(TSpeedTest* sender);
    void ServerInfoFailed(TSpeedTest* sender);
    void ServerInfoReady(TSpeedTest* sender);
    void SetStartCaption(bool running);
    void Retranslate();
    void pbGaugePaint();
    QString GetText(const TSpeedTestItem& item, int column, int textType) const;
    void PaintStars(QPainter& painter, const TSpeedTestItem& item, const QRect& cell);

    std::unique_ptr<QSvgRenderer> FStarImage;
};

// Opens the window, or brings the open one to the front.
TfmSpeedTest& ShowSpeedTest();
