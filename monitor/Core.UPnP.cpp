/*
 * Finds UPnP internet gateways and reads their WAN traffic counters. A background thread sends an
 * SSDP multicast search from every local IPv4 address, reads the replies on the same sockets, and
 * for each reply fetches the sender's device description over HTTP. It keeps the
 * WANCommonInterfaceConfig services found there in the Services map under the reply's USN until
 * kPurgeSeconds pass. One process-wide discovery is created on the first UPnPDiscovery call from
 * the endpoints last given to SetUPnPEndpoints. Counters are then read by SOAP POSTs to a
 * service's control URL, which must name the answering host by its address, exactly like the
 * description URL.
 */
#include "Core.UPnP.h"

#include "Core.DateTime.h"
#include "NetUtil.h"

#include <QStringList>
#include <QUrl>

#include <curl/curl.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

// Matched exactly against a description's serviceType, and also used as the SOAP action's
// namespace and in its SOAPAction header.
const QString kWanCommonService =
    QStringLiteral("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1");
// An SSDP search for internet gateway devices sent to the multicast group; MX 1 asks devices to
// answer within a second.
const QByteArray kSearchRequest = "M-SEARCH * HTTP/1.1\r\n"
                                  "HOST: 239.255.255.250:1900\r\n"
                                  "MAN: \"ssdp:discover\"\r\n"
                                  "MX: 1\r\n"
                                  "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                  "\r\n";

constexpr long kConnectTimeoutMs = 2000;
constexpr long kDescriptionTimeoutMs = 5000;
constexpr long kActionTimeoutMs = 1000;
// A description or SOAP reply larger than its cap ends the transfer and counts as incomplete.
constexpr qsizetype kDescriptionCap = 256 * 1024;
constexpr qsizetype kActionReplyCap = 64 * 1024;
// Counted across all sockets, so one tick ends after 64 handled replies; the rest stay in the
// socket buffers for later ticks.
constexpr int kMaxRepliesPerTick = 64;
// Gateways nest three devices deep; the walk stops well beyond that, so a description cannot
// run it out of stack.
constexpr int kMaxDeviceDepth = 16;

// Guards gDiscovery and gEndpoints.
std::mutex gDiscoveryLock;
std::unique_ptr<TUPnPDiscovery> gDiscovery;
TUPnPEndpoints gEndpoints;

// How often a request in progress looks whether it is to be abandoned.
constexpr int kAbortSliceMs = 20;

// One deleter with two overloads serves both the easy handle and the header list.
struct TCurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// CURLM and CURL are the same type to the compiler.
struct TCurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Status stays 0 when no HTTP status line arrived; Complete is set only when libcurl finished the
// transfer without error.
struct THttpReply {
    long Status = 0;
    QByteArray Body;
    bool Complete = false;
};

// `user` points at the body and its cap. With a 65536-byte cap, a 65000-byte body followed by a
// 1000-byte chunk goes over the cap, so nothing is appended.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::pair<QByteArray*, qsizetype>*>(user);
    const size_t length = size * count;
    if (body->first->size() + static_cast<qsizetype>(length) > body->second)
        return 0; // over the cap: libcurl ends the transfer with a write error
    body->first->append(data, static_cast<qsizetype>(length));
    return length;
}

// Runs the transfer in short slices; gives up as soon as `aborted` says so.
CURLcode Perform(CURL* h, const std::function<bool()>& aborted) {
    // The multi interface is used so that the loop can check `aborted` every kAbortSliceMs instead
    // of blocking for the whole time-out.
    std::unique_ptr<CURLM, TCurlMultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    // Stays the result when the loop ends because `aborted` returned true.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!(aborted && aborted())) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // Once nothing is running, the done message carries the transfer's own result; a missing
        // message counts as a receive error.
        if (running == 0) {
            int queued = 0;
            const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            result =
                message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kAbortSliceMs, nullptr);
    }
    // Detached before the multi handle is destroyed at scope end, so the caller can still read the
    // easy handle's info and clean it up.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

