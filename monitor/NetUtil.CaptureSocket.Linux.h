#pragma once

// The packet capture socket: a raw socket that sees the frames of every interface but
// loopback, cut by a kernel filter to the headers that traffic attribution reads.
//
// Capture needs the raw-network capability. A desktop user's process does not have it, so
// the socket then comes from the small helper program `velquar-capture`, which holds that
// capability alone: it opens the socket, attaches and locks the filter (its receiver cannot
// widen it to read payloads) and hands the descriptor over a UNIX socket.

#include <string>

// Bytes of a frame that the filter keeps: Ethernet, the longest IPv4 header and a TCP header
// without options.
constexpr unsigned kCaptureSnapLength = 14 + 60 + 20;

// The helper's file name beside the executable or under ../libexec/velquar.
constexpr char kCaptureHelperName[] = "velquar-capture";

// Opens the socket in this process and attaches the filter; -1 with errno set on failure.
int OpenFilteredPacketSocket();

// Locks the attached filter for the socket's lifetime; false with errno set on failure.
bool LockPacketFilter(int socket);

// Passes one descriptor over a connected UNIX socket; false with errno set on failure.
bool SendDescriptor(int channel, int descriptor);

// Takes one descriptor from a connected UNIX socket; -1 with errno set when none came. A
// helper that failed sends its errno as the message instead.
int ReceiveDescriptor(int channel);

// The capture socket: opened here when this process may, else from the helper at
// helperPath (empty: none). -1 with errno set to the reason of the first refusal.
int OpenCaptureSocket(const std::string& helperPath);

// The helper program installed with the executable at executablePath, or empty.
std::string FindCaptureHelper(const std::string& executablePath);
// The helper installed with the running executable, or empty.
std::string FindCaptureHelper();

// The helper program's whole work: the capture socket to the channel descriptor. Returns
// its exit status.
int RunCaptureHelper(int channel);
