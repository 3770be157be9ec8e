#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.IfSnapshot.h"
#include "NetUtil.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kMaxInterfaces = 100;

// Runs the commands through one "ip -batch"; false when any failed.
bool IpBatch(const std::string& commands, const std::string& prefix = {}) {
    FILE* ip = ::popen((prefix + "ip -batch - >/dev/null").c_str(), "w");
    if (!ip)
        return false;
    std::fputs(commands.c_str(), ip);
    return ::pclose(ip) == 0;
}

// Moves the process into network and mount namespaces of its own, with a sysfs of that
// network namespace, so the veth interfaces it makes are the only ones it sees. Their peers
// live in a second network namespace, held by a child process. Needs root.
class PrivateNetwork {
public:
    // Empty when the process is in its own namespace with exactly `count` running veth
    // interfaces.
    static std::string Prepare(int count) {
        static const std::string entered = Enter();
        if (!entered.empty())
            return entered;
        static int made = 0;
        std::string local, peer;
        for (; made < count; ++made) {
            const std::string index = std::to_string(made);
            local += "link add vqb" + index + " type veth peer name vqp" + index + " netns " +
                     std::to_string(PeerHolder()) + "\nlink set vqb" + index + " up\n";
            peer += "link set vqp" + index + " up\n";
        }
        for (; made > count; --made)
            local += "link del vqb" + std::to_string(made - 1) + "\n";
        if (local.empty())
            return {};
        const std::string peerPrefix = "nsenter -t " + std::to_string(PeerHolder()) + " -n ";
        if (!IpBatch(local) || (!peer.empty() && !IpBatch(peer, peerPrefix)))
            return "cannot make veth interfaces";
        // Until every link is running, the snapshot would miss some.
        ::usleep(200'000);
        return {};
    }

private:
    static std::string Enter() {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return "needs root to make its own network namespace";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/sys", MNT_DETACH) != 0 ||
            ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            return "cannot mount a sysfs of the new namespace";
        return PeerHolder() > 0 ? std::string() : "cannot make the peers' namespace";
    }

    // A child in a network namespace of its own, killed when the benchmark ends.
    static pid_t PeerHolder() {
        static const pid_t holder = [] {
            int ready[2];
            if (::pipe(ready) != 0)
                return pid_t(-1);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                const char result = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
                (void)!::write(ready[1], &result, 1);
                for (;;)
                    ::pause();
            }
            char result = 0;
            const bool entered = pid > 0 && ::read(ready[0], &result, 1) == 1 && result == 1;
            ::close(ready[0]);
            ::close(ready[1]);
            return entered ? pid : pid_t(-1);
        }();
        return holder;
    }
};

// The cost of the snapshot that a plain refresh would take every second.
void BM_NewIfList(benchmark::State& state) {
    if (const std::string error = PrivateNetwork::Prepare(state.range(0)); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(NewIfList());
}
BENCHMARK(BM_NewIfList)->Arg(3)->Arg(kMaxInterfaces)->Unit(benchmark::kMicrosecond);

// The counter reads of one tick: the snapshot the registry takes every second.
void BM_SnapshotTake(benchmark::State& state) {
    if (const std::string error = PrivateNetwork::Prepare(state.range(0)); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<TIfSnapshotSource> source = NewIfSnapshotSource();
    for (auto _ : state)
        benchmark::DoNotOptimize(source->Take());
}
BENCHMARK(BM_SnapshotTake)->Arg(3)->Arg(kMaxInterfaces)->Unit(benchmark::kMicrosecond);

// One heartbeat tick with full one-hour histories, every interface active.
void BM_RefreshTick(benchmark::State& state) {
    if (const std::string error = PrivateNetwork::Prepare(state.range(0)); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    TAdapterListEx list;
    list.Refresh();
    for (const auto& item : list)
        item->SetActive(true);
    for (int second = 0; second < TSpeedHistory::kCapacity; ++second)
        list.Refresh();
    for (auto _ : state)
        list.Refresh();
    state.counters["adapters"] = list.Count();
}
BENCHMARK(BM_RefreshTick)->Arg(3)->Arg(kMaxInterfaces)->Unit(benchmark::kMicrosecond);

// One save of every adapter's traffic into a database file.
void BM_SaveUsage(benchmark::State& state) {
    QTemporaryDir dir;
    TVelquarDB db(dir.path());
    TAdapterListEx list(nullptr, &db);
    for (int i = 0; i < state.range(0); ++i)
        list.Add(std::make_unique<TAdapterItemEx>(akLocal, QStringLiteral("eth%1").arg(i),
                                                  QStringLiteral("Ethernet (eth%1)").arg(i)))
            .SetActive(true);
    for (auto _ : state) {
        for (const auto& item : list)
            item->SetPending(1'000'000, 250'000);
        list.SaveUsage();
    }
}
BENCHMARK(BM_SaveUsage)->Arg(3)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace
