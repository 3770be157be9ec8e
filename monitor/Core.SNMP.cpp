/*
 * Reads interface lists, interface counters, system texts and agent uptime from a router's SNMP
 * agent through TSNMPSender. The TCommInfo record carries both the credentials and the poll state
 * that lasts between calls. Every request goes through SendWithBackOff, which numbers it, records
 * why it failed in LastError and lowers MaxRepetitions for good when a GetBulk reply is too big.
 * SNMPGetCounters first walks the counter columns until it finds the row whose description
 * matches, then caches that row's instance names. Later calls read the same row with one Get,
 * which may also carry sysUpTime. Any sign that the row moved clears the cache, so the next call
 * walks again.
 */
#include "Core.SNMP.h"

#include "Net.SNMPClient.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// Atomic because tests may set the port while poll threads create senders that read it.
std::atomic<uint16_t> gAgentPort{161};

const QString kIfDescr = QStringLiteral("1.3.6.1.2.1.2.2.1.2");
const QString kIfOperStatus = QStringLiteral("1.3.6.1.2.1.2.2.1.8");
const QString kIfInOctets = QStringLiteral("1.3.6.1.2.1.2.2.1.10");
const QString kIfInUcastPkts = QStringLiteral("1.3.6.1.2.1.2.2.1.11");
const QString kIfInNUcastPkts = QStringLiteral("1.3.6.1.2.1.2.2.1.12");
const QString kIfOutOctets = QStringLiteral("1.3.6.1.2.1.2.2.1.16");
const QString kIfOutUcastPkts = QStringLiteral("1.3.6.1.2.1.2.2.1.17");
const QString kIfOutNUcastPkts = QStringLiteral("1.3.6.1.2.1.2.2.1.18");
const QString kSysUpTime = QStringLiteral("1.3.6.1.2.1.1.3.0");

// Number of columns read per interface row; the request bindings, the cached fields and the row
// stride in a reply all use it.
constexpr int kCounterColumns = 7;
// Each tooBig or genErr answer to a GetBulk takes this many repetitions off: 50 goes to 40, 30,
// 20, 10 and then 0, which turns the next request into a GetNext.
constexpr int kBackOffStep = 10;
constexpr int kIfStatusUp = 1;

// The counter columns in request order.
const std::array<QString, kCounterColumns>& CounterColumns() {
    static const std::array<QString, kCounterColumns> columns = {
        kIfDescr,        kIfInOctets,     kIfOutOctets,    kIfInUcastPkts,
        kIfInNUcastPkts, kIfOutUcastPkts, kIfOutNUcastPkts};
    return columns;
}

// Same order as CounterColumns, so index i pairs a column with the settings field that holds
// either that column or, once cached, the row's instance under it.
std::array<QString*, kCounterColumns> CounterFields(TCommInfo& settings) {
    return {&settings.DescrOID,    &settings.InOctetsOID, &settings.OutOctetsOID,
            &settings.InUcastOID,  &settings.InNUcastOID, &settings.OutUcastOID,
            &settings.OutNUcastOID};
}

// Uses atomic_ref so concurrent callers on the same settings each get a distinct id; it returns
// the value after the increment, so the first id is 1 when RequestId starts at 0.
int32_t NextRequestId(TCommInfo& settings) {
    return std::atomic_ref<int32_t>(settings.RequestId).fetch_add(1) + 1;
}

// A row of the column: an instance below it that holds a value.
bool InColumn(const TSNMPBinding& binding, const QString& column) {
    // The '.' check keeps a column from matching a sibling that only shares its prefix:
    // "1.3.6.1.2.1.2.2.1.20.1" starts with kIfDescr's text but is rejected. The exception types
    // mark a walk that ran past the table's end.
    return binding.Name.size() > column.size() && binding.Name.startsWith(column) &&
           binding.Name[column.size()] == u'.' && binding.ValueType != btNoSuchObject &&
           binding.ValueType != btNoSuchInstance && binding.ValueType != btEndOfMibView;
}

uint32_t CounterValue(const TSNMPBinding& binding) {
    bool ok = false;
    // A value that is not an unsigned number reads as 0.
    const uint value = binding.Value.toUInt(&ok);
    return ok ? value : 0;
}

QString ErrorStatusText(const TSNMPPdu& reply) {
    return QStringLiteral("The agent answered with error status %1").arg(reply.ErrorStatus);
}

