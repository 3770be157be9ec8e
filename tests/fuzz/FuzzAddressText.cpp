// Address texts typed by users or read from settings and peers.
#include "NetUtil.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TIPAddr address;
    if (StrToIPAddr(text, address))
        IPAddrToStr(address);
    return 0;
}
