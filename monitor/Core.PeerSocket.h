#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

// An IPv4 endpoint, address and port in host byte order.
struct TSocketAddr {
    uint32_t Address = 0;
    uint16_t Port = 0;
};

struct TDatagram {
    QByteArray Data;
    TSocketAddr From;
};

// A non-blocking IPv4 socket that owns its descriptor. Every wait also watches a cancel
// event, so Cancel() from another thread makes a waiting call return at once. Failures are
// results (false or empty), never exceptions.
class TPeerSocket {
public:
    enum TKind { skUdp, skTcp };

    explicit TPeerSocket(TKind kind);
    ~TPeerSocket();
    TPeerSocket(const TPeerSocket&) = delete;
    TPeerSocket& operator=(const TPeerSocket&) = delete;

    bool Valid() const { return fHandle >= 0; }
    // Makes every present and later wait return false; safe from any thread.
    void Cancel();
    // Closes the connection now (the peer sees its end); used by the owning thread only.
    void Close();
    bool Cancelled() const;

    // Binds to 0.0.0.0 on the port (address reuse on; broadcasts allowed for UDP).
    bool Bind(uint16_t port);
    bool Listen();
    // A connection accepted within the time-out, or nothing.
    std::unique_ptr<TPeerSocket> Accept(int timeoutMs, TSocketAddr& from);
    bool Connect(const TSocketAddr& to, int timeoutMs);
    bool SendAll(const QByteArray& data, int timeoutMs);
    // Exactly size bytes within the time-out (all of it), or nothing.
    std::optional<QByteArray> ReceiveExact(qsizetype size, int timeoutMs);
    bool SendTo(const QByteArray& data, const TSocketAddr& to);
    // One datagram (its whole length, up to maxSize + 1 to show oversize) within the time-out.
    std::optional<TDatagram> ReceiveFrom(int maxSize, int timeoutMs);

private:
    TPeerSocket(int handle, int cancelHandle);
    // True when the socket is ready for the events before the deadline and not cancelled.
    bool WaitFor(short events, int64_t deadlineMs);

    int fHandle = -1;
    int fCancelHandle = -1;
};
