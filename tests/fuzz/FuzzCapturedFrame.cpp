// Frame headers read from the packet capture: whatever the network delivers. The first byte
// picks the link layer; the frame is a copy of exactly the captured length.
#include "Core.ProcessTrack.Linux.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const TLinkType link = data[0] % 2 ? ltRawIP : ltEthernet;
    const std::vector<uint8_t> frame(data + 1, data + size);
    TFrameInfo info;
    if (ParseFrame(frame.data(), frame.size(), link, info))
        CaptureKey(info.Source, info.Destination, info.SourcePort, info.DestinationPort,
                   info.Protocol);
    return 0;
}
