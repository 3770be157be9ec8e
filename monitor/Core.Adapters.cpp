/*
 * Turns raw cumulative counters into byte deltas for one adapter. Device adapters (routers and the
 * applications adapter) get a poll thread from a process-wide factory when activated. On each tick
 * PollDevice reads that thread, SampleDevice classifies what came between readings, and
 * GuardedDelta decides how much of a 32-bit change counts. Machine interfaces go through
 * UpdateInterfaceCounters with 64-bit counters, where any fall is a new base. Book adds each delta
 * to the unsaved and session totals and spreads it over the history, while UpdateName keeps the
 * ADAPTER row's key in step with the poll thread's configuration text.
 */
#include "Core.Adapters.h"

#include "Core.Lang.h"
#include "General.SQLiteDB.h"

namespace {

// A function-local static, so the factory is constructed on first use whatever the order of static
// initialisation.
TCounterSourceFactory& CounterSourceFactory() {
    static TCounterSourceFactory factory;
    return factory;
}

// Boundary between the lower and upper half of the 32-bit range, used to tell a wrap from a reset.
constexpr uint32_t kHalfRange = 0x7FFFFFFF;

} // namespace

bool IsDeviceKind(TAdapterKind kind) {
    return kind == akSNMP || kind == akUPnP || kind == akApplications;
}

// The kinds are numbered 0 to 3 without gaps, so a range check suffices: 4 or -1 give none.
std::optional<TAdapterKind> AdapterKindFromNumber(int64_t number) {
    if (number < akLocal || number > akApplications)
        return std::nullopt;
    return static_cast<TAdapterKind>(number);
}

uint32_t CounterDelta(uint32_t oldValue, uint32_t newValue) {
    if (newValue >= oldValue)
        return newValue - oldValue;
    // Wrap example: old 0xFFFFFFF0, new 0x10 gives 0xF + 0x10 + 1 = 32 bytes. Old 1000, new 5 is a
    // reset and gives 0, and so is an old value of exactly 0x7FFFFFFF.
    if (newValue < kHalfRange && oldValue > kHalfRange)
        return (0xFFFFFFFFu - oldValue) + newValue + 1;
    return 0;
}

uint32_t GuardedDelta(bool hasPrevious, uint32_t lastBytes, uint32_t bytes, uint32_t lastPackets,
                      uint32_t packets, TBetweenReadings between) {
    // A first reading only becomes a base, and a 0 never counts.
    if (!hasPrevious || bytes == 0)
        return 0;
    if (between == brRestart)
        return bytes;
    const bool packetsDown = packets < lastPackets;
    // Example: last 100 bytes, now 150, packets not down gives 50.
    if (bytes >= lastBytes)
        return packetsDown ? 0 : bytes - lastBytes;
    // The CounterDelta check keeps a fall that is not a wrap (both values in one half) out of this
    // branch.
    if (!packetsDown && between != brZeroReadings && CounterDelta(lastBytes, bytes) != 0)
        return CounterDelta(lastBytes, bytes);
    // Example: last 100, now 40, packets not down, brNothing gives 0 and a new base; the same fall
    // after failed polls counts 40 from zero.
    return packetsDown || between != brNothing ? bytes : 0;
}

void SetCounterSourceFactory(TCounterSourceFactory factory) {
    CounterSourceFactory() = std::move(factory);
}

TAdapterItem::TAdapterItem(TAdapterKind kind, const QString& name, const QString& description)
    : Description(description), fName(name), fKind(kind) {}

TAdapterItem::~TAdapterItem() = default;

// The early return keeps a running poll thread from being remade. fActive is assigned last, so an
// exception from NewDevice leaves the item inactive. The dropped baseline makes the new thread's
// first reading a base only.
void TAdapterItem::SetActive(bool value) {
    if (value == fActive)
        return;
    if (IsDeviceKind(fKind)) {
        fDevice = value ? NewDevice() : nullptr;
        DropBaseline();
    }
    fActive = value;
}

// Null when there is no factory or it makes nothing; HasDeviceError then reports the active
// adapter as failing.
std::unique_ptr<TCounterSource> TAdapterItem::NewDevice() const {
    if (!CounterSourceFactory())
        return nullptr;
    auto device = CounterSourceFactory()(fKind);
    if (!device)
        return nullptr;
    device->SetConfig(fName);
    device->Start();
    return device;
}

