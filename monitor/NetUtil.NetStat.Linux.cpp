/*
 * Lists the machine's TCP and UDP sockets through the kernel's socket-diagnostics netlink
 * interface and ties each one to a process by matching socket inodes found under the /proc root's
 * fd folders. TSocketDumps takes one dump of four family and protocol pairs under a lock and gives
 * its last dump to readers that can accept a recent one. TPlatformNetStat::Fill builds the
 * inode-to-pid map first, then takes a shared dump and adds every socket some process holds,
 * caching each owner's executable path for the refresh. TSocketLookup asks about one flow instead
 * of dumping the table. The process helpers read below an open proc root.
 */
#include "NetUtil.NetStat.Linux.h"

#include "Core.ProcessTrack.h"
#include "NetUtil.Descriptor.h"
#include "NetUtil.Netlink.Linux.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace {

// Every TCP state, and the request sockets of connections being opened (TCP_NEW_SYN_RECV).
constexpr uint32_t kAllStates = 0x1FFF;

// Entry kinds may be unknown on some file systems; then lstat tells.
bool HasType(const QByteArray& folder, const dirent& entry, unsigned char type, mode_t mode) {
    // A known kind is compared directly. lstat, unlike stat, reports an fd entry as the link
    // itself, so an unknown kind can still be tested against S_IFLNK.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == type;
    struct stat status {};
    const QByteArray path = folder + '/' + entry.d_name;
    return lstat(path.constData(), &status) == 0 && (status.st_mode & S_IFMT) == mode;
}

// Maps the kernel's numbering onto the list's enum. For example, kernel 1 (established) gives
// tsEstab (5) and kernel 10 (listen) gives tsListen (2). The request sockets' state 12, which
// kAllStates asks for, and anything higher fall outside the table and give tsNone.
TNetStatTcpState StateOfKernel(uint8_t kernelState) {
    static constexpr std::array<TNetStatTcpState, 12> kStates = {
        tsNone,     tsEstab,  tsSynSent,   tsSynRecv, tsFinWait1, tsFinWait2,
        tsTimeWait, tsClosed, tsCloseWait, tsLastAck, tsListen,   tsClosing,
    };
    return kernelState < kStates.size() ? kStates[kernelState] : tsNone;
}

} // namespace

// The IPv4 address is the first word, handed over as it lies in the record. For IPv6 the four
// words are copied byte for byte in memory order.
TIPAddr DiagAddressOf(uint8_t family, const __be32 (&words)[4]) {
    if (family == AF_INET)
        return IPv4Addr(words[0]);
    TIn6_addr bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return IPv6Addr(bytes);
}

