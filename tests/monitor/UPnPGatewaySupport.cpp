/*
 * Fakes an internet gateway for the UPnP tests on two sockets bound to one loopback host, each
 * served by its own thread. ServeSsdp answers every M-SEARCH datagram with the current list of
 * search replies. ServeHttp takes one connection at a time: it reads the request, logs it, asks
 * the test's handler for an answer, sends it and closes the connection. fMutex guards the replies,
 * handler and request log shared between the test thread and the serving threads. The static
 * builders and CounterAnswer produce the search replies, descriptions and SOAP answers the tests
 * script with.
 */
#include "UPnPGatewaySupport.h"

#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The address has port 0, so the kernel chooses the port, which is written to port. If bind fails,
// port keeps its old value.
int BoundSocket(int type, const QString& host, uint16_t& port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fd;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool Readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) > 0;
}

// Reads a request with its Content-Length body, or what came within a second.
QByteArray ReadRequest(int connection) {
    QByteArray data;
    char buffer[4096];
    // Stops on one second of silence, on close or error, or once the headers and Content-Length
    // bytes of body have arrived. With the blank line at index 200 and a length of 50, that is 254
    // bytes.
    while (Readable(connection, 1000)) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, n);
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        qsizetype length = 0;
        for (const QByteArray& line : data.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (data.size() >= end + 4 + length)
            break;
    }
    return data;
}

void SendAll(int fd, const QByteArray& data) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. Any failure
        // ends the send.
        const ssize_t n = send(fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

} // namespace

ScriptedGateway::ScriptedGateway(const QString& host) : fHost(host) {
    // Both sockets are bound and the HTTP one is listening before the threads start, so a test can
    // use the ports as soon as the constructor returns.
    fSsdpSocket = BoundSocket(SOCK_DGRAM, host, fSsdpPort);
    fHttpSocket = BoundSocket(SOCK_STREAM, host, fHttpPort);
    listen(fHttpSocket, 16);
    fReplies = {SearchReply(QStringLiteral("uuid:gw-1::urn:schemas-upnp-org:device:"
                                           "InternetGatewayDevice:1"),
                            Url(QStringLiteral("/desc.xml")))};
    fSsdpThread = std::thread([this] { ServeSsdp(); });
    fHttpThread = std::thread([this] { ServeHttp(); });
}

ScriptedGateway::~ScriptedGateway() {
    // Each thread polls every 20 ms, so it sees the flag promptly. The sockets are closed only
    // after both threads have been joined.
    fStop = true;
    fSsdpThread.join();
    fHttpThread.join();
    close(fSsdpSocket);
    close(fHttpSocket);
}

QString ScriptedGateway::Url(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(fHost).arg(fHttpPort).arg(path);
}

void ScriptedGateway::SetSearchReplies(std::vector<QByteArray> replies) {
    std::lock_guard lock(fMutex);
    fReplies = std::move(replies);
}

void ScriptedGateway::SetHttpHandler(std::function<THttpAnswer(const THttpRequestSeen&)> handler) {
    std::lock_guard lock(fMutex);
    fHandler = std::move(handler);
}

std::vector<THttpRequestSeen> ScriptedGateway::Requests() const {
    std::lock_guard lock(fMutex);
    return fRequests;
}

void ScriptedGateway::ServeSsdp() {
    while (!fStop) {
        if (!Readable(fSsdpSocket, 20))
            continue;
        char buffer[2048];
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t n = recvfrom(fSsdpSocket, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &length);
        // Only datagrams whose first line is exactly the M-SEARCH request line are counted and
        // answered.
        if (n <= 0 || !QByteArray(buffer, n).startsWith("M-SEARCH * HTTP/1.1\r\n"))
            continue;
        ++fSearches;
        std::vector<QByteArray> replies;
        {
            std::lock_guard lock(fMutex);
            // The replies are copied under the lock, so sending happens without holding it.
            replies = fReplies;
        }
        for (const QByteArray& reply : replies)
            sendto(fSsdpSocket, reply.constData(), reply.size(), 0,
                   reinterpret_cast<sockaddr*>(&peer), length);
    }
}

