#pragma once

// The Linux per-application collector: a capture thread reads frame headers from a
// memory-mapped packet ring and adds each frame's length to the socket it belongs to; once
// a second Collect hands the sockets' counters to the store under their owning programs.

#include "Core.ProcessTrack.h"
#include "NetUtil.NetStat.Linux.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The link layer of a captured frame.
enum TLinkType : uint8_t { ltEthernet, ltRawIP };

// The addresses, ports and protocol of a frame; ports in host order.
struct TFrameInfo {
    TIPAddr Source;
    TIPAddr Destination;
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
    TNetProtocol Protocol = npTCP;
};

// Reads a captured frame's IP and TCP/UDP headers. False for anything else: other
// EtherTypes (VLAN tags included), IPv4 with a version other than 4 or a header length
// below 20 bytes, non-first IPv4 fragments (they carry no ports), IPv6 extension headers,
// and headers cut short by the capture.
bool ParseFrame(const uint8_t* data, size_t length, TLinkType link, TFrameInfo& info);

// The key that ties a frame to a socket: xxHash64 of (local address, remote address, local
// port, remote port, protocol). Frames and sockets build it the same way.
uint64_t CaptureKey(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
                    uint16_t remotePort, TNetProtocol protocol);

// Whether traffic between the two ends counts: with custom ranges, unless both ends lie in
// them; else when either end is public and the two are not IPv6 addresses of one /64.
bool CountsAsInternet(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                      const TIPAddrPairList& customRanges);

// The machine's TCP (listening and connected, not closed) and UDP sockets with their
// owners. Owners are remembered per socket inode: a refresh reads only the descriptor
// tables it must to find the owners of sockets not seen before, and looks again when an
// owner has ended or no longer holds a socket it is asked to verify (a child that
// inherited the socket takes it over). The sockets come from the shared socket dump.
class TSocketTable {
public:
    // By default an ownerless socket is looked for again at most this often.
    static constexpr uint64_t kOwnerlessRetryMs = 10000;

    explicit TSocketTable(const QString& procRoot = QStringLiteral("/proc"),
                          uint64_t ownerlessRetryMs = kOwnerlessRetryMs);
    virtual ~TSocketTable() = default;
    TSocketTable(const TSocketTable&) = delete;
    TSocketTable& operator=(const TSocketTable&) = delete;

    // A fresh table from `dump` (a new one when none is given); the owners of the sockets
    // in `verify` are checked first. Sockets with local port 0 or a loopback end are left
    // out; those without a known owner go to Unowned. Never throws.
    void Refresh(const std::unordered_set<uint64_t>& verify = {},
                 std::shared_ptr<const TSocketDump> dump = nullptr);
    const std::vector<TNetStatItem>& Items() const { return fItems; }
    // The socket inode of each item.
    const std::vector<uint64_t>& Inodes() const { return fInodes; }
    // Sockets of the last refresh that carry data but have no owner (yet): connections
    // waiting to be accepted (inode 0), and sockets no readable process holds. Pid 0, no path.
    // Connections their owners closed (and that only finish closing) are left out.
    const std::vector<TNetStatItem>& Unowned() const { return fUnowned; }
    const std::vector<uint64_t>& UnownedInodes() const { return fUnownedInodes; }
    // The next refresh looks again for the owners of these ownerless sockets, each at most
    // once per ownerlessRetryMs.
    void RetryOwnerless(const std::unordered_set<uint64_t>& inodes);
    // Whether the owners of these sockets still hold them and still run the same program.
    bool StillOwned(const std::unordered_set<uint64_t>& inodes) const;
    // Descriptor tables read by the last refresh (0 when every owner was known).
    int ScannedProcesses() const { return fScannedProcesses; }
    // The number of the dump of the last refresh (0 before the first).
    uint64_t DumpNumber() const { return fDumpNumber; }

protected:
    // The processes running now.
    virtual std::unordered_set<uint32_t> LivePids() const;

private:
    struct TOwner {
        uint32_t Pid;
        int Fd;
        uint64_t Start;
    };
    // The sockets of the dump that the table lists or waits on.
    static std::vector<TDiagSocket> Select(const std::vector<TDiagSocket>& dump);
    void Verify(const std::unordered_set<uint64_t>& inodes);
    void FindOwners(const std::vector<TDiagSocket>& sockets,
                    const std::unordered_set<uint32_t>& livePids);
    // Reads the descriptor tables of these processes, newest first, until every socket in
    // `unknown` has its owner; found ones leave `unknown`.
    void ScanForOwners(std::vector<uint32_t> pids, std::unordered_set<uint64_t>& unknown);
    void AddItem(const TDiagSocket& socket);
    const QString& ProgramPath(uint32_t pid);

