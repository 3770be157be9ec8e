// The capture helper as the members of its group run it: it hands over flow counts and
// nothing that can send, change an interface or show a payload; whoever may not run it, or
// a helper without the capability, gets the permission error.
#include "Core.ProcessTrack.Linux.h"
#include "NetUtil.CaptureFlow.Linux.h"
#include "NetUtil.CaptureSocket.Linux.h"
#include "PrivateNetwork.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kInterface[] = "vqsilent0";
constexpr char kPeerInterface[] = "vqsilent1";
constexpr uint16_t kPeerPort = 9;
// A payload no header ever holds.
constexpr char kMarker[] = "vq30-payload-must-not-leave-the-helper";

// Child exit codes of the probes.
enum TProbe { prPassed = 10, prRefusedWithPermission, prOther };

// Starts a login of its own for this process, as logging in does; false where the kernel
// keeps no logins.
bool StartLogin(uid_t uid) {
    std::ofstream loginUid("/proc/self/loginuid");
    loginUid << uid << std::flush;
    return bool(loginUid);
}

// Turns this (child) process into the user uid, in the group gid when it is not 0.
bool BecomeUser(uid_t uid, gid_t gid) {
    const gid_t groups[] = {gid};
    return setgroups(gid != 0 ? 1 : 0, groups) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Runs probe in a child process as the user uid (in a login of its own when newLogin), in the
// group gid when it is not 0; the probe's exit code.
template <typename TFunction> int RunAs(uid_t uid, gid_t gid, bool newLogin, TFunction probe) {
    const pid_t child = fork();
    if (child == 0) {
        if ((newLogin && !StartLogin(uid)) || !BecomeUser(uid, gid))
            _exit(prOther);
        _exit(probe());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename TFunction> int RunAsNobody(gid_t gid, TFunction probe) {
    return RunAs(kNobody, gid, false, probe);
}

uint64_t InterfaceCounter(const char* name) {
    std::ifstream file(std::string("/sys/class/net/") + kInterface + "/statistics/" + name);
    uint64_t value = 0;
    file >> value;
    return value;
}

bool Promiscuous() {
    std::ifstream file(std::string("/sys/class/net/") + kInterface + "/flags");
    unsigned flags = 0;
    file >> std::hex >> flags;
    return (flags & IFF_PROMISC) != 0;
}

// Datagrams carrying the marker to the silent peer.
void SendMarkedDatagrams(int count) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{AF_INET, htons(kPeerPort), {inet_addr(kSilentAddress)}, {}};
    for (int i = 0; i < count; ++i)
        sendto(udp, kMarker, sizeof(kMarker), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    close(udp);
}

// What a member can do with the helper: every message read must be a well-formed flow message
// without a passed descriptor or the payload, the datagrams' flow must be among them, and
// neither the channel nor the helper's process gives a way to send or to change the
// interface.
int ProbeAsMember(const std::string& helper) {
    TCaptureHelperProcess capture;
    if (capture.Start(helper) != 0)
        return prOther;
    SendMarkedDatagrams(50);
    bool flowSeen = false;
    std::vector<uint8_t> message(kMaxCaptureMessage);
    std::array<char, CMSG_SPACE(16 * sizeof(int))> control{};
    pollfd wait = {capture.Channel(), POLLIN, 0};
    while (poll(&wait, 1, 1000) > 0) {
        iovec data{message.data(), message.size()};
        msghdr header{nullptr, 0, &data, 1, control.data(), control.size(), 0};
        const ssize_t got = recvmsg(capture.Channel(), &header, MSG_CMSG_CLOEXEC);
        TCaptureMessageHeader head;
        std::vector<TFlowRecord> records;
        if (got <= 0 || header.msg_controllen != 0 ||
            !ReadCaptureMessage(message.data(), size_t(got), head, records) ||
            memmem(message.data(), size_t(got), kMarker, 8) != nullptr)
            return prOther + 1;
        for (const TFlowRecord& record : records)
            flowSeen |= record.Key.RemotePort == kPeerPort && record.TxBytes > 0;
    }
    // A frame written to the channel, even addressed to the interface, goes to the helper,
    // which never sends.
    const uint64_t sentBefore = InterfaceCounter("tx_packets");
    std::array<uint8_t, 64> frame{};
    frame[12] = 0x08;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_ifindex = int(if_nametoindex(kInterface));
    const bool frameTaken = send(capture.Channel(), frame.data(), frame.size(), 0) > 0 &&
                            sendto(capture.Channel(), frame.data(), frame.size(), 0,
                                   reinterpret_cast<sockaddr*>(&link), sizeof(link)) > 0;
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = link.sll_ifindex;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    const bool promiscuousRefused = setsockopt(capture.Channel(), SOL_PACKET, PACKET_ADD_MEMBERSHIP,
                                               &promiscuous, sizeof(promiscuous)) != 0;
    // The helper's own descriptors cannot be taken from it.
    bool descriptorTaken = false;
    const int helperProcess = int(syscall(SYS_pidfd_open, capture.Pid(), 0));
    for (int fd = 0; fd < 16 && helperProcess >= 0; ++fd)
        descriptorTaken |= syscall(SYS_pidfd_getfd, helperProcess, fd, 0) >= 0;
    usleep(200 * 1000);
    const bool nothingSent = InterfaceCounter("tx_packets") == sentBefore;
    capture.Close();
    // The first check that failed, as 20 + its place.
    const std::array<bool, 6> checks = {flowSeen,         frameTaken,  promiscuousRefused,
                                        !descriptorTaken, nothingSent, !Promiscuous()};
    for (size_t i = 0; i < checks.size(); ++i)
        if (!checks[i])
            return 20 + int(i);
    return prPassed;
}

// Frames of one ethertype, sent by the silent peer's end to this end's address: each is seen
// leaving one end and arriving at the other.
void SendFramesToThisEnd(uint16_t etherType, int count) {
    std::array<uint8_t, 60> frame{};
    std::ifstream address(std::string("/sys/class/net/") + kInterface + "/address");
    std::string text;
    address >> text;
    for (size_t i = 0; i < 6 && text.size() >= 17; ++i)
        frame[i] = uint8_t(std::stoi(text.substr(i * 3, 2), nullptr, 16));
    frame[6] = 0x02;
    frame[12] = uint8_t(etherType >> 8);
    frame[13] = uint8_t(etherType);
    const int sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(etherType);
    link.sll_ifindex = int(if_nametoindex(kPeerInterface));
    for (int i = 0; i < count; ++i)
        sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&link),
               sizeof(link));
    close(sender);
}

// The frames that passed the helper's kernel filter, as its last message within a second
// of quiet tells.
uint64_t FramesPastTheFilter(TCaptureHelperProcess& capture) {
    uint64_t frames = 0;
    std::vector<uint8_t> message(kMaxCaptureMessage);
    pollfd wait = {capture.Channel(), POLLIN, 0};
    while (poll(&wait, 1, 1000) > 0) {
        const ssize_t got = recv(capture.Channel(), message.data(), message.size(), 0);
        TCaptureMessageHeader head;
        std::vector<TFlowRecord> records;
        if (got > 0 && ReadCaptureMessage(message.data(), size_t(got), head, records))
            frames = std::max(frames, head.KernelPackets);
    }
    return frames;
}

int ProbeStart(const std::string& helper) {
    TCaptureHelperProcess capture;
    const int error = capture.Start(helper);
    return error == 0 ? prPassed : error == EPERM ? prRefusedWithPermission : prOther;
}

class CaptureHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to grant the helper its capability";
        const QString failure = EnterPrivateNetwork();
        if (!failure.isEmpty())
            GTEST_SKIP() << failure.toStdString();
        QProcess::execute(IpProgram(), {"neigh", "replace", kSilentAddress, "lladdr",
                                        "02:00:00:00:30:02", "dev", kInterface});
        ASSERT_TRUE(folder.isValid());
        // A folder every user may enter, unlike the test's temporary root on some machines.
        std::filesystem::permissions(folder.path().toStdString(), std::filesystem::perms(0755));
        helper = folder.filePath("velquar-capture").toStdString();
        std::filesystem::copy_file(VQ_CAPTURE_HELPER, helper);
        std::filesystem::permissions(helper, std::filesystem::perms(0755));
    }

    // Installs the helper as the package does: owned by the group velquar, run by it alone,
    // with the capability.
    bool Grant() const {
        QProcess postinst;
        postinst.setProcessEnvironment([this] {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("VQ_CAPTURE_HELPER", QString::fromStdString(helper));
            return environment;
        }());
        postinst.start("sh", {VQ_POSTINST, "configure"});
        return postinst.waitForFinished() && postinst.exitCode() == 0 &&
               postinst.readAllStandardError().isEmpty() && getgrnam("velquar") != nullptr;
    }

    QTemporaryDir folder{"/tmp/vq-capture-XXXXXX"};
    std::string helper;
};

} // namespace

