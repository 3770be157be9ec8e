/*
 * Gives the platform-independent socket table its text, hashing, equality, filtering and ordering.
 * Refresh clears the items, lets the platform's Fill hand each socket to Add, where the filters
 * drop what is not wanted, and then sorts. Less orders first by the key SortMode picks, then by
 * protocol, state and both ends. stable_sort keeps Fill's order for items that tie on every key.
 */
#include "NetUtil.NetStat.h"

#include <algorithm>
#include <array>
#include <zlib.h>

namespace {

// Indexed by TNetStatTcpState value; tsNone is index 0 and gives the empty text.
const std::array<const char*, 12> kStateTexts = {
    "",         "CLOSED",    "LISTENING",  "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
    "FIN_WAIT", "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT",
};

QString EndpointToStr(const TIPAddr& address, uint16_t port) {
    const QString text = IPAddrToStr(address);
    const QString host = address.Family == atIPv6 ? u'[' + text + u']' : text;
    return host + u':' + QString::number(port);
}

// The CRC-32 of zlib, fed value by value.
class TCrc32 {
public:
    template <class T> void Feed(const T& value) {
        fCrc = crc32(fCrc, reinterpret_cast<const Bytef*>(&value), sizeof(T));
    }
    void FeedText(const QString& text) {
        // Empty text feeds no bytes; Equals still tells such items apart.
        if (text.isEmpty())
            return;
        const QByteArray bytes = text.toUtf8();
        fCrc = crc32(fCrc, reinterpret_cast<const Bytef*>(bytes.constData()),
                     static_cast<uInt>(bytes.size()));
    }
    uint32_t Value() const { return static_cast<uint32_t>(fCrc); }

private:
    // zlib's crc32 with a null buffer returns the starting value of a CRC.
    uLong fCrc = crc32(0, nullptr, 0);
};

char16_t AsciiLower(QChar c) {
    const char16_t u = c.unicode();
    // Only A to Z are folded, so non-ASCII letters compare by code unit.
    return u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u;
}

// Negative, 0 or positive; only ASCII letters are folded.
int CompareTextAsciiNoCase(const QString& a, const QString& b) {
    // The shared prefix is compared first, then a shorter text sorts first. For example, "ssh"
    // against "SSHD" gives -1, and "abc" against "ABD" gives -1 at c < d.
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t x = AsciiLower(a[i]);
        const char16_t y = AsciiLower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class T> int Compare3(T a, T b) {
    // Uses operator< alone, so enums and unsigned values compare without subtracting.
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

QString TcpStateToStr(TNetStatTcpState state) {
    // A value of 12 or more gives empty text instead of reading past the table.
    return state < kStateTexts.size() ? QString::fromLatin1(kStateTexts[state]) : QString();
}

QString TNetStatItem::LocalEndpointToStr() const {
    return EndpointToStr(LocalAddr, LocalPort);
}

QString TNetStatItem::RemoteEndpointToStr() const {
    return Protocol == npUDP ? QStringLiteral("*:*") : EndpointToStr(RemoteAddr, RemotePort);
}

QString TNetStatItem::StateToStr() const {
    return TcpStateToStr(State);
}

uint32_t TNetStatItem::GetHashCode() const {
    // TIPAddr is zeroed on construction and has no padding: its bytes are its value.
    TCrc32 crc;
    crc.Feed(Protocol);
    crc.Feed(State);
    crc.Feed(LocalAddr);
    crc.Feed(RemoteAddr);
    crc.Feed(LocalPort);
    crc.Feed(RemotePort);
    crc.Feed(Pid);
    crc.Feed(ProcessStart);
    crc.FeedText(ProcessPath);
    crc.FeedText(ProcessName);
    return crc.Value();
}

bool TNetStatItem::Equals(const TNetStatItem& other) const {
    return Protocol == other.Protocol && State == other.State &&
           SameIPAddr(LocalAddr, other.LocalAddr) && SameIPAddr(RemoteAddr, other.RemoteAddr) &&
           LocalPort == other.LocalPort && RemotePort == other.RemotePort && Pid == other.Pid &&
           ProcessStart == other.ProcessStart && ProcessName == other.ProcessName &&
           ProcessPath == other.ProcessPath;
}

void TNetStat::Refresh() {
    Clear();
    Fill();
    Sort();
}

void TNetStat::Add(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
                   uint16_t remotePort, TNetProtocol protocol, TNetStatTcpState state, uint32_t pid,
                   const QString& name, const QString& path) {
    // A loopback address at either end, or an unbound local port, drops the socket before anything
    // else is checked.
    if (localPort == 0 || IsLoopbackIPAddr(localAddr) || IsLoopbackIPAddr(remoteAddr))
        return;
    if (HideUnknownProcess && name.isEmpty() && path.isEmpty())
        return;
    // The mask bit is the state value. For example, StateMask 0x4 (bit tsListen) keeps only
    // listening TCP sockets, and TIME_WAIT (11) needs bit 0x800. UDP skips this test.
    if (protocol == npTCP && StateMask != 0 && (StateMask & (1u << state)) == 0)
        return;
    auto item = std::make_unique<TNetStatItem>();
    item->LocalAddr = localAddr;
    item->RemoteAddr = remoteAddr;
    item->LocalPort = localPort;
    item->RemotePort = remotePort;
    item->Protocol = protocol;
    item->State = state;
    item->Pid = pid;
    item->ProcessName = name;
    item->ProcessPath = path;
    fItems.push_back(std::move(item));
}

bool TNetStat::Less(const TNetStatItem& a, const TNetStatItem& b) const {
    int order = 0;
    // Any other SortMode leaves order 0, so only the tie-breakers decide.
    if (SortMode == 0)
        order = Compare3(a.Pid, b.Pid);
    else if (SortMode == 1)
        order = CompareTextAsciiNoCase(a.ProcessName, b.ProcessName);
    // Every tie-breaker is computed up front; the first non-zero one after the key decides.
    for (const int next :
         {Compare3(a.Protocol, b.Protocol), Compare3(a.State, b.State),
          CompareIPAddr(a.LocalAddr, b.LocalAddr), Compare3(a.LocalPort, b.LocalPort),
          CompareIPAddr(a.RemoteAddr, b.RemoteAddr), Compare3(a.RemotePort, b.RemotePort)})
        if (order == 0)
            order = next;
    return order < 0;
}

void TNetStat::Sort() {
    // stable_sort keeps Fill's order for items equal on every key.
    std::stable_sort(fItems.begin(), fItems.end(),
                     [this](const auto& a, const auto& b) { return Less(*a, *b); });
}
