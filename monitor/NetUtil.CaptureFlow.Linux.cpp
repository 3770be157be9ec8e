/*
 * Reads the link, IP and TCP/UDP headers of captured frames into flow keys and sums bytes per flow
 * in a fixed open-addressed table. AddBlock walks the frames of a TPACKET_V3 block. Each frame
 * first goes to AddToLast, which compares its raw header bytes with those kept for the previous
 * frame's flow. Only a frame that does not match is parsed through AddFrame and ParseFrameFlow and
 * looked up in Add and Find. Count records touched slots in fChanged, and TakeChanges turns them
 * into records and resets their counts. FlowMessage and ReadCaptureMessage build and check the
 * message made of a header followed by records.
 */
#include "NetUtil.CaptureFlow.Linux.h"

#include <algorithm>
#include <cstring>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <utility>

#include <linux/if_packet.h>

namespace {

// Destination MAC (6), source MAC (6), EtherType (2).
constexpr size_t kEthernetHeader = 14;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kRawIPHardwareType = 519; // ARPHRD_RAWIP
// The ring's lines this far ahead of the frame being read are fetched in the meantime.
constexpr size_t kPrefetchDistance = 4096;
constexpr size_t kCacheLine = 64;

// Whether Size bytes at a and b agree (compared word by word, without a call).
template <size_t Size> bool SameBytes(const uint8_t* a, const uint8_t* b) {
    // Rounded up to whole words and zero-filled, so the bytes past Size compare equal. With Size
    // 12 there are two words, and the last 4 bytes of the second word are zero on both sides.
    // memcpy avoids unaligned loads.
    uint64_t left[(Size + 7) / 8] = {};
    uint64_t right[(Size + 7) / 8] = {};
    std::memcpy(left, a, Size);
    std::memcpy(right, b, Size);
    uint64_t differences = 0;
    for (size_t i = 0; i < (Size + 7) / 8; ++i)
        differences |= left[i] ^ right[i];
    return differences == 0;
}

// Where a plain IPv4 (no options) or IPv6 header's addresses start, and their bytes together
// with the ports of the transport header right after.
constexpr size_t kIPv4EndsOffset = 12;
// The two 4-byte addresses plus both 2-byte ports. The ports follow the addresses directly only
// when the header is exactly 20 bytes.
constexpr size_t kIPv4EndsSize = 12;
constexpr size_t kIPv6EndsOffset = 8;
// The two 16-byte addresses plus both ports, starting at byte 8 of the 40-byte fixed header.
constexpr size_t kIPv6EndsSize = 36;

// Network (big-endian) order: bytes 0x08 0x00 give 0x0800.
uint16_t Read16(const uint8_t* data) {
    return uint16_t(data[0] << 8 | data[1]);
}

// The transport header at offset: the protocol, and the frame's ends as the local and remote
// end (addresses of AddressSize bytes at source and destination).
template <size_t AddressSize>
bool ParseTransport(const uint8_t* data, size_t length, size_t offset, uint8_t protocol,
                    const uint8_t* source, const uint8_t* destination, bool incoming,
                    TFlowKey& key) {
    // Each header's ports take its first 4 bytes. Requiring the whole minimum header keeps the
    // reads in bounds, and any protocol other than TCP or UDP gets 0 and is rejected.
    const size_t header = protocol == IPPROTO_TCP   ? kTcpMinHeader
                          : protocol == IPPROTO_UDP ? kUdpHeader
                                                    : 0;
    // offset > length is tested first so that length - offset cannot wrap around.
    if (header == 0 || offset > length || length - offset < header)
        return false;
    key.Protocol = protocol;
    const uint16_t sourcePort = Read16(data + offset);
    const uint16_t destinationPort = Read16(data + offset + 2);
    // An incoming frame from port 443 to local port 50000 gives LocalPort 50000 and RemotePort
    // 443; an outgoing frame swaps the roles.
    key.LocalPort = incoming ? destinationPort : sourcePort;
    key.RemotePort = incoming ? sourcePort : destinationPort;
    // For IPv4 only 4 bytes are copied, and the rest stays zero from the reset in ParseFrameFlow.
    std::memcpy(key.Local, incoming ? destination : source, AddressSize);
    std::memcpy(key.Remote, incoming ? source : destination, AddressSize);
    return true;
}

bool ParseIPv4(const uint8_t* data, size_t length, size_t ip, bool incoming, TFlowKey& key) {
    if (length < ip + kIPv4MinHeader)
        return false;
    const uint8_t versionAndLength = data[ip];
    // The low nibble counts 32-bit words. 0x45 gives 20 bytes; 0x46 gives 24, so the transport
    // header is read at ip + 24.
    const size_t headerLength = size_t(versionAndLength & 0x0F) * 4;
    if (versionAndLength >> 4 != 4 || headerLength < kIPv4MinHeader)
        return false;
    // A fragment other than the first carries no transport header.
    if ((Read16(data + ip + 6) & 0x1FFF) != 0)
        return false;
    key.Family = 4;
    // Protocol at byte 9, source address at 12, destination at 16.
    return ParseTransport<4>(data, length, ip + headerLength, data[ip + 9], data + ip + 12,
                             data + ip + 16, incoming, key);
}

bool ParseIPv6(const uint8_t* data, size_t length, size_t ip, bool incoming, TFlowKey& key) {
    // Next header at byte 6, source at 8, destination at 24. An extension header puts another
    // value in byte 6, which ParseTransport rejects.
    if (length < ip + kIPv6Header || data[ip] >> 4 != 6)
        return false;
    key.Family = 6;
    return ParseTransport<16>(data, length, ip + kIPv6Header, data[ip + 6], data + ip + 8,
                              data + ip + 24, incoming, key);
}

// The link layer of a hardware type whose frames the parser reads; false for others.
bool LinkTypeOf(uint16_t hardwareType, TLinkType& link) {
    // Frames of the raw-IP types start directly with the IP header.
    switch (hardwareType) {
    case ARPHRD_ETHER:
        link = ltEthernet;
        return true;
    case ARPHRD_NONE:
    case ARPHRD_PPP:
    case kRawIPHardwareType:
        link = ltRawIP;
        return true;
    default:
        return false;
    }
}

bool IsZero(const uint8_t* data, size_t size) {
    return std::all_of(data, data + size, [](uint8_t byte) { return byte == 0; });
}

// Accepts only TCP or UDP keys of family 4 or 6. For family 4, the 12 address bytes past the first
// four must be zero, as ParseTransport leaves them.
bool IsValidRecord(const TFlowRecord& record) {
    const TFlowKey& key = record.Key;
    if (key.Protocol != IPPROTO_TCP && key.Protocol != IPPROTO_UDP)
        return false;
    if (key.Family == 6)
        return true;
    return key.Family == 4 && IsZero(key.Local + 4, 12) && IsZero(key.Remote + 4, 12);
}

// A cheap mix of the key's words, every bit reaching the low ones the table uses: three
// products of word pairs that do not wait on each other, then one mix.
size_t FlowHash(const TFlowKey& key) {
    // 48 bytes of words for a 44-byte key: the last 4 bytes stay zero. memcpy sidesteps alignment
    // and aliasing.
    uint64_t words[6] = {};
    std::memcpy(words, &key, sizeof(key));
    uint64_t hash = (words[0] ^ 0x9E3779B97F4A7C15ull) * (words[1] ^ 0xC2B2AE3D27D4EB4Full) +
                    (words[2] ^ 0x165667B19E3779F9ull) * (words[3] ^ 0xD6E8FEB86659FD93ull) +
                    (words[4] ^ 0x27D4EB2F165667C5ull) * (words[5] ^ 0x94D049BB133111EBull);
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93ull;
    return size_t(hash ^ (hash >> 32));
}

} // namespace

