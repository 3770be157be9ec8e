/*
 * Measures network speed on a worker thread against an HTTPS service: first a server lookup, then,
 * per requested run, ping, upload and download phases. THttpsClient wraps one libcurl handle per
 * lookup or phase. TNullStream feeds zeroed upload bodies, discards download bodies and counts
 * bytes into roughly one-second buckets, from which the average and maximum rates come. Results
 * and the server-info, error and finish events are queued to the object's thread as queued calls,
 * so handlers run there in the order they were queued. Start only sets a flag and wakes the loop
 * in DoExecute, which runs the phases.
 */
#include "Core.SpeedTest.h"

#include "Core.BuildSettings.h"
#include "NetUtil.Ping.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

#ifndef VQ_SPEEDTEST_URL
// Without a build definition, FromBuild yields an empty BaseURL.
#define VQ_SPEEDTEST_URL ""
#endif
#ifndef VQ_SPEEDTEST_PING_TARGET
#define VQ_SPEEDTEST_PING_TARGET ""
#endif

uint64_t GetTickCount64() {
    using namespace std::chrono;
    // The steady clock is used so wall-clock changes do not distort elapsed times. Values are
    // milliseconds.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool PingAddress(const QString& address, uint32_t timeoutMs, uint32_t& replyMs) {
    TIPAddr target;
    // Returns false both for text that is not an address and for a ping that fails.
    return StrToIPAddr(address, target) && PingHost(target, timeoutMs, replyMs);
}

// ---------------------------------------------------------------------------------------------
// TNullStream

TNullStream::TNullStream(TTickSource tick) : fTick(std::move(tick)) {}

bool TNullStream::Transfer(int64_t count) {
    // Every block asks OnContinue first. An unset handler, a stop request, or a zero or negative
    // count makes Read and Write return 0, and curl's callbacks turn that into an aborted
    // transfer.
    if (!OnContinue || !OnContinue() || count <= 0)
        return false;
    AddBytes(static_cast<uint64_t>(count));
    fPosition += count;
    return true;
}

int64_t TNullStream::Read(char* buffer, int64_t count) {
    if (!Transfer(count))
        return 0;
    // Upload bodies are all zero bytes, because only their count is measured.
    std::fill_n(buffer, count, '\0');
    return count;
}

int64_t TNullStream::Write(const char*, int64_t count) {
    if (!Transfer(count))
        return 0;
    // Size follows the furthest position written, so after a download it equals the bytes
    // received.
    fSize = std::max(fSize, fPosition);
    return count;
}

int64_t TNullStream::Seek(int64_t, int) {
    // Nothing written is kept, so there is no content to seek in.
    throw EVelquarError(QStringLiteral("Seeking NULL stream"));
}

void TNullStream::AddBytes(uint64_t count) {
    const uint64_t now = fTick();
    // A block arriving within 1000 ms of the current bucket's start joins that bucket. A later
    // block reports the closed bucket's total through OnBucket and opens a new bucket starting
    // now. For example, blocks at 0, 400 and 1200 ms give two buckets: the first two blocks
    // together, then the third alone.
    if (!fBuckets.empty() && now - fBucketStart <= 1000) {
        fBuckets.back() += count;
        return;
    }
    if (!fBuckets.empty() && OnBucket)
        OnBucket(fBuckets.back());
    fBuckets.push_back(count);
    fBucketStart = now;
}

uint64_t TNullStream::AverageRate() const {
    // Fewer than two buckets give 0, which MeasureTransfers counts as a failed measurement. The
    // mean includes the last, possibly partial bucket. For example, buckets of 10, 20 and 30 MB
    // average 20 MB per bucket.
    if (fBuckets.size() < 2)
        return 0;
    return std::accumulate(fBuckets.begin(), fBuckets.end(), uint64_t{0}) / fBuckets.size();
}

uint64_t TNullStream::MaximumRate() const {
    if (fBuckets.size() < 2)
        return 0;
    // The largest single bucket, which is about one second of traffic.
    return *std::max_element(fBuckets.begin(), fBuckets.end());
}

