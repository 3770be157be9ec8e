#include "Core.ProcessTrack.Linux.h"

#include "Core.Common.h"
#include "Core.Lang.h"
#include "General.FastHash.h"
#include "NetUtil.CaptureSocket.Linux.h"
#include "NetUtil.NetStat.Linux.h"
#include "NetUtil.Netlink.Linux.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

namespace {

constexpr uint64_t kSignalIntervalMs = 20;
constexpr uint64_t kRefusalReuseMs = 2000;
// Longer than the helper takes to hand over a flow's counts.
constexpr uint64_t kDepartureGraceMs = 1000;
// A flow that no socket took is looked for again after this long.
constexpr uint64_t kSocketlessRecheckMs = 10000;
constexpr size_t kMaxSocketless = 65536;
// Messages of the helper read at once, before their new connections are posted to the owner
// search.
constexpr int kMessagesPerRead = 64;
// A helper that cannot be started again is tried again this often.
constexpr int kRestartRetryMs = 1000;

// TCP states whose sockets carry data or wait for it: all but TIME_WAIT and CLOSE (none of
// which belong to a process).
constexpr uint32_t kTcpStateMask = 0xFFF & ~((1u << 6) | (1u << 7) | 1u);
// States of a connection without a descriptor that waits to be accepted (SYN_RECV,
// ESTABLISHED, CLOSE_WAIT); in the others a socket without one was closed by its owner.
constexpr uint32_t kAcceptQueueStates = (1u << 3) | (1u << 1) | (1u << 8);
constexpr uint8_t kKernelTcpListen = 10;

bool InRanges(const TIPAddr& address, const TIPAddrPairList& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TIPAddrPair& range) {
        return IPAddrInRange(address, range.First, range.Last);
    });
}

bool SameIPv6Network(const TIPAddr& a, const TIPAddr& b) {
    return a.Family == atIPv6 && b.Family == atIPv6 &&
           std::memcmp(a.V6.data(), b.V6.data(), 8) == 0;
}

// Why capture cannot run here (an errno value), or none. Asking the helper starts a process:
// an answer is reused for a moment, then asked again (a helper granted meanwhile is found
// when applications mode is switched on).
std::optional<int> CaptureRefusal() {
    static std::mutex lock;
    static uint64_t askedMs = 0;
    static std::optional<int> refusal;
    std::lock_guard guard(lock);
    const uint64_t nowMs = MonotonicMs();
    if (askedMs != 0 && nowMs - askedMs < kRefusalReuseMs)
        return refusal;
    TCaptureHelperProcess probe;
    const int error = probe.Start(FindCaptureHelper());
    refusal = error != 0 ? std::optional(error) : std::nullopt;
    askedMs = MonotonicMs();
    return refusal;
}

} // namespace

QString CaptureRefusalText(int error) {
    if (error == ENOENT)
        return Language().Translate(QStringLiteral(
            "Applications cannot be monitored: the capture helper velquar-capture is not "
            "installed"));
    if (error == EBUSY)
        return Language().TranslateFormat(
            QStringLiteral("Applications cannot be monitored: this login already runs %s capture "
                           "helpers, as many as it may"),
            {QString::number(kHelpersPerLogin)});
    return Language().TranslateFormat(
        QStringLiteral("Applications cannot be monitored: only the members of the group velquar "
                       "may capture packets (%s)"),
        {QString::fromLocal8Bit(std::strerror(error))});
}

uint64_t CaptureKey(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
                    uint16_t remotePort, TNetProtocol protocol) {
    // TIPAddr has no padding and is zero-filled: its bytes are its value.
    std::array<uint8_t, 2 * sizeof(TIPAddr) + 5> tuple;
    std::memcpy(tuple.data(), &localAddr, sizeof(TIPAddr));
    std::memcpy(tuple.data() + sizeof(TIPAddr), &remoteAddr, sizeof(TIPAddr));
    uint8_t* tail = tuple.data() + 2 * sizeof(TIPAddr);
    tail[0] = uint8_t(localPort);
    tail[1] = uint8_t(localPort >> 8);
    tail[2] = uint8_t(remotePort);
    tail[3] = uint8_t(remotePort >> 8);
    tail[4] = uint8_t(protocol);
    return TFastHash64::Hash(tuple.data(), tuple.size());
}

bool CountsAsInternet(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                      const TIPAddrPairList& customRanges) {
    if (!customRanges.empty())
        return !(InRanges(localAddr, customRanges) && InRanges(remoteAddr, customRanges));
    return (IsPublicIPAddr(localAddr) || IsPublicIPAddr(remoteAddr)) &&
           !SameIPv6Network(localAddr, remoteAddr);
}

bool AttributesConnection(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                          TNetProtocol protocol, const TIPAddrPairList& customRanges) {
    if (customRanges.empty() && (IsPublicIPAddr(localAddr) || IsPublicIPAddr(remoteAddr)) &&
        SameIPv6Network(localAddr, remoteAddr))
        return false;
    return protocol == npUDP || CountsAsInternet(localAddr, remoteAddr, customRanges);
}

bool GivesAnEntry(const TNetStatItemIo& io, const TIPAddrPairList& customRanges) {
    // The capture gives a socket only bytes that count.
    const bool carried = io.RxBytes != 0 || io.TxBytes != 0;
    return carried || AttributesConnection(io.Socket.LocalAddr, io.Socket.RemoteAddr,
                                           io.Socket.Protocol, customRanges);
}

namespace {

// Whether a socket's traffic counts; for sockets open to any remote end each frame decides.
bool SocketCounts(const TNetStatItem& socket, const TIPAddrPairList& customRanges) {
    return IsUnspecifiedIPAddr(socket.RemoteAddr)
               ? CountsAsInternet(socket.LocalAddr, socket.RemoteAddr, customRanges)
               : AttributesConnection(socket.LocalAddr, socket.RemoteAddr, socket.Protocol,
                                      customRanges);
}

} // namespace