QString TAdapterItem::GetDisplayName() const {
    if (fKind == akApplications)
        return Language().Translate(QStringLiteral("Applications"));
    return Description;
}

bool TAdapterItem::HasDeviceError() const {
    if (!fActive || !IsDeviceKind(fKind))
        return false;
    return !fDevice || fDevice->Error();
}

void TAdapterItem::Book(uint64_t delta, const TBooking& booking) {
    booking.Pending += delta;
    booking.Session += delta;
    booking.History.PushSpread(delta, booking.Seconds);
}

// Device readings hold 32-bit values only, so the stored reading is cut back to 32 bits for
// GuardedDelta. Trace: a reading of 500, then 0 (ZeroSince set, 500 kept), then 700 with packets
// not down counts 200.
void TAdapterItem::Sample(uint32_t bytes, uint32_t packets, TBetweenReadings between,
                          TLastReading& last, const TBooking& booking) {
    if (last.ZeroSince && between != brRestart)
        between = brZeroReadings;
    Book(GuardedDelta(last.Valid, uint32_t(last.Bytes), bytes, uint32_t(last.Packets), packets,
                      between),
         booking);
    // A 0 is no base, save after a restart the source saw: the reading after it counts on
    // from the last one that was not 0.
    if (bytes == 0 && last.Valid && between != brRestart)
        last.ZeroSince = true;
    else
        last = {true, bytes, packets};
}

void TAdapterItem::SampleReading(const TCounterReading& reading, TBetweenReadings between,
                                 uint64_t seconds) {
    Sample(reading.BytesIn, reading.PacketsIn, between, fLastIn, Received(seconds));
    Sample(reading.BytesOut, reading.PacketsOut, between, fLastOut, Sent(seconds));
}

void TAdapterItem::UpdateCounters(uint32_t bytesIn, uint32_t bytesOut, uint32_t packetsIn,
                                  uint32_t packetsOut) {
    // A plain reading: no failures, no restarts, one second.
    SampleReading({bytesIn, bytesOut, packetsIn, packetsOut, true, 0, 0}, brNothing, 1);
}

void TAdapterItem::SampleInterface(uint64_t bytes, uint64_t packets, TLastReading& last,
                                   const TBooking& booking) {
    // A fall of either counter counts 0 and becomes the base: last 1000, now 400 gives 0, and the
    // base is 400.
    const bool counted = last.Valid && bytes >= last.Bytes && packets >= last.Packets;
    Book(counted ? bytes - last.Bytes : 0, booking);
    last = {true, bytes, packets};
}

void TAdapterItem::UpdateInterfaceCounters(uint64_t bytesIn, uint64_t bytesOut, uint64_t packetsIn,
                                           uint64_t packetsOut, uint64_t seconds) {
    SampleInterface(bytesIn, packetsIn, fLastIn, Received(seconds));
    SampleInterface(bytesOut, packetsOut, fLastOut, Sent(seconds));
    // A sample ends the post-Reset state, so later CountFrom calls take effect again.
    fResetSinceSample = false;
}

// After Reset the baseline is invalid; setting one here would make the next sample count, so it is
// skipped.
void TAdapterItem::CountFrom(const TLinkCounters& base) {
    if (fResetSinceSample)
        return;
    fLastIn = {true, base.RxBytes, base.RxPackets};
    fLastOut = {true, base.TxBytes, base.TxPackets};
}

// BookFarewell pushes nothing into the histories, so the one second passed here is never used.
void TAdapterItem::Farewell(const TLinkCounters& last) {
    BookFarewell(last.RxBytes, last.RxPackets, fLastIn, Received(1));
    BookFarewell(last.TxBytes, last.TxPackets, fLastOut, Sent(1));
}

// Booked without a sample: the totals only.
void TAdapterItem::BookFarewell(uint64_t bytes, uint64_t packets, TLastReading& last,
                                const TBooking& booking) {
    // Without a valid reading, or after a fall, nothing is booked and the old reading stays.
    if (!last.Valid || bytes < last.Bytes || packets < last.Packets)
        return;
    booking.Pending += bytes - last.Bytes;
    booking.Session += bytes - last.Bytes;
    last = {true, bytes, packets};
}

