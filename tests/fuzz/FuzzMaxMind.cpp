// MaxMind DB files as they may lie beside the program: the metadata, then lookups of an
// IPv4 and an IPv6 address through the search tree and the data section.
#include "General.MaxMind.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    try {
        TMMDBReader reader(stream);
        QJsonValue value;
        reader.Lookup(QStringLiteral("81.2.69.160"), value);
        if (reader.IPVersion() == 6)
            reader.Lookup(QStringLiteral("2001:db8::1"), value);
    } catch (const EVelquarError&) {
    }
    return 0;
}
