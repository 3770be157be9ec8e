// Device descriptions a gateway serves: the WAN counter services, whose control URLs must
// lead back to the gateway.
#include "Core.UPnP.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString host = QStringLiteral("192.168.1.1");
    TUPnPServiceList list(QStringLiteral("http://192.168.1.1:5000/rootDesc.xml"), host);
    list.ParseDescription(body);
    for (const TUPnPServiceItem& item : list.Items)
        UPnPCheckedURL(item.ControlURL, item.Host);
    return 0;
}