// ---------------------------------------------------------------------------------------------
// HTTPS client

namespace {

class EHttpError : public EVelquarError {
public:
    using EVelquarError::EVelquarError;
};

struct TCurlGlobal {
    // Held in a function-local static under call_once, so curl_global_init runs once per process,
    // before the first handle is made.
    TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One kept-alive libcurl handle that always verifies the server's certificate.
class THttpsClient {
public:
    explicit THttpsClient(const TSpeedTestConfig& config) {
        static std::once_flag once;
        std::call_once(once, [] { static TCurlGlobal global; });
        fHandle.reset(curl_easy_init());
        if (!fHandle)
            throw EHttpError(QStringLiteral("Cannot create an HTTPS client"));
        fCAFile = config.CAFile.toUtf8();
        fConnectTimeout = config.ConnectTimeoutSeconds;
        fStallTimeout = config.StallTimeoutSeconds;
    }

    // The reply body of a GET; a status other than 200 or a body over maxBody is an error.
    QByteArray Get(const QByteArray& url, qsizetype maxBody) {
        QByteArray body;
        // Prepare resets the handle first, so no option from an earlier request carries over to
        // this one.
        Prepare(url);
        curl_easy_setopt(Handle(), CURLOPT_HTTPGET, 1L);
        SetSink(&body, maxBody);
        Perform(true);
        return body;
    }

