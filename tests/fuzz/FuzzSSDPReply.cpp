// SSDP search replies: UDP datagrams anyone on the network can send. The location they name
// must lead to the host that answered.
#include "Core.UPnP.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    QString usn;
    QString location;
    if (ParseSearchReply(datagram, usn, location))
        UPnPCheckedURL(location, QStringLiteral("192.168.1.1"));
    return 0;
}
