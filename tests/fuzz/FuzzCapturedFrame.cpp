// Frame headers read from the packet capture: whatever the network delivers. The first byte
// picks the link layer and the direction; the frame is a copy of exactly the captured length.
#include "NetUtil.CaptureFlow.Linux.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const TLinkType link = data[0] % 2 ? ltRawIP : ltEthernet;
    const bool incoming = (data[0] & 2) != 0;
    const std::vector<uint8_t> frame(data + 1, data + size);
    TFlowKey key;
    if (ParseFrameFlow(frame.data(), frame.size(), link, incoming, key)) {
        // One table for every input, emptied after each: making its slots anew for each input
        // took most of the time.
        static TFlowCounter counter;
        counter.Add(key, uint32_t(frame.size()), incoming);
        counter.Clear();
    }
    return 0;
}
