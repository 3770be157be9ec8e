#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// One WAN counter service of a gateway's device description.
struct TUPnPServiceItem {
    QString ServiceId;
    // Absolute http:// URL on Host.
    QString ControlURL;
    // Friendly name of the description's top device (of the service's own device when the
    // top one has none).
    QString FriendlyName;
    // Address of the gateway that answered the search: the only host requests go to.
    QString Host;
};

// The WAN counter services of one device description, keyed by device UDN.
class TUPnPServiceList {
public:
    TUPnPServiceList(const QString& location, const QString& host);

    QString Location;
    QString Host;
    // When the list was made, just before the description was requested.
    TDateTime FetchTime;
    QMap<QString, TUPnPServiceItem> Items;

    // Adds the services of a description document; a document that does not parse adds
    // nothing. A second service under one UDN is ignored.
    void ParseDescription(const QByteArray& body);
};

// Where searches go and which local addresses they leave from; tests point them at loopback.
struct TUPnPEndpoints {
    QString SearchAddress = QStringLiteral("239.255.255.250");
    uint16_t SearchPort = 1900;
    // Dotted IPv4 addresses to search from; by default every address of this machine's
    // running interfaces.
    std::function<std::vector<QString>()> LocalAddresses;
    // Between ticks; a search goes out every kSearchTicks ticks, the first on the first.
    int TickMs = 1000;
};

// Finds internet gateway devices with SSDP and keeps their WAN counter services. The thread
// searches on its first tick and every 60 ticks after, reads replies every tick and drops a
// gateway that has not answered for 300 seconds.
class TUPnPDiscovery : public TWaitableThread {
public:
    static constexpr int kSearchTicks = 60;
    static constexpr int kPurgeSeconds = 299;

    // The tree of discovered services: device lists keyed by USN. Hold its lock (it is
    // BasicLockable) while reading it and copy what is needed before unlocking.
    class TServiceRoot {
    public:
        void lock() { fMutex.lock(); }
        void unlock() { fMutex.unlock(); }
        std::map<QString, std::unique_ptr<TUPnPServiceList>> Lists;

    private:
        std::mutex fMutex;
    };

    explicit TUPnPDiscovery(TUPnPEndpoints endpoints = {});
    ~TUPnPDiscovery() override;

    TServiceRoot Services;
    // Ticks so far.
    int Ticks() const { return fTicks.load(); }

    // Drops the lists fetched more than kPurgeSeconds before `now`.
    void Purge(TDateTime now);
    // Handles one SSDP reply from the host: fetches and parses its description outside the
    // tree's lock, then stores the list under the reply's USN.
    void HandleReply(const QByteArray& reply, const QString& host);

protected:
    void DoExecute() override;

private:
    class TSearchSocket;

    void Search();
    void ReadReplies();

    TUPnPEndpoints fEndpoints;
    std::vector<std::unique_ptr<TSearchSocket>> fSockets;
    std::atomic<int> fTicks{0};
};

// The process-wide discovery, made and started on first use from any thread.
TUPnPDiscovery& UPnPDiscovery();
// Stops and frees it; at shutdown, after every UPnP poll thread has stopped.
void FreeUPnPDiscovery();
// Tests: the endpoints the process-wide discovery is made with.
void SetUPnPEndpoints(TUPnPEndpoints endpoints);

// One SOAP action "Get" + name on the service; the counter's value. Raises EVelquarError
// when the request fails or is abandoned (`aborted` said so), the answer is not 200, or the
// counter text is not a number of 0 or more. A reply without the counter gives 0.
uint64_t UPnPQueryCounter(const TUPnPServiceItem& item, const QString& name,
                          const std::function<bool()>& aborted = {});
uint32_t UPnPGetTotalBytesReceived(const TUPnPServiceItem& item,
                                   const std::function<bool()>& aborted = {});
uint32_t UPnPGetTotalBytesSent(const TUPnPServiceItem& item,
                               const std::function<bool()>& aborted = {});
uint32_t UPnPGetTotalPacketsReceived(const TUPnPServiceItem& item,
                                     const std::function<bool()>& aborted = {});
uint32_t UPnPGetTotalPacketsSent(const TUPnPServiceItem& item,
                                 const std::function<bool()>& aborted = {});

// The USN and Location headers of an SSDP search reply; false when either is missing.
bool ParseSearchReply(const QByteArray& reply, QString& usn, QString& location);

// The counter's value in a SOAP reply to "Get" + name; 0 when the reply has none. Raises
// EVelquarError when the counter text is not a number of 0 or more.
uint64_t UPnPCounterFromReply(const QByteArray& body, const QString& name);

// The http:// URL when it names exactly that host, else empty: descriptions and control
// URLs are fetched from the gateway that answered and nowhere else.
QString UPnPCheckedURL(const QString& url, const QString& host);