bool ParseFrameFlow(const uint8_t* data, size_t length, TLinkType link, bool incoming,
                    TFlowKey& key) {
    // The caller sets Interface before the call. Everything else is zeroed so unused address bytes
    // are zero and whole-key memcmp and hashing see equal keys as equal.
    const uint32_t interface = key.Interface;
    key = TFlowKey();
    key.Interface = interface;
    if (link == ltRawIP) {
        if (length < 1)
            return false;
        // The version nibble picks the parser; any nibble other than 4 goes to ParseIPv6, which
        // rejects anything but 6.
        return data[0] >> 4 == 4 ? ParseIPv4(data, length, 0, incoming, key)
                                 : ParseIPv6(data, length, 0, incoming, key);
    }
    if (length < kEthernetHeader)
        return false;
    // A frame that still carries a VLAN tag has 0x8100 here and is rejected.
    const uint16_t etherType = Read16(data + 12);
    if (etherType == kEtherTypeIPv4)
        return ParseIPv4(data, length, kEthernetHeader, incoming, key);
    if (etherType == kEtherTypeIPv6)
        return ParseIPv6(data, length, kEthernetHeader, incoming, key);
    return false;
}

bool ReadCaptureMessage(const uint8_t* data, size_t size, TCaptureMessageHeader& header,
                        std::vector<TFlowRecord>& records) {
    // Cleared first so that every false return leaves no records.
    records.clear();
    if (size < sizeof(header))
        return false;
    std::memcpy(&header, data, sizeof(header));
    if (header.Magic != TCaptureMessageHeader::kMagic || header.Kind < cmStarted ||
        header.Kind > cmFlows)
        return false;
    // Only cmFlows carries records; the other kinds must have Count 0 and nothing after the
    // header. With Count 3, size must be exactly 40 + 3 * 64 = 232.
    const size_t count = header.Kind == cmFlows ? header.Count : 0;
    if (header.Count != count || count > kMaxFlowRecords ||
        size - sizeof(header) != count * sizeof(TFlowRecord))
        return false;
    records.resize(count);
    if (count != 0)
        std::memcpy(records.data(), data + sizeof(header), count * sizeof(TFlowRecord));
    // All or nothing: one bad record rejects the whole message.
    if (!std::all_of(records.begin(), records.end(), IsValidRecord)) {
        records.clear();
        return false;
    }
    return true;
}

