// The custom LAN ranges a user types: comma-separated "address/prefix" and "first - last"
// ranges, then a lookup in what was stored.
#include "Core.Common.h"
#include "Core.ProcessTrack.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TCustomRanges ranges;
    try {
        ranges.Parse(text, false);
    } catch (const EVelquarError&) {
        return 0;
    }
    TIPAddr address;
    for (const char* sample : {"10.1.2.3", "192.168.0.255", "fd00::1", "::ffff:10.0.0.1"})
        if (StrToIPAddr(QString::fromLatin1(sample), address))
            ranges.Contains(address);
    return 0;
}
