/*
 * Wraps a non-blocking IPv4 TCP or UDP descriptor paired with an eventfd that cancels its waits.
 * Each blocking operation turns its time-out into one absolute deadline and waits through WaitFor,
 * which polls the socket and the eventfd together. A Cancel from another thread therefore ends a
 * wait at once and makes every later wait fail. A socket whose eventfd could not be made has its
 * descriptor closed at construction. Addresses are kept in host byte order and converted only at
 * the system calls.
 */
#include "Core.PeerSocket.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

sockaddr_in ToSockAddr(const TSocketAddr& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address.Address);
    result.sin_port = htons(address.Port);
    return result;
}

TSocketAddr FromSockAddr(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Deadlines are absolute milliseconds on the clock QDeadlineTimer::current reads. For example, now
// 1000 with a time-out of 250 gives 1250; past that, RemainingMs returns 0, so poll returns
// immediately instead of blocking.
int64_t DeadlineAfter(int timeoutMs) {
    return QDeadlineTimer::current().deadline() + timeoutMs;
}

int RemainingMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - QDeadlineTimer::current().deadline();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool SetOption(int handle, int option) {
    const int on = 1;
    return setsockopt(handle, SOL_SOCKET, option, &on, sizeof on) == 0;
}

} // namespace

TPeerSocket::TPeerSocket(TKind kind)
    : TPeerSocket(socket(AF_INET,
                         (kind == skUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         0),
                  eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Without SO_BROADCAST a UDP socket cannot send to broadcast addresses. If the option fails,
    // the descriptor is closed, so the object is invalid from the start rather than failing on a
    // later send.
    if (Valid() && kind == skUdp && !SetOption(fHandle, SO_BROADCAST)) {
        close(fHandle);
        fHandle = -1;
    }
}

TPeerSocket::TPeerSocket(int handle, int cancelHandle)
    : fHandle(handle), fCancelHandle(cancelHandle) {
    // Without the eventfd its waits could not be cancelled, so the socket is given up. This also
    // covers a connection from Accept whose eventfd could not be made.
    if (fCancelHandle < 0 && fHandle >= 0) {
        close(fHandle);
        fHandle = -1;
    }
}

TPeerSocket::~TPeerSocket() {
    Close();
    if (fCancelHandle >= 0)
        close(fCancelHandle);
}

void TPeerSocket::Close() {
    if (fHandle >= 0)
        close(std::exchange(fHandle, -1));
}

void TPeerSocket::Cancel() {
    if (fCancelHandle >= 0)
        eventfd_write(fCancelHandle, 1);
}

bool TPeerSocket::Cancelled() const {
    // Cancel's write leaves the eventfd readable, and no method here reads it back, so a cancelled
    // socket stays cancelled. A missing eventfd counts as cancelled.
    pollfd entry{fCancelHandle, POLLIN, 0};
    return fCancelHandle < 0 || poll(&entry, 1, 0) > 0;
}

bool TPeerSocket::WaitFor(short events, int64_t deadlineMs) {
    if (!Valid())
        return false;
    pollfd entries[2] = {{fHandle, events, 0}, {fCancelHandle, POLLIN, 0}};
    for (;;) {
        // An EINTR restarts poll with only the time left, since the deadline is absolute.
        const int result = poll(entries, 2, RemainingMs(deadlineMs));
        if (result < 0 && errno == EINTR)
            continue;
        // An event on the eventfd wins over socket readiness in the same poll. A time-out or a
        // poll error gives false. An error or hang-up on the socket counts as ready, leaving the
        // following call to report it.
        return result > 0 && entries[1].revents == 0 && entries[0].revents != 0;
    }
}

bool TPeerSocket::Bind(uint16_t port) {
    const sockaddr_in address = ToSockAddr({INADDR_ANY, port});
    return Valid() && SetOption(fHandle, SO_REUSEADDR) &&
           bind(fHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool TPeerSocket::Listen() {
    return Valid() && listen(fHandle, SOMAXCONN) == 0;
}

std::unique_ptr<TPeerSocket> TPeerSocket::Accept(int timeoutMs, TSocketAddr& from) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    if (!WaitFor(POLLIN, deadline))
        return nullptr;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int handle = accept4(fHandle, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle < 0) {
        // Out of descriptors, say: the connection stays pending, so wait out the time-out
        // instead of returning to a wait that ends at once.
        pollfd cancel{fCancelHandle, POLLIN, 0};
        poll(&cancel, 1, RemainingMs(deadline));
        return nullptr;
    }
    from = FromSockAddr(address);
    std::unique_ptr<TPeerSocket> accepted(
        new TPeerSocket(handle, eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
    return accepted->Valid() ? std::move(accepted) : nullptr;
}

bool TPeerSocket::Connect(const TSocketAddr& to, int timeoutMs) {
    const sockaddr_in address = ToSockAddr(to);
    if (!Valid())
        return false;
    if (connect(fHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A non-blocking connect reports EINPROGRESS. Writability then only means the attempt
    // finished, so SO_ERROR tells success from refusal.
    if (errno != EINPROGRESS || !WaitFor(POLLOUT, DeadlineAfter(timeoutMs)))
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fHandle, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool TPeerSocket::SendAll(const QByteArray& data, int timeoutMs) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    qsizetype sent = 0;
    // One deadline covers the whole buffer, not each send. EAGAIN and EINTR add nothing and loop
    // back to wait. MSG_NOSIGNAL turns a closed peer into a failed send instead of a signal.
    while (sent < data.size()) {
        if (!WaitFor(POLLOUT, deadline))
            return false;
        const ssize_t result =
            send(fHandle, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        sent += result > 0 ? result : 0;
    }
    return true;
}

std::optional<QByteArray> TPeerSocket::ReceiveExact(qsizetype size, int timeoutMs) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    QByteArray data(size, Qt::Uninitialized);
    qsizetype received = 0;
    while (received < size) {
        if (!WaitFor(POLLIN, deadline))
            return std::nullopt;
        const ssize_t result = recv(fHandle, data.data() + received, size - received, 0);
        // recv returning 0 means the peer closed before size bytes came, which fails like an
        // error. With size 0 the loop is skipped and an empty array returns at once.
        if (result == 0 || (result < 0 && errno != EAGAIN && errno != EINTR))
            return std::nullopt;
        received += result > 0 ? result : 0;
    }
    return data;
}

bool TPeerSocket::SendTo(const QByteArray& data, const TSocketAddr& to) {
    const sockaddr_in address = ToSockAddr(to);
    return Valid() &&
           sendto(fHandle, data.constData(), data.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) == data.size();
}

std::optional<TDatagram> TPeerSocket::ReceiveFrom(int maxSize, int timeoutMs) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    while (WaitFor(POLLIN, deadline)) {
        TDatagram datagram;
        // One byte more than maxSize is offered, so a caller can tell a datagram was too big by a
        // size above maxSize. With maxSize 512, a 600-byte datagram comes back truncated to 513
        // bytes.
        datagram.Data.resize(maxSize + 1);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const ssize_t result = recvfrom(fHandle, datagram.Data.data(), datagram.Data.size(), 0,
                                        reinterpret_cast<sockaddr*>(&address), &length);
        // A failed recvfrom, such as EAGAIN after a spurious wake-up, goes back to waiting within
        // the same deadline.
        if (result < 0)
            continue;
        datagram.Data.truncate(result);
        datagram.From = FromSockAddr(address);
        return datagram;
    }
    return std::nullopt;
}
