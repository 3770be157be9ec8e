#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class TSNMPSender;

// A router's SNMP settings and the poll state kept between requests. A new record starts
// with the defaults; assigning a whole record also resets the poll state.
struct TCommInfo {
    // Poll state: not part of the stored configuration.
    int32_t MaxRepetitions = 50;
    bool InstanceCached = false;
    QString DescrOID;
    QString InOctetsOID;
    QString OutOctetsOID;
    QString InUcastOID;
    QString InNUcastOID;
    QString OutUcastOID;
    QString OutNUcastOID;
    int32_t RequestId = 0;
    // Why the last request failed; never holds a secret.
    QString LastError;
    // Asked while waiting for replies; true ends the wait as a time-out (a poll thread that
    // is being stopped).
    std::function<bool()> Aborted;

    QString Target;
    // 1 = SNMPv1, 2 = SNMPv2c, 3 = SNMPv3.
    int32_t Version = 1;
    QString Username;
    QString AuthPass;
    QString PrivPass;
    QString Community = QStringLiteral("public");
    // 0 noAuthNoPriv, 1 authNoPriv, 2 authPriv.
    uint8_t AuthPriv = 0;
    // 0 MD5, 1 SHA1.
    uint8_t AuthType = 0;
    // 0 DES, 1 3DES, 2 AES, 3 AES-192, 4 AES-256.
    uint8_t PrivType = 0;

    void Initialize() { *this = TCommInfo(); }
};

// The agents' UDP port; 161 unless tests point it elsewhere.
void SetSNMPAgentPort(uint16_t port);

// A client for the settings' target, version and credentials; counts the request id up.
std::unique_ptr<TSNMPSender> SNMPCreateSender(TCommInfo& settings);
// The descriptions of the interfaces that are up, in table order; false when the walk did
// not reach the end of the table (the list keeps what was found).
bool SNMPGetInterfaces(TCommInfo& settings, QStringList& list);
// The counters of the first row whose ifDescr equals the description byte for byte. The
// row's identifiers are cached in the settings, so later calls read it with one Get.
bool SNMPGetCounters(TCommInfo& settings, const QString& description, uint32_t& inOctets,
                     uint32_t& outOctets, uint32_t& inPackets, uint32_t& outPackets);
// A text of the router's system group, with the label of the object it came from ("Name",
// "Description", "Contact" or "Location"; a translation key).
struct TSNMPSystemText {
    QString Label;
    QString Value;
};
// The non-empty texts of sysName, sysDescr, sysContact and sysLocation, in reply order.
bool SNMPGetSystemInfo(TCommInfo& settings, QList<TSNMPSystemText>& values);
// Whether the fields the version needs are filled in.
bool SNMPValidate(const TCommInfo& settings);
