#pragma once

// Packet capture through the small helper program `velquar-capture`, the one program given
// the raw-network capability (only members of the group velquar may run it).
//
// The helper keeps the packet socket and its ring to itself: it counts each frame's length
// under its flow (NetUtil.CaptureFlow.Linux.h) and hands the program only the flows' byte
// counts, over a socket pair the program made. It takes no arguments and no environment;
// the program's only words to it are "start" and "stop", and it ends when the program's end
// of the channel closes. Once its capture is set up it gives up its capability.

#include "NetUtil.HelperProcess.Linux.h"

#include <string>
#include <sys/types.h>

// Bytes of a frame that the filter keeps: Ethernet, the longest IPv4 header and a TCP header
// without options.
constexpr unsigned kCaptureSnapLength = 14 + 60 + 20;

// Helpers one login of a user may run at once: the program's capture, and the settings
// dialog's check whether capture can run. A helper started beyond them refuses with EBUSY.
constexpr int kHelpersPerLogin = 2;

// The helper's file name beside the executable or under ../libexec/velquar.
constexpr char kCaptureHelperName[] = "velquar-capture";

// The helper installed with the running executable, or empty.
std::string FindCaptureHelper();

// The helper program's whole work on its channel (a connected SOCK_SEQPACKET socket): waits
// for "start", captures and hands over flow counts until "stop" or until the channel closes.
// Returns its exit status.
int RunCaptureHelper(int channel);

// Asks for a short scheduling slice for the calling thread, so that on a busy machine it runs
// soon after it is woken (its share of the CPU stays the same). Ignored where the kernel
// knows no such request.
void RequestShortSlice();

// The program's end of a running helper.
class TCaptureHelperProcess {
public:
    // Runs the helper at helperPath and has it start capturing. 0 once it captures, else
    // the reason as an errno value: the helper's own when it could not open the capture,
    // ENOENT when helperPath is empty (none installed), EPERM when it cannot be run (not
    // permitted) or ended without a word.
    int Start(const std::string& helperPath);
    // The channel the helper's messages come on; -1 when not started.
    int Channel() const { return fProcess.Channel(); }
    // The helper's process id; 0 when not started.
    pid_t Pid() const { return fProcess.Pid(); }
    // Asks the helper to hand over its last counts and end.
    void RequestStop();
    // Closes the channel and waits for the helper to end (ends it after a second).
    void Close() { fProcess.End(); }

private:
    THelperProcess fProcess;
};
