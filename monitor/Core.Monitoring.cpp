/*
 * Turns SNMP and UPnP adapter settings into compact JSON whose members keep a fixed order, reads
 * them back leniently, and runs the poll threads of the remote counter sources: SNMP routers, UPnP
 * gateways and the per-application collector. Each device's DoExecute loop calls PollOnce, which
 * runs Poll and records any failure. A poll works on a configuration copy taken together with its
 * generation, and writes back only while that generation is still current. SNMPv3 passwords move
 * from the configuration text into a secret store under a random key. The process device paces its
 * passes by how often its counters are read, and a shared counter of excluded-application changes
 * tells each process device to reload its excluded paths.
 */
#include "Core.Monitoring.h"

#include "Core.DB.h"
#include "Core.MultiSync.h"
#include "Core.RouterSecrets.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <map>
#include <optional>
#include <utility>

namespace {

QString JsonString(const QString& text) {
    static const std::map<char16_t, QString> escapes = {
        {u'"', QStringLiteral("\\\"")}, {u'\\', QStringLiteral("\\\\")},
        {u'\b', QStringLiteral("\\b")}, {u'\f', QStringLiteral("\\f")},
        {u'\n', QStringLiteral("\\n")}, {u'\r', QStringLiteral("\\r")},
        {u'\t', QStringLiteral("\\t")},
    };
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        const auto escape = escapes.find(c.unicode());
        if (escape != escapes.end())
            quoted += escape->second;
        else if (c.unicode() < 0x20)
            quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + u'"';
}

// A compact JSON object whose members keep the order they were added in.
class TJsonWriter {
public:
    void Add(const char* name, const QString& value) { Member(name) += JsonString(value); }
    void Add(const char* name, int64_t value) { Member(name) += QString::number(value); }
    QString Text() const { return fText + u'}'; }

private:
    QString& Member(const char* name) {
        // The first member opens the object and every later one is preceded by a comma, so Text
        // only has to close it.
        fText += fText.isEmpty() ? u'{' : u',';
        fText += JsonString(QLatin1String(name)) + u':';
        return fText;
    }

