#pragma once

#include "NetUtil.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

enum TNetProtocol : uint8_t { npTCP = 0, npUDP = 1 };

// TCP states as the connection lists show them; tsNone for UDP sockets.
enum TNetStatTcpState : uint8_t {
    tsNone = 0,
    tsClosed = 1,
    tsListen = 2,
    tsSynSent = 3,
    tsSynRecv = 4,
    tsEstab = 5,
    tsFinWait1 = 6,
    tsFinWait2 = 7,
    tsCloseWait = 8,
    tsClosing = 9,
    tsLastAck = 10,
    tsTimeWait = 11,
};

// One socket with its owning process. Copying copies every field.
class TNetStatItem {
public:
    TIPAddr LocalAddr;
    // Unspecified for listening and unconnected sockets.
    TIPAddr RemoteAddr;
    // Host byte order.
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    TNetProtocol Protocol = npTCP;
    TNetStatTcpState State = tsNone;
    uint32_t Pid = 0;
    // When the owner started (clock ticks after boot): tells a reused Pid apart; 0 unknown.
    uint64_t ProcessStart = 0;
    // The last component of ProcessPath.
    QString ProcessName;
    // Empty when the owner's executable could not be read.
    QString ProcessPath;

    // "address:port", "[address]:port" for IPv6.
    QString LocalEndpointToStr() const;
    // "*:*" for UDP, else as LocalEndpointToStr.
    QString RemoteEndpointToStr() const;
    QString StateToStr() const;
    // CRC-32 over every field; equal items hash equally.
    uint32_t GetHashCode() const;
    bool Equals(const TNetStatItem& other) const;
};

// The text of a state: "LISTENING", "ESTABLISHED", ...; empty for tsNone.
QString TcpStateToStr(TNetStatTcpState state);

// A snapshot of the machine's TCP and UDP sockets. Owns its items; Refresh replaces them,
// so item addresses stay valid until the next Refresh. Made by NewNetStat.
class TNetStat {
public:
    TNetStat() = default;
    virtual ~TNetStat() = default;
    TNetStat(const TNetStat&) = delete;
    TNetStat& operator=(const TNetStat&) = delete;

    // Leaves out sockets whose owner has neither name nor path.
    bool HideUnknownProcess = false;
    // 0: by process id, 1: by process name ignoring ASCII case, else neither; then by the
    // socket's protocol, state and ends.
    uint8_t SortMode = 0;
    // Bit n keeps TCP sockets in state n; 0 keeps every state. UDP sockets always stay.
    uint16_t StateMask = 0;

    // Clears the list, fills it and sorts it.
    void Refresh();
    // Appends a socket unless a filter leaves it out: a local port 0, a loopback end
    // (127.0.0.1 or ::1), an unknown owner while HideUnknownProcess is set, or a TCP
    // state outside StateMask.
    void Add(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
             uint16_t remotePort, TNetProtocol protocol, TNetStatTcpState state, uint32_t pid,
             const QString& name, const QString& path);
    void Sort();
    void Clear() { fItems.clear(); }

    int Count() const { return static_cast<int>(fItems.size()); }
    TNetStatItem& operator[](int index) const { return *fItems.at(index); }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

protected:
    // Adds the machine's sockets through Add.
    virtual void Fill() = 0;

private:
    bool Less(const TNetStatItem& a, const TNetStatItem& b) const;

    std::vector<std::unique_ptr<TNetStatItem>> fItems;
};

// A new, empty table of this platform; the caller sets the options.
std::unique_ptr<TNetStat> NewNetStat();