TEST_F(CaptureHelper, AMemberGetsFlowCountsOnlyNoSendingNoPromiscuousModeNoPayload) {
    if (!Grant())
        GTEST_SKIP() << "the helper cannot be granted its capability here";
    const gid_t group = getgrnam("velquar")->gr_gid;
    EXPECT_EQ(RunAsNobody(group, [this] { return ProbeAsMember(helper); }), prPassed);
}

TEST_F(CaptureHelper, ANonMemberIsRefusedWithThePermissionError) {
    if (!Grant())
        GTEST_SKIP() << "the helper cannot be granted its capability here";
    EXPECT_EQ(RunAsNobody(0, [this] { return ProbeStart(helper); }), prRefusedWithPermission);
}

TEST_F(CaptureHelper, WithoutTheCapabilityTheRefusalIsThePermissionError) {
    EXPECT_EQ(RunAsNobody(0, [this] { return ProbeStart(helper); }), prRefusedWithPermission);
}

// Frames the capture never counts (ARP, and any protocol but IPv4 and IPv6) stay in the
// kernel: an idle helper is not woken for them.
TEST_F(CaptureHelper, FramesOfOtherProtocolsStayInTheKernel) {
    TCaptureHelperProcess capture;
    ASSERT_EQ(capture.Start(VQ_CAPTURE_HELPER), 0);
    constexpr int kFramesEach = 150;
    SendFramesToThisEnd(ETH_P_ARP, kFramesEach);
    SendFramesToThisEnd(0x88B5, kFramesEach);
    SendMarkedDatagrams(5);
    const uint64_t frames = FramesPastTheFilter(capture);
    EXPECT_GE(frames, 5u) << "the datagrams pass";
    EXPECT_LT(frames, uint64_t(kFramesEach)) << "the other frames are left out";
}

