/*
 * Checks whether a newer program version is published. Check starts a task on the object's own
 * TTaskThreads, which reads the local version, fetches the remote one over HTTPS and compares
 * them. It then queues CheckDone back to this object's thread, which stores the check day, runs
 * OnChecked for automatic checks, and shows or signals the outcome. The destructor sets fStopping,
 * which the progress callback polls, then waits, so a pending request ends early and no task
 * outlives the object.
 */
#include "General.OnlineUpdate.h"

#include "Core.DateTime.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Transfer.h"

#include <QElapsedTimer>
#include <QUrl>

namespace {

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

struct TReply {
    QByteArray Body;
    const std::atomic<bool>* Stop = nullptr;
};

// Returning fewer bytes than offered makes libcurl fail the transfer, so a reply beyond kMaxReply
// ends in an error instead of growing.
size_t CollectReply(char* data, size_t size, size_t count, void* target) {
    auto* reply = static_cast<TReply*>(target);
    const size_t bytes = size * count;
    if (reply->Body.size() + qsizetype(bytes) > TOnlineUpdate::kMaxReply)
        return 0;
    reply->Body.append(data, qsizetype(bytes));
    return bytes;
}

// Replaces TCurl's default progress callback, so it checks the process-wide abort flag itself as
// well as this check's stop flag.
int StopWhenAsked(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* reply = static_cast<const TReply*>(target);
    return TransfersAborted() || (reply->Stop && reply->Stop->load()) ? 1 : 0;
}

// Appends the percent-encoded local version and the milliseconds since the first request,
// truncated to 32 bits, e.g. base?ver=1.2&random=1500.
QByteArray RequestURL(const QString& versionURL, const QString& localVersion) {
    static QElapsedTimer ticks;
    if (!ticks.isValid())
        ticks.start();
    return versionURL.toUtf8() + "?ver=" + QUrl::toPercentEncoding(localVersion) +
           "&random=" + QByteArray::number(uint32_t(ticks.elapsed()));
}

// Turns every failure into a result instead of letting it leave the task thread. An empty local
// version is a local error, a failed fetch a remote error, and anything else ucError.
TUpdateCheckResult RunCheck(const QString& versionURL, const std::function<QString()>& localVersion,
                            const std::atomic<bool>& stop, QString& local, QString& remote) {
    try {
        local = localVersion();
        if (local.isEmpty())
            throw ECannotReadLocal(QStringLiteral("The program has no version"));
        remote = TOnlineUpdate::GetRemoteVersion(versionURL, local, &stop);
        return TOnlineUpdate::CompareVersions(local, remote);
    } catch (const ECannotReadLocal&) {
        return ucLocalError;
    } catch (const ECannotReadRemote&) {
        return ucRemoteError;
    } catch (...) {
        return ucError;
    }
}

} // namespace

TOnlineUpdate::TOnlineUpdate(QString versionURL, QString downloadURL)
    : FVersionURL(std::move(versionURL)), FDownloadURL(std::move(downloadURL)) {}

TOnlineUpdate::~TOnlineUpdate() {
    fStopping = true;
    fThreads.WaitAll();
}

void TOnlineUpdate::SetAutoCheck(bool enabled, int32_t lastCheck) {
    FAutoCheck = enabled;
    FLastCheck = lastCheck;
}

// Checks silently once at least kAutoCheckDays have passed since FLastCheck, counted in the day
// numbers that Today() returns.
void TOnlineUpdate::AutoCheck() {
    if (FAutoCheck && int64_t(Today()) - FLastCheck >= kAutoCheckDays)
        Check(true);
}

