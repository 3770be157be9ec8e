#include "NetUtil.CaptureSocket.Linux.h"

#include "NetUtil.CaptureFlow.Linux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if_arp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/resource.h>

namespace {

// The kernel hands a block over when it is full, or kBlockTimeoutMs after it opened if it
// holds a frame: with traffic trickling in, the ring lasts kBlockCount * kBlockTimeoutMs
// (200 ms) without a reader before frames are dropped; at a million frames a second, about
// 110 ms. Each wake-up of the helper costs as much as counting thousands of frames: a few
// large blocks keep them few at high rates, the timeout at low ones (it also bounds how late
// the helper sees a new flow).
constexpr uint32_t kBlockSize = 1u << 22;
constexpr uint32_t kBlockCount = 4;
constexpr uint32_t kFrameSize = 2048;
constexpr uint32_t kBlockTimeoutMs = 50;
// Counts of known flows reach the program within this long (new flows at once, so that the
// program finds their sockets soon); so do counts the program could not take at once. Each
// hand-over wakes the program: they ride on the helper's wake-ups for blocks, as few as the
// bound allows.
constexpr int64_t kHandOverMs = 100;
// The scheduling slice asked for by threads that wake for each event and work a moment.
constexpr uint64_t kShortSliceNs = 100'000;
// A helper that does not answer "start" within this long is given up.
constexpr int kStartTimeoutMs = 10000;

// Keeps IPv4 and IPv6 frames (the only ones counted) addressed to this host or sent by it,
// of interfaces other than loopback, without a VLAN tag taken off by the card (the VLAN
// interface sees them again); cuts them to kCaptureSnapLength bytes. The others never wake
// the helper.
bool AttachHeaderFilter(int socket) {
    static const std::array<sock_filter, 12> kProgram = {{
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_HATYPE)},
        {BPF_JMP | BPF_JEQ | BPF_K, 8, 0, ARPHRD_LOOPBACK},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0},
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)},
        {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, ETH_P_IP},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, ETH_P_IPV6},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)},
        {BPF_JMP | BPF_JEQ | BPF_K, 2, 0, PACKET_HOST},
        {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, PACKET_OUTGOING},
        {BPF_RET | BPF_K, 0, 0, 0},
        {BPF_RET | BPF_K, 0, 0, kCaptureSnapLength},
    }};
    sock_fprog program{uint16_t(kProgram.size()), const_cast<sock_filter*>(kProgram.data())};
    return setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

// Bytes of a connection's first segment that the filter keeps, from the IP header on: the
// longest IPv4 header and a TCP header without options (a UDP header is shorter).
constexpr unsigned kStartSnapLength = 60 + 20;
// UDP flows announced in the last kAnnouncedMs are not announced again; at most this many are
// kept (all are forgotten when more come).
constexpr size_t kMaxAnnounced = 4096;
constexpr int64_t kAnnouncedMs = 10000;

// Keeps, on interfaces other than loopback and from the IP header on, the first segment of
// each TCP connection this host opens (SYN without ACK, sent) and every UDP datagram it sends
// (first fragments). Starts are rare and made by local programs only: the helper wakes for
// each at once, without waiting for the ring's block.
bool AttachStartFilter(int socket) {
    static const std::array<sock_filter, 25> kProgram = {{
        /* 0 */ {BPF_LD | BPF_H | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_HATYPE)},
        /* 1 */ {BPF_JMP | BPF_JEQ | BPF_K, 22, 0, ARPHRD_LOOPBACK},
        /* 2 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)},
        /* 3 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 20, 0},
        /* 4 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)},
        /* 5 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 18, PACKET_OUTGOING},
        /* 6 */ {BPF_LD | BPF_H | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)},
        /* 7 */ {BPF_JMP | BPF_JEQ | BPF_K, 6, 0, ETH_P_IP},
        /* 8 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 15, ETH_P_IPV6},
        // IPv6: UDP, or TCP right after the fixed header.
        /* 9 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, 6},
        /* 10 */ {BPF_JMP | BPF_JEQ | BPF_K, 12, 0, IPPROTO_UDP},
        /* 11 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 12, IPPROTO_TCP},
        /* 12 */ {BPF_LDX | BPF_W | BPF_IMM, 0, 0, 40},
        /* 13 */ {BPF_JMP | BPF_JA, 0, 0, 6},
        // IPv4: the first fragment, UDP, or TCP after a header of the length it gives.
        /* 14 */ {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},
        /* 15 */ {BPF_JMP | BPF_JSET | BPF_K, 8, 0, 0x1FFF},
        /* 16 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},
        /* 17 */ {BPF_JMP | BPF_JEQ | BPF_K, 5, 0, IPPROTO_UDP},
        /* 18 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, IPPROTO_TCP},
        /* 19 */ {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},
        // The TCP flags: SYN set, ACK clear.
        /* 20 */ {BPF_LD | BPF_B | BPF_IND, 0, 0, 13},
        /* 21 */ {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x12},
        /* 22 */ {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x02},
        /* 23 */ {BPF_RET | BPF_K, 0, 0, kStartSnapLength},
        /* 24 */ {BPF_RET | BPF_K, 0, 0, 0},
    }};
    sock_fprog program{uint16_t(kProgram.size()), const_cast<sock_filter*>(kProgram.data())};
    return setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

