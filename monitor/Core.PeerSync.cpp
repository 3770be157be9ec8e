#include "Core.PeerSync.h"

#include "Core.DB.h"
#include "Core.PeerSocket.h"
#include "NetUtil.h"
#include "OSUtil.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QStringDecoder>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr int kReceiveWaitMs = 1000;
constexpr int kTransferWaitMs = 10000;
// 9999-12-31, the last day the database's date text can hold.
constexpr TDateTime kLastStorableDay = 2958465;
// Slots of each direction: pulls from peers and answers to them never take each other's.
constexpr size_t kMaxTransfers = 16;
// Answers to one client address at a time, so that one host cannot hold every slot.
constexpr size_t kMaxAnswersPerPeer = 2;
// A client that has not sent its whole request by then is closed.
constexpr int kRequestWaitMs = 2000;

template <class T> void PutLE(QByteArray& bytes, qsizetype offset, T value) {
    qToLittleEndian(value, bytes.data() + offset);
}

template <class T> T GetLE(const QByteArray& bytes, qsizetype offset) {
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

void PutDouble(QByteArray& bytes, qsizetype offset, double value) {
    PutLE(bytes, offset, std::bit_cast<uint64_t>(value));
}

double GetDouble(const QByteArray& bytes, qsizetype offset) {
    return std::bit_cast<double>(GetLE<uint64_t>(bytes, offset));
}

// 0 or a whole day the database can store.
TDateTime CheckedDay(double value, const QString& what) {
    if (!std::isfinite(value) || value != std::trunc(value) || value < 0 ||
        value > kLastStorableDay)
        throw EPeerSyncError(QStringLiteral("%1 is not a valid day: %2").arg(what).arg(value));
    return value;
}

QString CheckedName(const QByteArray& bytes) {
    if (bytes.isEmpty())
        throw EPeerSyncError(QStringLiteral("the computer name is empty"));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder.decode(bytes);
    if (decoder.hasError())
        throw EPeerSyncError(QStringLiteral("the computer name is not UTF-8 text"));
    if (std::any_of(name.begin(), name.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        throw EPeerSyncError(QStringLiteral("the computer name holds control characters"));
    return name;
}

// At most max bytes of UTF-8, ending before a cut character.
QByteArray CutUtf8(const QString& text, qsizetype max) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= max)
        return bytes;
    qsizetype length = max;
    while (length > 0 && (static_cast<uint8_t>(bytes[length]) & 0xC0) == 0x80)
        --length;
    return bytes.left(length);
}

QString AddrText(uint32_t address) {
    return IPAddrToStr(IPv4Addr(HostToNet32(address)));
}

void LogPeerError(const QString& context, const QString& message) {
    qWarning().noquote() << QStringLiteral("Peer sync, %1: %2").arg(context, message);
}

TDateTime QueryDay(const QString& sql, const QString& name = {}) {
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    TDateTime day = 0;
    db.WithStatement(sql, [&] {
        if (!name.isEmpty())
            db.BindTextByName(QStringLiteral("NAME"), name);
        if (db.Next())
            day = db.FieldAsDate(0);
    });
    return day;
}

} // namespace

// --- wire format ---------------------------------------------------------------------------

TPeerInstanceId NewPeerInstanceId() {
    const QUuid uuid = QUuid::createUuid();
    QByteArray bytes(16, 0);
    PutLE(bytes, 0, uuid.data1);
    PutLE(bytes, 4, uuid.data2);
    PutLE(bytes, 6, uuid.data3);
    std::memcpy(bytes.data() + 8, uuid.data4, 8);
    TPeerInstanceId id;
    std::memcpy(id.data(), bytes.constData(), id.size());
    return id;
}

QByteArray EncodeAnnouncement(const TPeerAnnouncement& announcement) {
    QByteArray bytes(kAnnouncementSize, 0);
    std::memcpy(bytes.data(), announcement.Instance.data(), announcement.Instance.size());
    PutDouble(bytes, 16, announcement.LastDay);
    const QByteArray name = CutUtf8(announcement.Name, kMaxPeerNameBytes);
    bytes[24] = static_cast<char>(name.size());
    std::memcpy(bytes.data() + 25, name.constData(), name.size());
    return bytes;
}