void TOnlineUpdate::Check(bool silent) {
    if (FVersionURL.isEmpty()) {
        if (!silent)
            ShowInfo(Tr("Checking for updates is not configured in this build"));
        return;
    }
    // The URL and the version function are captured by value, so the task reads no member but
    // fStopping, which the destructor keeps alive by waiting.
    fThreads.Start([this, silent, url = FVersionURL, localVersion = LocalVersion] {
        QString local, remote;
        const TUpdateCheckResult result = RunCheck(url, localVersion, fStopping, local, remote);
        // Queued with this as context, so CheckDone and any dialogs run on the thread the object
        // lives in, not on the task thread.
        QMetaObject::invokeMethod(
            this, [=, this] { Guarded([&] { CheckDone(result, local, remote, silent); }); },
            Qt::QueuedConnection);
    });
}

QString TOnlineUpdate::GetLocalVersion() {
    return QStringLiteral(VQ_VERSION);
}

// Only HTTPS is allowed, and only status 200 with a non-empty body counts. Every other exception
// is rewrapped as ECannotReadRemote with its text, so callers catch just that type.
QString TOnlineUpdate::GetRemoteVersion(const QString& versionURL, const QString& localVersion,
                                        const std::atomic<bool>* stop) {
    try {
        TReply reply{{}, stop};
        TCurl curl;
        const QByteArray url = RequestURL(versionURL, localVersion);
        curl.Set(CURLOPT_URL, url.constData());
        curl.Set(CURLOPT_PROTOCOLS_STR, "https");
        curl.Set(CURLOPT_HTTPGET, 1L);
        curl.Set(CURLOPT_WRITEFUNCTION, &CollectReply);
        curl.Set(CURLOPT_WRITEDATA, &reply);
        curl.Set(CURLOPT_XFERINFOFUNCTION, &StopWhenAsked);
        curl.Set(CURLOPT_XFERINFODATA, &reply);
        curl.Perform();
        if (curl.ResponseCode() != 200)
            throw ECannotReadRemote(
                QStringLiteral("The server answered with status %1").arg(curl.ResponseCode()));
        // A version file ending in a line break still names the bare version.
        const QString version = QString::fromUtf8(reply.Body).trimmed();
        if (version.isEmpty())
            throw ECannotReadRemote(QStringLiteral("The server sent no version"));
        return version;
    } catch (const ECannotReadRemote&) {
        throw;
    } catch (const std::exception& e) {
        throw ECannotReadRemote(ExceptionText(e));
    }
}

// Versions are compared for equality only, after folding ASCII A–Z to lower case. So '2.0A' and
// '2.0a' are up to date, and any other difference gives ucNewVersion.
TUpdateCheckResult TOnlineUpdate::CompareVersions(const QString& local, const QString& remote) {
    const auto asciiLower = [](QString text) {
        for (QChar& c : text)
            if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                c = QChar(c.unicode() + ('a' - 'A'));
        return text;
    };
    return asciiLower(local) == asciiLower(remote) ? ucUpToDate : ucNewVersion;
}

// FLastCheck is set before OnChecked runs, so a handler that saves it sees the new day.
void TOnlineUpdate::CheckDone(TUpdateCheckResult result, const QString& local,
                              const QString& remote, bool silent) {
    FLastCheck = int32_t(Today());
    if (FAutoCheck && OnChecked)
        OnChecked();
    ShowOutcome(result, local, remote, silent);
    Q_EMIT CheckFinished(result);
}

// A new version is signalled even on a silent check; other outcomes show a dialog only when the
// check was not silent.
void TOnlineUpdate::ShowOutcome(TUpdateCheckResult result, const QString& local,
                                const QString& remote, bool silent) {
    switch (result) {
    case ucNewVersion:
        Q_EMIT NewVersionFound(local, remote);
        break;
    case ucUpToDate:
        if (!silent)
            ShowInfo(Tr("No new version is available at this time. You are using the latest "
                        "version."));
        break;
    case ucLocalError:
        if (!silent)
            ShowError(Tr("Unable to read local version information"));
        break;
    case ucRemoteError:
        if (!silent)
            ShowError(Tr("Unable to read remote version information"));
        break;
    case ucError:
        if (!silent)
            ShowError(Tr("Unexpected exception occured"));
        break;
    }
}
