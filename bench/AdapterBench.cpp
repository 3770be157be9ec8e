#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.IfSnapshot.h"
#include "NetUtil.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace {

constexpr int kMaxInterfaces = 32;

// Moves the process into network and mount namespaces of its own, with a sysfs of that
// network namespace, so the interfaces it makes are the only ones it sees. Needs root.
class PrivateNetwork {
public:
    // Empty when the process is in its own namespace with exactly `count` ifb interfaces.
    static std::string Prepare(int count) {
        static const std::string entered = Enter();
        if (!entered.empty())
            return entered;
        static int made = 0;
        for (; made < count; ++made) {
            const std::string name = "vqb" + std::to_string(made);
            if (std::system(
                    ("ip link add " + name + " type ifb && ip link set " + name + " up").c_str()) !=
                0)
                return "cannot make ifb interfaces";
        }
        for (; made > count; --made)
            std::system(("ip link del vqb" + std::to_string(made - 1)).c_str());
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
        return {};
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
BENCHMARK(BM_NewIfList)->Arg(3)->Arg(32)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_SnapshotTake)->Arg(3)->Arg(32)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_RefreshTick)->Arg(3)->Arg(32)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_SaveUsage)->Arg(3)->Arg(kMaxInterfaces)->Unit(benchmark::kMicrosecond);

} // namespace