std::vector<uint8_t> FlowMessage(std::span<const TFlowRecord> records,
                                 const TCaptureMessageHeader& totals) {
    TCaptureMessageHeader header = totals;
    header.Kind = cmFlows;
    // Records past kMaxFlowRecords are left out; a caller with more sends them in later messages.
    header.Count = uint32_t(std::min(records.size(), kMaxFlowRecords));
    std::vector<uint8_t> message(sizeof(header) + header.Count * sizeof(TFlowRecord));
    std::memcpy(message.data(), &header, sizeof(header));
    if (header.Count != 0)
        std::memcpy(message.data() + sizeof(header), records.data(),
                    header.Count * sizeof(TFlowRecord));
    return message;
}

// ---- Flow counter ----

TFlowCounter::TFlowCounter() : fSlots(kCapacity) {
    // Each slot enters fChanged at most once between hand-overs, so it never outgrows kCapacity
    // and Count's push_back never reallocates.
    fChanged.reserve(kCapacity);
}

uint32_t TFlowCounter::AddBlock(const uint8_t* block, size_t blockSize) {
    const auto* descriptor = reinterpret_cast<const tpacket_block_desc*>(block);
    const uint32_t count = descriptor->hdr.bh1.num_pkts;
    size_t offset = descriptor->hdr.bh1.offset_to_first_pkt;
    // The kernel wrote the block a while ago: the lines of the frames some places on are
    // fetched while this one is read.
    size_t fetched = offset;
    uint32_t counted = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The frame header and the sockaddr_ll after it must fit in the block before either is
        // read.
        if (offset + TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll) > blockSize)
            break;
        const auto* header = reinterpret_cast<const tpacket3_hdr*>(block + offset);
        // fetched only moves forward in cache-line steps, up to kPrefetchDistance past the current
        // frame and never past the block, so each line is fetched once.
        for (; fetched < std::min(offset + kPrefetchDistance, blockSize); fetched += kCacheLine)
            __builtin_prefetch(block + fetched);
        // A frame whose captured bytes would run past the block is skipped uncounted, but the walk
        // goes on to the next one.
        if (size_t(header->tp_mac) + header->tp_snaplen <= blockSize - offset) {
            if (!AddToLast(block + offset))
                AddFrame(block + offset);
            ++counted;
        }
        // Zero marks the block's last frame.
        if (header->tp_next_offset == 0)
            break;
        offset += header->tp_next_offset;
    }
    fFrames += counted;
    return counted;
}