TPeerAnnouncement DecodeAnnouncement(const QByteArray& datagram) {
    if (datagram.size() != kAnnouncementSize)
        throw EPeerSyncError(QStringLiteral("the announcement has %1 bytes instead of %2")
                                 .arg(datagram.size())
                                 .arg(kAnnouncementSize));
    TPeerAnnouncement announcement;
    std::memcpy(announcement.Instance.data(), datagram.constData(), announcement.Instance.size());
    announcement.LastDay = CheckedDay(GetDouble(datagram, 16), QStringLiteral("the last day"));
    const int nameLength = static_cast<uint8_t>(datagram[24]);
    announcement.Name = CheckedName(datagram.mid(25, nameLength));
    return announcement;
}

QByteArray EncodeDay(TDateTime day) {
    QByteArray bytes(8, 0);
    PutDouble(bytes, 0, day);
    return bytes;
}

TDateTime DecodeDay(const QByteArray& bytes) {
    if (bytes.size() != 8)
        throw EPeerSyncError(QStringLiteral("a day has 8 bytes, not %1").arg(bytes.size()));
    return CheckedDay(GetDouble(bytes, 0), QStringLiteral("the day asked for"));
}

QByteArray EncodeUsageRecords(const std::vector<TPeerUsageRecord>& records) {
    QByteArray bytes(static_cast<qsizetype>(records.size()) * kUsageRecordSize, 0);
    qsizetype offset = 0;
    for (const TPeerUsageRecord& record : records) {
        PutDouble(bytes, offset, record.Day);
        PutLE(bytes, offset + 8, record.Hour);
        PutLE(bytes, offset + 12, record.DataIn);
        PutLE(bytes, offset + 20, record.DataOut);
        offset += kUsageRecordSize;
    }
    return bytes;
}

std::vector<TPeerUsageRecord> DecodeUsageRecords(const QByteArray& bytes, TDateTime sinceDay) {
    if (bytes.size() % kUsageRecordSize != 0)
        throw EPeerSyncError(
            QStringLiteral("%1 bytes are no whole number of usage rows").arg(bytes.size()));
    std::vector<TPeerUsageRecord> records;
    records.reserve(bytes.size() / kUsageRecordSize);
    for (qsizetype offset = 0; offset < bytes.size(); offset += kUsageRecordSize) {
        const QString what = QStringLiteral("row %1").arg(records.size() + 1);
        TPeerUsageRecord record;
        record.Day = CheckedDay(GetDouble(bytes, offset), what);
        record.Hour = GetLE<int32_t>(bytes, offset + 8);
        record.DataIn = GetLE<int64_t>(bytes, offset + 12);
        record.DataOut = GetLE<int64_t>(bytes, offset + 20);
        if (record.Day == 0 || record.Day < sinceDay)
            throw EPeerSyncError(QStringLiteral("%1 has the day %2, before the day asked for")
                                     .arg(what)
                                     .arg(record.Day));
        if (record.Hour < 0 || record.Hour > 23)
            throw EPeerSyncError(QStringLiteral("%1 has the hour %2").arg(what).arg(record.Hour));
        if (record.DataIn < 0 || record.DataOut < 0)
            throw EPeerSyncError(QStringLiteral("%1 has a negative amount").arg(what));
        if (record.DataIn > kMaxPeerBytesPerHour || record.DataOut > kMaxPeerBytesPerHour)
            throw EPeerSyncError(
                QStringLiteral("%1 has more bytes than a link carries in an hour").arg(what));
        records.push_back(record);
    }
    return records;
}

bool InOwnNetworks(uint32_t address, const TIfList& interfaces) {
    for (const auto& item : interfaces) {
        const size_t count = std::min(item->IPv4Addrs.size(), item->IPv4Masks.size());
        for (size_t i = 0; i < count; ++i) {
            const uint32_t mask = item->IPv4Masks[i];
            if (item->IPv4Addrs[i] != 0 && mask != 0 &&
                (item->IPv4Addrs[i] & mask) == (address & mask))
                return true;
        }
    }
    return false;
}

namespace {

bool FromOwnNetwork(const TSocketAddr& from) {
    return InOwnNetworks(HostToNet32(from.Address), *NewIfList());
}

} // namespace

// --- threads -----------------------------------------------------------------------------

// A thread over one socket. Terminating it cancels the socket's waits; destroying it waits
// for the body, then closes the socket. The body's errors go to the log.
class TPeerThread : public QThread {
public:
    explicit TPeerThread(std::unique_ptr<TPeerSocket> socket) : fSocket(std::move(socket)) {
        setStackSize(TWaitableThread::kStackSize);
    }
    ~TPeerThread() override { TerminateAndWait(); }