struct TFlowKeyHash {
    size_t operator()(const TFlowKey& key) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(&key), sizeof(key)));
    }
};
struct TFlowKeyEqual {
    bool operator()(const TFlowKey& a, const TFlowKey& b) const {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
    }
};

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A packet socket that receives the first segment of each TCP connection and the datagrams of
// each UDP flow, so that the program hears of a new connection or UDP flow while its socket
// exists, however short it lives.
class TConnectionStarts {
public:
    // False with errno set when a step fails.
    bool Open() {
        fSocket = TDescriptor(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        return fSocket.Valid() && AttachStartFilter(fSocket.Get());
    }

    int Socket() const { return fSocket.Get(); }

    // The flows of the starts that wait, at most a message's worth, each as a record without
    // bytes (the ring counts the segments); a UDP flow only when not announced lately.
    void Read(std::vector<TFlowRecord>& records) {
        std::array<uint8_t, kStartSnapLength> segment{};
        while (records.size() < kMaxFlowRecords) {
            sockaddr_ll link{};
            socklen_t linkLength = sizeof(link);
            const ssize_t got =
                recvfrom(fSocket.Get(), segment.data(), segment.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&link), &linkLength);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return;
            TFlowRecord record;
            record.Key.Interface = uint32_t(link.sll_ifindex);
            if (ParseFrameFlow(segment.data(), size_t(got), ltRawIP, false, record.Key) &&
                (record.Key.Protocol != IPPROTO_UDP || IsNewUdpFlow(record.Key)))
                records.push_back(record);
        }
    }

private:
    bool IsNewUdpFlow(const TFlowKey& key) {
        const int64_t nowMs = NowMs();
        if (fAnnounced.size() >= kMaxAnnounced)
            fAnnounced.clear();
        const auto [announced, added] = fAnnounced.try_emplace(key, nowMs);
        if (added || nowMs - announced->second >= kAnnouncedMs) {
            announced->second = nowMs;
            return true;
        }
        return false;
    }

    TDescriptor fSocket;
    // UDP flows announced, with when.
    std::unordered_map<TFlowKey, int64_t, TFlowKeyHash, TFlowKeyEqual> fAnnounced;
};

// The packet socket with its memory-mapped TPACKET_V3 ring.
class TCaptureRing {
public:
    TCaptureRing() = default;
    ~TCaptureRing() {
        if (fRing)
            munmap(fRing, kRingSize);
    }
    TCaptureRing(const TCaptureRing&) = delete;
    TCaptureRing& operator=(const TCaptureRing&) = delete;