// Raises the previous reading by what was gained elsewhere, so the next delta leaves it out; Skip
// does nothing without a valid reading.
void TAdapterItem::LeaveOut(const TLinkCounters& away) {
    fLastIn.Skip(away.RxBytes, away.RxPackets);
    fLastOut.Skip(away.TxBytes, away.TxPackets);
}

void TAdapterItem::PushIdleSample(uint64_t seconds) {
    fRecvHistory.PushSpread(0, seconds);
    fSendHistory.PushSpread(0, seconds);
}

void TAdapterItem::DropBaseline() {
    fLastIn = {};
    fLastOut = {};
    fReadingMissed = false;
    fDeviceFailures = fDeviceRestarts = 0;
}

// fReadingMissed makes the next reading count across failed polls. Sampled follows the read so the
// source's next pass lines up, and UpdateName may throw only after the sample is booked.
void TAdapterItem::PollDevice(TSQLiteDBEx& db, uint64_t seconds) {
    if (!fDevice) {
        PushIdleSample(seconds);
        return;
    }
    const TCounterReading reading = fDevice->Reading();
    if (reading.HasReading) {
        SampleDevice(reading, seconds);
    } else {
        PushIdleSample(seconds);
        fReadingMissed = true;
    }
    fDevice->Sampled();
    UpdateName(db);
}

// A restart outranks failed polls. The counts are stored after the comparison, so each change is
// seen once.
void TAdapterItem::SampleDevice(const TCounterReading& reading, uint64_t seconds) {
    TBetweenReadings between = brNothing;
    if (reading.Restarts != fDeviceRestarts)
        between = brRestart;
    else if (fReadingMissed || reading.Failures != fDeviceFailures)
        between = brFailedPolls;
    fDeviceRestarts = reading.Restarts;
    fDeviceFailures = reading.Failures;
    fReadingMissed = false;
    SampleReading(reading, between, seconds);
}

void TAdapterItem::UpdateName(TSQLiteDBEx& db) {
    if (!fDevice)
        return;
    const QString config = fDevice->GetConfig();
    // Skipping a refused text makes UpdateName throw only once per text.
    if (config == fName || config == fRefusedName)
        return;
    TDBLock lock(db);
    bool taken = false;
    db.WithStatement(QStringLiteral("SELECT 1 FROM ADAPTER WHERE NAME = :NAME"), [&] {
        db.BindTextByName(QStringLiteral("NAME"), config);
        taken = db.Next();
    });
    if (taken) {
        fRefusedName = config;
        // The text is not shown: a router's configuration holds its credentials.
        throw EVelquarError(QStringLiteral("The configuration of the adapter \"%1\" changed to "
                                           "that of another adapter")
                                .arg(Description));
    }
    RenameRow(db, config);
}

void TAdapterItem::Reconfigure(TSQLiteDBEx& db, const QString& config) {
    RenameRow(db, config);
    if (fDevice)
        fDevice->SetConfig(config);
}

// When no row bears the old name the UPDATE changes nothing, yet the item takes the new name.
// Clearing the refused text lets a later report of it be checked again.
void TAdapterItem::RenameRow(TSQLiteDBEx& db, const QString& config) {
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("UPDATE ADAPTER SET NAME = :NEW WHERE NAME = :OLD"), [&] {
        db.BindTextByName(QStringLiteral("OLD"), fName);
        db.BindTextByName(QStringLiteral("NEW"), config);
        db.Execute();
    });
    fName = config;
    fRefusedName.clear();
}

void TAdapterItem::SetPending(uint64_t in, uint64_t out) {
    fPendingIn = in;
    fPendingOut = out;
}

// Differs from Restart only in clearing the unsaved totals and in calling ResetCounters instead of
// RestartCounters.
void TAdapterItem::Reset() {
    ClearPending();
    StartAfresh();
    if (fActive && fDevice)
        fDevice->ResetCounters();
}

void TAdapterItem::Restart() {
    StartAfresh();
    if (fActive && fDevice)
        fDevice->RestartCounters();
}

// Setting fResetSinceSample makes CountFrom ignored until the next interface sample.
void TAdapterItem::StartAfresh() {
    fSessionIn = fSessionOut = 0;
    DropBaseline();
    fResetSinceSample = true;
    fRecvHistory.Clear();
    fSendHistory.Clear();
}
