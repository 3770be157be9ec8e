// Router configurations: JSON texts stored as adapter names.
#include "Core.Monitoring.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TSNMPConfig snmp;
    snmp.LoadFromJSON(text);
    // Reading the saved text back runs the loader over what SaveToJSON writes from whatever state
    // the input left.
    snmp.LoadFromJSON(snmp.SaveToJSON());
    TUPnPConfig upnp;
    upnp.LoadFromJSON(text);
    // The UPnP settings are only saved, not read back.
    upnp.SaveToJSON();
    return 0;
}