// Sends the query as a Get, or as GetBulk while max-repetitions is above 0 and else as
// GetNext. A GetBulk answered with tooBig or genErr is sent again with 10 repetitions
// fewer, down to a GetNext; the lowered value stays in the settings.
bool SendWithBackOff(TCommInfo& settings, TSNMPSender& sender, bool get) {
    for (;;) {
        // Each pass rebuilds the type from the current repetitions and takes a fresh request id,
        // so a retry after back-off is a new request.
        sender.Query.Type = get ? ptGet : sender.MaxRepetitions > 0 ? ptGetBulk : ptGetNext;
        sender.Query.RequestId = NextRequestId(settings);
        const bool replied = sender.SendRequest();
        const TSNMPPdu& reply = sender.Reply;
        const bool response = replied && reply.Type == ptResponse;
        if (response && reply.ErrorStatus == esNoError) {
            settings.LastError.clear();
            return true;
        }
        settings.LastError = response ? ErrorStatusText(reply) : sender.LastError;
        const bool tooLarge =
            response && (reply.ErrorStatus == esTooBig || reply.ErrorStatus == esGenErr);
        // Only a GetBulk is retried. With fewer than kBackOffStep repetitions left, for example 5,
        // the error is returned without falling back to GetNext.
        if (!tooLarge || sender.Query.Type != ptGetBulk || settings.MaxRepetitions < kBackOffStep)
            return false;
        settings.MaxRepetitions -= kBackOffStep;
        sender.MaxRepetitions = settings.MaxRepetitions;
    }
}

// Continues the walk after the bindings that were read last; false when the agent does not
// move forward, which would repeat the same request for ever.
bool ContinueAfter(TCommInfo& settings, TSNMPPdu& query, const TSNMPBinding* last) {
    // Object ids that cannot be compared count as 0, so they also end the walk.
    if (CompareObjectIds(last[0].Name, query.Bindings[0].Name).value_or(0) <= 0) {
        settings.LastError = QStringLiteral("The agent's answers do not advance through the table");
        return false;
    }
    // The next request names the ids just read with null values, so the agent answers with what
    // follows them. The query and `last` must hold the same number of bindings.
    for (size_t i = 0; i < query.Bindings.size(); ++i)
        query.Bindings[i] = {last[i].Name, btNull, {}};
    return true;
}

bool IsNoSuchName(const TSNMPPdu& reply) {
    return reply.Type == ptResponse && reply.ErrorStatus == esNoSuchName;
}

// A Get of the cached row asks for the agent's uptime too, unless the agent has none; a
// walk does not.
bool AsksUptime(const TCommInfo& settings) {
    return settings.InstanceCached && !settings.UptimeUnanswered;
}

// A version 1 agent refuses a Get naming an object it lacks, pointing at it.
bool IsUptimeRefused(const TCommInfo& settings, const TSNMPPdu& reply) {
    // ErrorIndex counts from 1, and the uptime binding follows the seven counter columns, so a
    // refusal that points at binding 8 is about the uptime.
    return AsksUptime(settings) && IsNoSuchName(reply) && reply.ErrorIndex == kCounterColumns + 1;
}

// The uptime that follows the row in the reply of a Get; an agent that has none is not
// asked again.
void TakeUptime(TCommInfo& settings, const std::vector<TSNMPBinding>& bindings) {
    // The uptime counts only when the binding right after the row is sysUpTime with a TimeTicks
    // value; anything else marks the agent as having none.
    const bool answered = bindings.size() > kCounterColumns &&
                          bindings[kCounterColumns].Name == kSysUpTime &&
                          bindings[kCounterColumns].ValueType == btTimeTicks;
    if (answered)
        settings.Uptime = CounterValue(bindings[kCounterColumns]);
    else
        settings.UptimeUnanswered = true;
}

// Putting the column ids back into the fields makes the next SNMPGetCounters call walk the table
// again instead of issuing a Get.
void UncacheInstances(TCommInfo& settings) {
    const auto fields = CounterFields(settings);
    for (int i = 0; i < kCounterColumns; ++i)
        *fields[i] = CounterColumns()[i];
    settings.InstanceCached = false;
}

} // namespace

void SetSNMPAgentPort(uint16_t port) {
    gAgentPort = port;
}

