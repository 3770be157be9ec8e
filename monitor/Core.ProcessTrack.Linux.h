#pragma once

// The Linux per-application collector: the capture helper counts the bytes of each flow
// (NetUtil.CaptureSocket.Linux.h); a reader thread adds the counts it hands over to the
// socket each flow belongs to; once a second Collect hands the sockets' counters to the store
// under their owning programs.

#include "Core.OwnerSearch.Linux.h"
#include "Core.ProcessTrack.h"
#include "NetUtil.CaptureFlow.Linux.h"
#include "NetUtil.CaptureSocket.Linux.h"
#include "NetUtil.NetStat.Linux.h"
#include "NetUtil.Netlink.Linux.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The key that ties a flow to a socket: xxHash64 of (local address, remote address, local
// port, remote port, protocol). Flows and sockets build it the same way.
uint64_t CaptureKey(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
                    uint16_t remotePort, TNetProtocol protocol);

// Why applications cannot be monitored, for the reason (an errno value) the capture helper gave.
QString CaptureRefusalText(int error);

// Whether traffic between the two ends counts: with custom ranges, unless both ends lie in
// them; else when either end is public and the two are not IPv6 addresses of one /64.
bool CountsAsInternet(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                      const TIPAddrPairList& customRanges);
// Whether a connection's traffic is attributed: when it counts, and for a UDP socket also when
// it does not, save between public IPv6 addresses of one /64.
bool AttributesConnection(const TIPAddr& localAddr, const TIPAddr& remoteAddr,
                          TNetProtocol protocol, const TIPAddrPairList& customRanges);

// The processes running under procRoot.
std::unordered_set<uint32_t> ProcessIds(const QString& procRoot);
// Reads the descriptor tables of these processes in their order until every socket in
// `unknown` has its owner; found ones leave `unknown` and are handed to found(inode, owner).
// The processes whose tables could be read.
int ScanForSocketOwners(const QString& procRoot, const std::vector<uint32_t>& pids,
                        std::unordered_set<uint64_t>& unknown,
                        const std::function<void(uint64_t, const TSocketOwner&)>& found);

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
    // Owners found elsewhere since the last refresh: the next one need not look for them.
    void AdoptOwners(const std::vector<std::pair<uint64_t, TSocketOwner>>& owners);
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
    void AddOwner(uint64_t inode, const TSocketOwner& owner);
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

// The addresses of this machine's interfaces, read again once the kernel notices a change.
// A flow whose local end is none of them is traffic between other hosts that this machine
// forwards: no socket here can own it.
class TLocalAddresses {
public:
    TLocalAddresses();

    // Reads the addresses again when they changed since the last reading, or it failed.
    void Update();
    // Whether the address is this machine's; every address is while they cannot be read.
    bool Contains(const TIPAddr& address) const;

private:
    TRouteChangeWatch fWatch;
    TNetlinkSocket fSocket;
    // Sorted by their bytes.
    std::vector<TIPAddr> fAddresses;
    bool fRead = false;
};

// A socket's capture counters.
struct TNetStatItemIo {
    TNetStatItem Socket;
    uint64_t Inode = 0;
    int64_t Generation = 0;
    // When a refresh first missed the socket; 0 while it is there.
    uint64_t GoneMs = 0;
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

// Whether a socket's counters go to its program, from the first pass that sees it: when its
// traffic counts, carried or not (a TCP connection in the LAN gives no entry), for a UDP
// socket also when not, save between public IPv6 addresses of one /64, and whenever it
// carried traffic that counts.
bool GivesAnEntry(const TNetStatItemIo& io, const TIPAddrPairList& customRanges);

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
        // The bytes count as Internet traffic: a socket open to any remote end may take them.
        bool AnyRemote = true;
    };
    static constexpr size_t kMaxPending = 16384;
    static constexpr uint64_t kPendingMs = 5000;

    // Makes the entry of a socket found under key, with the bytes kept for its frames.
    TNetStatItemIo& AddSocket(uint64_t key, const TNetStatItem& socket, uint64_t inode);

    std::mutex Lock;
    std::unordered_map<uint64_t, TNetStatItemIo> Items;
    std::unordered_map<uint64_t, TPending> Pending;
    std::vector<uint8_t> Enslaved;
    TIPAddrPairList Ranges;
    // Owners the capture thread found for new connections, for the socket table.
    std::vector<std::pair<uint64_t, TSocketOwner>> FoundOwners;

