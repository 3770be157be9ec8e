#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // The agent's sysUpTime (hundredths of a second) with the last counters read by one Get;
    // none when they came from a walk or the agent has no uptime.
    std::optional<uint32_t> Uptime;
    // The agent answered a Get of its uptime without it: it is not asked again.
    bool UptimeUnanswered = false;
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
// row's identifiers are cached in the settings, so later calls read it with one Get, which
// also asks for the agent's uptime (settings.Uptime).
bool SNMPGetCounters(TCommInfo& settings, const QString& description, uint32_t& inOctets,
                     uint32_t& outOctets, uint32_t& inPackets, uint32_t& outPackets);
// The non-empty texts of sysName, sysDescr, sysContact and sysLocation, in reply order.
bool SNMPGetSystemInfo(TCommInfo& settings, QStringList& values);
// Whether an agent restarted between two readings of its sysUpTime (hundredths of a second)
// taken `elapsedMs` apart by the reader's clock: its uptime went back (one that wrapped after
// 497 days went on by about the time passed), or it is shorter than the time passed, so the
// agent started after the first reading. A few seconds of difference between the clocks are
// no restart.
bool SNMPAgentRestarted(uint32_t lastUptime, uint32_t uptime, int64_t elapsedMs);
// Whether the fields the version needs are filled in.
bool SNMPValidate(const TCommInfo& settings);
