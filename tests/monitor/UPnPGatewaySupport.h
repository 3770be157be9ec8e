#pragma once

// A scripted internet gateway on a loopback address for the UPnP tests: answers searches
// over UDP and serves descriptions and SOAP actions over HTTP, each through a handler the
// test sets.

#include "Core.UPnP.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct THttpAnswer {
    THttpAnswer(int status = 200, QByteArray body = {}, QByteArray headers = {}, int delayMs = 0)
        : Status(status), Body(std::move(body)), Headers(std::move(headers)), DelayMs(delayMs) {}

    int Status = 200;
    QByteArray Body;
    // Extra header lines, each ended by "\r\n".
    QByteArray Headers;
    // Waits this long before answering.
    int DelayMs = 0;
};

struct THttpRequestSeen {
    QByteArray Method;
    QByteArray Path;
    QByteArray Headers;
    QByteArray Body;
};

class ScriptedGateway {
public:
    // Listens on the loopback address (127.x.y.z).
    explicit ScriptedGateway(const QString& host);
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    QString Host() const { return fHost; }
    uint16_t SsdpPort() const { return fSsdpPort; }
    uint16_t HttpPort() const { return fHttpPort; }
    // "http://host:port" + path.
    QString Url(const QString& path) const;

    // The datagrams to answer a search with; by default one reply with USN and LOCATION of
    // "/desc.xml".
    void SetSearchReplies(std::vector<QByteArray> replies);
    void SetHttpHandler(std::function<THttpAnswer(const THttpRequestSeen&)> handler);
    std::vector<THttpRequestSeen> Requests() const;
    int Searches() const { return fSearches; }

    // A search reply with these headers.
    static QByteArray SearchReply(const QString& usn, const QString& location,
                                  const char* locationHeader = "LOCATION");
    // A SOAP answer with one element New<name> holding the text.
    static QByteArray CounterReply(const QString& name, const QString& text);
    // A description whose top device (friendly name) holds a WAN device that holds a WAN
    // connection device (UDN `wanUdn`) with the WAN counter service.
    static QByteArray Description(const QString& friendlyName, const QString& wanUdn,
                                  const QString& controlURL, const QString& urlBase = {});

private:
    void ServeSsdp();
    void ServeHttp();
    void Answer(int connection);

    QString fHost;
    int fSsdpSocket = -1;
    int fHttpSocket = -1;
    uint16_t fSsdpPort = 0;
    uint16_t fHttpPort = 0;
    std::atomic<bool> fStop{false};
    std::atomic<int> fSearches{0};
    mutable std::mutex fMutex;
    std::vector<QByteArray> fReplies;
    std::function<THttpAnswer(const THttpRequestSeen&)> fHandler;
    std::vector<THttpRequestSeen> fRequests;
    std::thread fSsdpThread;
    std::thread fHttpThread;
};

// Counters a gateway handler answers with, by action name ("GetTotalBytesSent", ...).
THttpAnswer CounterAnswer(const THttpRequestSeen& request, uint64_t bytesSent,
                          uint64_t bytesReceived, uint64_t packetsSent, uint64_t packetsReceived);
