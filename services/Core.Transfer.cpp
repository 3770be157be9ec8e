/*
 * Wraps libcurl easy handles with the program's defaults and shares one process-wide abort flag
 * among all transfers. Each TCurl initialises libcurl once, then sets certificate checks, timeouts
 * and a progress callback that polls the flag. Perform refuses to start once AbortTransfers has
 * run, and Check turns any failing code into ETransferError with libcurl's text. The CA file comes
 * from the build unless a test overrides it under a lock.
 */
#include "Core.Transfer.h"

#include "Core.BuildSettings.h"

#include <atomic>
#include <mutex>

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;

std::atomic<bool> gAborted{false};
std::mutex gCAFileLock;
QString gCAFileForTesting;
bool gCAFileSetForTesting = false;

void InitLibcurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this while transferring; a nonzero return stops the transfer with
// CURLE_ABORTED_BY_CALLBACK, which Check then raises.
int ProgressCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return gAborted.load() ? 1 : 0;
}

} // namespace

QString TransferCAFile() {
    std::lock_guard lock(gCAFileLock);
    return gCAFileSetForTesting ? gCAFileForTesting : BuildCAFile();
}

void SetTransferCAFileForTesting(const QString& fileName) {
    std::lock_guard lock(gCAFileLock);
    gCAFileForTesting = fileName;
    gCAFileSetForTesting = true;
}

void AbortTransfers() {
    gAborted = true;
}

void ResumeTransfers() {
    gAborted = false;
}

bool TransfersAborted() {
    return gAborted.load();
}

TCurl::TCurl() {
    InitLibcurlOnce();
    fHandle = curl_easy_init();
    if (!fHandle)
        throw ETransferError(QStringLiteral("Out of memory"), CURLE_OUT_OF_MEMORY, 0);
    Set(CURLOPT_ERRORBUFFER, fErrorBuffer);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    QByteArray caFile = TransferCAFile().toLocal8Bit();
    if (!caFile.isEmpty())
        Set(CURLOPT_CAINFO, caFile.constData());
    Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // A rate below 1 byte per second that lasts kStallSeconds counts as a stall and ends the
    // transfer.
    Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    Set(CURLOPT_NOPROGRESS, 0L);
    Set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
}

TCurl::~TCurl() {
    curl_easy_cleanup(fHandle);
}

void TCurl::Append(TCurlList& list, const QByteArray& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.constData());
    if (!longer)
        throw ETransferError(QStringLiteral("Out of memory"), CURLE_OUT_OF_MEMORY, 0);
    // curl_slist_append returned the head of the extended list, so ownership moves to longer;
    // release only forgets the old pointer, which must not be freed a second time.
    static_cast<void>(list.release());
    list.reset(longer);
}

void TCurl::Perform() {
    // Cleared so that Check does not report text left over from an earlier transfer on the same
    // handle.
    fErrorBuffer[0] = 0;
    if (gAborted)
        throw ETransferError(QString::fromUtf8(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)),
                             CURLE_ABORTED_BY_CALLBACK, 0);
    Check(curl_easy_perform(fHandle));
}

long TCurl::ResponseCode() const {
    long code = 0;
    curl_easy_getinfo(fHandle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

void TCurl::Check(CURLcode code) const {
    if (code == CURLE_OK)
        return;
    long osErrno = 0;
    curl_easy_getinfo(fHandle, CURLINFO_OS_ERRNO, &osErrno);
    QString text =
        QString::fromUtf8(fErrorBuffer[0] ? fErrorBuffer : curl_easy_strerror(code)).trimmed();
    throw ETransferError(text, code, osErrno);
}
