#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

enum TSpeedTestPhase : uint8_t { spIdle = 0, spPing = 1, spUpload = 2, spDownload = 3 };

// Milliseconds of a monotonic clock.
uint64_t GetTickCount64();

// One echo to the address given as text; true with the reply time when it came in time.
bool PingAddress(const QString& address, uint32_t timeoutMs, uint32_t& replyMs);

// A stream that produces zero bytes or swallows bytes without storing them, measuring the
// rate in one-second buckets.
class TNullStream {
public:
    using TTickSource = std::function<uint64_t()>;
    explicit TNullStream(TTickSource tick = GetTickCount64);

    // Both ask OnContinue first and transfer nothing when it is unset or says no.
    int64_t Read(char* buffer, int64_t count);
    int64_t Write(const char* buffer, int64_t count);
    [[noreturn]] int64_t Seek(int64_t offset, int origin);

    int64_t Size() const { return fSize; }
    void SetSize(int64_t size) { fSize = size; }
    int64_t Position() const { return fPosition; }
    void SetPosition(int64_t position) { fPosition = position; }

    void AddBytes(uint64_t count);
    // Mean and largest bucket, the open one included; 0 with fewer than two buckets.
    uint64_t AverageRate() const;
    uint64_t MaximumRate() const;

    std::function<bool()> OnContinue;
    std::function<void(uint64_t)> OnBucket;

private:
    bool Transfer(int64_t count);

    TTickSource fTick;
    int64_t fSize = 0;
    int64_t fPosition = 0;
    std::vector<uint64_t> fBuckets;
    uint64_t fBucketStart = 0;
};

// What the speed-test service says about its nearest location and the client.
struct TSpeedTestServer {
    QString Colo, City, CountryCode, ClientIP, ISPName;
};

// Reads the service's "meta" reply: the location code, the client's address and provider.
// Raises EVelquarError when the reply does not parse or has no valid location code.
void ReadSpeedTestMeta(const QByteArray& body, TSpeedTestServer& server);
// Reads the city and country of the server's location from the "locations" reply; an empty
// reply reads nothing. Raises EVelquarError when the reply does not parse.
void ReadSpeedTestLocations(const QByteArray& body, TSpeedTestServer& server);

// Where the speed test goes. The defaults are settings of the build; empty means the feature
// is not configured.
struct TSpeedTestConfig {
    QString BaseURL;
    QString PingTarget;
    // CA bundle that verifies the service; empty: the system's (FromBuild: the build's).
    QString CAFile;
    // Bounds a connect and a transfer that stays silent, so freeing the test never hangs.
    int ConnectTimeoutSeconds = 10;
    int StallTimeoutSeconds = 15;
    // The largest transfer, and the transfer time after which a phase ends.
    int64_t MaxTransferSize = 524288000;
    uint64_t LongTransferMs = 9999;
    std::function<bool(const QString&, uint32_t, uint32_t&)> Ping = PingAddress;

    static TSpeedTestConfig FromBuild();
    bool Configured() const { return !BaseURL.isEmpty(); }
};

// Measures the Internet connection against the speed-test service: looks up the nearest test
// server when the thread starts, then runs ping, upload and download on each Start(). Events
// run on the thread that created the object.
class TSpeedTest : public TWaitableThread {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TSpeedTest*)>;
    using TResultEvent = std::function<void(TSpeedTest*, uint64_t average, uint64_t maximum)>;

    static constexpr int64_t kFirstTransferSize = 1024 * 1024;
    static constexpr int kMaxTransfers = 11;
    static constexpr int kPingAttempts = 5;
    static constexpr qsizetype kMaxTextLength = 128;

    explicit TSpeedTest(TSpeedTestConfig config = TSpeedTestConfig::FromBuild(),
                        QObject* parent = nullptr);
    ~TSpeedTest() override;

    virtual void Start();
    virtual void Cancel();

    TSpeedTestPhase Phase() const { return FPhase.load(); }
    uint64_t CurrentRate() const { return FCurrentRate.load(); }
    bool Cancelled() const { return FCancelled.load() != 0; }
    uint64_t ElapsedSeconds() const;
    QString ServerLocation() const;
    const TSpeedTestConfig& Config() const { return fConfig; }

    // Lookup results: written by the thread before OnServerInfo/OnError is queued, read only
    // from those events on.
    QString FColo, FCity, FCountryCode, FClientIP, FISPName;
    QString FErrorText;

    TNotifyEvent OnServerInfo, OnError, OnFinished;
    TResultEvent OnPing, OnUpload, OnDownload;

protected:
    void DoExecute() override;

    std::atomic<uint8_t> FStartRequested{0};
    std::atomic<uint8_t> FCancelled{0};
    std::atomic<TSpeedTestPhase> FPhase{spIdle};
    std::atomic<uint64_t> FPhaseStart{0};
    std::atomic<uint64_t> FCurrentRate{0};

private:
    struct TMeasurement {
        bool Success = false;
        uint64_t Average = 0;
        uint64_t Maximum = 0;
    };
    enum class TDirection { Upload, Download };

    bool LookupServer();
    void RunPhases();
    void RunPhase(TSpeedTestPhase phase, TMeasurement (TSpeedTest::*measure)(),
                  TResultEvent TSpeedTest::*handler);
    TMeasurement MeasurePing();
    TMeasurement MeasureUpload() { return MeasureTransfers(TDirection::Upload); }
    TMeasurement MeasureDownload() { return MeasureTransfers(TDirection::Download); }
    TMeasurement MeasureTransfers(TDirection direction);
    bool Stopping() const { return Cancelled() || Terminated(); }
    void Queue(std::function<void()> call);

    TSpeedTestConfig fConfig;
};