private:
    // Moves the bytes kept for a new socket's frames into its entry.
    void TakePending(uint64_t key, const TNetStatItem& socket, TNetStatItemIo& io);
};

// Kernel figures of the packet socket since the last reading.
struct TCaptureStatistics {
    uint64_t Packets = 0;
    uint64_t Drops = 0;
};

// Reads the flow counts the capture helper hands over until stopped, and adds them to the
// dictionary's sockets. A helper that ended is started again (said once on the log).
class TParserThread : public QThread {
public:
    // Starts the helper at helperPath; throws EVelquarError when it cannot capture. The owner
    // of a new connection is looked for under procRoot as soon as the helper names it; newFlow
    // is called (at most every 20 ms, never skipped) after bytes of an unknown connection
    // arrived that a socket of this machine may take, when its owner was not found so.
    TParserThread(TNetStatDictIo& sockets, std::function<void()> newFlow,
                  const std::string& helperPath, const QString& procRoot);
    ~TParserThread() override;

    // Has the helper hand over its last counts, then ends the thread and the helper.
    void Stop();
    TCaptureStatistics ReadStatistics() const;
    // Frames the helpers counted so far.
    uint64_t Frames() const { return fFrames.load(std::memory_order_relaxed); }
    // Helpers started in place of one that ended.
    int Restarts() const { return fRestarts.load(); }
    // The running helper's process id.
    pid_t HelperPid() const { return fHelper.Pid(); }

protected:
    void run() override;

private:
    // Reads the messages that wait from the helper; false when its channel closed.
    bool ReadMessages(std::vector<uint8_t>& buffer);
    // Takes the last counts of a helper asked to stop, waiting a second at most.
    void ReadLastMessages(std::vector<uint8_t>& buffer);
    void CountFlow(const TFlowRecord& record, uint64_t nowMs);
    // The socket that takes the bytes of a new flow of this machine's address (traffic that
    // does not count as Internet traffic only through its connection): the kernel is asked,
    // about a flow no socket took again only after kSocketlessRecheckMs.
    TSocketAnswer FindSocket(uint64_t key, const TFlowKey& flow, const TIPAddr& local,
                             const TIPAddr& remote, TNetProtocol protocol, bool internet,
                             uint64_t nowMs);
    // Keeps the bytes of a flow whose socket is not known yet; newFlow is owed for a new one
    // when `signal`.
    void AddPending(uint64_t key, const TIPAddr& local, uint16_t localPort, TNetProtocol protocol,
                    bool anyRemote, const TFlowRecord& record, uint64_t nowMs, bool signal);
    // Gives a socket whose owner was found its entry; one not found waits for the socket
    // table (newFlow is owed). Called from the owner search.
    void OwnerFound(const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner);
    // Runs a new helper in place of the one that ended; false while it cannot.
    bool Restart();
    // Calls newFlow when bytes of a new connection arrived and the last call is old enough;
    // else returns the milliseconds until it may be called (-1 when nothing waits).
    int SignalNewFlows();

    TNetStatDictIo& fSockets;
    std::function<void()> fNewFlow;
    std::string fHelperPath;
    TCaptureHelperProcess fHelper;
    TLocalAddresses fLocalAddresses;
    TSocketLookup fSocketLookup;
    // Flows of this machine's addresses that no socket takes (traffic it masquerades for other
    // hosts, datagrams to closed ports), by key, with when the kernel was asked about them.
    std::unordered_map<uint64_t, uint64_t> fSocketless;
    uint64_t fSocketlessPrunedMs = 0;
    // New sockets whose owners are to be looked for, posted once the messages are read.
    std::vector<TOwnerClaim> fClaims;
    TDescriptor fWake;
    std::atomic<bool> fStopping{false};
    // The owner search missed a socket since the last look.
    std::atomic<bool> fOwnersMissed{false};
    uint64_t fLastSignalMs = 0;
    // Bytes of a new connection arrived since the last newFlow call.
    bool fSignalOwed = false;
    // Totals of the helpers that ended.
    TCaptureMessageHeader fEnded;
    std::atomic<uint64_t> fFrames{0};
    std::atomic<uint64_t> fKernelPackets{0};
    std::atomic<uint64_t> fKernelDrops{0};
    // The kernel figures at the last ReadStatistics.
    mutable std::atomic<uint64_t> fReadPackets{0};
    mutable std::atomic<uint64_t> fReadDrops{0};
    std::atomic<int> fRestarts{0};
    bool fRestartSaid = false;
    // Last: it calls OwnerFound until it is stopped.
    std::unique_ptr<TOwnerSearch> fOwnerSearch;
};

