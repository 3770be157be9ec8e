#pragma once

// A small helper program run beside the program: no arguments, no environment, and one end
// of a SOCK_SEQPACKET socket pair as its standard input, the channel for all their words.
// Helpers end when the program's end of the channel closes.

#include "NetUtil.Descriptor.h"

#include <string>
#include <sys/types.h>

// The helper program called name installed with the executable at executablePath (beside it
// or under ../libexec/velquar), whether or not this user may run it; empty when there is none.
std::string FindHelperProgram(const std::string& name, const std::string& executablePath);
// The helper program called name installed with the running executable, or empty.
std::string FindHelperProgram(const std::string& name);

// In the helper: whether the channel (its standard input) is the socket the program gives
// every helper, and not a terminal or file it was started with by hand.
bool IsHelperChannel(int channel);

// The program's end of a running helper.
class THelperProcess {
public:
    THelperProcess() = default;
    ~THelperProcess() { End(); }
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    // Ends any running helper and runs the one at path; false when it cannot be run.
    bool Spawn(const std::string& path);
    // The channel to the helper; -1 when none runs.
    int Channel() const { return fChannel.Get(); }
    // The helper's process id; 0 when none runs.
    pid_t Pid() const { return fPid; }
    // Closes the channel and waits for the helper to end (ends it after a second).
    void End();

private:
    TDescriptor fChannel;
    pid_t fPid = 0;
};