std::unordered_set<uint32_t> ProcessIds(const QString& procRoot) {
    std::unordered_set<uint32_t> pids;
    const QByteArray root = QFile::encodeName(procRoot);
    const TDirHandle folder(opendir(root.constData()));
    if (!folder)
        return pids;
    while (const dirent* entry = readdir(folder.get()))
        if (IsDecimal(entry->d_name))
            pids.insert(uint32_t(std::strtoul(entry->d_name, nullptr, 10)));
    return pids;
}

int ScanForSocketOwners(const QString& procRoot, const std::vector<uint32_t>& pids,
                        std::unordered_set<uint64_t>& unknown,
                        const std::function<void(uint64_t, const TSocketOwner&)>& found) {
    const TDescriptor root(
        open(QFile::encodeName(procRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int scanned = 0;
    std::vector<std::pair<uint64_t, int>> sockets;
    for (const uint32_t pid : pids) {
        if (unknown.empty())
            break;
        sockets.clear();
        if (!ReadSocketDescriptors(root.Get(), pid, sockets))
            continue;
        ++scanned;
        std::optional<TSocketOwner> owner;
        for (const auto& [inode, fd] : sockets) {
            if (unknown.erase(inode) == 0)
                continue;
            if (!owner)
                // A new owner may be a new program under an id that another one had.
                owner = TSocketOwner{pid, 0, ReadProcessStart(procRoot, pid),
                                     ReadProcessExePath(procRoot, pid)};
            owner->Fd = fd;
            found(inode, *owner);
        }
    }
    return scanned;
}

// ---- Socket table ----

TSocketTable::TSocketTable(const QString& procRoot, uint64_t ownerlessRetryMs)
    : fProcRoot(procRoot), fOwnerlessRetryMs(ownerlessRetryMs) {}

void TSocketTable::Refresh(const std::unordered_set<uint64_t>& verify,
                           std::shared_ptr<const TSocketDump> dump) {
    fItems.clear();
    fInodes.clear();
    fUnowned.clear();
    fUnownedInodes.clear();
    fScannedProcesses = 0;
    try {
        Verify(verify);
        if (!dump)
            dump = SocketDumps().Take();
        fDumpNumber = dump->Number;
        const std::vector<TDiagSocket> sockets = Select(dump->Sockets);
        FindOwners(sockets, LivePids());
        fItems.reserve(sockets.size());
        for (const TDiagSocket& socket : sockets)
            AddItem(socket);
    } catch (...) {
        // What was read so far stays.
    }
}

std::vector<TDiagSocket> TSocketTable::Select(const std::vector<TDiagSocket>& dump) {
    std::vector<TDiagSocket> sockets;
    sockets.reserve(dump.size());
    for (const TDiagSocket& socket : dump) {
        const uint32_t state = 1u << socket.KernelState;
        if (socket.Protocol == npTCP && ((kTcpStateMask & state) == 0 ||
                                         (socket.Inode == 0 && (kAcceptQueueStates & state) == 0)))
            continue;
        if (socket.LocalPort == 0 || IsLoopbackIPAddr(socket.LocalAddr) ||
            IsLoopbackIPAddr(socket.RemoteAddr))
            continue;
        sockets.push_back(socket);
    }
    return sockets;
}

void TSocketTable::AddItem(const TDiagSocket& socket) {
    const auto owner = fOwners.find(socket.Inode);
    const bool owned = socket.Inode != 0 && owner != fOwners.end();
    TNetStatItem& item = owned ? fItems.emplace_back() : fUnowned.emplace_back();
    (owned ? fInodes : fUnownedInodes).push_back(socket.Inode);
    item.LocalAddr = socket.LocalAddr;
    item.RemoteAddr = socket.RemoteAddr;
    item.LocalPort = socket.LocalPort;
    item.RemotePort = socket.RemotePort;
    item.Protocol = socket.Protocol;
    item.State = socket.Protocol == npUDP                 ? tsNone
                 : socket.KernelState == kKernelTcpListen ? tsListen
                                                          : tsEstab;
    if (!owned)
        return;
    const QString& path = ProgramPath(owner->second.Pid);
    item.Pid = owner->second.Pid;
    item.ProcessStart = owner->second.Start;
    item.ProcessPath = path;
    item.ProcessName = FileNameOf(path);
}

void TSocketTable::RetryOwnerless(const std::unordered_set<uint64_t>& inodes) {
    const uint64_t nowMs = MonotonicMs();
    for (const uint64_t inode : inodes) {
        const auto ownerless = fOwnerless.find(inode);
        if (ownerless != fOwnerless.end() && nowMs - ownerless->second >= fOwnerlessRetryMs)
            fOwnerless.erase(ownerless);
    }
}

std::unordered_set<uint32_t> TSocketTable::LivePids() const {
    return ProcessIds(fProcRoot);
}

void TSocketTable::AdoptOwners(const std::vector<std::pair<uint64_t, TSocketOwner>>& owners) {
    for (const auto& [inode, owner] : owners) {
        fOwnerless.erase(inode);
        AddOwner(inode, owner);
    }
}

void TSocketTable::AddOwner(uint64_t inode, const TSocketOwner& owner) {
    fOwners.insert_or_assign(inode, TOwner{owner.Pid, owner.Fd, owner.Start});
    if (!owner.Path.isEmpty())
        fPaths[owner.Pid] = owner.Path;
}

bool TSocketTable::StillOwned(const std::unordered_set<uint64_t>& inodes) const {
    const QByteArray root = QFile::encodeName(fProcRoot) + '/';
    for (const uint64_t inode : inodes) {
        const auto owner = fOwners.find(inode);
        if (owner == fOwners.end())
            return false;
        const QByteArray process = root + QByteArray::number(owner->second.Pid);
        const QByteArray link = process + "/fd/" + QByteArray::number(owner->second.Fd);
        const auto path = fPaths.find(owner->second.Pid);
        if (SocketInodeOf(AT_FDCWD, link.constData()) != inode || path == fPaths.end() ||
            ReadProcessExePath(fProcRoot, owner->second.Pid) != path->second)
            return false;
    }
    return true;
}

void TSocketTable::Verify(const std::unordered_set<uint64_t>& inodes) {
    const QByteArray root = QFile::encodeName(fProcRoot) + '/';
    for (const uint64_t inode : inodes) {
        const auto owner = fOwners.find(inode);
        if (owner == fOwners.end())
            continue;
        const uint32_t pid = owner->second.Pid;
        const QByteArray link =
            root + QByteArray::number(pid) + "/fd/" + QByteArray::number(owner->second.Fd);
        if (SocketInodeOf(AT_FDCWD, link.constData()) != inode) {
            fOwners.erase(owner);
            continue;
        }
        // The path is read again too: the owner may have started another program. An owner
        // that is ending can no longer name its program but still holds its sockets for a
        // moment: it keeps the path it had.
        QString path = ReadProcessExePath(fProcRoot, pid);
        if (!path.isEmpty())
            fPaths[pid] = std::move(path);
    }
}

void TSocketTable::FindOwners(const std::vector<TDiagSocket>& sockets,
                              const std::unordered_set<uint32_t>& livePids) {
    std::erase_if(fOwners, [&](const auto& owner) { return !livePids.contains(owner.second.Pid); });
    std::erase_if(fPaths, [&](const auto& path) { return !livePids.contains(path.first); });
    std::unordered_set<uint64_t> present;
    std::unordered_set<uint64_t> unknown;
    present.reserve(sockets.size());
    for (const TDiagSocket& socket : sockets) {
        present.insert(socket.Inode);
        if (socket.Inode != 0 && !fOwners.contains(socket.Inode) &&
            !fOwnerless.contains(socket.Inode))
            unknown.insert(socket.Inode);
    }
    std::erase_if(fOwners, [&](const auto& owner) { return !present.contains(owner.first); });
    std::erase_if(fOwnerless,
                  [&](const auto& ownerless) { return !present.contains(ownerless.first); });
    if (unknown.empty())
        return;
    ScanForOwners({livePids.begin(), livePids.end()}, unknown);
    if (unknown.empty())
        return;
    // A process started during the search may hold the socket by now: a child that inherited
    // it from an owner that closed its copy after the fork.
    std::vector<uint32_t> born;
    for (const uint32_t pid : LivePids())
        if (!livePids.contains(pid))
            born.push_back(pid);
    ScanForOwners(std::move(born), unknown);
    if (unknown.empty())
        return;
    const uint64_t nowMs = MonotonicMs();
    for (const uint64_t inode : unknown)
        fOwnerless.emplace(inode, nowMs);
}

void TSocketTable::ScanForOwners(std::vector<uint32_t> pids,
                                 std::unordered_set<uint64_t>& unknown) {
    // New sockets mostly belong to programs started a moment ago, which may end before a
    // search through every older process reaches them: processes are read newest first (a
    // socket that several hold goes to the newest, a child that inherited it).
    std::sort(pids.begin(), pids.end(), std::greater<>());
    fScannedProcesses += ScanForSocketOwners(
        fProcRoot, pids, unknown,
        [this](uint64_t inode, const TSocketOwner& owner) { AddOwner(inode, owner); });
}

const QString& TSocketTable::ProgramPath(uint32_t pid) {
    const auto cached = fPaths.find(pid);
    if (cached != fPaths.end())
        return cached->second;
    QString path = ReadProcessExePath(fProcRoot, pid);
    // An empty path is not kept: the next refresh asks again.
    if (path.isEmpty()) {
        static const QString kUnknown;
        return kUnknown;
    }
    return fPaths.emplace(pid, std::move(path)).first->second;
}

namespace {

// Marks the interface of one link message's body when it names a master.
void AddEnslaved(const uint8_t* body, size_t size, std::vector<uint8_t>& enslaved) {
    ifinfomsg link;
    std::memcpy(&link, body, sizeof(link));
    if (link.ifi_index <= 0 || link.ifi_index >= 65536)
        return;
    const size_t header = NLMSG_ALIGN(sizeof(ifinfomsg));
    WalkNetlinkAttributes(body + header, size - std::min(size, header),
                          [&](uint16_t type, const uint8_t*, size_t) {
                              if (type != IFLA_MASTER)
                                  return;
                              if (enslaved.size() <= size_t(link.ifi_index))
                                  enslaved.resize(size_t(link.ifi_index) + 1);
                              enslaved[size_t(link.ifi_index)] = 1;
                          });
}

} // namespace

bool ReadEnslavedMessages(const uint8_t* data, size_t size, std::vector<uint8_t>& enslaved) {
    return WalkNetlinkMessages(
        data, size, RTM_NEWLINK, sizeof(ifinfomsg),
        [&](const uint8_t* body, size_t length) { AddEnslaved(body, length, enslaved); });
}

std::vector<uint8_t> ReadEnslavedInterfaces() {
    std::vector<uint8_t> enslaved;
    NetlinkDump(NETLINK_ROUTE, RTM_GETLINK, ifinfomsg{}, [&](const uint8_t* block, size_t size) {
        return ReadEnslavedMessages(block, size, enslaved);
    });
    return enslaved;
}

// ---- Local addresses ----

namespace {

// An address of IP family 4 or 6 from its bytes in network order.
TIPAddr FlowAddress(uint8_t family, const uint8_t* bytes) {
    if (family == 4) {
        uint32_t address = 0;
        std::memcpy(&address, bytes, sizeof(address));
        return IPv4Addr(address);
    }
    TIn6_addr address;
    std::memcpy(address.data(), bytes, address.size());
    return IPv6Addr(address);
}

bool AddressLess(const TIPAddr& a, const TIPAddr& b) {
    // TIPAddr has no padding and is zero-filled: its bytes are its value.
    return std::memcmp(&a, &b, sizeof(TIPAddr)) < 0;
}

// Adds the address of one address message's body: its local address (on a point-to-point
// link the other attribute is the peer's), else its only one.
void AddLocalAddress(const uint8_t* body, size_t size, std::vector<TIPAddr>& addresses) {
    ifaddrmsg message;
    std::memcpy(&message, body, sizeof(message));
    if (message.ifa_family != AF_INET && message.ifa_family != AF_INET6)
        return;
    const uint8_t family = message.ifa_family == AF_INET ? 4 : 6;
    const size_t length = family == 4 ? 4 : 16;
    std::optional<TIPAddr> local;
    std::optional<TIPAddr> address;
    const size_t header = NLMSG_ALIGN(sizeof(ifaddrmsg));
    WalkNetlinkAttributes(body + header, size - std::min(size, header),
                          [&](uint16_t type, const uint8_t* value, size_t valueLength) {
                              if (valueLength < length)
                                  return;
                              if (type == IFA_LOCAL)
                                  local = FlowAddress(family, value);
                              else if (type == IFA_ADDRESS)
                                  address = FlowAddress(family, value);
                          });
    if (local || address)
        addresses.push_back(local ? *local : *address);
}

} // namespace

TLocalAddresses::TLocalAddresses()
    : fWatch(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR), fSocket(NETLINK_ROUTE) {}

void TLocalAddresses::Update() {
    if (!fWatch.Changed() && fRead)
        return;
    std::vector<TIPAddr> addresses;
    TNetlinkBlockEnd end = TNetlinkBlockEnd::Broken;
    const ifaddrmsg request{};
    const bool received = fSocket.Dump(
        RTM_GETADDR, &request, sizeof(request), [&](const uint8_t* block, size_t size) {
            end = WalkNetlinkBlock(block, size, RTM_NEWADDR, sizeof(ifaddrmsg),
                                   [&](const uint8_t* body, size_t length) {
                                       AddLocalAddress(body, length, addresses);
                                   });
            return end == TNetlinkBlockEnd::More;
        });
    fRead = received && end == TNetlinkBlockEnd::Done;
    if (!fRead) {
        // Broken off: what the kernel still holds of this dump must not reach the next one.
        fSocket.Drop();
        return;
    }
    std::sort(addresses.begin(), addresses.end(), AddressLess);
    fAddresses = std::move(addresses);
}

bool TLocalAddresses::Contains(const TIPAddr& address) const {
    return !fRead || std::binary_search(fAddresses.begin(), fAddresses.end(), address, AddressLess);
}

// ---- Capture thread ----

TParserThread::TParserThread(TNetStatDictIo& sockets, std::function<void()> newFlow,
                             const std::string& helperPath, const QString& procRoot)
    : fSockets(sockets), fNewFlow(std::move(newFlow)), fHelperPath(helperPath),
      fWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fOwnerSearch(std::make_unique<TOwnerSearch>(
          procRoot, [this](const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner) {
              OwnerFound(claim, owner);
          })) {
    setStackSize(TWaitableThread::kStackSize);
    setObjectName(QStringLiteral("vqcapture"));
    if (!fWake.Valid())
        throw EVelquarError(CaptureRefusalText(errno));
    const int error = fHelper.Start(fHelperPath);
    if (error != 0)
        throw EVelquarError(CaptureRefusalText(error));
    fOwnerSearch->start();
}

TParserThread::~TParserThread() {
    Stop();
}

void TParserThread::Stop() {
    fOwnerSearch->Stop();
    fStopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fWake.Get(), &one, sizeof(one));
    wait();
    fHelper.Close();
}

TCaptureStatistics TParserThread::ReadStatistics() const {
    const uint64_t packets = fKernelPackets.load();
    const uint64_t drops = fKernelDrops.load();
    return {packets - fReadPackets.exchange(packets), drops - fReadDrops.exchange(drops)};
}

int TParserThread::SignalNewFlows() {
    if (!fSignalOwed)
        return -1;
    const uint64_t nowMs = MonotonicMs();
    if (nowMs - fLastSignalMs < kSignalIntervalMs)
        return int(fLastSignalMs + kSignalIntervalMs - nowMs);
    fSignalOwed = false;
    fLastSignalMs = nowMs;
    fNewFlow();
    return -1;
}

void TParserThread::run() {
    // Woken for the first segment of a connection that may end in a few milliseconds, it must
    // pass the connection on at once.
    RequestShortSlice();
    std::vector<uint8_t> buffer(kMaxCaptureMessage);
    for (;;) {
        // Every new connection is signalled, at most every kSignalIntervalMs: one that came
        // right after another is signalled when the interval is over.
        int waitMs = SignalNewFlows();
        if (fHelper.Channel() < 0 && !Restart())
            waitMs = waitMs < 0 ? kRestartRetryMs : std::min(waitMs, kRestartRetryMs);
        std::array<pollfd, 2> waits = {{{fHelper.Channel(), POLLIN, 0}, {fWake.Get(), POLLIN, 0}}};
        if (poll(waits.data(), waits.size(), waitMs) < 0 && errno != EINTR)
            return;
        // Emptied before the stop is looked at: a stop asked for after it wakes the next poll.
        if (waits[1].revents != 0) {
            uint64_t woken = 0;
            [[maybe_unused]] const ssize_t read = ::read(fWake.Get(), &woken, sizeof(woken));
        }
        if (fStopping) {
            ReadLastMessages(buffer);
            return;
        }
        if (fOwnersMissed.exchange(false))
            fSignalOwed = fNewFlow != nullptr;
        if (waits[0].revents != 0 && !ReadMessages(buffer))
            fHelper.Close();
    }
}

void TParserThread::ReadLastMessages(std::vector<uint8_t>& buffer) {
    fHelper.RequestStop();
    pollfd wait = {fHelper.Channel(), POLLIN, 0};
    while (wait.fd >= 0 && poll(&wait, 1, 1000) > 0 && ReadMessages(buffer)) {
    }
}

bool TParserThread::Restart() {
    if (!std::exchange(fRestartSaid, true))
        qWarning("Velquar: the packet capture helper ended; it is started again");
    if (fHelper.Start(fHelperPath) != 0)
        return false;
    fEnded.Frames = fFrames.load();
    fEnded.KernelPackets = fKernelPackets.load();
    fEnded.KernelDrops = fKernelDrops.load();
    ++fRestarts;
    return true;
}

bool TParserThread::ReadMessages(std::vector<uint8_t>& buffer) {
    // The messages that wait are counted before the owners of their new connections are
    // looked for: one search serves them all.
    bool open = true;
    std::optional<uint64_t> frames;
    for (int read = 0; read < kMessagesPerRead; ++read) {
        const ssize_t got = recv(fHelper.Channel(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        TCaptureMessageHeader header;
        std::vector<TFlowRecord> records;
        // A helper that sends what it must not is not listened to any further.
        if (got <= 0 || !ReadCaptureMessage(buffer.data(), size_t(got), header, records)) {
            open = false;
            break;
        }
        fKernelPackets = fEnded.KernelPackets + header.KernelPackets;
        fKernelDrops = fEnded.KernelDrops + header.KernelDrops;
        // A change of addresses is noticed before the frames it brings are.
        fLocalAddresses.Update();
        const uint64_t nowMs = MonotonicMs();
        std::lock_guard lock(fSockets.Lock);
        for (const TFlowRecord& record : records)
            CountFlow(record, nowMs);
        frames = header.Frames;
    }
    // Looked for at once on this thread, until the helper has more to say.
    if (!fClaims.empty())
        fOwnerSearch->Find(std::move(fClaims), [this] {
            pollfd wait = {fHelper.Channel(), POLLIN, 0};
            return poll(&wait, 1, 0) != 0;
        });
    fClaims.clear();
    // Raised once the flows are counted: a pass that finds the count has their bytes.
    if (frames)
        fFrames = fEnded.Frames + *frames;
    return open;
}

void TParserThread::CountFlow(const TFlowRecord& record, uint64_t nowMs) {
    const TFlowKey& flow = record.Key;
    if (flow.Interface < fSockets.Enslaved.size() && fSockets.Enslaved[flow.Interface] != 0)
        return;
    const TIPAddr local = FlowAddress(flow.Family, flow.Local);
    const TIPAddr remote = FlowAddress(flow.Family, flow.Remote);
    const TNetProtocol protocol = flow.Protocol == IPPROTO_TCP ? npTCP : npUDP;
    const uint64_t key = CaptureKey(local, remote, flow.LocalPort, flow.RemotePort, protocol);
    auto found = fSockets.Items.find(key);
    const auto add = [&record](TNetStatItemIo& io) {
        io.RxBytes += record.RxBytes;
        io.TxBytes += record.TxBytes;
    };
    // A connected socket knows whether its traffic counts; otherwise the flow's ends decide.
    if (found != fSockets.Items.end()) {
        if (found->second.Counts)
            add(found->second);
        return;
    }
    // Traffic this machine forwards between other hosts is no socket's here: it is neither
    // kept nor looked for.
    if (!fLocalAddresses.Contains(local))
        return;
    const bool internet = CountsAsInternet(local, remote, fSockets.Ranges);
    if (protocol == npUDP && internet) {
        // An unconnected UDP socket: bound to the address, or to any address.
        TIPAddr any;
        any.Family = local.Family;
        found = fSockets.Items.find(CaptureKey(local, any, flow.LocalPort, 0, npUDP));
        if (found == fSockets.Items.end())
            found = fSockets.Items.find(CaptureKey(any, any, flow.LocalPort, 0, npUDP));
        if (found != fSockets.Items.end()) {
            add(found->second);
            return;
        }
    }
    if (fSockets.Pending.contains(key)) {
        AddPending(key, local, flow.LocalPort, protocol, internet, record, nowMs, false);
        return;
    }
    if (!AttributesConnection(local, remote, protocol, fSockets.Ranges))
        return;
    const TSocketAnswer answer = FindSocket(key, flow, local, remote, protocol, internet, nowMs);
    if (answer.None)
        return;
    const bool connection = answer.IsConnection(remote, flow.RemotePort);
    // A UDP socket open to any remote end that sends to the Internet: its datagrams are its.
    const bool openSocket = !connection && protocol == npUDP && internet && answer.Socket &&
                            answer.Socket->Inode != 0 &&
                            IsUnspecifiedIPAddr(answer.Socket->RemoteAddr);
    // The owner of a new connection, or of a new socket sending to the Internet, is looked for
    // while the socket exists, at once.
    if (connection || openSocket) {
        TNetStatItem socket;
        socket.LocalAddr = connection ? local : answer.Socket->LocalAddr;
        socket.RemoteAddr = connection ? remote : answer.Socket->RemoteAddr;
        socket.LocalPort = flow.LocalPort;
        socket.RemotePort = connection ? flow.RemotePort : 0;
        socket.Protocol = protocol;
        socket.State = protocol == npUDP ? tsNone : tsEstab;
        const uint64_t socketKey = connection ? key
                                              : CaptureKey(socket.LocalAddr, socket.RemoteAddr,
                                                           socket.LocalPort, 0, npUDP);
        fClaims.push_back({socketKey, socket, answer.Socket->Inode, flow.Interface, local, remote,
                           flow.RemotePort});
    }
    AddPending(key, local, flow.LocalPort, protocol, internet, record, nowMs,
               !connection && !openSocket);
}

TSocketAnswer TParserThread::FindSocket(uint64_t key, const TFlowKey& flow, const TIPAddr& local,
                                        const TIPAddr& remote, TNetProtocol protocol, bool internet,
                                        uint64_t nowMs) {
    if (nowMs - fSocketlessPrunedMs >= kSocketlessRecheckMs) {
        std::erase_if(fSocketless, [nowMs](const auto& socketless) {
            return nowMs - socketless.second >= kSocketlessRecheckMs;
        });
        fSocketlessPrunedMs = nowMs;
    }
    const auto known = fSocketless.find(key);
    if (known != fSocketless.end() && nowMs - known->second < kSocketlessRecheckMs)
        return {true, std::nullopt};
    TSocketAnswer answer = fSocketLookup.Find(local, remote, flow.LocalPort, flow.RemotePort,
                                              protocol, flow.Interface);
    // Traffic that does not count reaches a UDP socket only through its connection: one open
    // to any remote end takes none of it.
    if (!internet && answer.Socket && !answer.IsConnection(remote, flow.RemotePort))
        answer = {true, std::nullopt};
    if (!answer.None) {
        if (known != fSocketless.end())
            fSocketless.erase(known);
    } else if (known != fSocketless.end()) {
        known->second = nowMs;
    } else if (fSocketless.size() < kMaxSocketless) {
        fSocketless.emplace(key, nowMs);
    }
    return answer;
}

void TParserThread::AddPending(uint64_t key, const TIPAddr& local, uint16_t localPort,
                               TNetProtocol protocol, bool anyRemote, const TFlowRecord& record,
                               uint64_t nowMs, bool signal) {
    auto found = fSockets.Pending.find(key);
    if (found == fSockets.Pending.end()) {
        if (fSockets.Pending.size() >= TNetStatDictIo::kMaxPending)
            return;
        found = fSockets.Pending
                    .emplace(key, TNetStatDictIo::TPending{0, 0, nowMs, local, localPort, protocol,
                                                           anyRemote})
                    .first;
        fSignalOwed = fSignalOwed || (signal && fNewFlow != nullptr);
    }
    found->second.RxBytes += record.RxBytes;
    found->second.TxBytes += record.TxBytes;
}

void TParserThread::OwnerFound(const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner) {
    if (!owner) {
        fOwnersMissed = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fWake.Get(), &one, sizeof(one));
        return;
    }
    std::lock_guard lock(fSockets.Lock);
    if (fSockets.Items.contains(claim.Key))
        return;
    TNetStatItem socket = claim.Socket;
    socket.Pid = owner->Pid;
    socket.ProcessStart = owner->Start;
    socket.ProcessPath = owner->Path;
    socket.ProcessName = FileNameOf(owner->Path);
    TNetStatItemIo& io = fSockets.AddSocket(claim.Key, socket, claim.Inode);
    io.Counts = SocketCounts(socket, fSockets.Ranges);
    fSockets.FoundOwners.emplace_back(claim.Inode, *owner);
}

// ---- Collector ----

TPlatformProcessCollector::TPlatformProcessCollector(TProcessTrack& track, TCustomRanges& ranges,
                                                     const QString& procRoot,
                                                     const std::string& helperPath,
                                                     uint64_t rescanMs)
    : fTrack(track), fRanges(ranges), fRescanMs(rescanMs), fTable(procRoot) {
    fParser = std::make_unique<TParserThread>(
        fSockets,
        [this] {
            fScanRequestedMs = MonotonicMs();
            std::lock_guard lock(fCallbackLock);
            if (fOnNewFlow)
                fOnNewFlow();
        },
        helperPath, procRoot);
    Discover();
    fParser->start();
}

TPlatformProcessCollector::~TPlatformProcessCollector() {
    fParser.reset();
}

void TPlatformProcessCollector::SetOnNewFlow(std::function<void()> callback) {
    std::lock_guard lock(fCallbackLock);
    fOnNewFlow = std::move(callback);
}

std::unordered_set<uint64_t> TPlatformProcessCollector::BusyInodes() {
    std::unordered_set<uint64_t> busy;
    std::lock_guard lock(fSockets.Lock);
    for (const auto& [key, io] : fSockets.Items)
        if (io.RxBytes != io.BaseRx || io.TxBytes != io.BaseTx)
            busy.insert(io.Inode);
    return busy;
}

std::shared_ptr<const TSocketDump> TPlatformProcessCollector::TakeDump() {
    const uint64_t requestedMs = fScanRequestedMs.exchange(0);
    return requestedMs != 0 ? SocketDumps().Take(requestedMs)
                            : SocketDumps().TakeShared(fTable.DumpNumber());
}

bool TPlatformProcessCollector::RescanDue() {
    if (MonotonicMs() - fLastScanMs < fRescanMs)
        return false;
    // Without a frame since the last reading a socket that went away took no bytes along:
    // the table is read again only when an owner no longer holds its socket. A dump walks
    // the kernel's whole connection hash; asking the owners is much cheaper.
    if (fParser->Frames() != fScannedFrames || fDeparting)
        return true;
    const std::vector<uint64_t>& inodes = fTable.Inodes();
    if (fTable.StillOwned({inodes.begin(), inodes.end()})) {
        fLastScanMs = MonotonicMs();
        return false;
    }
    return true;
}

void TPlatformProcessCollector::Discover() {
    std::lock_guard discovering(fDiscoverLock);
    fLastScanMs = MonotonicMs();
    fScannedFrames = fParser->Frames();
    {
        std::lock_guard lock(fSockets.Lock);
        fTable.AdoptOwners(fSockets.FoundOwners);
        fSockets.FoundOwners.clear();
    }
    fTable.Refresh(BusyInodes(), TakeDump());
    std::vector<uint8_t> enslaved = ReadEnslavedInterfaces();
    const int64_t generation = ++fGeneration;
    const uint64_t nowMs = MonotonicMs();
    std::lock_guard lock(fSockets.Lock);
    fSockets.Enslaved.swap(enslaved);
    const std::vector<TNetStatItem>& sockets = fTable.Items();
    for (size_t i = 0; i < sockets.size(); ++i) {
        const TNetStatItem& socket = sockets[i];
        const uint64_t key = CaptureKey(socket.LocalAddr, socket.RemoteAddr, socket.LocalPort,
                                        socket.RemotePort, socket.Protocol);
        const auto entry = fSockets.Items.find(key);
        const bool added = entry == fSockets.Items.end();
        TNetStatItemIo& io =
            added ? fSockets.AddSocket(key, socket, fTable.Inodes()[i]) : entry->second;
        io.Inode = fTable.Inodes()[i];
        if (!added &&
            (io.Socket.Pid != socket.Pid ||
             (!socket.ProcessPath.isEmpty() && io.Socket.ProcessPath != socket.ProcessPath))) {
            // Another program holds the socket now (it inherited it, or its owner started
            // another program): what was not handed to the store yet is the new owner's.
            io.Socket = socket;
            io.Attributed = false;
        }
        if (added)
            io.Counts = SocketCounts(socket, fSockets.Ranges);
        io.Generation = generation;
        io.GoneMs = 0;
    }
    // A socket that went away keeps its entry a moment: the helper's last counts for it may
    // still be on their way.
    fDeparting = false;
    for (auto it = fSockets.Items.begin(); it != fSockets.Items.end();) {
        TNetStatItemIo& io = it->second;
        if (io.Generation != generation && io.GoneMs == 0)
            io.GoneMs = nowMs;
        if (io.Generation == generation || nowMs - io.GoneMs < kDepartureGraceMs) {
            fDeparting = fDeparting || io.Generation != generation;
            ++it;
            continue;
        }
        fDeparted.push_back(std::move(io));
        it = fSockets.Items.erase(it);
    }
    HoldForOwners(nowMs);
    std::erase_if(fSockets.Pending, [nowMs](const auto& pending) {
        return nowMs - pending.second.FirstMs >= TNetStatDictIo::kPendingMs;
    });
}

void TPlatformProcessCollector::HoldForOwners(uint64_t nowMs) {
    // Bytes of a connection that exists but has no owner yet are kept while the connection
    // lasts. One waiting to be accepted has its owner as soon as accept() returns: the table
    // is read again at each pass until then. For a socket whose owner was not found, each
    // periodic reading looks again (at most every kOwnerlessRetryMs).
    fOwnersAwaited = false;
    if (fSockets.Pending.empty())
        return;
    std::unordered_set<uint64_t> ownerless;
    const std::vector<TNetStatItem>& unowned = fTable.Unowned();
    for (size_t i = 0; i < unowned.size(); ++i) {
        const TNetStatItem& socket = unowned[i];
        const auto pending =
            fSockets.Pending.find(CaptureKey(socket.LocalAddr, socket.RemoteAddr, socket.LocalPort,
                                             socket.RemotePort, socket.Protocol));
        if (pending == fSockets.Pending.end())
            continue;
        pending->second.FirstMs = nowMs;
        const uint64_t inode = fTable.UnownedInodes()[i];
        if (inode == 0)
            fOwnersAwaited = true;
        else
            ownerless.insert(inode);
    }
    fTable.RetryOwnerless(ownerless);
}

TNetStatItemIo& TNetStatDictIo::AddSocket(uint64_t key, const TNetStatItem& socket,
                                          uint64_t inode) {
    TNetStatItemIo& io = Items[key];
    io.Socket = socket;
    io.Inode = inode;
    TakePending(key, socket, io);
    return io;
}

void TNetStatDictIo::TakePending(uint64_t key, const TNetStatItem& socket, TNetStatItemIo& io) {
    const auto take = [&io](const TPending& pending) {
        io.RxBytes += pending.RxBytes;
        io.TxBytes += pending.TxBytes;
    };
    if (socket.Protocol == npTCP || !IsUnspecifiedIPAddr(socket.RemoteAddr)) {
        const auto pending = Pending.find(key);
        if (pending != Pending.end()) {
            take(pending->second);
            Pending.erase(pending);
        }
        return;
    }
    // A UDP socket open to any remote end takes the datagrams to its port that count.
    std::erase_if(Pending, [&](const auto& entry) {
        const TPending& pending = entry.second;
        const bool mine = pending.AnyRemote && pending.Protocol == npUDP &&
                          pending.LocalPort == socket.LocalPort &&
                          (IsUnspecifiedIPAddr(socket.LocalAddr) ||
                           SameIPAddr(pending.LocalAddr, socket.LocalAddr));
        if (mine)
            take(pending);
        return mine;
    });
}

void TPlatformProcessCollector::ApplyRanges() {
    TIPAddrPairList ranges = fRanges.Active() ? fRanges.Ranges() : TIPAddrPairList();
    std::lock_guard lock(fSockets.Lock);
    const auto same = [](const TIPAddrPair& a, const TIPAddrPair& b) {
        return SameIPAddr(a.First, b.First) && SameIPAddr(a.Last, b.Last);
    };
    if (std::equal(ranges.begin(), ranges.end(), fSockets.Ranges.begin(), fSockets.Ranges.end(),
                   same))
        return;
    fSockets.Ranges.swap(ranges);
    for (auto& [key, io] : fSockets.Items)
        io.Counts = SocketCounts(io.Socket, fSockets.Ranges);
}

bool TPlatformProcessCollector::Quiet() const {
    const uint64_t untilMs = fQuietUntilMs.load();
    return untilMs != 0 && MonotonicMs() < untilMs && fParser->Frames() == fPassFrames.load() &&
           fScanRequestedMs.load() == 0 && fRanges.Generation() == fPassRanges.load();
}

uint64_t TPlatformProcessCollector::QuietUntilMs() const {
    if (fOwnersAwaited || fDeparting || !fSockets.Pending.empty())
        return 0;
    return fLastScanMs + fRescanMs;
}

void TPlatformProcessCollector::Collect() {
    // Taken first: frames counted from here on, and ranges stored, make the next pass due.
    fPassFrames = fParser->Frames();
    fPassRanges = fRanges.Generation();
    ApplyRanges();
    // The socket table is read again when new connections showed up, while bytes wait for
    // a connection's owner, when a busy socket changed hands, and every few seconds to drop
    // the sockets that went away (while frames come or an owner let go of a socket).
    if (fScanRequestedMs != 0 || fOwnersAwaited || RescanDue() || !fTable.StillOwned(BusyInodes()))
        Discover();
    std::vector<TWork> work;
    {
        std::lock_guard lock(fSockets.Lock);
        work.reserve(fSockets.Items.size() + fDeparted.size());
        for (auto& [key, io] : fSockets.Items) {
            // Bytes of a socket whose program is not named yet wait for its name.
            if (io.Socket.ProcessPath.isEmpty() || !GivesAnEntry(io, fSockets.Ranges))
                continue;
            work.push_back(
                {io.Socket, io.RxBytes, io.TxBytes, !io.Attributed, io.BaseRx, io.BaseTx});
            io.Attributed = true;
            io.BaseRx = io.RxBytes;
            io.BaseTx = io.TxBytes;
        }
        for (TNetStatItemIo& io : fDeparted)
            if (GivesAnEntry(io, fSockets.Ranges))
                work.push_back({std::move(io.Socket), io.RxBytes, io.TxBytes, !io.Attributed,
                                io.BaseRx, io.BaseTx});
        fDeparted.clear();
        fQuietUntilMs = QuietUntilMs();
    }
    TProcessTrackLock lock(fTrack);
    AttributeEach(work, [&](const TWork& item) { Attribute(lock.Processes(), item); });
}

void ReportAttributionError(const std::exception& error) {
    const QByteArray line = "CALLBACK FATAL: " + ExceptionText(error).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void TPlatformProcessCollector::Attribute(TProcessDict& processes, const TWork& work) {
    const TNetStatItem& socket = work.Socket;
    TProcessItem* process = processes.Find(socket.Pid, socket.ProcessStart);
    if (!process) {
        if (socket.ProcessPath.isEmpty())
            return;
        auto item = std::make_unique<TProcessItem>();
        item->Path = socket.ProcessPath;
        item->Name = socket.ProcessName;
        item->Pid = socket.Pid;
        item->StartTime = socket.ProcessStart;
        process = &processes.Add(std::move(item));
    } else if (!socket.ProcessPath.isEmpty() && process->Path != socket.ProcessPath) {
        // The process started another program: its traffic is that program's now.
        process->Path = socket.ProcessPath;
        process->Name = socket.ProcessName;
    }
    const uint64_t key = ConnectionKey(socket.Protocol, socket.Pid, socket.LocalPort,
                                       socket.LocalAddr, socket.RemotePort, socket.RemoteAddr);
    auto& connection = process->Connections[key];
    if (!connection) {
        TConnectionTuple tuple;
        tuple.LocalAddr = socket.LocalAddr;
        tuple.RemoteAddr = socket.RemoteAddr;
        tuple.LocalPort = socket.LocalPort;
        tuple.RemotePort = socket.RemotePort;
        tuple.Protocol = socket.Protocol == npTCP ? kIpProtocolTcp : kIpProtocolUdp;
        connection = std::make_unique<TConnectionItem>(tuple);
    }
    const uint64_t nowMs = MonotonicMs();
    // A socket's first pass under an owner counts from where the previous owner stopped
    // (from its first captured byte for a new socket).
    if (work.First)
        connection->UpdateCounters(work.BaseRx, work.BaseTx, nowMs);
    connection->UpdateCounters(work.RxBytes, work.TxBytes, nowMs);
}

bool TProcessCollector::IsSupported() {
    return !CaptureRefusal();
}

bool TProcessCollector::HelperInstalled() {
    return !FindCaptureHelper().empty();
}

QString TProcessCollector::UnsupportedReason() {
    const std::optional<int> refusal = CaptureRefusal();
    return refusal ? CaptureRefusalText(*refusal) : QString();
}

std::unique_ptr<TProcessCollector> NewProcessCollector(TProcessTrack& track) {
    return std::make_unique<TPlatformProcessCollector>(track);
}

std::unique_ptr<TProcessCollector> NewProcessCollector() {
    return NewProcessCollector(ProcessTrack());
}