// One plain HTTP request that follows no redirect, uses no proxy and gives up after the
// time-out, when the body grows beyond the cap or when `aborted` says so. A POST when `post`
// is given.
THttpReply HttpRequest(const QString& url, long timeoutMs, qsizetype cap,
                       const QByteArray* post = nullptr, const QList<QByteArray>& headers = {},
                       const std::function<bool()>& aborted = {}) {
    static std::once_flag initialised;
    // curl_global_init runs once for the process, on the first request from any thread.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw EVelquarError(QStringLiteral("Cannot start an HTTP request"));
    THttpReply reply;
    // The write callback gets this pair; it points into `reply`, which outlives the transfer.
    std::pair<QByteArray*, qsizetype> sink(&reply.Body, cap);
    const QByteArray address = url.toUtf8();
    std::unique_ptr<curl_slist, TCurlDeleter> headerList;
    for (const QByteArray& header : headers)
        headerList.reset(curl_slist_append(headerList.release(), header.constData()));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, address.constData());
    // Only plain http is allowed, and the empty proxy string keeps proxy settings from the
    // environment out.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // No signals, because requests run on worker threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The connect phase gets at most two seconds, and less when the whole time-out is shorter:
    // 1000 ms for an action, 2000 ms of 5000 for a description.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, kConnectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (post) {
        // libcurl does not copy POSTFIELDS, so `post` must stay alive until Perform returns, which
        // it does because the caller owns it.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->constData());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
    reply.Complete = Perform(h, aborted) == CURLE_OK;
    // Read even after a failure, so a caller can tell an HTTP error status from no answer at all
    // (0).
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
}

// The value of a header line "Name: value", or empty when the line holds another header.
QString HeaderValue(const QString& line, QLatin1StringView name) {
    // Matching is case-insensitive, so "location:" matches "Location:". The trim drops the '\r'
    // left from splitting on '\n'.
    if (!line.startsWith(name, Qt::CaseInsensitive))
        return {};
    return line.mid(name.size()).trimmed();
}

QString ChildText(const pugi::xml_node& node, const char* name) {
    // A missing child gives an empty string.
    return QString::fromUtf8(node.child(name).child_value()).trimmed();
}

QString ResolveURL(const QString& base, const QString& reference) {
    const QUrl baseUrl(base);
    const QUrl referenceUrl(reference);
    // A URL that does not parse is passed on unchanged; UPnPCheckedURL decides later whether it
    // may be used.
    if (!baseUrl.isValid() || !referenceUrl.isValid())
        return reference;
    return baseUrl.resolved(referenceUrl).toString();
}

struct TDescriptionContext {
    QString TopName;
    QString Base;
    QString Host;
};

// Records the first WANCommonInterfaceConfig service of each device, keyed by its UDN; a UDN
// already in `items` is skipped, so devices that repeat one are recorded once. Embedded devices
// are searched recursively and take the top device's friendly name when it has one.
void AddServices(const pugi::xml_node& device, const TDescriptionContext& context,
                 QMap<QString, TUPnPServiceItem>& items, int depth = 1) {
    const QString udn = ChildText(device, "UDN");
    for (const pugi::xml_node& service : device.child("serviceList").children()) {
        if (ChildText(service, "serviceType") != kWanCommonService || items.contains(udn))
            continue;
        TUPnPServiceItem item;
        item.FriendlyName =
            context.TopName.isEmpty() ? ChildText(device, "friendlyName") : context.TopName;
        item.ServiceId = ChildText(service, "serviceId");
        item.ControlURL = ResolveURL(context.Base, ChildText(service, "controlURL"));
        item.Host = context.Host;
        items.insert(udn, item);
    }
    // Embedded devices below kMaxDeviceDepth levels are not visited.
    if (depth == kMaxDeviceDepth)
        return;
    for (const pugi::xml_node& embedded : device.child("deviceList").children())
        AddServices(embedded, context, items, depth + 1);
}

// Builds an empty SOAP request for the action "Get" plus the name: for TotalBytesSent the element
// is GetTotalBytesSent in the service's namespace.
QByteArray SoapBody(const QString& name) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/"
                          "encoding/\" xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                          "<s:Body>\n"
                          "<u:Get%1 xmlns:u=\"%2\" />\n"
                          "</s:Body>\n"
                          "</s:Envelope>\n")
        .arg(name, kWanCommonService)
        .toUtf8();
}