// The helper runs only as long as the program wants it: "stop", or the program's end of the
// channel closing, ends it by itself (closing a packet ring takes a moment on a busy machine).
TEST_F(CaptureHelper, EndsOnStopAndWhenTheProgramsEndCloses) {
    for (const bool stop : {true, false}) {
        TCaptureHelperProcess capture;
        ASSERT_EQ(capture.Start(helper), 0);
        if (stop)
            capture.RequestStop();
        else
            shutdown(capture.Channel(), SHUT_RDWR);
        int status = -1;
        for (int waited = 0; waited < 3000 && waitpid(capture.Pid(), &status, WNOHANG) == 0;
             waited += 10)
            usleep(10 * 1000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << stop;
    }
}

// A connection's start, and a new UDP flow from this host, reach the program at once as a
// record without bytes, not with the ring's next block (which may take up to its timeout): the
// program looks for the socket's owner while it exists. A UDP flow is announced once.
TEST_F(CaptureHelper, HandsOverAConnectionsStartAndANewUdpFlowAtOnce) {
    ASSERT_EQ(RunIpSteps({{"addr", "replace", "2001:db8:30::1/64", "dev", kInterface, "nodad"},
                          {"neigh", "replace", "2001:db8:30::2", "lladdr", "02:00:00:00:30:02",
                           "dev", kInterface}}),
              QString());
    TCaptureHelperProcess capture;
    ASSERT_EQ(capture.Start(VQ_CAPTURE_HELPER), 0);
    std::vector<uint8_t> message(kMaxCaptureMessage);
    for (uint16_t port = 7000; port < 7008; ++port) {
        // TCP, then UDP connected and not; IPv4 and IPv6 in turn, to the silent peer.
        const bool ipv6 = port % 2 != 0;
        const bool udp = port >= 7004;
        sockaddr_storage peer{};
        if (ipv6) {
            auto& address = reinterpret_cast<sockaddr_in6&>(peer);
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            inet_pton(AF_INET6, "2001:db8:30::2", &address.sin6_addr);
        } else {
            auto& address = reinterpret_cast<sockaddr_in&>(peer);
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = inet_addr(kSilentAddress);
        }
        const auto* address = reinterpret_cast<sockaddr*>(&peer);
        const socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const int socket =
            ::socket(peer.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK, 0);
        const auto started = std::chrono::steady_clock::now();
        if (!udp || port < 7006)
            connect(socket, address, length);
        for (int datagram = 0; udp && datagram < 3; ++datagram)
            sendto(socket, "vq", 2, 0, port < 7006 ? nullptr : address, port < 7006 ? 0 : length);
        int starts = 0;
        std::chrono::steady_clock::duration latency{};
        pollfd wait = {capture.Channel(), POLLIN, 0};
        // Until the ring's counts of the datagrams came too.
        while (poll(&wait, 1, udp || starts == 0 ? 300 : 0) > 0) {
            const ssize_t got = recv(capture.Channel(), message.data(), message.size(), 0);
            TCaptureMessageHeader head;
            std::vector<TFlowRecord> records;
            ASSERT_TRUE(got > 0 && ReadCaptureMessage(message.data(), size_t(got), head, records));
            for (const TFlowRecord& record : records) {
                if (record.Key.Protocol != (udp ? IPPROTO_UDP : IPPROTO_TCP) ||
                    record.Key.RemotePort != port || record.Key.Family != (ipv6 ? 6 : 4) ||
                    record.RxBytes + record.TxBytes != 0)
                    continue;
                if (starts++ == 0)
                    latency = std::chrono::steady_clock::now() - started;
            }
        }
        close(socket);
        EXPECT_EQ(starts, 1) << port;
        EXPECT_LT(latency, std::chrono::milliseconds(20)) << port;
    }
}

// Each helper holds its ring's memory: one login of a member runs a bounded number at once, and
// the later ones are refused with an error that says so, while another login of the member
// and another member are still served.
TEST_F(CaptureHelper, OneLoginRunsABoundedNumberOfHelpers) {
    if (!Grant())
        GTEST_SKIP() << "the helper cannot be granted its capability here";
    if (RunAs(0, 0, true, [] { return int(prPassed); }) != prPassed)
        GTEST_SKIP() << "the kernel keeps no logins here";
    const gid_t group = getgrnam("velquar")->gr_gid;
    std::array<int, 2> ready{};
    std::array<int, 2> done{};
    ASSERT_EQ(pipe2(ready.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done.data(), O_CLOEXEC), 0);
    // One login starts many helpers and keeps those it got; it tells the errors it met.
    constexpr int kTries = kHelpersPerLogin + 6;
    const pid_t holder = fork();
    if (holder == 0) {
        std::array<int, kTries> errors{};
        std::vector<std::unique_ptr<TCaptureHelperProcess>> helpers;
        if (!StartLogin(kNobody) || !BecomeUser(kNobody, group))
            errors.fill(-1);
        for (int i = 0; i < kTries && errors[0] != -1; ++i) {
            helpers.push_back(std::make_unique<TCaptureHelperProcess>());
            errors[size_t(i)] = helpers.back()->Start(helper);
        }
        const bool told = write(ready[1], errors.data(), sizeof(errors)) == sizeof(errors);
        // Not for ever, should the test end before it says so.
        char go = 0;
        pollfd wait = {done[0], POLLIN, 0};
        const bool waited = poll(&wait, 1, 60000) == 1 && read(done[0], &go, 1) == 1;
        _exit(told && waited ? 0 : 1);
    }
    std::array<int, kTries> errors{};
    ASSERT_EQ(read(ready[0], errors.data(), sizeof(errors)), ssize_t(sizeof(errors)));
    for (int i = 0; i < kTries; ++i)
        EXPECT_EQ(errors[size_t(i)], i < kHelpersPerLogin ? 0 : EBUSY) << "helper " << i;
    // Meanwhile another login of the same member, and another member, are served.
    EXPECT_EQ(RunAs(kNobody, group, true, [this] { return ProbeStart(helper); }), prPassed);
    EXPECT_EQ(RunAs(kNobody - 1, group, false, [this] { return ProbeStart(helper); }), prPassed);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = -1;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
    EXPECT_EQ(CaptureRefusalText(EBUSY).toStdString(),
              "Applications cannot be monitored: this login already runs 2 capture helpers, as "
              "many as it may");
}

// An installed helper is found whether or not this user may run it (its group alone may), so
// that running it is refused with the permission error; where none is installed the refusal
// says so, and does not name the group.
TEST(CaptureHelperProgram, IsFoundWhereInstalledAndOtherwiseSaidNotToBeInstalled) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string root = folder.path().toStdString();
    const std::string program = root + "/bin/velquar";
    const std::string helper = root + "/libexec/velquar/velquar-capture";
    EXPECT_EQ(FindHelperProgram(kCaptureHelperName, program), "");
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/libexec/velquar");
    std::ofstream(helper) << "#!/bin/sh\n";
    // No one may run it, not even root.
    std::filesystem::permissions(helper, std::filesystem::perms::owner_read);
    EXPECT_EQ(FindHelperProgram(kCaptureHelperName, program),
              root + "/bin/../libexec/velquar/velquar-capture");
    TCaptureHelperProcess capture;
    EXPECT_EQ(capture.Start(""), ENOENT);
    EXPECT_EQ(capture.Start(helper), EPERM);
    EXPECT_EQ(CaptureRefusalText(ENOENT).toStdString(),
              "Applications cannot be monitored: the capture helper velquar-capture is not "
              "installed");
}

TEST(CaptureHelperProgram, RefusesAStandardInputThatIsNoSocket) {
    EXPECT_EQ(RunCaptureHelper(-1), 2);
}

// Standard input may come non-blocking (a shared open file the program made so): the helper
// still sleeps until the program's first word.
TEST(CaptureHelperProgram, WaitsForStartAsleepOnANonBlockingChannel) {
    std::array<int, 2> pair{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()), 0);
    ASSERT_EQ(fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        _exit(RunCaptureHelper(pair[1]));
    }
    close(pair[1]);
    usleep(800 * 1000);
    close(pair[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    // Starting the child of a large process costs some on its own; spinning costs the wait.
    EXPECT_LT(cpuMs, 200.0) << "CPU time spent waiting 800 ms for the first word";
}
