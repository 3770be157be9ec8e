#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <memory>

// A transfer over libcurl failed; the message is libcurl's own text.
class ETransferError : public EVelquarError {
public:
    ETransferError(const QString& message, CURLcode code, long osErrno)
        : EVelquarError(message), fCode(code), fOSErrno(osErrno) {}
    CURLcode Code() const { return fCode; }
    // The socket error behind a failed connection; 0 when there was none.
    long OSErrno() const { return fOSErrno; }

private:
    CURLcode fCode;
    long fOSErrno;
};

// Frees a curl_slist when it goes.
struct TCurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurlList = std::unique_ptr<curl_slist, TCurlListDeleter>;

// The CA bundle that verifies servers: the build's setting unless tests set another one.
QString TransferCAFile();
void SetTransferCAFileForTesting(const QString& fileName);

// Ends the transfers under way at once and makes new ones fail; at shutdown, before the
// threads that run them are awaited.
void AbortTransfers();
// Allows transfers again (tests).
void ResumeTransfers();
// AbortTransfers() was called and not taken back.
bool TransfersAborted();

// One libcurl easy handle, set up to verify the server's certificate and name against
// TransferCAFile(), to give up on a connection that takes 30 s or stalls for 60 s, and to
// stop on AbortTransfers(). Any thread; one handle per transfer.
class TCurl {
public:
    TCurl();
    ~TCurl();
    TCurl(const TCurl&) = delete;
    TCurl& operator=(const TCurl&) = delete;

    CURL* Handle() const { return fHandle; }
    // curl_easy_setopt; raises ETransferError when libcurl refuses the option.
    template <class T> void Set(CURLoption option, T value) {
        Check(curl_easy_setopt(fHandle, option, value));
    }
    // Adds a header line of an HTTP request or a recipient of an SMTP message.
    void Append(TCurlList& list, const QByteArray& line);
    // Runs the transfer; raises ETransferError with libcurl's text on failure.
    void Perform();
    long ResponseCode() const;

private:
    void Check(CURLcode code) const;

    CURL* fHandle;
    char fErrorBuffer[CURL_ERROR_SIZE] = {};
};