std::vector<QString> MachineAddresses() {
    std::vector<QString> addresses;
    // Collects every IPv4 address of every interface that NewIfList reports.
    const auto interfaces = NewIfList();
    for (const auto& item : *interfaces)
        for (uint32_t address : item->IPv4Addrs)
            addresses.push_back(IPAddrToStr(IPv4Addr(address)));
    return addresses;
}

} // namespace

// --- device description --------------------------------------------------------------------

TUPnPServiceList::TUPnPServiceList(const QString& location, const QString& host)
    : Location(location), Host(host), FetchTime(Now()) {}

void TUPnPServiceList::ParseDescription(const QByteArray& body) {
    pugi::xml_document document;
    // A body that does not parse, or one without a root or device element, leaves Items as it was.
    if (!document.load_buffer(body.constData(), static_cast<size_t>(body.size())))
        return;
    const pugi::xml_node root = document.document_element();
    if (!root)
        return;
    TDescriptionContext context;
    context.Base = ChildText(root, "URLBase");
    // Relative control URLs resolve against URLBase when given, and otherwise against the
    // description's own location.
    if (context.Base.isEmpty())
        context.Base = Location;
    context.Host = Host;
    const pugi::xml_node device = root.child("device");
    if (!device)
        return;
    context.TopName = ChildText(device, "friendlyName");
    AddServices(device, context, Items);
}

uint64_t UPnPCounterFromReply(const QByteArray& body, const QString& name) {
    pugi::xml_document document;
    if (!document.load_buffer(body.constData(), static_cast<size_t>(body.size())) ||
        !document.document_element())
        return 0;
    // local-name() ignores namespace prefixes, so New<name> is found at any depth whatever prefix
    // the gateway uses; the first match is taken.
    const QByteArray query = "//*[local-name()='New" + name.toLatin1() + "']";
    const pugi::xpath_node node = document.document_element().select_node(query.constData());
    if (!node)
        return 0;
    const QString text = QString::fromUtf8(node.node().child_value()).trimmed();
    bool ok = false;
    const uint64_t value = text.toULongLong(&ok);
    // "12345" gives 12345, while text that is not a number, or that starts with a sign, throws
    // with at most 40 of its characters. A missing element or a body that does not parse returns 0
    // instead.
    if (!ok || text.startsWith(u'-') || text.startsWith(u'+'))
        throw EVelquarError(QStringLiteral("The gateway answered %1 with \"%2\", not a counter")
                                .arg(name, text.left(40)));
    return value;
}

QString UPnPCheckedURL(const QString& url, const QString& host) {
    const QUrl parsed(url, QUrl::StrictMode);
    // Only http URLs with a host and no user info pass; anything else gives an empty string.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http") ||
        !parsed.userInfo().isEmpty() || parsed.host().isEmpty())
        return {};
    // The URL names the answering host by its address itself, never by a name.
    TIPAddr hostAddress;
    // The host must be an address, and the URL's host must equal its text form, so a reply cannot
    // send the request to another machine or to a host name.
    if (!StrToIPAddr(host, hostAddress) || parsed.host() != IPAddrToStr(hostAddress))
        return {};
    return parsed.toString(QUrl::FullyEncoded);
}

bool ParseSearchReply(const QByteArray& reply, QString& usn, QString& location) {
    usn.clear();
    location.clear();
    // When a header repeats, the last USN and Location lines win; both must be present.
    for (const QString& line : QString::fromUtf8(reply).split(u'\n')) {
        const QString value = HeaderValue(line, QLatin1StringView("USN:"));
        if (!value.isEmpty())
            usn = value;
        else if (const QString place = HeaderValue(line, QLatin1StringView("Location:"));
                 !place.isEmpty())
            location = place;
    }
    return !usn.isEmpty() && !location.isEmpty();
}

// --- search sockets ------------------------------------------------------------------------