    // False with errno set when a step fails.
    bool Open() {
        fSocket = TDescriptor(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        if (!fSocket.Valid() || !AttachHeaderFilter(fSocket.Get()))
            return false;
        const int version = TPACKET_V3;
        if (setsockopt(fSocket.Get(), SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0)
            return false;
        tpacket_req3 request{};
        request.tp_block_size = kBlockSize;
        request.tp_block_nr = kBlockCount;
        request.tp_frame_size = kFrameSize;
        request.tp_frame_nr = kBlockSize / kFrameSize * kBlockCount;
        request.tp_retire_blk_tov = kBlockTimeoutMs;
        if (setsockopt(fSocket.Get(), SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0)
            return false;
        void* ring = mmap(nullptr, kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fSocket.Get(), 0);
        if (ring == MAP_FAILED)
            return false;
        fRing = static_cast<uint8_t*>(ring);
        return true;
    }

    int Socket() const { return fSocket.Get(); }

    // The next block when the kernel has handed it over, else null.
    const uint8_t* ReadyBlock() const {
        auto* descriptor = Descriptor();
        return (__atomic_load_n(&descriptor->hdr.bh1.block_status, __ATOMIC_ACQUIRE) &
                TP_STATUS_USER) != 0
                   ? reinterpret_cast<const uint8_t*>(descriptor)
                   : nullptr;
    }

    // Gives the block ReadyBlock returned back to the kernel.
    void ReleaseBlock() {
        __atomic_store_n(&Descriptor()->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        fBlock = (fBlock + 1) % kBlockCount;
    }

    // Adds the socket's figures since the last reading.
    void AddStatistics(TCaptureMessageHeader& totals) const {
        tpacket_stats_v3 statistics{};
        socklen_t length = sizeof(statistics);
        if (getsockopt(fSocket.Get(), SOL_PACKET, PACKET_STATISTICS, &statistics, &length) != 0)
            return;
        totals.KernelPackets += statistics.tp_packets;
        totals.KernelDrops += statistics.tp_drops;
    }

private:
    static constexpr size_t kRingSize = size_t(kBlockSize) * kBlockCount;

    tpacket_block_desc* Descriptor() const {
        return reinterpret_cast<tpacket_block_desc*>(fRing + size_t(fBlock) * kBlockSize);
    }

    TDescriptor fSocket;
    uint8_t* fRing = nullptr;
    uint32_t fBlock = 0;
};

// The login session this process runs in ("4294967295" outside one), as the kernel keeps it:
// no process can change it without the audit capability.
std::string LoginSession() {
    std::array<char, 16> text{};
    const TDescriptor file(open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC));
    const ssize_t got = file.Valid() ? read(file.Get(), text.data(), text.size() - 1) : -1;
    return got > 0 ? std::string(text.data(), size_t(got)) : std::string("none");
}

// Takes one of the places for running helpers of this user's login: a name in the abstract
// socket namespace, taken while the descriptor is open (and freed when the helper ends, however
// it ends). Invalid with errno EBUSY when every place is taken.
TDescriptor TakeHelperPlace() {
    const std::string login =
        "velquar-capture/" + std::to_string(getuid()) + "/" + LoginSession() + "/";
    for (int place = 0; place < kHelpersPerLogin; ++place) {
        TDescriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (!socket.Valid())
            return socket;
        const std::string name = login + std::to_string(place);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(),
                    std::min(name.size(), sizeof(address.sun_path) - 1));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 +
                                      std::min(name.size(), sizeof(address.sun_path) - 1));
        if (bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0)
            return socket;
        if (errno != EADDRINUSE)
            return TDescriptor();
    }
    errno = EBUSY;
    return TDescriptor();
}

// Gives up every capability for good: the capture is open, nothing more is to be opened.
bool DropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_capset, &header, none.data()) == 0;
}

bool SendHeader(int channel, TCaptureMessageKind kind, int error) {
    TCaptureMessageHeader header;
    header.Kind = kind;
    header.Error = error;
    return send(channel, &header, sizeof(header), MSG_NOSIGNAL) == ssize_t(sizeof(header));
}

enum TCommand { cdNone, cdStart, cdStop, cdClosed };