void ScriptedGateway::ServeHttp() {
    while (!fStop) {
        if (!Readable(fHttpSocket, 20))
            continue;
        const int connection = accept4(fHttpSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Connections are answered one after another, so a slow handler or delay holds up the next
        // request.
        Answer(connection);
        close(connection);
    }
}

void ScriptedGateway::Answer(int connection) {
    const QByteArray data = ReadRequest(connection);
    const qsizetype end = data.indexOf("\r\n\r\n");
    THttpRequestSeen request;
    // From "GET /desc.xml HTTP/1.1", the first two fields are the method and the path.
    const QList<QByteArray> start = data.left(data.indexOf("\r\n")).split(' ');
    request.Method = start.value(0);
    request.Path = start.value(1);
    // Headers keeps everything before the blank line, the request line included.
    request.Headers = data.left(end);
    request.Body = end < 0 ? QByteArray() : data.mid(end + 4);
    std::function<THttpAnswer(const THttpRequestSeen&)> handler;
    {
        std::lock_guard lock(fMutex);
        // The request is logged before its answer is sent, and the handler runs outside the lock,
        // so it can call back into this class.
        fRequests.push_back(request);
        handler = fHandler;
    }
    const THttpAnswer answer = handler ? handler(request) : THttpAnswer{404, {}, {}, 0};
    // The delay is slept in 20 ms steps and cut short when the gateway is stopping, so destruction
    // does not wait out a long delay.
    for (int waited = 0; waited < answer.DelayMs && !fStop; waited += 20)
        QThread::msleep(20);
    // The reason phrase is always "Status". Content-Length comes from the body, and the extra
    // headers go last, just before the blank line.
    SendAll(connection, "HTTP/1.1 " + QByteArray::number(answer.Status) +
                            " Status\r\nContent-Type: text/xml\r\nContent-Length: " +
                            QByteArray::number(answer.Body.size()) + "\r\nConnection: close\r\n" +
                            answer.Headers + "\r\n" + answer.Body);
}

QByteArray ScriptedGateway::SearchReply(const QString& usn, const QString& location,
                                        const char* locationHeader) {
    // locationHeader lets tests vary the spelling of the LOCATION header.
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:"
           "InternetGatewayDevice:1\r\nUSN: " +
           usn.toUtf8() + "\r\n" + locationHeader + ": " + location.toUtf8() +
           "\r\nSERVER: scripted/1.0 UPnP/1.1\r\n\r\n";
}

QByteArray ScriptedGateway::CounterReply(const QString& name, const QString& text) {
    // With name "TotalBytesSent", the answer holds a NewTotalBytesSent element inside
    // GetTotalBytesSentResponse.
    return QStringLiteral("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas."
                          "xmlsoap.org/soap/envelope/\"><s:Body><u:Get%1Response xmlns:u=\"urn:"
                          "schemas-upnp-org:service:WANCommonInterfaceConfig:1\"><New%1>%2</New%1>"
                          "</u:Get%1Response></s:Body></s:Envelope>")
        .arg(name, text)
        .toUtf8();
}

QByteArray ScriptedGateway::Description(const QString& friendlyName, const QString& wanUdn,
                                        const QString& controlURL, const QString& urlBase) {
    // An empty urlBase leaves out the URLBase element entirely.
    const QString base =
        urlBase.isEmpty() ? QString() : QStringLiteral("<URLBase>%1</URLBase>").arg(urlBase);
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">%1"
               "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
               "</deviceType><friendlyName>%2</friendlyName><UDN>uuid:top</UDN><deviceList>"
               "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
               "<friendlyName>WANDevice</friendlyName><UDN>uuid:wan-device</UDN><deviceList>"
               "<device><friendlyName>WANConnectionDevice</friendlyName><UDN>%3</UDN>"
               "<serviceList><service><serviceType>urn:schemas-upnp-org:service:"
               "WANCommonInterfaceConfig:1</serviceType><serviceId>urn:upnp-org:serviceId:"
               "WANCommonIFC1</serviceId><controlURL>%4</controlURL></service></serviceList>"
               "</device></deviceList></device></deviceList></device></root>")
        .arg(base, friendlyName, wanUdn, controlURL)
        .toUtf8();
}

THttpAnswer CounterAnswer(const THttpRequestSeen& request, uint64_t bytesSent,
                          uint64_t bytesReceived, uint64_t packetsSent, uint64_t packetsReceived) {
    // The SOAPAction header ends with "#" plus the action name and a closing quote. Matching
    // through that quote keeps, for example, GetTotalBytesSent from matching a longer action name.
    const std::pair<const char*, uint64_t> counters[] = {{"TotalBytesSent", bytesSent},
                                                         {"TotalBytesReceived", bytesReceived},
                                                         {"TotalPacketsSent", packetsSent},
                                                         {"TotalPacketsReceived", packetsReceived}};
    for (const auto& [name, value] : counters)
        if (request.Headers.contains(QByteArray("#Get") + name + '"'))
            return {200,
                    ScriptedGateway::CounterReply(QLatin1String(name), QString::number(value)),
                    {},
                    0};
    // Any other action is answered with status 500 and an empty body.
    return {500, {}, {}, 0};
}
