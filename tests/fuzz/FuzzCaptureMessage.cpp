// Messages on the capture helper's channel, read by the program: a helper that misbehaves
// must not get more than well-formed flow counts through. A message that reads is written
// again and must read the same.
#include "NetUtil.CaptureFlow.Linux.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TCaptureMessageHeader header;
    std::vector<TFlowRecord> records;
    if (!ReadCaptureMessage(data, size, header, records) || header.Kind != cmFlows)
        return 0;
    const std::vector<uint8_t> again = FlowMessage(records, header);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
        std::abort();
    return 0;
}