    void Terminate() { fSocket->Cancel(); }
    // Every subclass whose body uses its own fields calls it in its destructor: by the time
    // this class's destructor runs, those fields are gone.
    void TerminateAndWait() {
        Terminate();
        wait();
    }
    bool Stopping() const { return fSocket->Cancelled(); }

protected:
    // Prepares the socket before the body runs; false ends the thread at once.
    virtual bool Setup() { return true; }
    virtual void Run() = 0;
    // Who the thread talks to, for the log.
    virtual QString Context() const = 0;

    std::unique_ptr<TPeerSocket> fSocket;

private:
    void run() final {
        try {
            if (Setup())
                Run();
        } catch (const std::exception& e) {
            LogPeerError(Context(), ExceptionText(e));
        } catch (...) {
            LogPeerError(Context(), QStringLiteral("unexpected error"));
        }
        // The peer sees the end of a transfer at once, not when the thread is freed.
        fSocket->Close();
    }
};

enum TTransferDirection { tdPull, tdAnswer };

// The running transfers of both directions, each known by a key: a pull by its peer's name
// (one at a time), an answer by its client's address (kMaxAnswersPerPeer at a time). Finished
// ones are freed when the next starts and at destruction, which stops and waits for the rest.
class TPeerTransfers {
public:
    ~TPeerTransfers() {
        std::lock_guard guard(fMutex);
        for (auto& running : fRunning)
            running.Thread->Terminate();
        fRunning.clear();
    }

    // A transfer that finds its direction's slots or its key's share taken is dropped.
    void Start(TTransferDirection direction, const QString& key,
               std::unique_ptr<TPeerThread> thread) {
        std::lock_guard guard(fMutex);
        std::erase_if(fRunning,
                      [](const TRunning& running) { return running.Thread->isFinished(); });
        size_t inDirection = 0, withKey = 0;
        for (const TRunning& running : fRunning)
            if (running.Direction == direction) {
                ++inDirection;
                withKey += running.Key == key;
            }
        const size_t keyShare = direction == tdPull ? 1 : kMaxAnswersPerPeer;
        if (inDirection >= kMaxTransfers || withKey >= keyShare)
            return;
        thread->start();
        fRunning.push_back({direction, key, std::move(thread)});
    }

private:
    struct TRunning {
        TTransferDirection Direction;
        QString Key;
        std::unique_ptr<TPeerThread> Thread;
    };
    std::mutex fMutex;
    std::vector<TRunning> fRunning;
};

// Pulls a peer's rows newer than the since-day and stores them under the peer's name.
class TPeerClientConnection : public TPeerThread {
public:
    TPeerClientConnection(const TSocketAddr& peer, TDateTime sinceDay,
                          const TPeerAnnouncement& announcement)
        : TPeerThread(std::make_unique<TPeerSocket>(TPeerSocket::skTcp)), fPeer(peer),
          fSinceDay(sinceDay), fAnnouncement(announcement) {}
    ~TPeerClientConnection() override { TerminateAndWait(); }

protected:
    QString Context() const override {
        return QStringLiteral("pulling from %1 (%2)")
            .arg(fAnnouncement.Name, AddrText(fPeer.Address));
    }

    void Run() override {
        if (!fSocket->Connect(fPeer, kTransferWaitMs) ||
            !fSocket->SendAll(EncodeDay(fSinceDay), kTransferWaitMs))
            return;
        const auto countBytes = fSocket->ReceiveExact(4, kTransferWaitMs);
        if (!countBytes)
            return;
        const uint32_t count = GetLE<uint32_t>(*countBytes, 0);
        if (count == 0)
            return;
        if (count > kMaxPeerRows)
            throw EPeerSyncError(QStringLiteral("the peer offers %1 rows, more than %2")
                                     .arg(count)
                                     .arg(kMaxPeerRows));
        const auto rows =
            fSocket->ReceiveExact(qsizetype(count) * kUsageRecordSize, kTransferWaitMs);
        if (!rows)
            throw EPeerSyncError(
                QStringLiteral("the transfer of %1 rows broke off; nothing was stored").arg(count));
        Store(DecodeUsageRecords(*rows, fSinceDay));
    }

private:
    void Store(const std::vector<TPeerUsageRecord>& records) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        const QString name = QStringLiteral("NAME");
        db.InTransaction([&] {
            db.WithStatement(QStringLiteral("INSERT OR IGNORE INTO PEER (NAME) VALUES (:NAME)"),
                             [&] {
                                 db.BindTextByName(name, fAnnouncement.Name);
                                 db.Execute();
                             });
            db.WithStatement(
                QStringLiteral("INSERT OR REPLACE INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, "
                               "DATA_OUT) VALUES ((SELECT ID FROM PEER WHERE NAME = :NAME), :DAY, "
                               ":HOUR, :DATA_IN, :DATA_OUT)"),
                [&] {
                    for (const TPeerUsageRecord& record : records) {
                        db.BindTextByName(name, fAnnouncement.Name);
                        db.BindDateByName(QStringLiteral("DAY"), record.Day);
                        db.BindIntegerByName(QStringLiteral("HOUR"), record.Hour);
                        db.BindInt64ByName(QStringLiteral("DATA_IN"), record.DataIn);
                        db.BindInt64ByName(QStringLiteral("DATA_OUT"), record.DataOut);
                        db.Execute();
                    }
                });
        });
    }

    TSocketAddr fPeer;
    TDateTime fSinceDay;
    TPeerAnnouncement fAnnouncement;
};

