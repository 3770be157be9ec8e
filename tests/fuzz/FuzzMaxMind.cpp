// MaxMind DB files: the metadata, the search tree and the records of a few addresses.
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
        for (const char* address : {"81.2.69.160", "2.125.160.217", "2001:db8::1", "10.0.0.1"}) {
            try {
                QJsonValue value;
                reader.Lookup(QString::fromLatin1(address), value);
            } catch (const EVelquarError&) {
            }
        }
    } catch (const EVelquarError&) {
    }
    return 0;
}