    QString fProcRoot;
    uint64_t fOwnerlessRetryMs;
    std::unordered_map<uint64_t, TOwner> fOwners;
    // Sockets no process holds (being closed, handed over, or held in another namespace),
    // with the monotonic time they were last looked for.
    std::unordered_map<uint64_t, uint64_t> fOwnerless;
    std::unordered_map<uint32_t, QString> fPaths;
    std::vector<TNetStatItem> fItems;
    std::vector<uint64_t> fInodes;
    std::vector<TNetStatItem> fUnowned;
    std::vector<uint64_t> fUnownedInodes;
    int fScannedProcesses = 0;
    uint64_t fDumpNumber = 0;
};

// Interface indexes whose frames are seen again on another interface (bridge ports, bond
// and team slaves: they have a master): their frames are counted on the master only.
std::vector<uint8_t> ReadEnslavedInterfaces();
// Adds the interfaces a block of link messages names as enslaved; false when the block ends
// the dump (a message of another type, or one cut short).
bool ReadEnslavedMessages(const uint8_t* data, size_t size, std::vector<uint8_t>& enslaved);

// A socket's capture counters.
struct TNetStatItemIo {
    TNetStatItem Socket;
    uint64_t Inode = 0;
    int64_t Generation = 0;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    // The counters when they were last handed to the store.
    uint64_t BaseRx = 0;
    uint64_t BaseTx = 0;
    // Handed to the store under the current owner at least once.
    bool Attributed = false;
    // The socket's traffic counts (for sockets open to any remote end each frame decides).
    bool Counts = false;
};

// Key -> socket counters, shared by the capture thread and Collect. Frames of no known
// socket are kept a while by key, so a socket found a moment later gets them (and as long
// as their connection exists without an owner).
class TNetStatDictIo {
public:
    struct TPending {
        uint64_t RxBytes = 0;
        uint64_t TxBytes = 0;
        // When the entry was made, or last found to wait for the owner of its connection.
        uint64_t FirstMs = 0;
        // The local end, for sockets that take datagrams from any remote end.
        TIPAddr LocalAddr;
        uint16_t LocalPort = 0;
        TNetProtocol Protocol = npTCP;
    };
    static constexpr size_t kMaxPending = 16384;
    static constexpr uint64_t kPendingMs = 5000;

    std::mutex Lock;
    std::unordered_map<uint64_t, TNetStatItemIo> Items;
    std::unordered_map<uint64_t, TPending> Pending;
    std::vector<uint8_t> Enslaved;
    TIPAddrPairList Ranges;
};

// Kernel figures of the packet socket since the last reading.
struct TCaptureStatistics {
    uint64_t Packets = 0;
    uint64_t Drops = 0;
};

// Reads the packet ring until stopped; adds frame lengths to the dictionary's sockets.
class TParserThread : public QThread {
public:
    // Opens the packet socket and its ring; throws EVelquarError when it cannot. newFlow is
    // called (at most every 20 ms, never skipped) after frames of an unknown connection
    // arrived.
    TParserThread(TNetStatDictIo& sockets, std::function<void()> newFlow);
    ~TParserThread() override;

