#pragma once

// The owners of new sockets, looked for on a thread of their own while the sockets are open:
// a connection of a program that lives a few milliseconds is gone, with its descriptor,
// soon after the capture names it.

#include "NetUtil.Descriptor.h"
#include "NetUtil.NetStat.Linux.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// A socket's owner as its descriptor table shows it.
struct TSocketOwner {
    uint32_t Pid = 0;
    int Fd = 0;
    // When the process started (clock ticks after boot), and its program.
    uint64_t Start = 0;
    QString Path;
};

// The inode of the socket a descriptor link in the folder names ("socket:[N]"), or 0.
uint64_t SocketInodeOf(int folder, const char* name);
// The socket descriptors (socket inode, descriptor) of the process with this id under the
// folder `root` (an open /proc); false when its table cannot be read.
bool ReadSocketDescriptors(int root, uint32_t pid, std::vector<std::pair<uint64_t, int>>& sockets);

// A new socket whose owner is looked for, with the flow that named it.
struct TOwnerClaim {
    // The entry to make for the socket once its owner is found.
    uint64_t Key = 0;
    TNetStatItem Socket;
    uint64_t Inode = 0;
    // The flow's interface and ends, to ask the kernel whether the socket is still open.
    uint32_t Interface = 0;
    TIPAddr FlowLocal;
    TIPAddr FlowRemote;
    uint16_t FlowRemotePort = 0;
};

// Looks for the owners of the sockets posted to it, among the processes of this network
// namespace: those that owned the last new sockets first, then the others newest first. Each
// socket is looked for until every process was read once since it was posted, until it
// closed, or for kSearchMs at most. Every socket met in a descriptor table is remembered for
// a few seconds with its owner, so that a socket posted after its program ended is known from
// a reading made for another one.
class TOwnerSearch : public QThread {
public:
    static constexpr uint64_t kSearchMs = 250;
    // found(claim, owner) for each posted socket, from the thread that searched; no owner when it
    // was not found (or its program's path could not be read).
    using TFound = std::function<void(const TOwnerClaim&, const std::optional<TSocketOwner>&)>;

    TOwnerSearch(const QString& procRoot, TFound found);
    ~TOwnerSearch() override;
    TOwnerSearch(const TOwnerSearch&) = delete;
    TOwnerSearch& operator=(const TOwnerSearch&) = delete;

    void Post(std::vector<TOwnerClaim>&& claims);
    // Looks for the owners of these sockets on the calling thread, as long as the search
    // thread is idle and more() says nothing else waits for the caller: a wake-up of another
    // thread may take longer than a short connection lasts. The search thread goes on with
    // what is left; found() is called from either thread.
    void Find(std::vector<TOwnerClaim>&& claims, const std::function<bool()>& more);
    // Ends the thread; posted sockets not decided yet are dropped.
    void Stop();

protected:
    void run() override;

private:
    struct TOpenClaim {
        TOwnerClaim Claim;
        // The posting it came with, and until when it is looked for.
        uint64_t Round;
        uint64_t UntilMs;
    };
    // Whether a process is in this network namespace (looked at when it is first to be read).
    enum class TNetwork : uint8_t { Unknown, This, Other };
    struct TProcess {
        // When the process was first listed (a number that grows), and in which posting
        // round its descriptors were read last.
        uint64_t Listed = 0;
        uint64_t ReadRound = 0;
        // The last listing that showed it.
        uint64_t Alive = 0;
        TNetwork Network = TNetwork::Unknown;
        // When it started, and its program, read when it was seen holding a new socket.
        uint64_t Start = 0;
        QString Path;
    };
    struct TSeen {
        TSocketOwner Owner;
        uint64_t Listed;
        uint64_t AtMs;
    };

    // Waits until sockets are posted or a search is to go on; false when stopping.
    bool WaitForWork();
    // Takes the posted sockets; false when stopping.
    bool TakePosted();
    // Opens the claims of a posting; those remembered are decided at once.
    void Open(std::vector<TOwnerClaim>&& claims);
    // Reads descriptor tables until every open claim is decided, or more() says the caller
    // has other work.
    void Search(const std::function<bool()>& more);
    // Lists the processes in the order they are read: the last owners first, then the others
    // newest first (those of other network namespaces left out once known). All of them, or
    // only those listed after the newest one the last listing saw.
    void List(bool all);
    // Adds a listed process; whether it is new.
    bool AddListed(uint32_t pid, uint64_t listing);
    bool InNetwork(uint32_t pid, TProcess& process);
    // False when the process ended.
    bool Read(uint32_t pid, TProcess& process);
    // Remembers where a socket was seen; the newest process that holds it keeps it.
    void Remember(uint64_t inode, const TSocketOwner& owner, uint64_t listed, uint64_t nowMs);
    // Decides the open claims whose sockets are remembered.
    void DecideKnown();
    // The remembered owner of a socket as it is now: with the program it runs while it holds
    // the socket, as it was read once it ended; none while it runs without the socket.
    std::optional<TSocketOwner> Current(uint64_t inode, TSocketOwner owner) const;
    // Drops the claims whose sockets closed or whose time is up.
    void DropClosed();
    bool StillOpen(const TOwnerClaim& claim);
    void Decide(const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner);

    TFound fFound;
    TDescriptor fRoot;
    QByteArray fNetwork;
    TSocketLookup fLookup;
    std::mutex fLock;
    std::condition_variable fWake;
    std::vector<TOwnerClaim> fPosted;
    std::atomic<bool> fHasPosted{false};
    std::atomic<bool> fStopping{false};
    // A search left open by Find, for the search thread to go on with.
    bool fResume = false;
    // Held by the thread that searches; what follows is its own.
    std::mutex fBusy;
    std::vector<TOpenClaim> fOpen;
    uint64_t fRound = 0;
    uint64_t fListings = 0;
    // The last listing: its order, and the last posting before it; when the last listing of
    // all processes was made, and the folder position from which the processes listed after
    // the newest it saw come (processes are listed by their ids).
    std::vector<uint32_t> fOrder;
    uint64_t fListedRound = 0;
    uint64_t fAllListedMs = 0;
    uint64_t fAllListedRound = 0;
    off64_t fNewFrom = 0;
    std::unordered_map<uint32_t, TProcess> fProcesses;
    std::unordered_map<uint64_t, TSeen> fSeen;
    uint64_t fSeenPrunedMs = 0;
    std::vector<uint32_t> fRecentOwners;
};