    QString fText;
};

std::optional<QJsonObject> ParseObject(const QString& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A document that parses but is not an object at the top, such as an array, fails like a
    // syntax error.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// A string member: missing reads as empty, another type fails.
std::optional<QString> ReadString(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    // An absent member reads as an empty string, which lets older texts without it load. A member
    // of another type makes the whole read fail.
    if (value.isUndefined())
        return QString();
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A string member and the field it is written from or read into.
template <class TField> struct TStringMember {
    const char* Name;
    TField& Field;
};

// An object of two string members, in this order.
QString StringPairJSON(TStringMember<const QString> first, TStringMember<const QString> second) {
    TJsonWriter json;
    json.Add(first.Name, first.Field);
    json.Add(second.Name, second.Field);
    return json.Text();
}

// Reads both members (missing: empty); a text that is no such object leaves both fields.
bool ReadStringPair(const QString& text, TStringMember<QString> first,
                    TStringMember<QString> second) {
    const auto object = ParseObject(text);
    if (!object)
        return false;
    const auto firstValue = ReadString(*object, first.Name);
    const auto secondValue = ReadString(*object, second.Name);
    // Both members are checked before either field is assigned, so a failed read leaves both
    // fields as they were.
    if (!firstValue || !secondValue)
        return false;
    first.Field = *firstValue;
    second.Field = *secondValue;
    return true;
}

// A one-byte number member: missing reads as 0, another type fails.
std::optional<uint8_t> ReadByte(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined())
        return 0;
    if (!value.isDouble())
        return std::nullopt;
    // A number is narrowed to one byte by the cast, keeping only its low eight bits.
    return static_cast<uint8_t>(value.toInteger());
}

// The stored fields of an SNMP configuration, or none when a member has the wrong type.
std::optional<TCommInfo> ReadCommInfo(const QJsonObject& object) {
    TCommInfo info;
    const auto target = ReadString(object, "target");
    if (!target)
        return std::nullopt;
    info.Target = *target;
    const QJsonValue version = object.value(QLatin1String("version"));
    // A missing or non-numeric version counts as 1. A version other than 1, 2 or 3 is accepted but
    // reads no credentials.
    info.Version = version.isDouble() ? static_cast<int32_t>(version.toInteger()) : 1;
    if (info.Version == 1 || info.Version == 2) {
        const auto community = ReadString(object, "community");
        if (!community)
            return std::nullopt;
        info.Community = *community;
    } else if (info.Version == 3) {
        const auto username = ReadString(object, "username");
        const auto authPass = ReadString(object, "authpass");
        const auto privPass = ReadString(object, "privpass");
        const auto authPriv = ReadByte(object, "authpriv");
        const auto authType = ReadByte(object, "authtype");
        const auto privType = ReadByte(object, "privtype");
        if (!username || !authPass || !privPass || !authPriv || !authType || !privType)
            return std::nullopt;
        info.Username = *username;
        info.AuthPass = *authPass;
        info.PrivPass = *privPass;
        info.AuthPriv = *authPriv;
        info.AuthType = *authType;
        info.PrivType = *privType;
    }
    return info;
}

// How often a router's poll thread that is being stopped cancels its call on the secret store.
constexpr int kSecretCancelIntervalMs = 20;

// Advanced by every change of the excluded applications; starts above any device's 0.
std::atomic<uint64_t>& ExcludedApplicationsGeneration() {
    // A function-local static, created once on first use. Its starting value of 1 makes every
    // device load the excluded paths on its first pass.
    static std::atomic<uint64_t> generation{1};
    return generation;
}

} // namespace

QString TSNMPConfig::SaveToJSON() const {
    TJsonWriter json;
    json.Add("wanifname", WanIfName);
    json.Add("target", CommInfo.Target);
    json.Add("version", CommInfo.Version);
    if (CommInfo.Version == 1 || CommInfo.Version == 2) {
        json.Add("community", CommInfo.Community);
    } else if (CommInfo.Version == 3) {
        json.Add("username", CommInfo.Username);
        // Once the passwords live in the secret store, only the key of the store item is written,
        // and the passwords themselves stay out of the text.
        if (SecretKey.isEmpty()) {
            json.Add("authpass", CommInfo.AuthPass);
            json.Add("privpass", CommInfo.PrivPass);
        } else {
            json.Add("secret", SecretKey);
        }
        json.Add("authpriv", CommInfo.AuthPriv);
        json.Add("authtype", CommInfo.AuthType);
        json.Add("privtype", CommInfo.PrivType);
    }
    return json.Text();
}

bool TSNMPConfig::LoadFromJSON(const QString& text) {
    const auto object = ParseObject(text);
    if (!object)
        return false;
    const auto info = ReadCommInfo(*object);
    if (!info)
        return false;
    // The secret is read only for version 3, so other versions always end with an empty key.
    const auto secretKey =
        info->Version == 3 ? ReadString(*object, "secret") : std::optional<QString>(QString());
    if (!secretKey)
        return false;
    const QJsonValue wanIfName = object->value(QLatin1String("wanifname"));
    // The members are assigned only after every check has passed, so a rejected text leaves the
    // whole configuration unchanged.
    CommInfo = *info;
    SecretKey = *secretKey;
    // With a key present, the passwords come from the store alone; anything left in the text is
    // dropped.
    if (!SecretKey.isEmpty())
        CommInfo.AuthPass = CommInfo.PrivPass = QString();
    WanIfName = wanIfName.isString() ? wanIfName.toString() : QString();
    return true;
}

bool TSNMPConfig::HoldsPasswords() const {
    // True only for version 3 with no store key and at least one non-empty password, which is the
    // case MovePasswords handles.
    return CommInfo.Version == 3 && SecretKey.isEmpty() &&
           !(CommInfo.AuthPass.isEmpty() && CommInfo.PrivPass.isEmpty());
}

QString TSNMPConfig::PasswordsSecret() const {
    // The store item's text is this two-member object; TakePasswordsSecret parses it back and
    // fails without touching the fields when it does not match.
    return StringPairJSON({"authpass", CommInfo.AuthPass}, {"privpass", CommInfo.PrivPass});
}

bool TSNMPConfig::TakePasswordsSecret(const QString& secret) {
    return ReadStringPair(secret, {"authpass", CommInfo.AuthPass}, {"privpass", CommInfo.PrivPass});
}

QString TUPnPConfig::SaveToJSON() const {
    return StringPairJSON({"udn", Udn}, {"name", Name});
}

bool TUPnPConfig::LoadFromJSON(const QString& text) {
    return ReadStringPair(text, {"udn", Udn}, {"name", Name});
}

TRemoteDevice::TRemoteDevice() = default;

TRemoteDevice::~TRemoteDevice() {
    TerminateAndWait();
}

QString TRemoteDevice::LastError() const {
    std::lock_guard lock(fErrorLock);
    return fLastError;
}

TCounterReading TRemoteDevice::Reading() const {
    std::lock_guard lock(fCountersLock);
    TCounterReading reading = fCounters;
    // When CountsFromZero holds, the device reports a reading even before any counters were set.
    reading.HasReading = reading.HasReading || CountsFromZero();
    return reading;
}

void TRemoteDevice::SetByteCounters(uint32_t received, uint32_t sent) {
    std::lock_guard lock(fCountersLock);
    fCounters.BytesIn = received;
    fCounters.BytesOut = sent;
    fCounters.HasReading = true;
}

void TRemoteDevice::SetReading(uint32_t bytesIn, uint32_t bytesOut, uint32_t packetsIn,
                               uint32_t packetsOut, bool restarted) {
    std::lock_guard lock(fCountersLock);
    fCounters.BytesIn = bytesIn;
    fCounters.BytesOut = bytesOut;
    fCounters.PacketsIn = packetsIn;
    fCounters.PacketsOut = packetsOut;
    fCounters.HasReading = true;
    // Restarts only grows; a poll that saw no agent restart leaves it unchanged.
    fCounters.Restarts += restarted ? 1 : 0;
}

void TRemoteDevice::PollOnce() {
    try {
        Poll();
        // A successful pass clears fError but keeps fLastError, so the last message stays
        // readable.
        fError = false;
    } catch (const std::exception& e) {
        {
            // The counters lock and the error lock are taken one after the other, never together.
            std::lock_guard lock(fCountersLock);
            fCounters.HasReading = false;
            ++fCounters.Failures;
        }
        std::lock_guard lock(fErrorLock);
        fLastError = ExceptionText(e);
        fError = true;
    }
}

void TRemoteDevice::DoExecute() {
    while (!Terminated()) {
        QElapsedTimer clock;
        clock.start();
        PollOnce();
        const qint64 elapsed = clock.elapsed();
        // The interval runs from the start of the pass. With a 1000 ms interval, a 300 ms pass
        // waits 700 ms, and a pass longer than the interval starts the next one at once.
        if (elapsed < kPollIntervalMs && !WaitForNextPass(kPollIntervalMs - elapsed))
            break;
    }
}

TSNMPDevice::TSNMPDevice(std::shared_ptr<TSecretStore> secrets)
    : fSecrets(secrets ? std::move(secrets) : NewRouterSecretStore()) {}

TSNMPDevice::~TSNMPDevice() {
    Terminate();
    // A store call may wait for the user (an unlock prompt): it is cancelled, again until the
    // thread ended, since a cancel that comes before the call began is missed.
    while (!wait(QDeadlineTimer(kSecretCancelIntervalMs)))
        fSecrets->Cancel();
}

QString TSNMPDevice::ToString() const {
    std::lock_guard lock(fConfigLock);
    return fConfig.CommInfo.Target + u' ' + fConfig.WanIfName;
}

std::optional<QString> TSNMPDevice::StoredPasswords(const QString& key) {
    // Passwords still held in memory under this key are moved into the store first. While a
    // refusal is less than kMoveRetryMs old, the store is skipped and the memory copy is used.
    const std::optional<QString> kept = KeptRouterPasswords(key);
    if (kept && fMoveRefused.isValid() && !fMoveRefused.hasExpired(kMoveRetryMs))
        return kept;
    try {
        if (kept) {
            fSecrets->Write(key, *kept);
            // The memory copy is dropped only after the write succeeded. If the read then throws,
            // the catch still returns the kept passwords.
            DropKeptRouterPasswords(key);
        }
        return fSecrets->Read(key);
    } catch (const std::exception& e) {
        if (kept) {
            fMoveRefused.start();
            return kept;
        }
        throw EVelquarError(QStringLiteral("The SNMPv3 passwords cannot be read from the secret "
                                           "store: %1")
                                .arg(ExceptionText(e)));
    }
}

void TSNMPDevice::ReadPasswords(TSNMPConfig& config, uint64_t generation) {
    // The store is read once per configuration generation, not on every poll.
    if (fPasswordsRead == generation)
        return;
    const std::optional<QString> secret = StoredPasswords(config.SecretKey);
    if (!secret || !config.TakePasswordsSecret(*secret))
        throw EVelquarError(QStringLiteral("The secret store holds no SNMPv3 passwords for "
                                           "this router"));
    std::lock_guard lock(fConfigLock);
    // A configuration replaced while the store was read keeps its own passwords.
    if (generation == fGeneration) {
        fConfig.CommInfo.AuthPass = config.CommInfo.AuthPass;
        fConfig.CommInfo.PrivPass = config.CommInfo.PrivPass;
    }
    // Passwords still in memory are moved again later.
    fPasswordsRead = KeptRouterPasswords(config.SecretKey) ? 0 : generation;
}

void TSNMPDevice::MovePasswords(const TSNMPConfig& config, uint64_t generation) {
    // After a refused write the passwords stay in the text until kMoveRetryMs has passed, so a
    // failing store is not asked on every poll.
    if (fMoveRefused.isValid() && !fMoveRefused.hasExpired(kMoveRetryMs))
        return;
    // A fresh random key for each move, so an item belonging to an older configuration is never
    // overwritten.
    const QString key =
        QStringLiteral("SNMPv3 ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        fSecrets->Write(key, config.PasswordsSecret());
    } catch (const std::exception&) {
        // The text keeps them meanwhile: nothing is lost and the router is read.
        fMoveRefused.start();
        return;
    }
    {
        std::lock_guard lock(fConfigLock);
        if (generation == fGeneration) {
            fConfig.SecretKey = key;
            // The passwords are already in memory, so marking this generation as read stops
            // ReadPasswords from fetching them back.
            fPasswordsRead = generation;
            return;
        }
    }
    // Replaced meanwhile: the item belongs to no configuration. Should its removal fail, the
    // new configuration is read all the same.
    try {
        // An empty text is written to take the orphaned item out of the store.
        fSecrets->Write(key, QString());
    } catch (const std::exception&) {
    }
}

void TSNMPDevice::Poll() {
    // The request runs on a copy, outside the lock: a slow router must not block the owner.
    auto [config, generation] = TakeConfig();
    if (!config.SecretKey.isEmpty())
        ReadPasswords(config, generation);
    else if (config.HoldsPasswords())
        MovePasswords(config, generation);
    // Lets SNMPGetCounters give up on the request as soon as the thread is told to stop.
    config.CommInfo.Aborted = [this] {
        return Terminated();
    };
    uint32_t inOctets = 0;
    uint32_t outOctets = 0;
    uint32_t inPackets = 0;
    uint32_t outPackets = 0;
    const bool read = SNMPGetCounters(config.CommInfo, config.WanIfName, inOctets, outOctets,
                                      inPackets, outPackets);
    {
        std::lock_guard lock(fConfigLock);
        // A configuration replaced during the request drops this result without a reading or an
        // error. The next pass uses the new configuration.
        if (generation != fGeneration)
            return;
        // The callback is cleared before the copy, so the stored configuration keeps no reference
        // into this pass. The copy brings back what the request recorded in CommInfo, such as
        // LastError and Uptime.
        config.CommInfo.Aborted = nullptr;
        fConfig.CommInfo = config.CommInfo;
    }
    if (!read)
        throw EVelquarError(config.CommInfo.LastError.isEmpty()
                                ? QStringLiteral("The router does not answer")
                                : config.CommInfo.LastError);
    SetReading(inOctets, outOctets, inPackets, outPackets,
               AgentRestarted(config.CommInfo.Uptime, generation));
}

bool TSNMPDevice::AgentRestarted(const std::optional<uint32_t>& uptime, uint64_t generation) {
    // A restart is reported only when two uptimes in a row come from the same configuration.
    // SNMPAgentRestarted judges them using the time between the two readings.
    const bool restarted = uptime && fLastUptime && fUptimeGeneration == generation &&
                           SNMPAgentRestarted(*fLastUptime, *uptime, fLastUptimeTaken.elapsed());
    // A reading without the uptime breaks the chain: a restart before it is not told later.
    fLastUptime = uptime;
    fLastUptimeTaken.start();
    fUptimeGeneration = generation;
    return restarted;
}

TUPnPDevice::~TUPnPDevice() {
    TerminateAndWait();
}

QString TUPnPDevice::ToString() const {
    std::lock_guard lock(fConfigLock);
    return fConfig.Name;
}

std::optional<TUPnPServiceItem> TUPnPDevice::FindService(TUPnPConfig& config, bool& renamed) {
    renamed = false;
    TUPnPDiscovery& discovery = UPnPDiscovery();
    // The discovery lists stay locked during both searches, so they cannot change between the
    // search by UDN and the search by name.
    std::lock_guard lock(discovery.Services);
    for (const auto& [usn, list] : discovery.Services.Lists) {
        const auto found = list->Items.constFind(config.Udn);
        if (found != list->Items.constEnd())
            return *found;
    }
    for (const auto& [usn, list] : discovery.Services.Lists) {
        for (auto item = list->Items.constBegin(); item != list->Items.constEnd(); ++item) {
            // A gateway that now has another UDN is found by its friendly name. Its new UDN is
            // adopted, and this pass returns nothing so the caller can store it.
            if (item->FriendlyName == config.Name) {
                config.Udn = item.key();
                renamed = true;
                return std::nullopt;
            }
        }
    }
    // An unknown gateway is an error only after kDiscoveryGraceTicks discovery ticks. Before that,
    // the pass ends quietly because discovery may still be filling the lists.
    if (discovery.Ticks() >= kDiscoveryGraceTicks)
        throw EVelquarError(QStringLiteral("The gateway \"%1\" was not found").arg(config.Name));
    return std::nullopt;
}

void TUPnPDevice::Poll() {
    auto [config, generation] = TakeConfig();
    bool renamed = false;
    const auto service = FindService(config, renamed);
    // A pass that only adopted a new UDN publishes no reading; the next pass polls under that UDN.
    if (renamed) {
        std::lock_guard lock(fConfigLock);
        if (generation == fGeneration)
            fConfig.Udn = config.Udn;
        return;
    }
    // No service yet during the grace period: no reading and no error.
    if (!service)
        return;
    const auto stopping = [this] {
        return Terminated();
    };
    const uint32_t sent = UPnPGetTotalBytesSent(*service, stopping);
    const uint32_t received = UPnPGetTotalBytesReceived(*service, stopping);
    const uint32_t packetsSent = UPnPGetTotalPacketsSent(*service, stopping);
    const uint32_t packetsReceived = UPnPGetTotalPacketsReceived(*service, stopping);
    // Published together, so the adapter never sees new bytes beside old packets.
    SetReading(received, sent, packetsReceived, packetsSent, false);
}

TProcessDevice::TProcessDevice() : TProcessDevice(TOptions()) {}

TProcessDevice::TProcessDevice(TOptions options) : fOptions(std::move(options)) {
    // The track is emptied when the device is made and again when it is destroyed, so its
    // connections belong to this device alone.
    Track().Clear();
    // Only the active instance collects. Any other instance defers the collector to the first Poll
    // that finds it active.
    if (IsActiveInstance())
        MakeCollector();
    else
        fCollectorPending = true;
}

TProcessDevice::~TProcessDevice() {
    // The thread is ended before the collector is released, because Poll and AwaitNextPass use the
    // collector.
    TerminateAndWait();
    fCollector.reset();
    Track().Clear();
}

void TProcessDevice::SetConfig(const QString& config) {
    std::lock_guard lock(fConfigLock);
    fConfigText = config;
}

QString TProcessDevice::GetConfig() const {
    std::lock_guard lock(fConfigLock);
    return fConfigText;
}

void TProcessDevice::ResetCounters() {
    ZeroTotals();
    // A reset clears the whole track. A restart keeps it and passes on whether any read happened
    // since the last restart.
    fReadSinceRestart = false;
    Track().Clear();
}

void TProcessDevice::RestartCounters() {
    ZeroTotals();
    Track().Restart(std::exchange(fReadSinceRestart, false));
}

void TProcessDevice::ZeroTotals() {
    std::lock_guard lock(fTotalsLock);
    // The totals lock is taken before SetByteCounters takes the counters lock, which is the same
    // order Sample uses.
    fTotalIn = fTotalOut = 0;
    SetByteCounters(0, 0);
}

QString TProcessDevice::CollectorError() const {
    std::lock_guard lock(fConfigLock);
    return fCollectorError;
}

bool TProcessDevice::IsActiveInstance() const {
    // An injected check, when one is given, takes the place of the process-wide TMultiSync state.
    return fOptions.IsActiveInstance ? fOptions.IsActiveInstance()
                                     : TMultiSync::Instance().Active();
}

TProcessTrack& TProcessDevice::Track() const {
    return fOptions.Track ? *fOptions.Track : ProcessTrack();
}

void TProcessDevice::MakeCollector() {
    QString error;
    try {
        fCollector = fOptions.NewCollector ? fOptions.NewCollector() : NewProcessCollector(Track());
        // A new flow asks for discovery and wakes the thread; AwaitNextPass then calls Discover
        // between passes.
        fCollector->SetOnNewFlow([this] {
            fDiscoverRequested = true;
            Wake();
        });
    } catch (const std::exception& e) {
        fCollector.reset();
        error = ExceptionText(e);
    }
    std::lock_guard lock(fConfigLock);
    // On success this clears any earlier error.
    fCollectorError = error;
}

void TProcessDevice::Poll() {
    // An inactive instance publishes nothing and reports no error.
    if (!IsActiveInstance())
        return;
    if (fCollectorPending) {
        fCollectorPending = false;
        MakeCollector();
    }
    if (!fCollector)
        throw EVelquarError(CollectorError());
    // Taken before collecting, so a track change made during the pass makes Idle false afterwards.
    const uint64_t trackChanges = Track().Changes();
    // Not idle while the pass runs, so reads during it request a pass instead of counting as idle
    // reads.
    fIdle = false;
    fCollector->Collect();
    const bool settled = Sample(ExcludedPaths());
    fPassTrackChanges = trackChanges;
    fIdle = settled && fCollector->Quiet();
}

bool TProcessDevice::Idle() const {
    // Without frames a pass only closes empty seconds of windows that hold nothing else, and
    // refreshes the last-seen times of connections, which the capture's periodic checks of
    // its sockets keep doing.
    return fIdle.load() && Track().Changes() == fPassTrackChanges.load() &&
           ExcludedApplicationsGeneration().load() == fExcludedGeneration.load() &&
           fCollector->Quiet();
}

void TProcessDevice::Sampled() {
    fReadSinceRestart = true;
    // An idle device publishes nothing new, so a read neither wakes the thread nor asks for a
    // pass. It only keeps the device in its reader-driven pace.
    if (Idle()) {
        fReadWhileIdle = true;
        return;
    }
    // A read that came while a pass was under way did not see it: the next read will, so
    // that pass serves this read and the next pass waits for the next read. Another pass
    // half a second later would split the next two readings.
    if (fPassUnpublished)
        fReadDuringPass = true;
    else
        fPassRequested = true;
    Wake();
}

void TProcessDevice::DoExecute() {
    while (!Terminated()) {
        QElapsedTimer sinceLastPass;
        sinceLastPass.start();
        // Set around the pass so that Sampled can tell a read that came during it. Sample clears
        // it again before publishing.
        fPassUnpublished = true;
        PollOnce();
        fPassUnpublished = false;
        if (!AwaitNextPass(sinceLastPass))
            return;
    }
}

bool TProcessDevice::AwaitNextPass(const QElapsedTimer& sinceLastPass) {
    // A read that came during the pass was already served by it, so it only switches to
    // reader-driven pacing.
    if (fReadDuringPass.exchange(false))
        fReaderDriven = true;
    for (;;) {
        // Reads come, though they bring no pass: when they stop, the idle clock goes on.
        if (fReadWhileIdle.exchange(false))
            fReaderDriven = true;
        const qint64 elapsed = sinceLastPass.elapsed();
        const bool asked = fPassRequested.load();
        // A requested pass still waits kMinPassGapMs from the start of the last pass.
        if (asked && elapsed >= kMinPassGapMs) {
            fPassRequested = false;
            fReaderDriven = true;
            return true;
        }
        const qint64 idleIntervalMs =
            fOptions.IdleIntervalMs > 0 ? fOptions.IdleIntervalMs : kIdleIntervalMs;
        // Without reads the device uses kPollIntervalMs. A reader-driven device uses the idle
        // interval while idle, and kDrivenIntervalMs otherwise.
        const qint64 interval = !fReaderDriven ? kPollIntervalMs
                                : fIdle.load() ? idleIntervalMs
                                               : kDrivenIntervalMs;
        if (elapsed >= interval) {
            // An unrequested pass of a busy reader-driven device means reads stopped coming, so
            // the device drops back to kPollIntervalMs. An idle device stays reader-driven.
            fReaderDriven = fReaderDriven && fIdle.load();
            return true;
        }
        // A false result from WaitForNextPass ends the loop. A pending request wakes only for the
        // minimum gap; otherwise the wait lasts until the interval is due.
        if (!WaitForNextPass(int((asked ? kMinPassGapMs : interval) - elapsed)))
            return false;
        if (fDiscoverRequested.exchange(false) && fCollector)
            fCollector->Discover();
    }
}

const QSet<QString>& TProcessDevice::ExcludedPaths() {
    // Taken before the reading: a change made meanwhile is read at the next pass.
    const uint64_t generation = ExcludedApplicationsGeneration().load();
    if (generation == fExcludedGeneration)
        return fExcluded;
    TSQLiteDBEx& db = fOptions.Database ? *fOptions.Database : TVelquarDB::Instance();
    QSet<QString> paths;
    {
        TDBLock lock(db);
        // The query runs under the database lock.
        db.WithStatement(QStringLiteral("SELECT FILE_NAME FROM PROCESS WHERE EXCLUDED = 1"), [&] {
            while (db.Next())
                paths.insert(db.FieldAsString(0));
        });
    }
    fExcluded = std::move(paths);
    fExcludedGeneration = generation;
    return fExcluded;
}

void NotifyExcludedApplicationsChanged() {
    ++ExcludedApplicationsGeneration();
}

bool TProcessDevice::Sample(const QSet<QString>& excluded) {
    uint64_t received = 0;
    uint64_t sent = 0;
    bool settled = true;
    {
        TProcessTrackLock lock(Track());
        for (const auto& [id, process] : lock.Processes()) {
            // A process with no path is never excluded.
            process->Excluded = !process->Path.isEmpty() && excluded.contains(process->Path);
            // Every connection's second is closed, excluded or not: this advances the windows.
            for (const auto& [key, connection] : process->Connections) {
                uint64_t rx = 0;
                uint64_t tx = 0;
                connection->TakeSample(rx, tx);
                // Settled only when every connection's receive and send rates have settled, which
                // Poll needs to call the device idle.
                settled = settled && connection->RxRate.Settled() && connection->TxRate.Settled();
                if (!process->Excluded) {
                    received += rx;
                    sent += tx;
                }
            }
        }
    }
    std::lock_guard lock(fTotalsLock);
    fTotalIn += received;
    fTotalOut += sent;
    // Cleared first: a read that still finds the pass unpublished read the old counters.
    fPassUnpublished = false;
    // The 64-bit totals are published modulo 2^32; for example, 2^32+5 bytes publish as 5.
    SetByteCounters(uint32_t(fTotalIn), uint32_t(fTotalOut));
    return settled;
}

std::unique_ptr<TCounterSource> NewRemoteDevice(TAdapterKind kind) {
    if (kind == akSNMP)
        return std::make_unique<TSNMPDevice>();
    if (kind == akUPnP)
        return std::make_unique<TUPnPDevice>();
    if (kind == akApplications)
        return std::make_unique<TProcessDevice>();
    // Any other kind has no remote device and gets none.
    return nullptr;
}