// A UDP socket bound to one local address that sends the search and reads the replies.
class TUPnPDiscovery::TSearchSocket {
public:
    TSearchSocket(const QString& localAddress, const QString& target, uint16_t port) {
        // The local port stays 0, so the system picks one, and replies come back to that port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        fTarget.sin_family = AF_INET;
        fTarget.sin_port = htons(port);
        if (inet_pton(AF_INET, localAddress.toLatin1().constData(), &local.sin_addr) != 1 ||
            inet_pton(AF_INET, target.toLatin1().constData(), &fTarget.sin_addr) != 1)
            throw EVelquarError(QStringLiteral("Not an IPv4 address"));
        // Non-blocking, so Receive returns at once when nothing waits.
        fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fSocket < 0 || bind(fSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            Fail();
        // The search leaves through the interface that holds the address.
        if (setsockopt(fSocket, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr,
                       sizeof local.sin_addr) != 0)
            Fail();
    }
    ~TSearchSocket() {
        if (fSocket >= 0)
            close(fSocket);
    }
    TSearchSocket(const TSearchSocket&) = delete;
    TSearchSocket& operator=(const TSearchSocket&) = delete;

    void Send(const QByteArray& datagram) {
        sendto(fSocket, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&fTarget), sizeof fTarget);
    }