// Answers one client with this machine's hourly sums from the day it asks for.
class TPeerServerConnection : public TPeerThread {
public:
    TPeerServerConnection(std::unique_ptr<TPeerSocket> socket, const TSocketAddr& client)
        : TPeerThread(std::move(socket)), fClient(client) {}
    ~TPeerServerConnection() override { TerminateAndWait(); }

protected:
    QString Context() const override {
        return QStringLiteral("answering %1").arg(AddrText(fClient.Address));
    }

    void Run() override {
        const auto dayBytes = fSocket->ReceiveExact(8, kRequestWaitMs);
        if (!dayBytes)
            return;
        const std::vector<TPeerUsageRecord> records = ReadUsage(DecodeDay(*dayBytes));
        QByteArray reply(4, 0);
        PutLE(reply, 0, static_cast<uint32_t>(records.size()));
        fSocket->SendAll(reply + EncodeUsageRecords(records), kTransferWaitMs);
    }

private:
    static std::vector<TPeerUsageRecord> ReadUsage(TDateTime sinceDay) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        std::vector<TPeerUsageRecord> records;
        db.WithStatement(
            QStringLiteral("SELECT DAY, HOUR, SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT "
                           "FROM USAGE WHERE DAY >= :DAY GROUP BY DAY, HOUR"),
            [&] {
                db.BindDateByName(QStringLiteral("DAY"), sinceDay);
                while (db.Next() && records.size() < kMaxPeerRows)
                    records.push_back({db.FieldAsDate(0), db.FieldAsInteger(1), db.FieldAsInt64(2),
                                       db.FieldAsInt64(3)});
            });
        return records;
    }

    TSocketAddr fClient;
};

// Announces this instance every so many passes and pulls from the peers that announce.
class TPeerLocator : public TPeerThread {
public:
    TPeerLocator(TPeerTransfers& transfers, const TPeerSyncOptions& options)
        : TPeerThread(std::make_unique<TPeerSocket>(TPeerSocket::skUdp)), fTransfers(transfers),
          fAnnounceEvery(std::max<uint32_t>(options.AnnounceEveryPasses, 1)) {}
    ~TPeerLocator() override { TerminateAndWait(); }

protected:
    QString Context() const override { return QStringLiteral("announcements"); }

    bool Setup() override {
        if (fSocket->Bind(kPeerSyncPort))
            return true;
        LogPeerError(Context(), QStringLiteral("cannot use UDP port %1").arg(kPeerSyncPort));
        return false;
    }

