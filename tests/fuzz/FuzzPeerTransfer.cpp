// LAN sync transfers: the day a client asks for (the first 8 bytes) and the rows a server
// answers with (the rest), read as rows from that day on. What reads keeps the bounds the
// readers promise, and is written again and must read the same.
#include "Core.PeerSync.h"
#include "FuzzCheck.h"
#include "FuzzPeerDay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// The rows' tomorrow.
constexpr TDateTime kLastDay = 45293;

bool WithinBounds(const TPeerUsageRecord& row, TDateTime since) {
    return IsPeerDay(row.Day) && row.Day != 0 && row.Day >= since && row.Day <= kLastDay &&
           row.Hour >= 0 && row.Hour <= 23 && row.DataIn >= 0 && row.DataOut >= 0 &&
           row.DataIn <= kMaxPeerBytesPerHour && row.DataOut <= kMaxPeerBytesPerHour;
}

bool SameRecords(const std::vector<TPeerUsageRecord>& a, const std::vector<TPeerUsageRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.Day == y.Day && x.Hour == y.Hour && x.DataIn == y.DataIn && x.DataOut == y.DataOut;
    });
}

// The day asked for, 0 when the bytes hold none.
TDateTime AskedDay(const QByteArray& bytes) {
    try {
        const TDateTime day = DecodeDay(bytes);
        FuzzCheck(IsPeerDay(day));
        FuzzCheck(DecodeDay(EncodeDay(day)) == day);
        return day;
    } catch (const EPeerSyncError&) {
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const TDateTime since = AskedDay(bytes.left(8));
    const QByteArray rows = bytes.mid(8);
    std::vector<TPeerUsageRecord> records;
    try {
        records = DecodeUsageRecords(rows, since, kLastDay);
    } catch (const EPeerSyncError&) {
        return 0;
    }
    FuzzCheck(qsizetype(records.size()) * kUsageRecordSize == rows.size());
    FuzzCheck(std::all_of(records.begin(), records.end(),
                          [since](const auto& row) { return WithinBounds(row, since); }));
    FuzzCheck(
        SameRecords(DecodeUsageRecords(EncodeUsageRecords(records), since, kLastDay), records));
    return 0;
}
