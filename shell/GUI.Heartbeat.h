#pragma once

// A window that follows the heartbeat (a graph window, a tray popup): every top-level window
// that implements it is ticked once a second, also while monitoring is suspended.
class THeartbeatListener {
public:
    virtual ~THeartbeatListener() = default;
    virtual void Tick() = 0;
};