std::unique_ptr<TSNMPSender> SNMPCreateSender(TCommInfo& settings) {
    settings.LastError.clear();
    auto sender = std::make_unique<TSNMPSender>();
    sender->Query.RequestId = NextRequestId(settings);
    sender->TargetHost = settings.Target;
    sender->TargetPort = gAgentPort;
    // Each request waits up to one second for its reply.
    sender->TimeoutMs = 1000;
    sender->Aborted = settings.Aborted;
    // Any other version leaves the sender's own version in place.
    if (settings.Version == 2)
        sender->Version = svV2c;
    else if (settings.Version == 3)
        sender->Version = svV3;
    if (sender->Version == svV3) {
        // Values outside the known ranges leave the sender's defaults; only SHA1 is mapped for
        // authentication, every other AuthType keeps the default protocol.
        if (settings.AuthPriv <= slAuthPriv)
            sender->SecLevel = static_cast<TSNMPSecLevel>(settings.AuthPriv);
        if (settings.AuthType == apSHA1)
            sender->AuthProtocol = apSHA1;
        if (settings.PrivType <= ppAES256)
            sender->PrivProtocol = static_cast<TSNMPPrivProtocol>(settings.PrivType);
        sender->UserName = settings.Username.toUtf8();
        sender->AuthPassword = settings.AuthPass.toUtf8();
        sender->PrivPassword = settings.PrivPass.toUtf8();
    } else {
        sender->Community = settings.Community.toUtf8();
    }
    // Repetitions are passed only to version 2c and 3 clients.
    if (sender->Version != svV1)
        sender->MaxRepetitions = settings.MaxRepetitions;
    return sender;
}

bool SNMPGetInterfaces(TCommInfo& settings, QStringList& list) {
    list.clear();
    const auto sender = SNMPCreateSender(settings);
    // The description and operational status columns are walked side by side, so the reply
    // bindings alternate between them.
    sender->Query.AddBinding(kIfDescr);
    sender->Query.AddBinding(kIfOperStatus);
    for (;;) {
        if (!SendWithBackOff(settings, *sender, false))
            return false;
        const auto& bindings = sender->Reply.Bindings;
        size_t i = 0;
        // Steps through complete pairs only; an odd trailing binding is left for the next request,
        // which continues after the last full pair.
        for (; i + 1 < bindings.size(); i += 2) {
            if (!InColumn(bindings[i], kIfDescr) || !InColumn(bindings[i + 1], kIfOperStatus))
                return !list.isEmpty();
            if (bindings[i + 1].Value.toInt() == kIfStatusUp)
                list << QString::fromUtf8(bindings[i].Value);
        }
        // No complete pair in the reply means no progress can be made.
        if (i == 0) {
            settings.LastError = QStringLiteral("The agent answered without values");
            return false;
        }
        if (!ContinueAfter(settings, sender->Query, &bindings[i - 2]))
            return false;
    }
}