    // The next waiting datagram with its sender's address, or false when none waits.
    bool Receive(QByteArray& datagram, QString& sender) {
        // A longer datagram is cut to the buffer's size.
        char buffer[4096];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(fSocket, buffer, sizeof buffer, 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Also the normal result when no datagram is waiting on the non-blocking socket.
        if (length < 0)
            return false;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        datagram = QByteArray(buffer, length);
        sender = QString::fromLatin1(text);
        return true;
    }

private:
    [[noreturn]] void Fail() {
        // errno is saved first because close may change it.
        const int error = errno;
        if (fSocket >= 0)
            close(fSocket);
        throw EVelquarError(QString::fromLocal8Bit(strerror(error)));
    }

    int fSocket = -1;
    sockaddr_in fTarget{};
};

// --- discovery -----------------------------------------------------------------------------

TUPnPDiscovery::TUPnPDiscovery(TUPnPEndpoints endpoints) : fEndpoints(std::move(endpoints)) {
    // Without a given source, the search runs from every IPv4 address of the machine.
    if (!fEndpoints.LocalAddresses)
        fEndpoints.LocalAddresses = MachineAddresses;
}

TUPnPDiscovery::~TUPnPDiscovery() {
    // Stops and joins the thread before the sockets and the service lists are destroyed.
    TerminateAndWait();
}

void TUPnPDiscovery::DoExecute() {
    while (WaitForNextPass(fEndpoints.TickMs)) {
        // One failing search or reply must not end discovery for the rest of the run.
        try {
            // Replies are read on every tick, but a new search goes out only every kSearchTicks
            // ticks.
            if (fTicks % kSearchTicks == 0)
                Search();
            ReadReplies();
        } catch (const std::exception&) {
        }
        ++fTicks;
    }
}

void TUPnPDiscovery::Search() {
    // Sockets are rebuilt on each search, so addresses that appeared or vanished are followed;
    // replies still waiting on the old sockets are lost.
    fSockets.clear();
    for (const QString& address : fEndpoints.LocalAddresses()) {
        try {
            fSockets.push_back(std::make_unique<TSearchSocket>(address, fEndpoints.SearchAddress,
                                                               fEndpoints.SearchPort));
        } catch (const EVelquarError&) {
            // An address that cannot search is skipped.
        }
    }
    for (const auto& socket : fSockets)
        socket->Send(kSearchRequest);
    // Lists not refreshed for kPurgeSeconds are dropped here, once per search.
    Purge(Now());
}

void TUPnPDiscovery::ReadReplies() {
    QByteArray datagram;
    QString sender;
    int handled = 0;
    for (const auto& socket : fSockets) {
        // Terminated is checked between replies, so a stop request does not wait for up to 64
        // description fetches.
        while (handled < kMaxRepliesPerTick && !Terminated() && socket->Receive(datagram, sender)) {
            ++handled;
            try {
                HandleReply(datagram, sender);
            } catch (const std::exception&) {
                // A reply that cannot be handled is dropped; the others go on.
            }
        }
    }
}

void TUPnPDiscovery::HandleReply(const QByteArray& reply, const QString& host) {
    QString usn;
    QString location;
    if (!ParseSearchReply(reply, usn, location))
        return;
    // The list is stored even when the URL is refused or the fetch fails, holding no items; its
    // creation time is the fetch time Purge ages.
    auto list = std::make_unique<TUPnPServiceList>(location, host);
    const QString url = UPnPCheckedURL(location, host);
    if (!url.isEmpty()) {
        const THttpReply description = HttpRequest(url, kDescriptionTimeoutMs, kDescriptionCap,
                                                   nullptr, {}, [this] { return Terminated(); });
        if (description.Complete && description.Status == 200)
            list->ParseDescription(description.Body);
    }
    // The lock is taken only after the fetch, so readers of Services never wait on HTTP. A new
    // reply replaces the list under the same USN, which renews its age.
    std::lock_guard lock(Services);
    Services.Lists[usn] = std::move(list);
}

void TUPnPDiscovery::Purge(TDateTime now) {
    std::lock_guard lock(Services);
    std::erase_if(Services.Lists, [&](const auto& entry) {
        // The age is scaled by 86400 to turn days into seconds and truncated: an age of 3.9
        // seconds counts as 3.
        return std::trunc((now - entry.second->FetchTime) * 86400.0) > kPurgeSeconds;
    });
}

// Created and started on the first call from a copy of gEndpoints; endpoints set later do not
// reach an instance that already runs.
TUPnPDiscovery& UPnPDiscovery() {
    std::lock_guard lock(gDiscoveryLock);
    if (!gDiscovery) {
        gDiscovery = std::make_unique<TUPnPDiscovery>(gEndpoints);
        gDiscovery->start();
    }
    return *gDiscovery;
}

void FreeUPnPDiscovery() {
    // Taken out under the lock but destroyed after it is released, so waiting for the thread to
    // end does not block other callers; the next UPnPDiscovery call starts a new one.
    std::unique_ptr<TUPnPDiscovery> discovery;
    {
        std::lock_guard lock(gDiscoveryLock);
        discovery = std::move(gDiscovery);
    }
}

void SetUPnPEndpoints(TUPnPEndpoints endpoints) {
    std::lock_guard lock(gDiscoveryLock);
    gEndpoints = std::move(endpoints);
}

// --- counters ------------------------------------------------------------------------------

uint64_t UPnPQueryCounter(const TUPnPServiceItem& item, const QString& name,
                          const std::function<bool()>& aborted) {
    // The control URL from a description is checked again, against the host that answered the
    // search.
    const QString url = UPnPCheckedURL(item.ControlURL, item.Host);
    if (url.isEmpty())
        throw EVelquarError(
            QStringLiteral("The gateway's control URL does not lead to %1").arg(item.Host));
    const QByteArray body = SoapBody(name);
    const QList<QByteArray> headers = {"Content-Type: text/xml",
                                       "SOAPAction: \"" + kWanCommonService.toLatin1() + "#Get" +
                                           name.toLatin1() + '"'};
    const THttpReply reply =
        HttpRequest(url, kActionTimeoutMs, kActionReplyCap, &body, headers, aborted);
    // A nonzero status names the HTTP error; status 0 means no answer arrived at all.
    if (!reply.Complete || reply.Status != 200)
        throw EVelquarError(reply.Status ? QStringLiteral("The gateway answered %1 with status %2")
                                               .arg(name)
                                               .arg(reply.Status)
                                         : QStringLiteral("The gateway does not answer"));
    return UPnPCounterFromReply(reply.Body, name);
}

uint32_t UPnPGetTotalBytesReceived(const TUPnPServiceItem& item,
                                   const std::function<bool()>& aborted) {
    // The counter is cut to its low 32 bits: 4294967301 (2^32 + 5) becomes 5. The three functions
    // below do the same.
    return static_cast<uint32_t>(
        UPnPQueryCounter(item, QStringLiteral("TotalBytesReceived"), aborted));
}

uint32_t UPnPGetTotalBytesSent(const TUPnPServiceItem& item, const std::function<bool()>& aborted) {
    return static_cast<uint32_t>(UPnPQueryCounter(item, QStringLiteral("TotalBytesSent"), aborted));
}

uint32_t UPnPGetTotalPacketsReceived(const TUPnPServiceItem& item,
                                     const std::function<bool()>& aborted) {
    return static_cast<uint32_t>(
        UPnPQueryCounter(item, QStringLiteral("TotalPacketsReceived"), aborted));
}

uint32_t UPnPGetTotalPacketsSent(const TUPnPServiceItem& item,
                                 const std::function<bool()>& aborted) {
    return static_cast<uint32_t>(
        UPnPQueryCounter(item, QStringLiteral("TotalPacketsSent"), aborted));
}