// "" and "self" give false; "1234" gives true.
bool IsDecimal(const char* name) {
    if (*name == 0)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// lastIndexOf gives -1 when there is no slash, so mid(0) returns the whole text. For example,
// "/usr/bin/ssh" gives "ssh", "ssh" stays "ssh", and "" stays empty.
QString FileNameOf(const QString& path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

namespace {

// The folder procRoot, open for the functions that read below it.
TDescriptor OpenProcRoot(const QString& procRoot) {
    // With O_DIRECTORY the open fails unless procRoot is a folder. O_CLOEXEC keeps the descriptor
    // out of programs started later.
    return TDescriptor(
        open(QFile::encodeName(procRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

// Opens procRoot for this one call and reads through the descriptor overload.
QString ReadProcessExePath(const QString& procRoot, uint32_t pid) {
    return ReadProcessExePath(OpenProcRoot(procRoot).Get(), pid);
}

QString ReadProcessExePath(int root, uint32_t pid) {
    std::array<char, 32> link{};
    // The link is relative to root. The longest "%u/exe" (10 digits) fits the 32 bytes.
    std::snprintf(link.data(), link.size(), "%u/exe", pid);
    std::array<char, 4096> target{};
    const ssize_t length = readlinkat(root, link.data(), target.data(), target.size());
    // readlinkat does not end the text with a zero and cuts long targets. A length that fills the
    // whole buffer may be cut, so it counts as unreadable, just like -1 or 0.
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return {};
    return QFile::decodeName(QByteArray(target.data(), length));
}

uint64_t ReadProcessStart(const QString& procRoot, uint32_t pid) {
    return ReadProcessStart(OpenProcRoot(procRoot).Get(), pid);
}

uint64_t ReadProcessStart(int root, uint32_t pid) {
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "%u/stat", pid);
    const TDescriptor file(openat(root, path.data(), O_RDONLY | O_CLOEXEC));
    std::array<char, 4096> text{};
    // Reading one byte less than the zeroed buffer keeps the text zero-terminated for strrchr and
    // strchr.
    const ssize_t got = file.Valid() ? read(file.Get(), text.data(), text.size() - 1) : -1;
    if (got <= 0)
        return 0;
    // The program name in parentheses may hold blanks and parentheses: the fields after it
    // start behind the last ')', with the state; the start time is the 20th of them.
    const char* field = std::strrchr(text.data(), ')');
    constexpr int kStartTimeField = 19;
    // Each pass moves to the next blank. Reaching the 20th blank after ')' lands before field 22
    // of the line (the start time). If a blank is missing, the result is 0.
    for (int skipped = 0; field && skipped <= kStartTimeField; ++skipped)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

bool WalkSockDiagMessages(const uint8_t* data, size_t length,
                          const std::function<void(const inet_diag_msg&)>& visit) {
    return WalkNetlinkMessages(data, length, SOCK_DIAG_BY_FAMILY, sizeof(inet_diag_msg),
                               [&](const uint8_t* body, size_t) {
                                   // Copying into a local record avoids reading the struct from a
                                   // buffer position that may not suit its alignment.
                                   inet_diag_msg record;
                                   std::memcpy(&record, body, sizeof(record));
                                   visit(record);
                               });
}

std::shared_ptr<const TSocketDump> TSocketDumps::Take(uint64_t afterMs, uint64_t afterNumber) {
    // The lock is held through the whole dump. A second caller waits and can then reuse the dump
    // just made instead of taking its own.
    std::lock_guard lock(fLock);
    // The last dump is reused only when both bounds hold and kFresh was not asked for. For
    // example, with afterMs 4000 and afterNumber 7, dump 8 begun at 4500 is returned, while dump 7
    // or a dump begun at 3900 leads to a new one.
    if (fLast && afterMs != kFresh && fLast->BeganMs > afterMs && fLast->Number > afterNumber)
        return fLast;
    auto dump = std::make_shared<TSocketDump>();
    // fCount is the running number, so the first dump is 1.
    dump->Number = ++fCount;
    dump->BeganMs = MonotonicMs();
    // IPv4 TCP, IPv4 UDP, IPv6 TCP and IPv6 UDP are dumped in that order into one vector.
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)})
        for (const uint8_t protocol : {uint8_t(IPPROTO_TCP), uint8_t(IPPROTO_UDP)})
            DumpInto(family, protocol, dump->Sockets);
    fLast = std::move(dump);
    return fLast;
}

std::shared_ptr<const TSocketDump> TSocketDumps::TakeShared(uint64_t lastNumber) {
    // Take's defaults mean kFresh, so a reader that has read nothing always gets a new dump.
    if (lastNumber == 0)
        return Take();
    const uint64_t nowMs = MonotonicMs();
    // min keeps the subtraction from wrapping while the clock is below kSharedMs. For example,
    // nowMs 400 gives afterMs 0.
    return Take(nowMs - std::min(nowMs, kSharedMs), lastNumber);
}

uint64_t TSocketDumps::Count() const {
    // fCount is written by Take under the same lock.
    std::lock_guard lock(fLock);
    return fCount;
}

void TSocketDumps::DumpInto(uint8_t family, uint8_t protocol, std::vector<TDiagSocket>& sockets) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = protocol;
    request.idiag_states = kAllStates;
    const TNetProtocol netProtocol = protocol == IPPROTO_TCP ? npTCP : npUDP;
    const auto visit = [&](const inet_diag_msg& record) {
        // Records of another family are skipped, so each address is read with the layout of the
        // family asked for.
        if (record.idiag_family != family)
            return;
        sockets.push_back({DiagAddressOf(family, record.id.idiag_src),
                           DiagAddressOf(family, record.id.idiag_dst),
                           NetToHost16(record.id.idiag_sport), NetToHost16(record.id.idiag_dport),
                           netProtocol, record.idiag_state, record.idiag_inode});
    };
    NetlinkDump(NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, request,
                [&](const uint8_t* block, size_t size) {
                    return WalkSockDiagMessages(block, size, visit);
                });
}

// The netlink socket is only named here. TNetlinkSocket::Send opens it on first use and again
// after a failure.
TSocketLookup::TSocketLookup() : fSocket(NETLINK_SOCK_DIAG) {}

bool TSocketAnswer::IsConnection(const TIPAddr& remoteAddr, uint16_t remotePort) const {
    // An inode of 0 means no descriptor holds the socket. A listening socket's remote end does not
    // match a real flow's port and address.
    return Socket && Socket->Inode != 0 && Socket->RemotePort == remotePort &&
           SameIPAddr(Socket->RemoteAddr, remoteAddr);
}

TSocketAnswer TSocketLookup::Find(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                                  uint16_t localPort, uint16_t remotePort, TNetProtocol protocol,
                                  uint32_t interface) {
    inet_diag_req_v2 request{};
    // Any family other than atIPv4 is asked for as IPv6.
    const uint8_t family = localAddr.Family == atIPv4 ? AF_INET : AF_INET6;
    request.sdiag_family = family;
    request.sdiag_protocol = protocol == npTCP ? IPPROTO_TCP : IPPROTO_UDP;
    request.idiag_states = kAllStates;
    // The kernel's UDP lookup takes the ends the other way round: the source is the remote.
    const bool udp = protocol == npUDP;
    // An IPv4 address fills the first word, the rest stays 0.
    std::memcpy(request.id.idiag_src, (udp ? remoteAddr : localAddr).V6.data(), 16);
    std::memcpy(request.id.idiag_dst, (udp ? localAddr : remoteAddr).V6.data(), 16);
    request.id.idiag_sport = HostToNet16(udp ? remotePort : localPort);
    request.id.idiag_dport = HostToNet16(udp ? localPort : remotePort);
    request.id.idiag_if = interface;
    // With the cookie set to INET_DIAG_NOCOOKIE, the kernel matches on the addresses and ports
    // alone.
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    TSocketAnswer answer;
    // If Ask cannot send or receive, the callback never runs and the answer stays neither None nor
    // a socket.
    fSocket.Ask(SOCK_DIAG_BY_FAMILY, &request, sizeof(request),
                [&](const uint8_t* data, size_t size) {
                    nlmsghdr header;
                    nlmsgerr error;
                    // A block too short for a header and an error body also leaves the answer
                    // empty.
                    if (size < NLMSG_HDRLEN + sizeof(error))
                        return false;
                    std::memcpy(&header, data, sizeof(header));
                    std::memcpy(&error, data + NLMSG_HDRLEN, sizeof(error));
                    // The error body is read for any message, but it only counts when the type is
                    // NLMSG_ERROR. ENOENT is the kernel saying that no socket matches.
                    answer.None = header.nlmsg_type == NLMSG_ERROR && error.error == -ENOENT;
                    // The record names the socket's own ends: source local, destination remote.
                    WalkSockDiagMessages(data, size, [&](const inet_diag_msg& record) {
                        // If several records of the family come back, the last one is kept.
                        if (record.idiag_family == family)
                            answer.Socket = TDiagSocket{DiagAddressOf(family, record.id.idiag_src),
                                                        DiagAddressOf(family, record.id.idiag_dst),
                                                        NetToHost16(record.id.idiag_sport),
                                                        NetToHost16(record.id.idiag_dport),
                                                        protocol,
                                                        record.idiag_state,
                                                        record.idiag_inode};
                    });
                    // Ask does not use the reader's result.
                    return false;
                });
    return answer;
}

TSocketDumps& SocketDumps() {
    // A function-local static is made once, on first call, even when several threads make that
    // call together.
    static TSocketDumps dumps;
    return dumps;
}

TPlatformNetStat::TPlatformNetStat(const QString& procRoot) : fProcRoot(procRoot) {}

TPlatformNetStat::~TPlatformNetStat() = default;

void TPlatformNetStat::Fill() {
    try {
        // Clearing the path cache each refresh means a reused pid is read anew. A failed read is
        // also cached for this refresh only.
        fPidNames.clear();
        // The map is built before the dump. A socket opened after the /proc walk has no owner in
        // the map and is left out.
        BuildInodePidMap();
        // Passing the last dump number means a dump is only reused when it is newer than the one
        // this table last used.
        const auto dump = SocketDumps().TakeShared(fDumpNumber);
        fDumpNumber = dump->Number;
        for (const TDiagSocket& socket : dump->Sockets)
            AddSocket(socket);
    } catch (...) {
        // What was added so far stays.
    }
}

void TPlatformNetStat::BuildInodePidMap() {
    fInodePids.clear();
    const QByteArray root = QFile::encodeName(fProcRoot);
    const TDirHandle processes(opendir(root.constData()));
    if (!processes)
        return;
    while (const dirent* process = readdir(processes.get())) {
        // Only decimal names are process folders. Entries such as "self" or "net" fail IsDecimal.
        if (!IsDecimal(process->d_name) || !HasType(root, *process, DT_DIR, S_IFDIR))
            continue;
        const uint32_t pid = QByteArray(process->d_name).toUInt();
        const QByteArray fdFolder = root + '/' + process->d_name + "/fd";
        const TDirHandle descriptors(opendir(fdFolder.constData()));
        // An fd folder that cannot be opened, for example of a process that has ended or is not
        // readable, skips that process.
        if (!descriptors)
            continue;
        while (const dirent* descriptor = readdir(descriptors.get())) {
            if (!HasType(fdFolder, *descriptor, DT_LNK, S_IFLNK))
                continue;
            struct stat target {};
            const QByteArray path = fdFolder + '/' + descriptor->d_name;
            // stat follows the fd link to its target. For a socket, st_ino is the same inode the
            // diagnostics record carries. A socket held by several processes or descriptors gets
            // one pid per holder, duplicates included.
            if (stat(path.constData(), &target) == 0 && S_ISSOCK(target.st_mode))
                fInodePids[target.st_ino].push_back(pid);
        }
    }
}

void TPlatformNetStat::AddSocket(const TDiagSocket& socket) {
    const auto owners = fInodePids.find(socket.Inode);
    if (owners == fInodePids.end())
        return;
    // The first process listed as a holder is taken as the owner.
    const uint32_t pid = owners->second.front();
    const QString path = ProcessPath(pid);
    // UDP sockets carry no TCP state, so they get tsNone whatever the kernel state is.
    Add(socket.LocalAddr, socket.RemoteAddr, socket.LocalPort, socket.RemotePort, socket.Protocol,
        socket.Protocol == npTCP ? StateOfKernel(socket.KernelState) : tsNone, pid,
        FileNameOf(path), path);
}

QString TPlatformNetStat::ProcessPath(uint32_t pid) {
    const auto cached = fPidNames.constFind(pid);
    if (cached != fPidNames.constEnd())
        return *cached;
    const QString path = ReadProcessExePath(fProcRoot, pid);
    fPidNames.insert(pid, path);
    return path;
}

std::unique_ptr<TNetStat> NewNetStat() {
    // The table reads the "/proc" default root.
    return std::make_unique<TPlatformNetStat>();
}