bool SNMPGetCounters(TCommInfo& settings, const QString& description, uint32_t& inOctets,
                     uint32_t& outOctets, uint32_t& inPackets, uint32_t& outPackets) {
    // Empty fields are filled with the column ids, so a fresh record starts with a walk. Fields
    // that already hold a row's instances are kept, and the request becomes a Get.
    const auto fields = CounterFields(settings);
    for (int i = 0; i < kCounterColumns; ++i)
        if (fields[i]->isEmpty())
            *fields[i] = CounterColumns()[i];
    // Cleared first, so a call that fails or reads by walking leaves no stale uptime.
    settings.Uptime.reset();
    const auto sender = SNMPCreateSender(settings);
    for (const QString* field : fields)
        sender->Query.AddBinding(*field);
    if (AsksUptime(settings))
        sender->Query.AddBinding(kSysUpTime);
    const QByteArray wanted = description.toUtf8();
    for (;;) {
        // When instances are cached the row is fetched with a Get; otherwise the columns are
        // walked with GetBulk or GetNext.
        if (!SendWithBackOff(settings, *sender, settings.InstanceCached)) {
            if (IsUptimeRefused(settings, sender->Reply)) {
                // An agent without an uptime: the counters are asked for alone.
                settings.UptimeUnanswered = true;
                // The uptime binding was added last, so popping it leaves the seven counter
                // columns, which are sent again at once.
                sender->Query.Bindings.pop_back();
                continue;
            }
            // A version 1 agent answers a Get of a row that is gone with noSuchName: walk
            // the table again on the next call, the router may have renumbered its rows.
            if (settings.InstanceCached && IsNoSuchName(sender->Reply))
                UncacheInstances(settings);
            return false;
        }
        const auto& bindings = sender->Reply.Bindings;
        size_t m = 0;
        // Visits complete rows only. With 15 bindings, m takes 0 and 7, because 6 < 15 and 13 < 15
        // while 20 < 15 fails, and the single leftover binding is ignored.
        for (; m + kCounterColumns - 1 < bindings.size(); m += kCounterColumns) {
            const TSNMPBinding* row = &bindings[m];
            for (int i = 0; i < kCounterColumns; ++i) {
                // A binding outside its column means the walk left the table, or a cached instance
                // no longer answers.
                if (!InColumn(row[i], CounterColumns()[i])) {
                    settings.LastError = QStringLiteral("No interface \"%1\"").arg(description);
                    UncacheInstances(settings);
                    return false;
                }
            }
            // Compares the raw bytes of ifDescr with the UTF-8 description, so case and spacing
            // must match exactly.
            if (row[0].Value != wanted)
                continue;
            inOctets = CounterValue(row[1]);
            outOctets = CounterValue(row[2]);
            // Packets are the unicast plus non-unicast counts, added in 32 bits.
            inPackets = CounterValue(row[3]) + CounterValue(row[4]);
            outPackets = CounterValue(row[5]) + CounterValue(row[6]);
            if (settings.InstanceCached && AsksUptime(settings))
                TakeUptime(settings, bindings);
            // Caches the instance names of the matching row, so the next call reads exactly this
            // row.
            for (int i = 0; i < kCounterColumns; ++i)
                *fields[i] = row[i].Name;
            settings.InstanceCached = true;
            return true;
        }
        // A Get returns one row; if it did not match, the row's description changed. m == 0 means
        // the reply held no full row.
        if (settings.InstanceCached || m == 0) {
            settings.LastError = QStringLiteral("The interfaces of the agent have changed");
            UncacheInstances(settings);
            return false;
        }
        if (!ContinueAfter(settings, sender->Query, &bindings[m - kCounterColumns]))
            return false;
    }
}

bool SNMPGetSystemInfo(TCommInfo& settings, QStringList& values) {
    // sysName, sysDescr, sysContact, sysLocation.
    static constexpr const char* kSystemTexts[] = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.1.0",
                                                   "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.6.0"};
    values.clear();
    const auto sender = SNMPCreateSender(settings);
    // A single Get of four scalars, so no back-off applies.
    for (const char* object : kSystemTexts)
        sender->Query.AddBinding(QLatin1String(object));
    if (!SendWithBackOff(settings, *sender, true))
        return false;
    // Only non-empty octet strings are kept, so positions in `values` do not say which object a
    // text came from.
    for (const TSNMPBinding& binding : sender->Reply.Bindings)
        if (binding.ValueType == btOctetString && !binding.Value.isEmpty())
            values.append(QString::fromUtf8(binding.Value));
    return true;
}

bool SNMPAgentRestarted(uint32_t lastUptime, uint32_t uptime, int64_t elapsedMs) {
    constexpr int64_t kClockSlack = 500;
    // Converts milliseconds to hundredths of a second, the unit of sysUpTime; kClockSlack of 500
    // is five seconds.
    const int64_t elapsed = elapsedMs / 10;
    // When the uptime went back, the unsigned difference is how far it moved forward across a
    // wrap. For lastUptime 4294967000 and uptime 1700 that is 296 + 1700 = 1996, which does not
    // exceed 2000 + 500 for 20 s, so there is no restart. For lastUptime 1000 and uptime 400 the
    // difference is huge, so there is a restart.
    if (uptime < lastUptime)
        return int64_t(uint32_t(uptime - lastUptime)) > elapsed + kClockSlack;
    // An uptime shorter than the elapsed time means the agent started after the first reading: an
    // uptime of 1000 with elapsed 2000 gives 1500 < 2000, a restart.
    return int64_t(uptime) + kClockSlack < elapsed;
}

bool SNMPValidate(const TCommInfo& settings) {
    switch (settings.Version) {
    case 1:
    case 2:
        return !settings.Community.isEmpty();
    case 3:
        // Version 3 needs a user name at every security level, plus the passwords that level uses.
        if (settings.Username.isEmpty())
            return false;
        switch (settings.AuthPriv) {
        case slNoAuthNoPriv:
            return true;
        case slAuthNoPriv:
            return !settings.AuthPass.isEmpty();
        case slAuthPriv:
            return !settings.AuthPass.isEmpty() && !settings.PrivPass.isEmpty();
        default:
            return false;
        }
    default:
        return false;
    }
}
