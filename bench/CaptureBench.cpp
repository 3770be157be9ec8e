// Per-application capture: CPU per frame and kernel drops with a generator sending small UDP
// frames across a veth pair, and the cost of the applications poll with 300 programs
// holding 3,000 sockets. Both run in network namespaces the benchmark makes (needs root).

#include "Core.DB.h"
#include "Core.Monitoring.h"
#include "Core.ProcessTrack.Linux.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

namespace {

constexpr char kPeer[] = "vq15bench";
constexpr uint16_t kSinkPort = 7000;
constexpr int kFrameBytes = 60;
constexpr int kBatch = 256;
constexpr double kTargetPps = 1e6;
// Sender threads: one alone tops out near 0.5 Mpps across a veth pair.
constexpr int kGenerators = 4;

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// This process in a network namespace of its own, joined by the veth vq15x to the peer
// namespace; empty when ready, else why not.
std::string EnterNetwork() {
    static const std::string failure = []() -> std::string {
        if (geteuid() != 0)
            return "needs root";
        if (unshare(CLONE_NEWNET) != 0)
            return "unshare(CLONE_NEWNET) failed";
        Shell(std::string("ip netns delete ") + kPeer);
        const std::string peer = kPeer;
        for (const std::string& step : std::vector<std::string>{
                 "ip link set lo up", "ip netns add " + peer,
                 "ip link add vq15x type veth peer name vq15y netns " + peer,
                 "ip addr add 203.0.113.1/24 dev vq15x", "ip link set vq15x up",
                 "ip -n " + peer + " addr add 203.0.113.2/24 dev vq15y",
                 "ip -n " + peer + " link set vq15y up"})
            if (Shell(step) != 0)
                return "failed: " + step;
        std::atexit([] { Shell(std::string("ip netns delete ") + kPeer); });
        return {};
    }();
    return failure;
}

// The hardware address of an interface of this namespace.
std::array<uint8_t, 6> HardwareAddress(const char* name) {
    std::array<uint8_t, 6> address{};
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (ioctl(probe, SIOCGIFHWADDR, &request) == 0)
        std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
    close(probe);
    return address;
}

// A minimal Ethernet/IPv4/UDP frame 203.0.113.2:9 -> 203.0.113.1:kSinkPort.
std::vector<uint8_t> GeneratorFrame(const std::array<uint8_t, 6>& destination) {
    std::vector<uint8_t> frame(kFrameBytes, 0);
    std::memcpy(frame.data(), destination.data(), 6);
    frame[6] = 0x02;
    frame[12] = 0x08;
    const uint8_t ip[] = {0x45, 0, 0,   46, 0,   0, 0x40, 0, 64,  17,
                          0,    0, 203, 0,  113, 2, 203,  0, 113, 1};
    std::memcpy(frame.data() + 14, ip, sizeof(ip));
    const uint8_t udp[] = {0, 9, uint8_t(kSinkPort >> 8), uint8_t(kSinkPort), 0, 26, 0, 0};
    std::memcpy(frame.data() + 34, udp, sizeof(udp));
    return frame;
}

// Sends frames from the peer namespace at the target rate until stopped; counts them.
void Generate(const std::vector<uint8_t>& frame, std::atomic<bool>& stop,
              std::atomic<uint64_t>& sent) {
    const int peer = open((std::string("/run/netns/") + kPeer).c_str(), O_RDONLY);
    if (peer < 0 || setns(peer, CLONE_NEWNET) != 0)
        return;
    close(peer);
    const int out = socket(AF_PACKET, SOCK_RAW, 0);
    const int bypass = 1;
    setsockopt(out, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof(bypass));
    sockaddr_ll target{};
    target.sll_family = AF_PACKET;
    target.sll_ifindex = int(if_nametoindex("vq15y"));
    target.sll_halen = 6;
    std::vector<iovec> parts(kBatch, {const_cast<uint8_t*>(frame.data()), frame.size()});
    std::vector<mmsghdr> messages(kBatch);
    for (int i = 0; i < kBatch; ++i)
        messages[size_t(i)].msg_hdr = {&target, sizeof(target), &parts[size_t(i)], 1, nullptr, 0,
                                       0};
    const auto start = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
        const double due =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
            kTargetPps;
        if (double(sent.load()) >= due) {
            std::this_thread::yield();
            continue;
        }
        const int n = sendmmsg(out, messages.data(), kBatch, 0);
        if (n > 0)
            sent += uint64_t(n);
    }
    close(out);
}

