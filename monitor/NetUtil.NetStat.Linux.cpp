#include "NetUtil.NetStat.Linux.h"

#include <QFile>

#include <array>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace {

constexpr size_t kReceiveSize = 8192;
constexpr uint32_t kAllTcpStates = 0xFFF;

struct TDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

bool IsDecimal(const char* name) {
    if (*name == 0)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// Entry kinds may be unknown on some file systems; then lstat tells.
bool HasType(const QByteArray& folder, const dirent& entry, unsigned char type, mode_t mode) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == type;
    struct stat status {};
    const QByteArray path = folder + '/' + entry.d_name;
    return lstat(path.constData(), &status) == 0 && (status.st_mode & S_IFMT) == mode;
}

TNetStatTcpState StateOfKernel(uint8_t kernelState) {
    static constexpr std::array<TNetStatTcpState, 12> kStates = {
        tsNone,     tsEstab,  tsSynSent,   tsSynRecv, tsFinWait1, tsFinWait2,
        tsTimeWait, tsClosed, tsCloseWait, tsLastAck, tsListen,   tsClosing,
    };
    return kernelState < kStates.size() ? kStates[kernelState] : tsNone;
}

} // namespace

TIPAddr DiagAddressOf(uint8_t family, const __be32 (&words)[4]) {
    if (family == AF_INET)
        return IPv4Addr(words[0]);
    TIn6_addr bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return IPv6Addr(bytes);
}

QString FileNameOf(const QString& path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString ReadProcessExePath(const QString& procRoot, uint32_t pid) {
    const QByteArray link = QFile::encodeName(procRoot) + '/' + QByteArray::number(pid) + "/exe";
    std::array<char, 4096> target{};
    const ssize_t length = readlink(link.constData(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return {};
    return QFile::decodeName(QByteArray(target.data(), length));
}

bool WalkSockDiagMessages(const uint8_t* data, size_t length,
                          const std::function<void(const inet_diag_msg&)>& visit) {
    size_t offset = 0;
    // The aligned step may pass the end of the block: compare by adding, never subtracting.
    while (offset + sizeof(nlmsghdr) <= length) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > length)
            break;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return false;
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg record;
            std::memcpy(&record, data + offset + NLMSG_HDRLEN, sizeof(record));
            visit(record);
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return true;
}

TPlatformNetStat::TPlatformNetStat(const QString& procRoot)
    : fProcRoot(procRoot),
      fNetlinkSocket(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

TPlatformNetStat::~TPlatformNetStat() {
    if (fNetlinkSocket >= 0)
        close(fNetlinkSocket);
}

void TPlatformNetStat::Fill() {
    try {
        fPidNames.clear();
        BuildInodePidMap();
        DumpSockets(AF_INET, IPPROTO_TCP);
        DumpSockets(AF_INET, IPPROTO_UDP);
        DumpSockets(AF_INET6, IPPROTO_TCP);
        DumpSockets(AF_INET6, IPPROTO_UDP);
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
        if (!IsDecimal(process->d_name) || !HasType(root, *process, DT_DIR, S_IFDIR))
            continue;
        const uint32_t pid = QByteArray(process->d_name).toUInt();
        const QByteArray fdFolder = root + '/' + process->d_name + "/fd";
        const TDirHandle descriptors(opendir(fdFolder.constData()));
        if (!descriptors)
            continue;
        while (const dirent* descriptor = readdir(descriptors.get())) {
            if (!HasType(fdFolder, *descriptor, DT_LNK, S_IFLNK))
                continue;
            struct stat target {};
            const QByteArray path = fdFolder + '/' + descriptor->d_name;
            if (stat(path.constData(), &target) == 0 && S_ISSOCK(target.st_mode))
                fInodePids[target.st_ino].push_back(pid);
        }
    }
}

bool TPlatformNetStat::SendDumpRequest(uint8_t family, uint8_t protocol) const {
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message{};
    static_assert(sizeof(message) == 72);
    message.Header.nlmsg_len = sizeof(message);
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
    message.Request.sdiag_family = family;
    message.Request.sdiag_protocol = protocol;
    message.Request.idiag_states = kAllTcpStates;
    return send(fNetlinkSocket, &message, sizeof(message), 0) == sizeof(message);
}

// Drops what an earlier dump left unread, so that no old record joins this one.
void TPlatformNetStat::DrainPending() const {
    std::array<uint8_t, kReceiveSize> buffer;
    while (recv(fNetlinkSocket, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

void TPlatformNetStat::DumpSockets(uint8_t family, uint8_t protocol) {
    if (fNetlinkSocket < 0)
        return;
    DrainPending();
    if (!SendDumpRequest(family, protocol))
        return;
    const TNetProtocol netProtocol = protocol == IPPROTO_TCP ? npTCP : npUDP;
    const auto visit = [&](const inet_diag_msg& record) {
        AddSocket(record, netProtocol);
    };
    std::array<uint8_t, kReceiveSize> buffer;
    for (;;) {
        buffer.fill(0);
        const ssize_t received = recv(fNetlinkSocket, buffer.data(), buffer.size(), 0);
        if (received <= 0 || !WalkSockDiagMessages(buffer.data(), size_t(received), visit))
            return;
    }
}

void TPlatformNetStat::AddSocket(const inet_diag_msg& record, TNetProtocol protocol) {
    const auto owners = fInodePids.find(record.idiag_inode);
    if (owners == fInodePids.end() ||
        (record.idiag_family != AF_INET && record.idiag_family != AF_INET6))
        return;
    const uint32_t pid = owners->second.front();
    const QString path = ProcessPath(pid);
    Add(DiagAddressOf(record.idiag_family, record.id.idiag_src),
        DiagAddressOf(record.idiag_family, record.id.idiag_dst), NetToHost16(record.id.idiag_sport),
        NetToHost16(record.id.idiag_dport), protocol,
        protocol == npTCP ? StateOfKernel(record.idiag_state) : tsNone, pid, FileNameOf(path),
        path);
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
    return std::make_unique<TPlatformNetStat>();
}