    void Stop();
    TCaptureStatistics ReadStatistics() const;
    // Frames handed to the dictionary so far.
    uint64_t Frames() const { return fFrames.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    // Unmaps the ring and closes the descriptors.
    void Release();
    void ReadBlock(const uint8_t* block);
    void CountFrame(const uint8_t* frame, uint64_t nowMs);
    void AddPending(uint64_t key, const TIPAddr& local, uint16_t localPort, TNetProtocol protocol,
                    bool incoming, uint32_t length, uint64_t nowMs);
    // Calls newFlow when frames of a new connection arrived and the last call is old enough;
    // else returns the milliseconds until it may be called (-1 when nothing waits).
    int SignalNewFlows();

    TNetStatDictIo& fSockets;
    std::function<void()> fNewFlow;
    int fSocket = -1;
    int fWake = -1;
    uint8_t* fRing = nullptr;
    size_t fRingSize = 0;
    uint64_t fLastSignalMs = 0;
    // Frames of a new connection arrived since the last newFlow call.
    bool fSignalOwed = false;
    std::atomic<uint64_t> fFrames{0};
};

// The collector: capture thread, socket table and attribution to the store.
class TPlatformProcessCollector final : public TProcessCollector {
public:
    explicit TPlatformProcessCollector(TProcessTrack& track = ProcessTrack(),
                                       TCustomRanges& ranges = CustomRanges(),
                                       const QString& procRoot = QStringLiteral("/proc"));
    ~TPlatformProcessCollector() override;

    // Every socket's counters (and those of sockets gone since) to the store. Reads the
    // socket table again only when new connections showed up, a busy socket changed hands or
    // the last reading is 10 s old.
    void Collect() override;
    // Re-reads the socket table so new sockets catch their frames; attributes nothing.
    void Discover() override;
    // Called from the capture thread when frames of an unknown connection arrive.
    void SetOnNewFlow(std::function<void()> callback) override;

    TCaptureStatistics ReadStatistics() const { return fParser->ReadStatistics(); }
    uint64_t Frames() const { return fParser->Frames(); }
    const TSocketTable& Table() const { return fTable; }

private:
    struct TWork {
        TNetStatItem Socket;
        uint64_t RxBytes;
        uint64_t TxBytes;
        // The first pass under this owner counts from these counters on.
        bool First;
        uint64_t BaseRx;
        uint64_t BaseTx;
    };
    // Sockets whose counters moved since the last pass: their owners are verified.
    std::unordered_set<uint64_t> BusyInodes();
    // Takes the current custom ranges into the capture.
    void ApplyRanges();
    void Attribute(TProcessDict& processes, const TWork& work);
    // The socket dump a scan reads: one made after the frames of new connections arrived,
    // else a recent one shared with other readers.
    std::shared_ptr<const TSocketDump> TakeDump();
    // Keeps the bytes of connections that have no owner yet; under the dictionary's lock.
    void HoldForOwners(uint64_t nowMs);
    // Moves the bytes kept for a new socket's frames into its entry.
    void TakePending(uint64_t key, const TNetStatItem& socket, TNetStatItemIo& io);

    TProcessTrack& fTrack;
    TCustomRanges& fRanges;
    int64_t fGeneration = 0;
    uint64_t fLastScanMs = 0;
    // When frames of a new connection last asked for a scan; 0 when none waits.
    std::atomic<uint64_t> fScanRequestedMs{0};
    // Bytes wait for the owner of a connection the last scan saw without one.
    bool fOwnersAwaited = false;
    TSocketTable fTable;
    TNetStatDictIo fSockets;
    // Entries whose socket went away since the last Collect, still to be attributed.
    std::vector<TNetStatItemIo> fDeparted;
    std::mutex fDiscoverLock;
    std::mutex fCallbackLock;
    std::function<void()> fOnNewFlow;
    std::unique_ptr<TParserThread> fParser;
};
