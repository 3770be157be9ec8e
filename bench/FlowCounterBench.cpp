// The capture helper's work per frame without the kernel: a packet ring block of small UDP
// frames laid out as the kernel writes them, counted by the flow counter.

#include "NetUtil.CaptureFlow.Linux.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <net/if_arp.h>
#include <vector>

#include <linux/if_packet.h>

namespace {

constexpr size_t kBlockSize = 1u << 20;
constexpr size_t kFrameBytes = 60;
// Where the kernel puts an Ethernet header in a frame of the ring.
constexpr size_t kMacOffset = 82;

// A UDP frame 198.51.100.<host>:<port> -> 203.0.113.1:7000.
std::vector<uint8_t> UdpFrame(uint8_t host, uint16_t port) {
    std::vector<uint8_t> frame(kFrameBytes, 0);
    frame[12] = 0x08;
    const uint8_t ip[] = {0x45, 0, 0,   46, 0,   0,    0x40, 0, 64,  17,
                          0,    0, 198, 51, 100, host, 203,  0, 113, 1};
    std::memcpy(frame.data() + 14, ip, sizeof(ip));
    const uint8_t udp[] = {uint8_t(port >> 8), uint8_t(port), 0x1B, 0x58, 0, 26, 0, 0};
    std::memcpy(frame.data() + 34, udp, sizeof(udp));
    return frame;
}

// A full ring block of frames of `flows` flows taking turns.
std::vector<uint8_t> Block(int flows, uint32_t& frames) {
    std::vector<uint8_t> block(kBlockSize, 0);
    const size_t first = TPACKET_ALIGN(sizeof(tpacket_block_desc));
    const size_t step = TPACKET_ALIGN(kMacOffset + kFrameBytes);
    size_t offset = first;
    frames = 0;
    while (offset + step <= kBlockSize) {
        auto* header = reinterpret_cast<tpacket3_hdr*>(block.data() + offset);
        auto* link = reinterpret_cast<sockaddr_ll*>(block.data() + offset +
                                                    TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        const std::vector<uint8_t> frame =
            UdpFrame(uint8_t(frames % uint32_t(flows)), uint16_t(9 + frames % uint32_t(flows)));
        header->tp_mac = kMacOffset;
        header->tp_snaplen = header->tp_len = kFrameBytes;
        link->sll_ifindex = 2;
        link->sll_hatype = ARPHRD_ETHER;
        link->sll_pkttype = PACKET_HOST;
        std::memcpy(block.data() + offset + kMacOffset, frame.data(), frame.size());
        ++frames;
        header->tp_next_offset = offset + 2 * step <= kBlockSize ? uint32_t(step) : 0;
        offset += step;
    }
    auto* descriptor = reinterpret_cast<tpacket_block_desc*>(block.data());
    descriptor->hdr.bh1.num_pkts = frames;
    descriptor->hdr.bh1.offset_to_first_pkt = uint32_t(first);
    return block;
}

// state.range(0) flows taking turns frame by frame (1: every frame of the flow before it).
void BM_FlowCounterBlock(benchmark::State& state) {
    uint32_t frames = 0;
    const std::vector<uint8_t> block = Block(int(state.range(0)), frames);
    TFlowCounter counter;
    std::vector<TFlowRecord> records;
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter.AddBlock(block.data(), block.size()));
        counter.TakeChanges(records);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(BM_FlowCounterBlock)->Arg(1)->Arg(2)->Arg(64);

} // namespace
