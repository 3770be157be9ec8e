// Address texts typed by users or read from settings and peers. An address that reads is
// written as text, which must read as the same address.
#include "FuzzCheck.h"
#include "NetUtil.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TIPAddr address;
    if (!StrToIPAddr(text, address))
        return 0;
    TIPAddr again;
    FuzzCheck(StrToIPAddr(IPAddrToStr(address), again) && SameIPAddr(again, address));
    return 0;
}