// Writes "CALLBACK FATAL: " and the error's message as a line to standard output.
void ReportAttributionError(const std::exception& error);

// Attributes each item in turn: an error in one is reported and the others go on.
template <class Item, class Attribute>
void AttributeEach(const std::vector<Item>& items, const Attribute& attribute) {
    for (const Item& item : items) {
        try {
            attribute(item);
        } catch (const std::exception& error) {
            ReportAttributionError(error);
        }
    }
}

// The collector: capture thread, socket table and attribution to the store.
class TPlatformProcessCollector final : public TProcessCollector {
public:
    // By default the socket table is read again at most this often without new connections.
    static constexpr uint64_t kRescanMs = 10000;

    explicit TPlatformProcessCollector(TProcessTrack& track = ProcessTrack(),
                                       TCustomRanges& ranges = CustomRanges(),
                                       const QString& procRoot = QStringLiteral("/proc"),
                                       const std::string& helperPath = FindCaptureHelper(),
                                       uint64_t rescanMs = kRescanMs);
    ~TPlatformProcessCollector() override;

    // Every socket's counters (and those of sockets gone since) to the store. Reads the
    // socket table again only when new connections showed up, a busy socket changed hands or
    // the last reading is rescanMs old and frames came since, an owner let go of a socket or
    // a socket that went away waits for its last counts.
    void Collect() override;
    // Re-reads the socket table so new sockets catch their frames; attributes nothing.
    void Discover() override;
    // Called from the capture thread when frames of an unknown connection arrive that a
    // socket of this machine may take.
    void SetOnNewFlow(std::function<void()> callback) override;
    // Also false once the custom ranges changed since the last pass.
    bool Quiet() const override;

    TCaptureStatistics ReadStatistics() const { return fParser->ReadStatistics(); }
    uint64_t Frames() const { return fParser->Frames(); }
    int HelperRestarts() const { return fParser->Restarts(); }
    pid_t HelperPid() const { return fParser->HelperPid(); }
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
    // Whether the periodic reading of the socket table is due.
    bool RescanDue();
    // Until when the collector stays quiet after this pass without frames; 0 when a pass has
    // work to do already.
    uint64_t QuietUntilMs() const;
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

    TProcessTrack& fTrack;
    TCustomRanges& fRanges;
    int64_t fGeneration = 0;
    uint64_t fRescanMs;
    uint64_t fLastScanMs = 0;
    // The frames the capture had counted at the last reading of the socket table.
    uint64_t fScannedFrames = 0;
    // When frames of a new connection last asked for a scan; 0 when none waits.
    std::atomic<uint64_t> fScanRequestedMs{0};
    // Bytes wait for the owner of a connection the last scan saw without one.
    bool fOwnersAwaited = false;
    // Entries of sockets that went away wait for their last counts.
    bool fDeparting = false;
    // The frames counted, and the custom ranges applied, when the last pass began.
    std::atomic<uint64_t> fPassFrames{0};
    std::atomic<uint64_t> fPassRanges{0};
    std::atomic<uint64_t> fQuietUntilMs{0};
    TSocketTable fTable;
    TNetStatDictIo fSockets;
    // Entries whose socket went away since the last Collect, still to be attributed.
    std::vector<TNetStatItemIo> fDeparted;
    std::mutex fDiscoverLock;
    std::mutex fCallbackLock;
    std::function<void()> fOnNewFlow;
    std::unique_ptr<TParserThread> fParser;
};
