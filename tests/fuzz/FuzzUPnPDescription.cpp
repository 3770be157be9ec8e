// Device descriptions a gateway serves: the WAN counter services, whose control URLs must
// lead back to the gateway. A control URL let through names the gateway as the HTTP client
// reads it, and passes the check again unchanged.
#include "Core.UPnP.h"
#include "FuzzCheck.h"
#include "NetUtil.h"

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <memory>

namespace {

struct TUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host an HTTP request to the URL connects to; empty when the client refuses the URL.
QString RequestHost(const QString& url) {
    const std::unique_ptr<CURLU, TUrlFree> parsed(curl_url());
    const QByteArray text = url.toUtf8();
    char* host = nullptr;
    char* scheme = nullptr;
    char* user = nullptr;
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.constData(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return {};
    const bool http = QByteArrayView(scheme) == "http";
    curl_free(scheme);
    if (curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
        curl_free(user);
        return {};
    }
    if (!http || curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    const QString result = QString::fromUtf8(host);
    curl_free(host);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString host = QStringLiteral("192.168.1.1");
    TUPnPServiceList list(QStringLiteral("http://192.168.1.1:5000/rootDesc.xml"), host);
    list.ParseDescription(body);
    TIPAddr gateway;
    FuzzCheck(StrToIPAddr(host, gateway));
    for (const TUPnPServiceItem& item : list.Items) {
        FuzzCheck(item.Host == host);
        const QString url = UPnPCheckedURL(item.ControlURL, item.Host);
        if (url.isEmpty())
            continue;
        TIPAddr requested;
        FuzzCheck(StrToIPAddr(RequestHost(url), requested) && SameIPAddr(requested, gateway));
        FuzzCheck(UPnPCheckedURL(url, item.Host) == url);
    }
    return 0;
}