// CPU nanoseconds used so far by the thread of this process with that name, or 0.
uint64_t ThreadCpuNs(const char* name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile schedstat(tasks.filePath(task + "/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            return schedstat.readAll().split(' ').value(0).toULongLong();
    }
    return 0;
}

void BM_CaptureUdpFrames(benchmark::State& state) {
    const std::string failure = EnterNetwork();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    // A socket that the frames belong to, so every frame takes the full path.
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{AF_INET, htons(kSinkPort), {inet_addr("203.0.113.1")}, {}};
    sockaddr_in remote{AF_INET, htons(9), {inet_addr("203.0.113.2")}, {}};
    bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    connect(sink, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    TProcessTrack track;
    TCustomRanges ranges;
    TPlatformProcessCollector collector(track, ranges);
    collector.Collect();
    const std::vector<uint8_t> frame = GeneratorFrame(HardwareAddress("vq15x"));
    for (auto _ : state) {
        collector.ReadStatistics();
        const uint64_t cpuBefore = ThreadCpuNs("vqcapture");
        const uint64_t framesBefore = collector.Frames();
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        std::vector<std::thread> generators;
        for (int i = 0; i < kGenerators; ++i)
            generators.emplace_back(Generate, std::cref(frame), std::ref(stop), std::ref(sent));
        const auto start = std::chrono::steady_clock::now();
        for (int second = 0; second < 3; ++second) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            collector.Collect();
        }
        stop = true;
        for (std::thread& generator : generators)
            generator.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const TCaptureStatistics statistics = collector.ReadStatistics();
        const uint64_t frames = collector.Frames() - framesBefore;
        const uint64_t cpu = ThreadCpuNs("vqcapture") - cpuBefore;
        state.counters["sent_pps"] = double(sent.load()) / seconds;
        state.counters["captured_pps"] = double(frames) / seconds;
        state.counters["kernel_drops"] = double(statistics.Drops);
        state.counters["cpu_ns_per_frame"] = frames ? double(cpu) / double(frames) : 0;
    }
    close(sink);
}
BENCHMARK(BM_CaptureUdpFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Programs that hold sockets until killed.
class SocketHolders {
public:
    SocketHolders(int programs, int socketsEach) {
        for (int p = 0; p < programs; ++p) {
            int ready[2];
            if (pipe(ready) != 0)
                return;
            const pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                for (int s = 0; s < socketsEach; ++s) {
                    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
                    sockaddr_in local{AF_INET, 0, {inet_addr("203.0.113.1")}, {}};
                    sockaddr_in remote{
                        AF_INET, htons(uint16_t(1000 + s)), {inet_addr("198.51.100.1")}, {}};
                    bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local));
                    connect(udp, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
                }
                [[maybe_unused]] const ssize_t written = write(ready[1], "r", 1);
                pause();
                _exit(0);
            }
            close(ready[1]);
            char byte = 0;
            [[maybe_unused]] const ssize_t got = read(ready[0], &byte, 1);
            close(ready[0]);
            fPids.push_back(pid);
        }
    }
    ~SocketHolders() {
        for (const pid_t pid : fPids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> fPids;
};

// The applications device's poll, run in the benchmark's own thread.
class TBenchProcessDevice : public TProcessDevice {
public:
    using TProcessDevice::Poll;
    using TProcessDevice::TProcessDevice;
};

void BM_ApplicationsPoll(benchmark::State& state) {
    const std::string failure = EnterNetwork();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const SocketHolders holders(300, 10);
    QTemporaryDir dir;
    TVelquarDB database(dir.path());
    TProcessTrack track;
    TProcessDevice::TOptions options;
    options.IsActiveInstance = [] {
        return true;
    };
    options.Database = &database;
    options.Track = &track;
    TBenchProcessDevice device(options);
    device.Poll(); // finds the owners once
    for (auto _ : state)
        device.Poll();
    state.counters["programs"] = double(track.Lock().Count());
    track.Unlock();
}
BENCHMARK(BM_ApplicationsPoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The socket table alone, in a namespace without sockets: the fixed cost of the dumps.
void BM_SocketTableEmptyNamespace(benchmark::State& state) {
    const std::string failure = EnterNetwork();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    TSocketTable table;
    for (auto _ : state)
        table.Refresh();
}
BENCHMARK(BM_SocketTableEmptyNamespace)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace
