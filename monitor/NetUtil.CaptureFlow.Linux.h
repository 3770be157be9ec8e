#pragma once

// Flow counting for the capture helper, and the messages it hands the program.
//
// The helper reads frame headers from its packet ring, adds each frame's length to the count
// of its flow (interface, protocol, local and remote end) and hands over the flows whose
// counts moved. The program reads nothing but these messages: no frame byte beyond the
// headers named here leaves the helper.
//
// Messages on the channel (SOCK_SEQPACKET, one message each):
//   program -> helper: kCaptureStartCommand, kCaptureStopCommand;
//   helper -> program: a TCaptureMessageHeader, followed for cmFlows by Count TFlowRecords.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr char kCaptureStartCommand[] = "start";
inline constexpr char kCaptureStopCommand[] = "stop";

// The link layer of a captured frame.
enum TLinkType : uint8_t { ltEthernet, ltRawIP };

// One flow: the frame's interface, IP family (4 or 6), protocol (6 TCP, 17 UDP), and its
// local and remote end as seen from this host (ports in host order, addresses in network
// order, IPv4 in the first four bytes, the rest zero). Zero-filled when built: its bytes are
// its value.
struct TFlowKey {
    uint32_t Interface = 0;
    uint8_t Family = 0;
    uint8_t Protocol = 0;
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    uint16_t Reserved = 0;
    uint8_t Local[16] = {};
    uint8_t Remote[16] = {};
};
static_assert(sizeof(TFlowKey) == 44, "TFlowKey must have no padding");

// A flow's bytes since the previous hand-over.
struct TFlowRecord {
    TFlowKey Key;
    uint32_t Reserved = 0;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
};
static_assert(sizeof(TFlowRecord) == 64, "TFlowRecord must have no padding");

enum TCaptureMessageKind : uint32_t { cmStarted = 1, cmRefused = 2, cmFlows = 3 };

struct TCaptureMessageHeader {
    static constexpr uint32_t kMagic = 0x31465156; // "VQF1"
    uint32_t Magic = kMagic;
    uint32_t Kind = 0;
    // cmRefused: the errno of the step that failed.
    int32_t Error = 0;
    // cmFlows: the records that follow.
    uint32_t Count = 0;
    // Since the capture started: frames counted, and the packet socket's own figures.
    uint64_t Frames = 0;
    uint64_t KernelPackets = 0;
    uint64_t KernelDrops = 0;
};
static_assert(sizeof(TCaptureMessageHeader) == 40, "TCaptureMessageHeader must have no padding");

// Records per message at most.
inline constexpr size_t kMaxFlowRecords = 1024;
inline constexpr size_t kMaxCaptureMessage =
    sizeof(TCaptureMessageHeader) + kMaxFlowRecords * sizeof(TFlowRecord);

// Reads a captured frame's IP and TCP/UDP headers into key (interface left alone): local end
// = destination for an incoming frame, source for an outgoing one. False for anything else:
// other EtherTypes (VLAN tags included), IPv4 with a version other than 4 or a header length
// below 20 bytes, non-first IPv4 fragments (they carry no ports), IPv6 extension headers, and
// headers cut short by the capture.
bool ParseFrameFlow(const uint8_t* data, size_t length, TLinkType link, bool incoming,
                    TFlowKey& key);

// A message from the helper, checked: right magic, a known kind, exactly Count records of
// family 4 or 6 and protocol 6 or 17. False for anything else.
bool ReadCaptureMessage(const uint8_t* data, size_t size, TCaptureMessageHeader& header,
                        std::vector<TFlowRecord>& records);

// Per-flow byte counts of the frames of one packet ring, with the flows changed since the
// last TakeChanges. A fixed open-addressed table: no allocation per frame, one lookup per
// frame (none when a frame belongs to the flow of the frame before it: a plain Ethernet IPv4
// or IPv6 frame whose headers name the same ends is not even parsed).
class TFlowCounter {
public:
    static constexpr size_t kCapacity = 16384;
    // The table is emptied at a hand-over once it holds this many flows; past it, Full().
    static constexpr size_t kHighWater = kCapacity / 2;

    TFlowCounter();

    // Adds the frames of one TPACKET_V3 block of blockSize bytes; returns the frames counted.
    uint32_t AddBlock(const uint8_t* block, size_t blockSize);
    // Adds one frame's length to its flow.
    void Add(const TFlowKey& key, uint32_t length, bool incoming);

    bool HasChanges() const { return !fChanged.empty(); }
    // Flows first seen since the last TakeChanges.
    bool HasNewFlows() const { return fNewFlows; }
    // A hand-over is due before more new flows come.
    bool Full() const { return fUsed >= kHighWater; }
    // The changed flows' records (their counts back to 0), and the table emptied when full.
    void TakeChanges(std::vector<TFlowRecord>& records);
    // Forgets every flow and its counts.
    void Clear();
    uint64_t Frames() const { return fFrames; }

private:
    struct TSlot {
        TFlowKey Key;
        bool Used = false;
        bool Changed = false;
        uint64_t RxBytes = 0;
        uint64_t TxBytes = 0;
    };
    // The header bytes that name a plain Ethernet frame's flow, from the IP protocol on: the
    // addresses and ports that follow an IPv4 header without options or an IPv6 header.
    struct TRawFlow {
        int32_t Interface = 0;
        uint8_t PacketType = 0;
        uint8_t Family = 0;
        uint8_t Protocol = 0;
        uint8_t Ends[36] = {};
    };
    void AddFrame(const uint8_t* frame);
    // Counts a frame whose raw headers name the last frame's flow; false for any other.
    bool AddToLast(const uint8_t* frame);
    // Keeps the raw headers of a frame counted to fLast, when it is plain Ethernet IPv4/IPv6.
    void KeepRawFlow(const uint8_t* frame, const TFlowKey& key);
    // The flow's slot, made when new; null when the table has no room for it.
    TSlot* Find(const TFlowKey& key);
    // Adds a frame's length to the slot's count.
    void Count(TSlot& slot, uint32_t length, bool incoming);

    std::vector<TSlot> fSlots;
    std::vector<uint32_t> fChanged;
    size_t fUsed = 0;
    bool fNewFlows = false;
    // The slot of the last frame's flow, and its raw headers (Family 0 when none are kept).
    TSlot* fLast = nullptr;
    TRawFlow fLastRaw;
    uint64_t fFrames = 0;
};

// One cmFlows message: the totals' header and at most kMaxFlowRecords records.
std::vector<uint8_t> FlowMessage(std::span<const TFlowRecord> records,
                                 const TCaptureMessageHeader& totals);
