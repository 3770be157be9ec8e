#pragma once

#include "NetUtil.NetStat.h"
#include "NetUtil.Netlink.Linux.h"

#include <QByteArray>
#include <QHash>

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <linux/types.h>

struct inet_diag_msg;

// One socket of the kernel's table as the socket-diagnostics dump gives it.
struct TDiagSocket {
    TIPAddr LocalAddr;
    TIPAddr RemoteAddr;
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    TNetProtocol Protocol = npTCP;
    // The kernel's state (TCP_ESTABLISHED = 1 ... TCP_CLOSING = 11; UDP sockets 1 when
    // connected, else 7).
    uint8_t KernelState = 0;
    // 0 for sockets no descriptor stands for yet (or any longer).
    uint64_t Inode = 0;
};
struct TSocketDump {
    // Dumps are numbered from 1 in the order they were read.
    uint64_t Number = 0;
    // Monotonic milliseconds when the dump began.
    uint64_t BeganMs = 0;
    std::vector<TDiagSocket> Sockets;
};

// The machine's TCP and UDP sockets, IPv4 and IPv6, in every state, from one
// socket-diagnostics dump that every reader of the table shares: a reader that can use a
// recent dump gets the last one when it is recent enough, else a new one. Safe to use from
// several threads.
class TSocketDumps {
public:
    // Asks for a dump begun after now: always a new one.
    static constexpr uint64_t kFresh = UINT64_MAX;
    // A reader that reads the table about once a second takes a dump at most this old.
    static constexpr uint64_t kSharedMs = 1000;

    // A dump begun after `afterMs` (monotonic milliseconds) and numbered above
    // `afterNumber`. Never throws for a system failure: the sockets read until then.
    std::shared_ptr<const TSocketDump> Take(uint64_t afterMs = kFresh, uint64_t afterNumber = 0);
    // For a reader that last read dump `lastNumber`: a newer one at most kSharedMs old; a new
    // one for a reader that has read none (0).
    std::shared_ptr<const TSocketDump> TakeShared(uint64_t lastNumber);
    // Dumps read from the kernel so far.
    uint64_t Count() const;

private:
    static void DumpInto(uint8_t family, uint8_t protocol, std::vector<TDiagSocket>& sockets);

    mutable std::mutex fLock;
    std::shared_ptr<const TSocketDump> fLast;
    uint64_t fCount = 0;
};

// The kernel's answer about the socket that takes a flow's traffic.
struct TSocketAnswer {
    // The kernel answered that no socket takes it.
    bool None = false;
    // The socket it named: the flow's connection, or a socket listening or open on the flow's
    // local end (with a wider remote end than the flow's).
    std::optional<TDiagSocket> Socket;

    // The socket is the flow's own connection, held by a descriptor.
    bool IsConnection(const TIPAddr& remoteAddr, uint16_t remotePort) const;
};

// Asks the kernel, one flow at a time, which socket of this machine takes a flow's traffic:
// its connection, or a socket listening or open on its local end.
class TSocketLookup {
public:
    TSocketLookup();
    // The answer for the flow seen on the interface of index `interface`; neither None nor a
    // socket when the kernel cannot be asked.
    TSocketAnswer Find(const TIPAddr& localAddr, const TIPAddr& remoteAddr, uint16_t localPort,
                       uint16_t remotePort, TNetProtocol protocol, uint32_t interface);

private:
    TNetlinkSocket fSocket;
};

// The process-wide shared dump.
TSocketDumps& SocketDumps();

// The socket table of this machine: the sockets of the shared socket-diagnostics dump,
// their owners found through the descriptors of the processes under the /proc root.
class TPlatformNetStat final : public TNetStat {
public:
    explicit TPlatformNetStat(const QString& procRoot = QStringLiteral("/proc"));
    ~TPlatformNetStat() override;

    // Socket inode -> the processes holding it, in the order the /proc root lists them.
    void BuildInodePidMap();
    const std::unordered_map<uint64_t, std::vector<uint32_t>>& InodePids() const {
        return fInodePids;
    }

protected:
    // Never throws: a failure keeps what was added until then.
    void Fill() override;

private:
    void AddSocket(const TDiagSocket& socket);
    // The cached executable path of a process, read once per refresh.
    QString ProcessPath(uint32_t pid);

    QString fProcRoot;
    // The number of the dump of the last refresh.
    uint64_t fDumpNumber = 0;
    QHash<uint32_t, QString> fPidNames;
    std::unordered_map<uint64_t, std::vector<uint32_t>> fInodePids;
};

// The target of procRoot/pid/exe; empty when it cannot be read. `root` is procRoot open.
QString ReadProcessExePath(const QString& procRoot, uint32_t pid);
QString ReadProcessExePath(int root, uint32_t pid);
// When the process started, in clock ticks after boot (procRoot/pid/stat); 0 when it cannot
// be read.
uint64_t ReadProcessStart(const QString& procRoot, uint32_t pid);
uint64_t ReadProcessStart(int root, uint32_t pid);

// Walks the netlink messages of one received block and hands every socket record to
// visit. False when the dump has ended (a message of another type: the end of the dump or
// an error; or a message cut short); true when the block is used up and the next one is to be
// received. Messages too short for a socket record are skipped.
bool WalkSockDiagMessages(const uint8_t* data, size_t length,
                          const std::function<void(const inet_diag_msg&)>& visit);

// The address of a socket-diagnostics record's source or destination words.
TIPAddr DiagAddressOf(uint8_t family, const __be32 (&words)[4]);

// The last part of a path: the file name of an executable.
QString FileNameOf(const QString& path);

// Whether a name is an unsigned decimal number, as the process folders under /proc are.
bool IsDecimal(const char* name);

struct TDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
// An open folder listing, closed when it goes.
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;
