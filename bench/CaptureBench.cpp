// Per-application capture: CPU per frame and kernel drops with a generator sending small UDP
// frames across a veth pair (Velquar's helper and program side by side with nethogs and iftop
// when they are installed), and the cost of the applications poll with 300 programs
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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

namespace {

constexpr uint16_t kSinkPort = 7000;
constexpr int kFrameBytes = 60;
constexpr int kBatch = 256;
// Sender threads: one alone tops out near 0.5 Mpps across a veth pair.
constexpr int kGenerators = 4;
constexpr char kCaptureHelper[] = VQ_CAPTURE_HELPER;

// The peer namespaces, named after this process so that parallel runs keep apart (a forked
// generator inherits the names).
const std::string& PeerName() {
    static const std::string name = "vq15bench-" + std::to_string(getpid());
    return name;
}

const std::string& ForwardPeerName() {
    static const std::string name = "vq32bench-" + std::to_string(getpid());
    return name;
}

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
        const std::string& peer = PeerName();
        Shell("ip netns delete " + peer);
        for (const std::string& step : std::vector<std::string>{
                 "ip link set lo up", "ip netns add " + peer,
                 "ip link add vq15x type veth peer name vq15y netns " + peer,
                 "ip addr add 203.0.113.1/24 dev vq15x",
                 // The frames are IPv4: no IPv6 start-up chatter of the interface.
                 "sysctl -qw net.ipv6.conf.vq15x.disable_ipv6=1", "ip link set vq15x up",
                 "ip -n " + peer + " addr add 203.0.113.2/24 dev vq15y",
                 "ip -n " + peer + " link set vq15y up"})
            if (Shell(step) != 0)
                return "failed: " + step;
        std::atexit([] { Shell("ip netns delete " + PeerName()); });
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

// Sends frames from the peer namespace at `pps` until stopped; counts them.
void Generate(const std::vector<uint8_t>& frame, double pps, std::atomic<bool>& stop,
              std::atomic<uint64_t>& sent) {
    const int peer = open(("/run/netns/" + PeerName()).c_str(), O_RDONLY);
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
    const int batch = pps >= 2e5 ? kBatch : 16;
    std::vector<iovec> parts(size_t(batch), {const_cast<uint8_t*>(frame.data()), frame.size()});
    std::vector<mmsghdr> messages(static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i)
        messages[size_t(i)].msg_hdr = {&target, sizeof(target), &parts[size_t(i)], 1, nullptr, 0,
                                       0};
    uint64_t mine = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
        const double due =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * pps;
        if (double(mine) >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        const int n = sendmmsg(out, messages.data(), unsigned(batch), 0);
        if (n > 0)
            mine += uint64_t(n);
    }
    sent += mine;
    close(out);
}

// The generators in a process of their own (so that this process's CPU is the program's),
// forked before the measurement starts and held until Run.
class TGeneratorProcess {
public:
    TGeneratorProcess(const std::vector<uint8_t>& frame, double pps, double seconds) {
        if (pipe(fGo) != 0 || pipe(fResult) != 0)
            return;
        fPid = fork();
        if (fPid == 0) {
            close(fGo[1]);
            close(fResult[0]);
            char go = 0;
            if (read(fGo[0], &go, 1) != 1)
                _exit(1);
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> sent{0};
            std::vector<std::thread> generators;
            for (int i = 0; i < kGenerators; ++i)
                generators.emplace_back(Generate, std::cref(frame), pps / kGenerators,
                                        std::ref(stop), std::ref(sent));
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
            for (std::thread& generator : generators)
                generator.join();
            const uint64_t total = sent.load();
            [[maybe_unused]] const ssize_t written = write(fResult[1], &total, sizeof(total));
            _exit(0);
        }
        close(std::exchange(fGo[0], -1));
        close(std::exchange(fResult[1], -1));
    }
    ~TGeneratorProcess() {
        for (const int fd : {fGo[0], fGo[1], fResult[0], fResult[1]})
            if (fd >= 0)
                close(fd);
        if (fPid > 0)
            waitpid(fPid, nullptr, 0);
    }
    // Lets the generators run; the frames they sent.
    uint64_t Run() {
        uint64_t sent = 0;
        if (fPid <= 0 || write(fGo[1], "g", 1) != 1 ||
            read(fResult[0], &sent, sizeof(sent)) != ssize_t(sizeof(sent)))
            return 0;
        return sent;
    }

private:
    int fGo[2] = {-1, -1};
    int fResult[2] = {-1, -1};
    pid_t fPid = -1;
};

// CPU nanoseconds used so far by a process, its ended threads included.
uint64_t ProcessCpuNs(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    timespec used{};
    if ((pid != getpid() && clock_getcpuclockid(pid, &clock) != 0) ||
        clock_gettime(clock, &used) != 0)
        return 0;
    return uint64_t(used.tv_sec) * 1000000000 + uint64_t(used.tv_nsec);
}

// CPU nanoseconds used so far by the calling thread.
uint64_t ThisThreadCpuNs() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return uint64_t(used.tv_sec) * 1000000000 + uint64_t(used.tv_nsec);
}

