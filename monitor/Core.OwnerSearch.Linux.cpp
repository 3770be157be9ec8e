#include "Core.OwnerSearch.Linux.h"

#include "Core.Common.h"
#include "Core.ProcessTrack.h"
#include "NetUtil.CaptureSocket.Linux.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether a claimed socket is still open is asked again after this long, at the next process.
constexpr uint64_t kOpenCheckMs = 5;
// The programs that owned the last new sockets, whose descriptors are read first.
constexpr size_t kRecentOwners = 8;
// Between postings only the processes started since the last listing are listed; all of
// them again after this long (or when a socket's owner was not found so).
constexpr uint64_t kAllListingMs = 1000;
// Sockets met in descriptor tables are remembered this long, and this many at most.
constexpr uint64_t kSeenMs = 10000;
constexpr size_t kMaxSeen = 65536;

// Calls visit(entry) for each entry of the open folder from where it stands; false when it
// cannot be listed.
template <typename TVisit> bool ListEntries(int folder, TVisit visit) {
    alignas(dirent64) std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t got = getdents64(folder, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            visit(*entry);
        }
    }
}

// Calls visit(name) for each entry of the open folder; false when it cannot be listed.
template <typename TVisit> bool ListFolder(int folder, TVisit visit) {
    return ListEntries(folder, [&](const dirent64& entry) { visit(entry.d_name); });
}

// The network namespace ("net:[N]") of the process at this path under the folder, or empty.
QByteArray NetworkOf(int folder, const char* process) {
    std::array<char, 64> link{};
    std::snprintf(link.data(), link.size(), "%s/ns/net", process);
    std::array<char, 64> target{};
    const ssize_t length = readlinkat(folder, link.data(), target.data(), target.size());
    return length > 0 ? QByteArray(target.data(), length) : QByteArray();
}

} // namespace

uint64_t SocketInodeOf(int folder, const char* name) {
    std::array<char, 64> target{};
    const ssize_t length = readlinkat(folder, name, target.data(), target.size() - 1);
    constexpr char kPrefix[] = "socket:[";
    if (length <= ssize_t(sizeof(kPrefix)) || std::strncmp(target.data(), kPrefix, 8) != 0)
        return 0;
    return std::strtoull(target.data() + 8, nullptr, 10);
}

bool ReadSocketDescriptors(int root, uint32_t pid, std::vector<std::pair<uint64_t, int>>& sockets) {
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "%u/fd", pid);
    const TDescriptor folder(openat(root, path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid())
        return false;
    return ListFolder(folder.Get(), [&](const char* name) {
        if (const uint64_t inode = SocketInodeOf(folder.Get(), name))
            sockets.emplace_back(inode, std::atoi(name));
    });
}

