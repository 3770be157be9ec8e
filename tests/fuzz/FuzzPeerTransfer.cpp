// LAN sync transfers: the day a client asks for and the rows a server answers with. What
// reads is written again and must read the same.
#include "Core.PeerSync.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

bool SameRecords(const std::vector<TPeerUsageRecord>& a, const std::vector<TPeerUsageRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.Day == y.Day && x.Hour == y.Hour && x.DataIn == y.DataIn && x.DataOut == y.DataOut;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const TDateTime day = DecodeDay(bytes.left(8));
        FuzzCheck(DecodeDay(EncodeDay(day)) == day);
    } catch (const EPeerSyncError&) {
    }
    const TDateTime since = size > 0 && data[0] % 2 ? 45292.0 : 0.0, last = 45293.0;
    std::vector<TPeerUsageRecord> records;
    try {
        records = DecodeUsageRecords(bytes, since, last);
    } catch (const EPeerSyncError&) {
        return 0;
    }
    FuzzCheck(SameRecords(DecodeUsageRecords(EncodeUsageRecords(records), since, last), records));
    return 0;
}