// CPU nanoseconds used so far by this process for the program: all but the benchmark's own
// thread (which reads the figures, starts the generator and waits), from `benchmarkBefore`
// on, the CPU of that thread when the measurement started.
uint64_t ProgramCpuNs(uint64_t benchmarkBefore) {
    return ProcessCpuNs(getpid()) - (ThisThreadCpuNs() - benchmarkBefore);
}

// CPU nanoseconds used so far by the running threads of this process named `name`.
uint64_t ThreadCpuNs(const char* name) {
    uint64_t total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile schedstat(tasks.filePath(task + "/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toULongLong();
    }
    return total;
}

// A capture program run side by side with Velquar on the benchmark's interface, with a copy
// of its packet socket for the kernel's figures.
class TPeerCapture {
public:
    explicit TPeerCapture(std::vector<std::string> command) {
        // Standard input a pipe that stays open and silent: at the end of its input a peer
        // would spin.
        int input[2];
        if (access(command.front().c_str(), X_OK) != 0 || pipe(input) != 0)
            return;
        fInput = input[1];
        fPid = fork();
        if (fPid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(input[0], STDIN_FILENO);
            for (int fd : {STDOUT_FILENO, STDERR_FILENO})
                dup2(null, fd);
            std::vector<char*> argv;
            for (std::string& part : command)
                argv.push_back(part.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        for (int tries = 0; tries < 50 && fSocket < 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fSocket = TakePacketSocket();
        }
    }
    ~TPeerCapture() {
        for (const int fd : {fSocket, fInput})
            if (fd >= 0)
                close(fd);
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            waitpid(fPid, nullptr, 0);
        }
    }
    bool Running() const { return fSocket >= 0; }
    uint64_t CpuNs() const { return fPid > 0 ? ProcessCpuNs(fPid) : 0; }
    // Frames and drops since the last reading.
    std::pair<uint64_t, uint64_t> Statistics() const {
        tpacket_stats_v3 statistics{};
        socklen_t length = sizeof(statistics);
        if (fSocket < 0 ||
            getsockopt(fSocket, SOL_PACKET, PACKET_STATISTICS, &statistics, &length) != 0)
            return {};
        return {statistics.tp_packets, statistics.tp_drops};
    }

private:
    int TakePacketSocket() const {
        const int process = int(syscall(SYS_pidfd_open, fPid, 0));
        if (process < 0)
            return -1;
        int found = -1;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(fPid));
        for (const QString& name : fds.entryList(QDir::Files | QDir::System)) {
            const int fd = int(syscall(SYS_pidfd_getfd, process, name.toInt(), 0));
            int domain = 0;
            socklen_t length = sizeof(domain);
            if (found < 0 && fd >= 0 &&
                getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                domain == AF_PACKET) {
                found = fd;
                continue;
            }
            if (fd >= 0)
                close(fd);
        }
        close(process);
        return found;
    }

    pid_t fPid = -1;
    int fSocket = -1;
    int fInput = -1;
};

// CPU and frames of one capture program over a run.
struct TCaptureCost {
    uint64_t CpuNs = 0;
    uint64_t Drops = 0;
    uint64_t Frames = 0;
};

// Small UDP frames at state.range(0) thousand frames a second to a connected
// (state.range(1) = 1) or unconnected socket; Velquar (helper and program), nethogs and iftop
// capture side by side. CPU per frame sent and drops, each read from the process's own socket.
void BM_CaptureUdpFrames(benchmark::State& state) {
    const std::string failure = EnterNetwork();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const double pps = double(state.range(0)) * 1000;
    // A socket that the frames belong to, so every flow takes the full path.
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{AF_INET, htons(kSinkPort), {inet_addr("203.0.113.1")}, {}};
    sockaddr_in remote{AF_INET, htons(9), {inet_addr("203.0.113.2")}, {}};
    bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    if (state.range(1) != 0)
        connect(sink, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    TProcessTrack track;
    TCustomRanges ranges;
    TPlatformProcessCollector collector(track, ranges, QStringLiteral("/proc"), kCaptureHelper);
    collector.Collect();
    TPeerCapture nethogs({"/usr/sbin/nethogs", "-t", "-d", "1", "vq15x"});
    TPeerCapture iftop({"/usr/sbin/iftop", "-t", "-n", "-N", "-P", "-i", "vq15x"});
    const std::vector<uint8_t> frame = GeneratorFrame(HardwareAddress("vq15x"));
    const pid_t helper = collector.HelperPid();
    for (auto _ : state) {
        collector.ReadStatistics();
        nethogs.Statistics();
        iftop.Statistics();
        TGeneratorProcess generator(frame, pps, 3.0);
        const uint64_t benchmarkBefore = ThisThreadCpuNs();
        const uint64_t programBefore = ProgramCpuNs(benchmarkBefore);
        const uint64_t helperBefore = ProcessCpuNs(helper);
        const uint64_t readerBefore = ThreadCpuNs("vqcapture");
        const uint64_t nethogsBefore = nethogs.CpuNs();
        const uint64_t iftopBefore = iftop.CpuNs();
        const auto start = std::chrono::steady_clock::now();
        std::thread passes([&collector, start] {
            for (int second = 1; second <= 3; ++second) {
                std::this_thread::sleep_until(start + std::chrono::seconds(second));
                collector.Collect();
            }
        });
        const uint64_t sent = generator.Run();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        passes.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t velquarCpu =
            ProgramCpuNs(benchmarkBefore) - programBefore + ProcessCpuNs(helper) - helperBefore;
        const double frames = double(std::max<uint64_t>(sent, 1));
        state.counters["sent_pps"] = double(sent) / seconds;
        state.counters["velquar_ns"] = double(velquarCpu) / frames;
        state.counters["velquar_helper_ns"] = double(ProcessCpuNs(helper) - helperBefore) / frames;
        state.counters["velquar_reader_ns"] =
            double(ThreadCpuNs("vqcapture") - readerBefore) / frames;
        state.counters["velquar_drops"] = double(collector.ReadStatistics().Drops);
        for (const auto& [name, peer, before] :
             {std::tuple{"nethogs", &nethogs, nethogsBefore}, {"iftop", &iftop, iftopBefore}}) {
            if (!peer->Running())
                continue;
            const auto [packets, drops] = peer->Statistics();
            state.counters[std::string(name) + "_ns"] = double(peer->CpuNs() - before) / frames;
            state.counters[std::string(name) + "_drop_pct"] =
                packets ? 100.0 * double(drops) / double(packets) : 0;
        }
    }
    close(sink);
}
BENCHMARK(BM_CaptureUdpFrames)
    ->ArgsProduct({{100, 500, 1000}, {1, 0}})
    ->ArgNames({"kpps", "connected"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The capture with no traffic: helper and reader thread CPU as a share of one core, and the
// same with the program's once-a-second passes.
void BM_CaptureIdle(benchmark::State& state) {
    const std::string failure = EnterNetwork();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    TProcessTrack track;
    TCustomRanges ranges;
    TPlatformProcessCollector collector(track, ranges, QStringLiteral("/proc"), kCaptureHelper);
    const pid_t helper = collector.HelperPid();
    // The start-up (the helper's and reader's first steps) is over.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto capture = [helper] {
        return ProcessCpuNs(helper) + ThreadCpuNs("vqcapture");
    };
    for (auto _ : state) {
        const uint64_t captureBefore = capture();
        const uint64_t before = ProcessCpuNs(getpid()) + ProcessCpuNs(helper);
        const auto start = std::chrono::steady_clock::now();
        for (int second = 1; second <= 10; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            collector.Collect();
        }
        const double ns =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e9;
        state.counters["capture_core_pct"] = 100.0 * double(capture() - captureBefore) / ns;
        state.counters["with_passes_core_pct"] =
            100.0 * double(ProcessCpuNs(getpid()) + ProcessCpuNs(helper) - before) / ns;
    }
}
BENCHMARK(BM_CaptureIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A second namespace, 198.51.100.2 behind vq32x, with this one routing between it and the
// peer: this namespace forwards the traffic of two other hosts. Empty when ready.
std::string EnterForwarding() {
    static const std::string failure = []() -> std::string {
        if (std::string entered = EnterNetwork(); !entered.empty())
            return entered;
        const std::string& peer = PeerName();
        const std::string& server = ForwardPeerName();
        Shell("ip netns delete " + server);
        for (const std::string& step : std::vector<std::string>{
                 "ip netns add " + server, "sysctl -w net.ipv4.ip_forward=1",
                 "ip link add vq32x type veth peer name vq32y netns " + server,
                 "ip addr add 198.51.100.1/24 dev vq32x", "ip link set vq32x up",
                 "ip -n " + server + " addr add 198.51.100.2/24 dev vq32y",
                 "ip -n " + server + " link set vq32y up",
                 "ip -n " + server + " route add 203.0.113.0/24 via 198.51.100.1",
                 "ip -n " + peer + " route add 198.51.100.0/24 via 203.0.113.1"})
            if (Shell(step) != 0)
                return "failed: " + step;
        std::atexit([] { Shell("ip netns delete " + ForwardPeerName()); });
        return {};
    }();
    return failure;
}

// From the peer namespace, `perSecond` UDP datagrams a second to 198.51.100.2, each to a port
// of its own (a new flow through this namespace), for `seconds`, in a process of its own;
// the datagrams sent.
uint64_t SendForwardedFlows(int perSecond, double seconds) {
    int result[2];
    if (pipe(result) != 0)
        return 0;
    const pid_t child = fork();
    if (child == 0) {
        const int peer = open(("/run/netns/" + PeerName()).c_str(), O_RDONLY);
        if (peer < 0 || setns(peer, CLONE_NEWNET) != 0)
            _exit(1);
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in target{AF_INET, 0, {inet_addr("198.51.100.2")}, {}};
        const auto start = std::chrono::steady_clock::now();
        const auto total = uint64_t(seconds * perSecond);
        uint64_t sent = 0;
        for (uint64_t i = 0; i < total; ++i) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(i * 1000000 / uint64_t(perSecond)));
            target.sin_port = htons(uint16_t(1024 + i % 64000));
            if (sendto(out, "flow", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) > 0)
                ++sent;
        }
        [[maybe_unused]] const ssize_t written = write(result[1], &sent, sizeof(sent));
        _exit(0);
    }
    close(result[1]);
    // A signal (another child ending) may interrupt the waits.
    uint64_t sent = 0;
    while (read(result[0], &sent, sizeof(sent)) < 0 && errno == EINTR) {
    }
    close(result[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return sent;
}

// The applications poll thread with its real collector while state.range(0) new UDP flows a
// second pass through this namespace between two other hosts for 10 s, routed or (nat = 1)
// masqueraded behind this host's address: the program's CPU (helper included) as a share of
// one core, and the socket dumps it made a second.
void BM_CaptureForwardedFlows(benchmark::State& state) {
    const std::string failure = EnterForwarding();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const auto masquerade = [](const char* action) {
        return Shell(std::string("iptables -t nat ") + action +
                     " POSTROUTING -o vq32x -j MASQUERADE");
    };
    if (state.range(1) != 0 && masquerade("-A") != 0) {
        state.SkipWithError("iptables cannot masquerade here");
        return;
    }
    QTemporaryDir dir;
    TVelquarDB database(dir.path());
    TProcessTrack track;
    TCustomRanges ranges;
    TPlatformProcessCollector* collector = nullptr;
    TProcessDevice::TOptions options;
    options.IsActiveInstance = [] {
        return true;
    };
    options.Database = &database;
    options.Track = &track;
    options.NewCollector = [&] {
        auto made = std::make_unique<TPlatformProcessCollector>(
            track, ranges, QStringLiteral("/proc"), kCaptureHelper);
        collector = made.get();
        return made;
    };
    TProcessDevice device(options);
    device.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!collector) {
        state.SkipWithError("the collector did not start");
        return;
    }
    constexpr double kSeconds = 10;
    for (auto _ : state) {
        const pid_t helper = collector->HelperPid();
        const uint64_t before = ProcessCpuNs(getpid()) + ProcessCpuNs(helper);
        const uint64_t dumpsBefore = SocketDumps().Take()->Number;
        const auto start = std::chrono::steady_clock::now();
        const uint64_t sent = SendForwardedFlows(int(state.range(0)), kSeconds);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t cpu = ProcessCpuNs(getpid()) + ProcessCpuNs(helper) - before;
        state.counters["flows_per_s"] = double(sent) / seconds;
        state.counters["program_core_pct"] = 100.0 * double(cpu) / (seconds * 1e9);
        state.counters["dumps_per_s"] =
            double(SocketDumps().Take()->Number - dumpsBefore - 1) / seconds;
    }
    if (state.range(1) != 0)
        masquerade("-D");
}
BENCHMARK(BM_CaptureForwardedFlows)
    ->ArgsProduct({{1000}, {0, 1}})
    ->ArgNames({"flows_per_s", "nat"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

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