    void Run() override {
        InstanceId = NewPeerInstanceId();
        for (uint32_t pass = 0; !Stopping(); ++pass) {
            if (pass % fAnnounceEvery == 0)
                Guard([this] { Announce(); });
            ReceivePass();
        }
    }

private:
    // One error is logged and the locator goes on.
    template <class Body> void Guard(Body&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            LogPeerError(Context(), ExceptionText(e));
        }
    }

    // Receives for up to a second; a flood cannot hold off the next announcement.
    void ReceivePass() {
        const QDeadlineTimer passEnd(kReceiveWaitMs);
        std::unique_ptr<TIfList> networks;
        while (!passEnd.hasExpired()) {
            const auto datagram =
                fSocket->ReceiveFrom(kAnnouncementSize, int(passEnd.remainingTime()));
            if (!datagram)
                return;
            Guard([&] { Handle(*datagram, networks); });
        }
    }

    void Handle(const TDatagram& datagram, std::unique_ptr<TIfList>& networks) {
        const TPeerAnnouncement announcement = DecodeAnnouncement(datagram.Data);
        if (announcement.Instance == InstanceId)
            return;
        if (!networks)
            networks = NewIfList();
        if (!InOwnNetworks(HostToNet32(datagram.From.Address), *networks))
            throw EPeerSyncError(
                QStringLiteral("ignored %1 from %2, outside this machine's networks")
                    .arg(announcement.Name, AddrText(datagram.From.Address)));
        const TDateTime ours = QueryDay(
            QStringLiteral("SELECT MAX(DAY) FROM PEER_USAGE JOIN PEER ON PEER_ID = ID WHERE NAME "
                           "= :NAME"),
            announcement.Name);
        // Equal days pull again: that keeps the current day's hours up to date. Transfers go
        // to the sync port, never to the datagram's source port, which anyone can choose.
        if (ours <= announcement.LastDay)
            fTransfers.Start(
                tdPull, announcement.Name,
                std::make_unique<TPeerClientConnection>(
                    TSocketAddr{datagram.From.Address, kPeerSyncPort}, ours, announcement));
    }

    void Announce() {
        TPeerAnnouncement announcement;
        announcement.Instance = InstanceId;
        announcement.LastDay = QueryDay(QStringLiteral("SELECT MAX(DAY) FROM USAGE"));
        announcement.Name = TOSUtil::Instance().ComputerName();
        const QByteArray datagram = EncodeAnnouncement(announcement);
        const std::unique_ptr<TIfList> interfaces = NewIfList();
        for (const auto& item : *interfaces) {
            const size_t count = std::min(item->IPv4Addrs.size(), item->IPv4Masks.size());
            for (size_t i = 0; i < count; ++i) {
                const uint32_t address = item->IPv4Addrs[i], mask = item->IPv4Masks[i];
                if (address != 0 && mask != 0)
                    fSocket->SendTo(datagram, {NetToHost32(address | ~mask), kPeerSyncPort});
            }
        }
    }

    TPeerTransfers& fTransfers;
    const uint32_t fAnnounceEvery;
    TPeerInstanceId InstanceId{};
};

// Accepts transfers from this machine's networks and hands each to a server connection.
class TPeerListener : public TPeerThread {
public:
    explicit TPeerListener(TPeerTransfers& transfers)
        : TPeerThread(std::make_unique<TPeerSocket>(TPeerSocket::skTcp)), fTransfers(transfers) {}
    ~TPeerListener() override { TerminateAndWait(); }

protected:
    QString Context() const override { return QStringLiteral("listener"); }

    bool Setup() override {
        if (fSocket->Bind(kPeerSyncPort) && fSocket->Listen())
            return true;
        LogPeerError(Context(), QStringLiteral("cannot listen on TCP port %1").arg(kPeerSyncPort));
        return false;
    }

    void Run() override {
        while (!Stopping()) {
            TSocketAddr from;
            std::unique_ptr<TPeerSocket> connection = fSocket->Accept(kReceiveWaitMs, from);
            if (!connection)
                continue;
            if (!FromOwnNetwork(from)) {
                LogPeerError(Context(),
                             QStringLiteral("refused %1, outside this machine's networks")
                                 .arg(AddrText(from.Address)));
                continue;
            }
            fTransfers.Start(tdAnswer, AddrText(from.Address),
                             std::make_unique<TPeerServerConnection>(std::move(connection), from));
        }
    }

private:
    TPeerTransfers& fTransfers;
};

// --- synchroniser ------------------------------------------------------------------------

TPeerSync::TPeerSync(const TPeerSyncOptions& options)
    : fOptions(options), fTransfers(std::make_unique<TPeerTransfers>()) {}

TPeerSync::~TPeerSync() {
    SetActive(false);
    fTransfers.reset();
}

void TPeerSync::SetActive(bool value) {
    if (value == fActive)
        return;
    fActive = value;
    if (value) {
        fLocator = std::make_unique<TPeerLocator>(*fTransfers, fOptions);
        fListener = std::make_unique<TPeerListener>(*fTransfers);
        fLocator->start();
        fListener->start();
    } else {
        fLocator.reset();
        fListener.reset();
    }
}

namespace {

std::unique_ptr<TPeerSync>& PeerSyncSlot() {
    static std::unique_ptr<TPeerSync> instance;
    return instance;
}

} // namespace

TPeerSync& PeerSync() {
    auto& instance = PeerSyncSlot();
    if (!instance)
        instance = std::make_unique<TPeerSync>();
    return *instance;
}

void FreePeerSync() {
    PeerSyncSlot().reset();
}