    // A POST of the stream's size from the stream; any status is accepted, the body dropped.
    void Upload(const QByteArray& url, TNullStream& stream, int64_t size) {
        QByteArray body;
        Prepare(url);
        curl_easy_setopt(Handle(), CURLOPT_POST, 1L);
        // This is the length announced to the server. ReadBody stops at the stream's Size, which
        // the caller sets to the same value.
        curl_easy_setopt(Handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(Handle(), CURLOPT_READFUNCTION, &THttpsClient::ReadBody);
        curl_easy_setopt(Handle(), CURLOPT_READDATA, &stream);
        // The reply is only collected so writes have a sink. A reply over 64 KiB makes WriteBody
        // return 0, and the upload then fails as a write error.
        SetSink(&body, 64 * 1024);
        Perform(false);
    }

    // A GET whose body goes into the stream. The transfer ends at the first block beyond the
    // expected bytes (counted in the stream) or when the server closes early; either way it
    // counts as done and the stream's position tells how many bytes came.
    void Download(const QByteArray& url, TNullStream& stream, int64_t expected) {
        Prepare(url);
        curl_easy_setopt(Handle(), CURLOPT_HTTPGET, 1L);
        fStream = &stream;
        fExpected = expected;
        fOverrun = false;
        curl_easy_setopt(Handle(), CURLOPT_WRITEFUNCTION, &THttpsClient::WriteStream);
        curl_easy_setopt(Handle(), CURLOPT_WRITEDATA, this);
        const CURLcode code = curl_easy_perform(Handle());
        // libcurl reports a write callback returning 0 as CURLE_WRITE_ERROR; only when WriteStream
        // set fOverrun is that the intended stop. CURLE_PARTIAL_FILE comes from a server closing
        // before its announced length. A write refused because the stream was told to stop is
        // still an error, as are non-200 statuses.
        const bool endedOtherLength =
            (code == CURLE_WRITE_ERROR && fOverrun) || code == CURLE_PARTIAL_FILE;
        Check(endedOtherLength ? CURLE_OK : code, true);
    }

    // Asked during transfers; false aborts the request.
    std::function<bool()> KeepGoing;

private:
    struct TCurlCleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    CURL* Handle() const { return fHandle.get(); }

    void Prepare(const QByteArray& url) {
        curl_easy_reset(Handle());
        fUrl = url;
        curl_easy_setopt(Handle(), CURLOPT_URL, fUrl.constData());
        // Only https is allowed, and both peer certificate and host name are verified. A
        // configured CA file replaces the default bundle.
        curl_easy_setopt(Handle(), CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(Handle(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(Handle(), CURLOPT_SSL_VERIFYHOST, 2L);
        if (!fCAFile.isEmpty())
            curl_easy_setopt(Handle(), CURLOPT_CAINFO, fCAFile.constData());
        curl_easy_setopt(Handle(), CURLOPT_TCP_KEEPALIVE, 1L);
        // Disables signal-based timeouts, because the handle runs on a worker thread.
        curl_easy_setopt(Handle(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(Handle(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(fConnectTimeout));
        // The request aborts when it moves under 1 byte per second for fStallTimeout seconds, that
        // is, when no data flows for that long.
        curl_easy_setopt(Handle(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(Handle(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(fStallTimeout));
        // Turning progress on is what makes libcurl call Progress, and through it KeepGoing,
        // during transfers.
        curl_easy_setopt(Handle(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(Handle(), CURLOPT_XFERINFOFUNCTION, &THttpsClient::Progress);
        curl_easy_setopt(Handle(), CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(Handle(), CURLOPT_ERRORBUFFER, fError);
        // Cleared for each request, so Check can tell whether curl wrote a message for this one.
        fError[0] = '\0';
    }

    void SetSink(QByteArray* body, qsizetype maxBody) {
        fBody = body;
        fMaxBody = maxBody;
        curl_easy_setopt(Handle(), CURLOPT_WRITEFUNCTION, &THttpsClient::WriteBody);
        curl_easy_setopt(Handle(), CURLOPT_WRITEDATA, this);
    }

    void Perform(bool onlyStatus200) { Check(curl_easy_perform(Handle()), onlyStatus200); }

    void Check(CURLcode code, bool onlyStatus200) {
        if (code != CURLE_OK)
            throw EHttpError(QString::fromUtf8(fError[0] ? fError : curl_easy_strerror(code)));
        long status = 0;
        // Upload passes false, so any status is accepted there, though transport errors still
        // throw.
        curl_easy_getinfo(Handle(), CURLINFO_RESPONSE_CODE, &status);
        if (onlyStatus200 && status != 200)
            throw EHttpError(QStringLiteral("The server answered with status %1").arg(status));
    }

    static size_t WriteBody(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<THttpsClient*>(self);
        const size_t bytes = size * count;
        // For example, with kMaxMetaBody at 64 KiB and 60 KiB already held, an 8 KiB block returns
        // 0, curl fails with a write error and Check throws.
        if (client->fBody->size() + static_cast<qsizetype>(bytes) > client->fMaxBody)
            return 0;
        client->fBody->append(data, static_cast<qsizetype>(bytes));
        return bytes;
    }

    static size_t WriteStream(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<THttpsClient*>(self);
        const auto bytes = static_cast<int64_t>(size * count);
        const auto written = static_cast<size_t>(client->fStream->Write(data, bytes));
        // The block that first pushes Position past fExpected is still counted before the abort.
        // For example, with 1000 expected, blocks of 600 and 600 reach 1200, set fOverrun, and
        // Download treats the transfer as done.
        if (client->fStream->Position() <= client->fExpected)
            return written;
        client->fOverrun = true;
        return 0;
    }

    static size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
        auto* stream = static_cast<TNullStream*>(data);
        // For example, with Size 1000, Position 900 and curl asking for 16384 bytes, only 100 are
        // read.
        const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(size * count),
                                                 stream->Size() - stream->Position());
        // Returning 0 tells curl the body is complete.
        if (wanted <= 0)
            return 0;
        const int64_t read = stream->Read(buffer, wanted);
        // A refused read, as after a stop request, aborts the upload as an error rather than
        // ending it short.
        return read > 0 ? static_cast<size_t>(read) : CURL_READFUNC_ABORT;
    }

    static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* client = static_cast<THttpsClient*>(self);
        // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
        // Check raises as an exception.
        return client->KeepGoing && !client->KeepGoing() ? 1 : 0;
    }

    std::unique_ptr<CURL, TCurlCleanup> fHandle;
    QByteArray fCAFile, fUrl;
    int fConnectTimeout = 0, fStallTimeout = 0;
    char fError[CURL_ERROR_SIZE] = {};
    QByteArray* fBody = nullptr;
    qsizetype fMaxBody = 0;
    TNullStream* fStream = nullptr;
    int64_t fExpected = 0;
    bool fOverrun = false;
};

constexpr qsizetype kMaxMetaBody = 64 * 1024;
constexpr qsizetype kMaxLocationsBody = 4 * 1024 * 1024;

QJsonDocument ParseJson(const QByteArray& body) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Only malformed JSON throws here. Valid JSON of the wrong shape reads later as an empty
    // object or array.
    if (error.error != QJsonParseError::NoError)
        throw EHttpError(QStringLiteral("Invalid server reply: %1").arg(error.errorString()));
    return document;
}

// A reply text with control characters dropped and its length bounded.
QString CleanText(const QJsonValue& value) {
    QString text = value.isString() ? value.toString() : QString();
    text.removeIf([](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
    return text.trimmed().left(TSpeedTest::kMaxTextLength);
}

bool IsIPAddress(const QString& text) {
    TIPAddr address;
    return StrToIPAddr(text, address);
}

// The location code as the service's value; a number is taken as its decimal text.
QString LocationCode(const QJsonValue& value) {
    // One to sixteen letters, digits, underscores or hyphens, anchored at both ends.
    static const QRegularExpression valid(QStringLiteral("\\A[A-Za-z0-9_-]{1,16}\\z"));
    if (value.isUndefined() || value.isNull())
        throw EHttpError(QStringLiteral("The server reply has no location code"));
    // A number becomes its integer text, so 12 gives "12". Any other type than a string yields
    // text that fails the pattern.
    const QString code = value.isDouble() ? QString::number(value.toInteger()) : value.toString();
    if (!valid.match(code).hasMatch())
        throw EHttpError(QStringLiteral("The server reply has an invalid location code"));
    return code;
}

} // namespace

void ReadSpeedTestMeta(const QByteArray& body, TSpeedTestServer& server) {
    // A reply that is not an object reads as an empty one, whose missing "colo" throws in
    // LocationCode.
    const QJsonObject meta = ParseJson(body).object();
    server.Colo = LocationCode(meta.value(QLatin1String("colo")));
    const QString clientIP = CleanText(meta.value(QLatin1String("clientIp")));
    // Only an address is shown as the client's address.
    server.ClientIP = IsIPAddress(clientIP) ? clientIP : QString();
    server.ISPName = CleanText(meta.value(QLatin1String("asOrganization")));
}

void ReadSpeedTestLocations(const QByteArray& body, TSpeedTestServer& server) {
    if (body.isEmpty())
        return;
    const QJsonArray locations = ParseJson(body).array();
    for (const QJsonValue& entry : locations) {
        const QJsonObject location = entry.toObject();
        // compare returns 0 on a case-insensitive match, so every nonzero result skips the entry.
        // The first match wins, and no match leaves City and CountryCode empty.
        if (location.value(QLatin1String("iata"))
                .toString()
                .compare(server.Colo, Qt::CaseInsensitive))
            continue;
        server.City = CleanText(location.value(QLatin1String("city")));
        const QString country = CleanText(location.value(QLatin1String("cca2")));
        // Only a two-character code is kept.
        server.CountryCode = country.size() == 2 ? country : QString();
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// TSpeedTest

TSpeedTestConfig TSpeedTestConfig::FromBuild() {
    TSpeedTestConfig config;
    config.BaseURL = QStringLiteral(VQ_SPEEDTEST_URL);
    config.PingTarget = QStringLiteral(VQ_SPEEDTEST_PING_TARGET);
    config.CAFile = BuildCAFile();
    return config;
}

TSpeedTest::TSpeedTest(TSpeedTestConfig config, QObject* parent)
    : TWaitableThread(parent), fConfig(std::move(config)) {}

TSpeedTest::~TSpeedTest() {
    // Waits for the worker thread before the members it uses are destroyed.
    TerminateAndWait();
}

void TSpeedTest::Start() {
    FStartRequested = 1;
    Wake();
}

void TSpeedTest::Cancel() {
    FCancelled = 1;
}

uint64_t TSpeedTest::ElapsedSeconds() const {
    // Milliseconds since the current phase began, divided down to whole seconds. For example, 2500
    // ms gives 2.
    return (GetTickCount64() - FPhaseStart.load()) / 1000;
}

QString TSpeedTest::ServerLocation() const {
    // The city is preferred; the location code is shown only when no city was found.
    return FCity.isEmpty() ? FColo : FCity;
}

void TSpeedTest::Queue(std::function<void()> call) {
    // Delivers the call on this object's own thread through its event loop, wrapped in Guarded.
    QMetaObject::invokeMethod(
        this, [call = std::move(call)] { Guarded(call); }, Qt::QueuedConnection);
}

void TSpeedTest::DoExecute() {
    // A failed lookup queues OnError and returns, ending the thread. No run is ever served by this
    // object afterwards.
    if (!LookupServer()) {
        Queue([this] {
            if (OnError)
                OnError(this);
        });
        return;
    }
    Queue([this] {
        if (OnServerInfo)
            OnServerInfo(this);
    });
    // A start requested while a run was under way is taken up when it ends.
    while (!Terminated()) {
        // exchange reads and clears the flag in one step. Several Start calls during a run
        // therefore merge into one further run.
        if (FStartRequested.exchange(0) != 0) {
            // Clearing this here limits a Cancel to the run that was under way.
            FCancelled = 0;
            RunPhases();
        } else {
            WaitForNextPass(INT_MAX);
        }
    }
}

void TSpeedTest::RunPhases() {
    try {
        RunPhase(spPing, &TSpeedTest::MeasurePing, &TSpeedTest::OnPing);
        RunPhase(spUpload, &TSpeedTest::MeasureUpload, &TSpeedTest::OnUpload);
        RunPhase(spDownload, &TSpeedTest::MeasureDownload, &TSpeedTest::OnDownload);
    } catch (...) {
        // A failing phase ends the run; the finish event follows all the same.
    }
    FPhase = spIdle;
    Queue([this] {
        if (OnFinished)
            OnFinished(this);
    });
}

// The result is true only when both a location code and a client address are known. FErrorText is
// set only on exceptions.
bool TSpeedTest::LookupServer() {
    try {
        if (!fConfig.Configured())
            throw EHttpError(QStringLiteral("The speed test service is not configured"));
        THttpsClient client(fConfig);
        client.KeepGoing = [this] {
            // Only termination stops the lookup, not a Cancel.
            return !Terminated();
        };
        const QByteArray base = fConfig.BaseURL.toUtf8();
        TSpeedTestServer server;
        const QByteArray meta = client.Get(base + "/meta", kMaxMetaBody);
        // An empty body skips parsing and leaves Colo empty, so the lookup returns false.
        if (!meta.isEmpty())
            ReadSpeedTestMeta(meta, server);
        // The locations reply only adds city and country, and an empty body adds nothing.
        ReadSpeedTestLocations(client.Get(base + "/locations", kMaxLocationsBody), server);
        FColo = server.Colo;
        FCity = server.City;
        FCountryCode = server.CountryCode;
        FClientIP = server.ClientIP;
        FISPName = server.ISPName;
        return !FColo.isEmpty() && !FClientIP.isEmpty();
    } catch (const EVelquarError& error) {
        FErrorText = error.Message();
    } catch (const std::exception& error) {
        FErrorText = QString::fromLocal8Bit(error.what());
    }
    return false;
}

void TSpeedTest::RunPhase(TSpeedTestPhase phase, TMeasurement (TSpeedTest::*measure)(),
                          TResultEvent TSpeedTest::*handler) {
    FPhase = phase;
    FCurrentRate = 0;
    FPhaseStart = GetTickCount64();
    // The phase marks are set even when skipped, so a stopped run passes through all three phases.
    // A skipped phase queues no result.
    if (Stopping() || !(this->*handler))
        return;
    const TMeasurement result = (this->*measure)();
    // On failure the handler receives 0 for both figures, which makes the item fail IsValid.
    const uint64_t average = result.Success ? result.Average : 0;
    const uint64_t maximum = result.Success ? result.Maximum : 0;
    // Queued calls to one receiver keep their order, so each result comes before the finish.
    Queue([this, handler, average, maximum] {
        if (this->*handler)
            (this->*handler)(this, average, maximum);
    });
}

TSpeedTest::TMeasurement TSpeedTest::MeasurePing() {
    std::vector<uint64_t> times;
    for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
        // Attempts after a stop still loop, but send no ping.
        if (Stopping())
            continue;
        uint32_t replyMs = 0;
        if (!fConfig.Ping || !fConfig.Ping(fConfig.PingTarget, 1000, replyMs))
            continue;
        times.push_back(replyMs);
        // Pads each successful attempt to about one second. For example, a 30 ms reply is followed
        // by a 970 ms wait.
        if (replyMs < 1000)
            FEvent.WaitFor(static_cast<int>(1000 - replyMs));
    }
    if (times.empty())
        return {};
    const uint64_t average =
        std::accumulate(times.begin(), times.end(), uint64_t{0}) / times.size();
    const uint64_t maximum = *std::max_element(times.begin(), times.end());
    // The floor of 1 keeps a sub-millisecond success from reading as 0. For example, times 0, 0
    // and 2 give average 1 and maximum 2.
    return {true, std::max<uint64_t>(average, 1), std::max<uint64_t>(maximum, 1)};
}

TSpeedTest::TMeasurement TSpeedTest::MeasureTransfers(TDirection direction) {
    TMeasurement result;
    try {
        THttpsClient client(fConfig);
        client.KeepGoing = [this] {
            return !Stopping();
        };
        const QByteArray base = fConfig.BaseURL.toUtf8();
        // The size doubles before each transfer, so the first transfer moves twice
        // kFirstTransferSize, and each one after doubles until MaxTransferSize caps it.
        int64_t size = kFirstTransferSize;
        for (int transfer = 1; transfer <= kMaxTransfers; ++transfer) {
            size = std::min(size * 2, fConfig.MaxTransferSize);
            TNullStream stream;
            stream.OnContinue = [this] {
                return !Stopping();
            };
            stream.OnBucket = [this](uint64_t bytes) {
                FCurrentRate = bytes;
            };
            // The id is the current tick count in milliseconds, as decimal text.
            const QByteArray measId = QByteArray::number(quint64(GetTickCount64()));
            const uint64_t started = GetTickCount64();
            if (direction == TDirection::Upload) {
                stream.SetSize(size);
                client.Upload(base + "/__up?measId=" + measId, stream, size);
            } else {
                client.Download(base + "/__down?measId=" + measId +
                                    "&bytes=" + QByteArray::number(qint64(size)),
                                stream, size);
            }
            const uint64_t took = GetTickCount64() - started;
            // Each completed transfer replaces the result, so the phase reports the rates of the
            // last, largest one.
            result = {stream.AverageRate() != 0 && stream.MaximumRate() != 0, stream.AverageRate(),
                      stream.MaximumRate()};
            const bool shortDownload =
                direction == TDirection::Download && stream.Position() != size;
            // Growth stops on a stop request, on a transfer longer than LongTransferMs, at the
            // size cap, or when a download came back at a different length.
            if (Stopping() || took > fConfig.LongTransferMs || size == fConfig.MaxTransferSize ||
                shortDownload)
                break;
            // A true return from the one-second wait on FEvent also ends the phase.
            if (FEvent.WaitFor(1000))
                break;
        }
    } catch (...) {
        // A failed transfer ends the phase with the figures of the last completed one.
    }
    return result;
}