// The program's next word; cdNone when none waits (nonblocking) or it is not one. Waiting
// sleeps in poll: the channel may have come non-blocking.
TCommand ReadCommand(int channel, bool wait) {
    pollfd ready = {channel, POLLIN, 0};
    if (wait && poll(&ready, 1, -1) < 0 && errno != EINTR)
        return cdClosed;
    std::array<char, 16> text{};
    const ssize_t got = recv(channel, text.data(), text.size() - 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        return cdClosed;
    if (got < 0)
        return cdNone;
    if (std::strcmp(text.data(), kCaptureStartCommand) == 0)
        return cdStart;
    return std::strcmp(text.data(), kCaptureStopCommand) == 0 ? cdStop : cdNone;
}

// The helper at work: reads the ring into the flow counter and hands the changed flows over.
class TCaptureHelper {
public:
    TCaptureHelper(int channel, TCaptureRing& ring, TConnectionStarts& starts)
        : fChannel(channel), fRing(ring), fStarts(starts) {}

    // Until "stop" or the channel closes; the exit status.
    int Run() {
        RequestShortSlice();
        for (;;) {
            if (!HandOverStarts())
                return 0;
            const int blocks = Drain();
            if (blocks < 0)
                return 0;
            if (blocks > 0)
                NoteBlocks();
            if (HandOverDueMs(blocks > 0) == 0 && !HandOver(false))
                return 0;
            std::array<pollfd, 3> waits = {{{fRing.Socket(), POLLIN, 0},
                                            {fChannel, POLLIN, 0},
                                            {fStarts.Socket(), POLLIN, 0}}};
            if (poll(waits.data(), waits.size(), HandOverDueMs(false)) < 0 && errno != EINTR)
                return 1;
            if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const TCommand command = ReadCommand(fChannel, false);
            if (command == cdClosed)
                return 0;
            if (command == cdStop)
                return Drain() >= 0 && HandOver(true) ? 0 : 1;
        }
    }

private:
    // Tells the program at once of the connections that started; false when the channel is
    // gone. What it cannot take now goes with the next hand-over.
    bool HandOverStarts() {
        std::vector<TFlowRecord> records;
        fStarts.Read(records);
        if (records.empty())
            return true;
        const std::vector<uint8_t> message = FlowMessage(records, fTotals);
        if (send(fChannel, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
        fUnsent.insert(fUnsent.end(), records.begin(), records.end());
        return true;
    }

    // Counts every block the kernel handed over; the blocks, or -1 when the channel is gone.
    int Drain() {
        int blocks = 0;
        while (const uint8_t* block = fRing.ReadyBlock()) {
            fCounter.AddBlock(block, kBlockSize);
            fRing.ReleaseBlock();
            ++blocks;
            if (fCounter.Full() && !HandOver(true))
                return -1;
        }
        return blocks;
    }

    // Keeps the time between the wake-ups for blocks: the next block is expected as long after.
    void NoteBlocks() {
        const int64_t nowMs = NowMs();
        fBlockIntervalMs = std::min<int64_t>(nowMs - fLastBlocksMs, kBlockTimeoutMs);
        fLastBlocksMs = nowMs;
    }

    // Milliseconds until the next hand-over; -1 when nothing waits for one. Right after blocks
    // were counted it is due already when waiting for the next ones would overstep the bound.
    int HandOverDueMs(bool blocksCounted) const {
        if (fUnsent.empty() && !fCounter.HasChanges())
            return -1;
        if (fUnsent.empty() && fCounter.HasNewFlows())
            return 0;
        const int64_t elapsed = NowMs() - fLastHandOverMs;
        if (elapsed >= kHandOverMs || (blocksCounted && elapsed + fBlockIntervalMs > kHandOverMs))
            return 0;
        return int(kHandOverMs - elapsed);
    }

    // Sends what the program has not taken yet, then the flows changed since; waits for the
    // program only when asked. False when the channel is gone.
    bool HandOver(bool wait) {
        fLastHandOverMs = NowMs();
        if (fUnsent.empty() && fCounter.HasChanges()) {
            fCounter.TakeChanges(fUnsent);
            fTotals.Frames = fCounter.Frames();
            fRing.AddStatistics(fTotals);
        }
        while (!fUnsent.empty()) {
            const size_t count = std::min(fUnsent.size(), kMaxFlowRecords);
            const std::vector<uint8_t> message =
                FlowMessage(std::span(fUnsent.data(), count), fTotals);
            const ssize_t sent = send(fChannel, message.data(), message.size(),
                                      MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (sent < 0)
                return errno == EAGAIN || errno == EINTR;
            fUnsent.erase(fUnsent.begin(), fUnsent.begin() + ptrdiff_t(count));
        }
        return true;
    }

    int fChannel;
    TCaptureRing& fRing;
    TConnectionStarts& fStarts;
    TFlowCounter fCounter;
    TCaptureMessageHeader fTotals;
    // Records taken from the counter that the program has not received yet.
    std::vector<TFlowRecord> fUnsent;
    int64_t fLastHandOverMs = 0;
    int64_t fLastBlocksMs = 0;
    int64_t fBlockIntervalMs = kBlockTimeoutMs;
};

// The helper's first message, waited for at most kStartTimeoutMs; false when none came.
bool ReceiveHeader(int channel, TCaptureMessageHeader& header) {
    pollfd wait = {channel, POLLIN, 0};
    if (poll(&wait, 1, kStartTimeoutMs) <= 0)
        return false;
    std::vector<uint8_t> message(kMaxCaptureMessage);
    const ssize_t got = recv(channel, message.data(), message.size(), 0);
    std::vector<TFlowRecord> records;
    return got > 0 && ReadCaptureMessage(message.data(), size_t(got), header, records);
}

} // namespace

void RequestShortSlice() {
    // The kernel's struct sched_attr in its first version (<linux/sched/types.h> clashes with
    // <sched.h>).
    struct {
        uint32_t Size;
        uint32_t Policy;
        uint64_t Flags;
        int32_t Nice;
        uint32_t Priority;
        uint64_t Runtime;
        uint64_t Deadline;
        uint64_t Period;
    } attributes{};
    static_assert(sizeof(attributes) == 48);
    // Threads of another policy (batch, idle, real-time) are left as they are.
    if (sched_getscheduler(0) != SCHED_OTHER)
        return;
    errno = 0;
    // The thread's own nice value is kept (a lower one would need a privilege).
    const int nice = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
    if (nice == -1 && errno != 0)
        return;
    attributes.Size = sizeof(attributes);
    attributes.Policy = SCHED_OTHER;
    attributes.Nice = nice;
    attributes.Runtime = kShortSliceNs;
    syscall(SYS_sched_setattr, 0, &attributes, 0);
}

std::string FindCaptureHelper() {
    return FindHelperProgram(kCaptureHelperName);
}

int RunCaptureHelper(int channel) {
    if (!IsHelperChannel(channel))
        return 2;
    for (TCommand command = cdNone; command != cdStart;) {
        command = ReadCommand(channel, true);
        if (command == cdClosed || command == cdStop)
            return 0;
    }
    // The place is taken before the ring's memory is.
    const TDescriptor place = TakeHelperPlace();
    TCaptureRing ring;
    TConnectionStarts starts;
    if (!place.Valid() || !ring.Open() || !starts.Open() || !DropCapabilities()) {
        SendHeader(channel, cmRefused, errno);
        return 1;
    }
    // Ready to count (its table in place) before it says so.
    TCaptureHelper helper(channel, ring, starts);
    if (!SendHeader(channel, cmStarted, 0))
        return 1;
    return helper.Run();
}

// ---- The program's end ----

int TCaptureHelperProcess::Start(const std::string& helperPath) {
    if (helperPath.empty())
        return ENOENT;
    if (!fProcess.Spawn(helperPath))
        return EPERM;
    TCaptureMessageHeader header;
    if (send(Channel(), kCaptureStartCommand, sizeof(kCaptureStartCommand), MSG_NOSIGNAL) < 0 ||
        !ReceiveHeader(Channel(), header) || header.Kind != cmStarted) {
        const int error = header.Kind == cmRefused && header.Error > 0 ? header.Error : EPERM;
        Close();
        return error;
    }
    return 0;
}

void TCaptureHelperProcess::RequestStop() {
    if (Channel() >= 0)
        send(Channel(), kCaptureStopCommand, sizeof(kCaptureStopCommand), MSG_NOSIGNAL);
}