void TFlowCounter::AddFrame(const uint8_t* frame) {
    const auto* header = reinterpret_cast<const tpacket3_hdr*>(frame);
    const auto* link =
        reinterpret_cast<const sockaddr_ll*>(frame + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    // PACKET_HOST is incoming and PACKET_OUTGOING is outgoing; broadcast, multicast and other
    // hosts' frames are ignored.
    const bool incoming = link->sll_pkttype == PACKET_HOST;
    if (!incoming && link->sll_pkttype != PACKET_OUTGOING)
        return;
    // A tag the card took off: the VLAN interface sees the frame again.
    if ((header->tp_status & TP_STATUS_VLAN_VALID) != 0)
        return;
    TLinkType linkType = ltEthernet;
    TFlowKey key;
    key.Interface = uint32_t(link->sll_ifindex);
    if (!LinkTypeOf(link->sll_hatype, linkType) ||
        !ParseFrameFlow(frame + header->tp_mac, header->tp_snaplen, linkType, incoming, key))
        return;
    // fLast moves only when the frame went to a different slot. The kept raw headers then name
    // another flow and are replaced. A frame dropped because the table is full leaves both alone.
    TSlot* const last = fLast;
    Add(key, header->tp_len, incoming);
    if (fLast != last)
        KeepRawFlow(frame, key);
}

void TFlowCounter::KeepRawFlow(const uint8_t* frame, const TFlowKey& key) {
    const auto* header = reinterpret_cast<const tpacket3_hdr*>(frame);
    const auto* link =
        reinterpret_cast<const sockaddr_ll*>(frame + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    const uint8_t* ip = frame + header->tp_mac + kEthernetHeader;
    // Cleared first, so any early return leaves nothing kept and AddToLast refuses.
    fLastRaw.Family = 0;
    // 0x45 is version 4 with a 20-byte header, the only IPv4 layout whose ports follow the
    // addresses. Frames with options are always parsed in full.
    if (link->sll_hatype != ARPHRD_ETHER || (key.Family == 4 && ip[0] != 0x45))
        return;
    fLastRaw.Interface = link->sll_ifindex;
    fLastRaw.PacketType = link->sll_pkttype;
    fLastRaw.Family = key.Family;
    fLastRaw.Protocol = key.Protocol;
    if (key.Family == 4)
        std::memcpy(fLastRaw.Ends, ip + kIPv4EndsOffset, kIPv4EndsSize);
    else
        std::memcpy(fLastRaw.Ends, ip + kIPv6EndsOffset, kIPv6EndsSize);
}

bool TFlowCounter::AddToLast(const uint8_t* frame) {
    const auto* header = reinterpret_cast<const tpacket3_hdr*>(frame);
    const auto* link =
        reinterpret_cast<const sockaddr_ll*>(frame + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    // Checks what the raw bytes cannot show but AddFrame decides on: the same interface and
    // direction, Ethernet framing, and no tag removed by the card.
    if (!fLast || fLastRaw.Family == 0 || link->sll_ifindex != fLastRaw.Interface ||
        link->sll_pkttype != fLastRaw.PacketType || link->sll_hatype != ARPHRD_ETHER ||
        (header->tp_status & TP_STATUS_VLAN_VALID) != 0)
        return false;
    const uint8_t* mac = frame + header->tp_mac;
    const uint8_t* ip = mac + kEthernetHeader;
    // Enough transport header for the ports to be among the captured bytes.
    const size_t transport = fLastRaw.Protocol == IPPROTO_TCP ? kTcpMinHeader : kUdpHeader;
    if (fLastRaw.Family == 4) {
        // For TCP over IPv4 the frame needs at least 14 + 20 + 20 = 54 captured bytes. A later
        // fragment or another protocol never matches.
        if (header->tp_snaplen < kEthernetHeader + kIPv4MinHeader + transport ||
            Read16(mac + 12) != kEtherTypeIPv4 || ip[0] != 0x45 || (Read16(ip + 6) & 0x1FFF) != 0 ||
            ip[9] != fLastRaw.Protocol ||
            !SameBytes<kIPv4EndsSize>(ip + kIPv4EndsOffset, fLastRaw.Ends))
            return false;
    } else if (header->tp_snaplen < kEthernetHeader + kIPv6Header + transport ||
               Read16(mac + 12) != kEtherTypeIPv6 || ip[0] >> 4 != 6 ||
               ip[6] != fLastRaw.Protocol ||
               !SameBytes<kIPv6EndsSize>(ip + kIPv6EndsOffset, fLastRaw.Ends)) {
        return false;
    }
    // Counts straight into the last slot, skipping the parse, the hash and Find.
    Count(*fLast, header->tp_len, link->sll_pkttype == PACKET_HOST);
    return true;
}

TFlowCounter::TSlot* TFlowCounter::Find(const TFlowKey& key) {
    // The mask works only because kCapacity is a power of two.
    const size_t mask = kCapacity - 1;
    // Linear probing, wrapping around through the mask.
    for (size_t index = FlowHash(key) & mask;; index = (index + 1) & mask) {
        TSlot& slot = fSlots[index];
        if (slot.Used) {
            // Whole-key comparison relies on keys built zero-filled.
            if (std::memcmp(&slot.Key, &key, sizeof(key)) == 0)
                return &slot;
            continue;
        }
        // One slot stays free so that every search ends.
        if (fUsed >= kCapacity - 1)
            return nullptr;
        // A new flow takes the first free slot on its probe path. Slots are never freed one by
        // one, only all at once by Clear, so no probe chain is broken.
        slot.Used = true;
        slot.Key = key;
        ++fUsed;
        fNewFlows = true;
        return &slot;
    }
}

void TFlowCounter::Add(const TFlowKey& key, uint32_t length, bool incoming) {
    // Consecutive frames of one flow skip the hash by matching fLast first.
    TSlot* slot = fLast && std::memcmp(&fLast->Key, &key, sizeof(key)) == 0 ? fLast : Find(key);
    // A frame of a new flow that finds the table full is not counted.
    if (!slot)
        return;
    Count(*slot, length, incoming);
    fLast = slot;
}

void TFlowCounter::Count(TSlot& slot, uint32_t length, bool incoming) {
    (incoming ? slot.RxBytes : slot.TxBytes) += length;
    if (!slot.Changed) {
        slot.Changed = true;
        // The index comes from the pointer's distance into fSlots. The Changed flag keeps each
        // slot listed only once.
        fChanged.push_back(uint32_t(&slot - fSlots.data()));
    }
}

void TFlowCounter::TakeChanges(std::vector<TFlowRecord>& records) {
    records.clear();
    records.reserve(fChanged.size());
    for (const uint32_t index : fChanged) {
        TSlot& slot = fSlots[index];
        TFlowRecord& record = records.emplace_back();
        record.Key = slot.Key;
        // The slot keeps its key and place, so later frames of the flow count into it again from
        // zero.
        record.RxBytes = std::exchange(slot.RxBytes, 0);
        record.TxBytes = std::exchange(slot.TxBytes, 0);
        slot.Changed = false;
    }
    fChanged.clear();
    fNewFlows = false;
    // Runs only after every change has been taken, so no counted bytes are lost when the table is
    // emptied.
    if (fUsed >= kHighWater)
        Clear();
}

void TFlowCounter::Clear() {
    // When every flow changed since the last hand-over, their slots are all that is used.
    if (fChanged.size() == fUsed)
        for (const uint32_t index : fChanged)
            fSlots[index] = TSlot();
    else
        std::fill(fSlots.begin(), fSlots.end(), TSlot());
    fChanged.clear();
    // fFrames is left alone: it counts frames since the capture started.
    fUsed = 0;
    fNewFlows = false;
    // fLast pointed into slots that are now empty; keeping it would let Add and AddToLast count
    // into a slot that is no longer used.
    fLast = nullptr;
}
