#include "NetUtil.CaptureSocket.Linux.h"

#include "NetUtil.Descriptor.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if_arp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>

namespace {

// Keeps frames addressed to this host or sent by it, of interfaces other than loopback,
// without a VLAN tag taken off by the card (the VLAN interface sees them again); cuts them
// to kCaptureSnapLength bytes.
bool AttachHeaderFilter(int socket) {
    static const std::array<sock_filter, 9> kProgram = {{
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_HATYPE)},
        {BPF_JMP | BPF_JEQ | BPF_K, 5, 0, ARPHRD_LOOPBACK},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)},
        {BPF_JMP | BPF_JEQ | BPF_K, 2, 0, PACKET_HOST},
        {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, PACKET_OUTGOING},
        {BPF_RET | BPF_K, 0, 0, 0},
        {BPF_RET | BPF_K, 0, 0, kCaptureSnapLength},
    }};
    sock_fprog program{uint16_t(kProgram.size()), const_cast<sock_filter*>(kProgram.data())};
    return setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

// A message of one data buffer with room for one passed descriptor.
struct TDescriptorMessage {
    TDescriptorMessage(void* data, size_t size) : fData{data, size} {
        fHeader.msg_iov = &fData;
        fHeader.msg_iovlen = 1;
        fHeader.msg_control = fControl.data();
        fHeader.msg_controllen = fControl.size();
    }
    TDescriptorMessage(const TDescriptorMessage&) = delete;
    TDescriptorMessage& operator=(const TDescriptorMessage&) = delete;

    iovec fData;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> fControl{};
    msghdr fHeader{};
};

// Runs the helper with one end of a socket pair as its standard input and takes the
// descriptor it sends; -1 with errno set on failure.
int AskHelper(const std::string& helperPath) {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0)
        return -1;
    TDescriptor ours(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO);
    char* const argv[] = {const_cast<char*>(helperPath.c_str()), nullptr};
    char* const envp[] = {nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, helperPath.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    close(theirs.Release());
    const int descriptor = ReceiveDescriptor(ours.Get());
    const int saved = errno;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return descriptor;
}

bool IsExecutable(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

} // namespace

int OpenFilteredPacketSocket() {
    TDescriptor socket(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (socket.Get() < 0 || !AttachHeaderFilter(socket.Get()))
        return -1;
    return socket.Release();
}

bool LockPacketFilter(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof(on)) == 0;
}

bool SendDescriptor(int channel, int descriptor) {
    char byte = 0;
    TDescriptorMessage message(&byte, 1);
    cmsghdr* header = CMSG_FIRSTHDR(&message.fHeader);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    return sendmsg(channel, &message.fHeader, MSG_NOSIGNAL) == 1;
}

int ReceiveDescriptor(int channel) {
    int32_t helperError = 0;
    TDescriptorMessage message(&helperError, sizeof(helperError));
    const ssize_t received = recvmsg(channel, &message.fHeader, MSG_CMSG_CLOEXEC);
    const cmsghdr* header = received > 0 ? CMSG_FIRSTHDR(&message.fHeader) : nullptr;
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int)) && !(message.fHeader.msg_flags & MSG_CTRUNC)) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
        return descriptor;
    }
    errno = received == ssize_t(sizeof(helperError)) && helperError > 0 ? helperError : EPERM;
    return -1;
}

int OpenCaptureSocket(const std::string& helperPath) {
    const int own = OpenFilteredPacketSocket();
    if (own >= 0 || helperPath.empty() || (errno != EPERM && errno != EACCES))
        return own;
    const int refusal = errno;
    const int fromHelper = AskHelper(helperPath);
    if (fromHelper < 0)
        errno = refusal;
    return fromHelper;
}

std::string FindCaptureHelper() {
    std::array<char, 4096> executable{};
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size() - 1);
    return length > 0 ? FindCaptureHelper(std::string(executable.data(), size_t(length))) : "";
}

std::string FindCaptureHelper(const std::string& executablePath) {
    const std::string folder = executablePath.substr(0, executablePath.rfind('/') + 1);
    for (const std::string& candidate :
         {folder + kCaptureHelperName, folder + "../libexec/velquar/" + kCaptureHelperName}) {
        if (IsExecutable(candidate))
            return candidate;
    }
    return {};
}

int RunCaptureHelper(int channel) {
    struct stat info {};
    if (fstat(channel, &info) != 0 || !S_ISSOCK(info.st_mode))
        return 2;
    TDescriptor socket(OpenFilteredPacketSocket());
    if (socket.Get() < 0 || !LockPacketFilter(socket.Get())) {
        const int32_t error = errno;
        return send(channel, &error, sizeof(error), MSG_NOSIGNAL) == sizeof(error) ? 1 : 2;
    }
    return SendDescriptor(channel, socket.Get()) ? 0 : 1;
}
