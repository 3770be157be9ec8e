// Translation files a user loads.
#include "Core.Lang.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // Parse either returns or raises EVelquarError on text it refuses; any other exception or
    // crash ends the run.
    try {
        TLanguage::Parse(text);
    } catch (const EVelquarError&) {
    }
    return 0;
}