TOwnerSearch::TOwnerSearch(const QString& procRoot, TFound found)
    : fFound(std::move(found)),
      fRoot(open(QFile::encodeName(procRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      fNetwork(NetworkOf(fRoot.Get(), "self")) {
    setStackSize(TWaitableThread::kStackSize);
    setObjectName(QStringLiteral("vqowners"));
}

TOwnerSearch::~TOwnerSearch() {
    Stop();
}

void TOwnerSearch::Post(std::vector<TOwnerClaim>&& claims) {
    {
        std::lock_guard lock(fLock);
        fPosted.insert(fPosted.end(), std::make_move_iterator(claims.begin()),
                       std::make_move_iterator(claims.end()));
        fHasPosted = true;
    }
    fWake.notify_one();
}

void TOwnerSearch::Stop() {
    {
        std::lock_guard lock(fLock);
        fStopping = true;
    }
    fWake.notify_one();
    wait();
}

void TOwnerSearch::Find(std::vector<TOwnerClaim>&& claims, const std::function<bool()>& more) {
    std::unique_lock busy(fBusy, std::try_to_lock);
    if (!busy.owns_lock()) {
        Post(std::move(claims));
        return;
    }
    Open(std::move(claims));
    Search(more);
    if (fOpen.empty())
        return;
    {
        std::lock_guard lock(fLock);
        fResume = true;
    }
    fWake.notify_one();
}

void TOwnerSearch::run() {
    // Woken for a socket that may close in a few milliseconds, it must run at once.
    RequestShortSlice();
    {
        // The first listing is the longest (every process is new to it, and where each one's
        // network is): it is made before a socket waits for it.
        std::lock_guard busy(fBusy);
        List(true);
        for (const uint32_t pid : fOrder)
            InNetwork(pid, fProcesses[pid]);
    }
    while (WaitForWork()) {
        std::lock_guard busy(fBusy);
        if (!TakePosted())
            return;
        Search(nullptr);
    }
}

bool TOwnerSearch::WaitForWork() {
    std::unique_lock lock(fLock);
    fWake.wait(lock, [this] { return fStopping || fResume || !fPosted.empty(); });
    fResume = false;
    return !fStopping;
}

bool TOwnerSearch::TakePosted() {
    std::vector<TOwnerClaim> posted;
    {
        std::lock_guard lock(fLock);
        if (fStopping)
            return false;
        posted.swap(fPosted);
        fHasPosted = false;
    }
    Open(std::move(posted));
    return true;
}

void TOwnerSearch::Open(std::vector<TOwnerClaim>&& claims) {
    if (claims.empty())
        return;
    ++fRound;
    const uint64_t untilMs = MonotonicMs() + kSearchMs;
    for (TOwnerClaim& claim : claims)
        fOpen.push_back({std::move(claim), fRound, untilMs});
    DecideKnown();
}

void TOwnerSearch::Search(const std::function<bool()>& more) {
    uint64_t checkedMs = MonotonicMs();
    while (!fOpen.empty() && !fStopping) {
        // A process is read once for each posting: a reading made before a socket was posted
        // may have been made before it was opened.
        const uint64_t newest =
            std::max_element(fOpen.begin(), fOpen.end(), [](const auto& a, const auto& b) {
                return a.Round < b.Round;
            })->Round;
        // Listed again for sockets posted since, new processes first.
        if (fListedRound < newest)
            List(MonotonicMs() - fAllListedMs >= kAllListingMs);
        bool read = false;
        bool posted = false;
        for (const uint32_t pid : fOrder) {
            const auto process = fProcesses.find(pid);
            if (process == fProcesses.end() || process->second.ReadRound >= newest ||
                !InNetwork(pid, process->second))
                continue;
            if (!Read(pid, process->second))
                fProcesses.erase(process);
            read = true;
            if (fOpen.empty())
                return;
            if (MonotonicMs() - checkedMs >= kOpenCheckMs) {
                DropClosed();
                checkedMs = MonotonicMs();
                if (fOpen.empty())
                    return;
            }
            if (more && more())
                return;
            // Sockets posted meanwhile are looked for among the newest processes first.
            posted = fHasPosted.load();
            if (posted)
                break;
        }
        if (posted && !TakePosted())
            return;
        if (read || posted)
            continue;
        // Every process was read since the last posting; one started since may hold a socket,
        // or one whose id is lower than the newest one listed (ids start over from the lowest).
        if (fAllListedRound < newest) {
            List(true);
            continue;
        }
        for (const TOpenClaim& open : fOpen)
            Decide(open.Claim, std::nullopt);
        fOpen.clear();
    }
}

void TOwnerSearch::List(bool all) {
    const uint64_t listing = ++fListings;
    std::vector<uint32_t> added;
    const TDescriptor folder(openat(fRoot.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!all && lseek64(folder.Get(), fNewFrom, SEEK_SET) < 0)
        all = true;
    // The position after the last but one entry lists the last one again, and those after it.
    off64_t beforeLast = 0;
    off64_t last = 0;
    ListEntries(folder.Get(), [&](const dirent64& entry) {
        if (!IsDecimal(entry.d_name))
            return;
        beforeLast = std::exchange(last, entry.d_off);
        const auto pid = uint32_t(std::strtoul(entry.d_name, nullptr, 10));
        if (AddListed(pid, listing))
            added.push_back(pid);
    });
    if (beforeLast != 0)
        fNewFrom = beforeLast;
    std::vector<uint32_t> order;
    order.reserve(fProcesses.size());
    for (const uint32_t pid : fRecentOwners)
        if (fProcesses.contains(pid))
            order.push_back(pid);
    const auto listable = [&](uint32_t pid) {
        const auto process = fProcesses.find(pid);
        return process != fProcesses.end() && process->second.Network != TNetwork::Other &&
               std::find(fRecentOwners.begin(), fRecentOwners.end(), pid) == fRecentOwners.end();
    };
    if (all) {
        std::erase_if(fProcesses,
                      [listing](const auto& process) { return process.second.Alive != listing; });
        // Newest first: listed later, then (among those listed together) the higher id.
        std::vector<std::pair<uint64_t, uint32_t>> others;
        for (const auto& [pid, process] : fProcesses)
            if (listable(pid))
                others.emplace_back(process.Listed, pid);
        std::sort(others.begin(), others.end(), std::greater<>());
        for (const auto& [listed, pid] : others)
            order.push_back(pid);
        fAllListedMs = MonotonicMs();
        fAllListedRound = fRound;
    } else {
        std::sort(added.begin(), added.end(), std::greater<>());
        for (const uint32_t pid : added)
            if (listable(pid))
                order.push_back(pid);
        for (const uint32_t pid : fOrder)
            if (listable(pid) && std::find(added.begin(), added.end(), pid) == added.end())
                order.push_back(pid);
    }
    fOrder = std::move(order);
    fListedRound = fRound;
}

bool TOwnerSearch::AddListed(uint32_t pid, uint64_t listing) {
    const auto [entry, added] = fProcesses.try_emplace(pid);
    if (added)
        entry->second.Listed = listing;
    entry->second.Alive = listing;
    return added;
}

bool TOwnerSearch::InNetwork(uint32_t pid, TProcess& process) {
    if (process.Network == TNetwork::Unknown) {
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "%u", pid);
        process.Network =
            NetworkOf(fRoot.Get(), name.data()) == fNetwork ? TNetwork::This : TNetwork::Other;
    }
    return process.Network == TNetwork::This;
}

bool TOwnerSearch::Read(uint32_t pid, TProcess& process) {
    process.ReadRound = fRound;
    std::vector<std::pair<uint64_t, int>> sockets;
    if (!ReadSocketDescriptors(fRoot.Get(), pid, sockets))
        return errno != ENOENT;
    if (sockets.empty())
        return true;
    const uint64_t nowMs = MonotonicMs();
    if (nowMs - fSeenPrunedMs >= kSeenMs || fSeen.size() >= kMaxSeen) {
        std::erase_if(fSeen,
                      [nowMs](const auto& seen) { return nowMs - seen.second.AtMs >= kSeenMs; });
        if (fSeen.size() >= kMaxSeen)
            fSeen.clear();
        fSeenPrunedMs = nowMs;
    }
    bool described = false;
    for (const auto& [inode, fd] : sockets) {
        const auto seen = fSeen.find(inode);
        if (seen != fSeen.end() && seen->second.Owner.Pid == pid) {
            seen->second.AtMs = nowMs;
            continue;
        }
        // A socket not seen here before: the process may have started another program since
        // (an id may even have passed to a new process). One that is ending keeps the program
        // it had.
        if (!described) {
            described = true;
            process.Start = ReadProcessStart(fRoot.Get(), pid);
            QString path = ReadProcessExePath(fRoot.Get(), pid);
            if (!path.isEmpty())
                process.Path = std::move(path);
        }
        Remember(inode, {pid, fd, process.Start, process.Path}, process.Listed, nowMs);
    }
    DecideKnown();
    return true;
}

void TOwnerSearch::Remember(uint64_t inode, const TSocketOwner& owner, uint64_t listed,
                            uint64_t nowMs) {
    const auto [seen, added] = fSeen.try_emplace(inode, TSeen{owner, listed, nowMs});
    if (added)
        return;
    // A socket several hold is the newest one's: a child that inherited it.
    const TSeen& before = seen->second;
    const bool newer =
        before.Listed != listed ? listed > before.Listed : owner.Pid > before.Owner.Pid;
    if (newer || !fProcesses.contains(before.Owner.Pid))
        seen->second = {owner, listed, nowMs};
}

void TOwnerSearch::DecideKnown() {
    std::erase_if(fOpen, [this](const TOpenClaim& open) {
        const auto seen = fSeen.find(open.Claim.Inode);
        if (seen == fSeen.end())
            return false;
        std::optional<TSocketOwner> owner = Current(open.Claim.Inode, seen->second.Owner);
        if (!owner) {
            fSeen.erase(seen);
            return false;
        }
        Decide(open.Claim, owner);
        return true;
    });
}

std::optional<TSocketOwner> TOwnerSearch::Current(uint64_t inode, TSocketOwner owner) const {
    std::array<char, 48> link{};
    std::snprintf(link.data(), link.size(), "%u/fd/%d", owner.Pid, owner.Fd);
    const bool holds = SocketInodeOf(fRoot.Get(), link.data()) == inode;
    // A program that ends can no longer be read (its memory goes before its descriptors).
    QString path = ReadProcessExePath(fRoot.Get(), owner.Pid);
    const bool running = !path.isEmpty() && owner.Start != 0 &&
                         ReadProcessStart(fRoot.Get(), owner.Pid) == owner.Start;
    // Still running without the socket: it was handed on.
    if (running && !holds)
        return std::nullopt;
    // It may have started another program since it was read; one that ended keeps the
    // program it had.
    if (running || (holds && !path.isEmpty()))
        owner.Path = std::move(path);
    return owner;
}

void TOwnerSearch::DropClosed() {
    const uint64_t nowMs = MonotonicMs();
    std::erase_if(fOpen, [&](const TOpenClaim& open) {
        if (nowMs < open.UntilMs && StillOpen(open.Claim))
            return false;
        Decide(open.Claim, std::nullopt);
        return true;
    });
}

bool TOwnerSearch::StillOpen(const TOwnerClaim& claim) {
    // The kernel still names the socket by its inode: a descriptor holds it.
    const TSocketAnswer answer =
        fLookup.Find(claim.FlowLocal, claim.FlowRemote, claim.Socket.LocalPort,
                     claim.FlowRemotePort, claim.Socket.Protocol, claim.Interface);
    return answer.Socket && answer.Socket->Inode == claim.Inode;
}

void TOwnerSearch::Decide(const TOwnerClaim& claim, const std::optional<TSocketOwner>& owner) {
    if (owner && !owner->Path.isEmpty()) {
        std::erase(fRecentOwners, owner->Pid);
        fRecentOwners.insert(fRecentOwners.begin(), owner->Pid);
        if (fRecentOwners.size() > kRecentOwners)
            fRecentOwners.pop_back();
    }
    fFound(claim, owner && !owner->Path.isEmpty() ? owner : std::nullopt);
}
