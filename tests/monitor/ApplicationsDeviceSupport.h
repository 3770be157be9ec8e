#pragma once
// The Applications adapter's poll thread object as it ships, with a capture the test scripts
// and passes the test makes.
#include "Core.Monitoring.h"

#include <memory>

inline const QString kScriptedProgram = QStringLiteral("/usr/bin/curl");
inline constexpr uint32_t kScriptedPid = 4242;

// What the scripted capture hands to the store at its next pass.
struct TCaptureScript {
    uint64_t Received = 0;
    uint64_t Sent = 0;
    bool Fails = false;
};

class ScriptedCollector : public TProcessCollector {
public:
    ScriptedCollector(TProcessTrack& track, TCaptureScript& script)
        : fTrack(track), fScript(script) {}

    void Collect() override {
        if (fScript.Fails)
            throw EVelquarError(QStringLiteral("the capture stopped"));
        TProcessTrackLock lock(fTrack);
        TProcessItem* process = lock.Processes().Find(kScriptedPid);
        if (!process) {
            auto item = std::make_unique<TProcessItem>();
            item->Pid = kScriptedPid;
            item->Path = kScriptedProgram;
            item->Name = QStringLiteral("curl");
            process = &lock.Processes().Add(std::move(item));
        }
        auto& connection = process->Connections[1];
        if (!connection)
            connection = std::make_unique<TConnectionItem>(TConnectionTuple());
        connection->AddTraffic(fScript.Received, fScript.Sent);
        fScript.Received = fScript.Sent = 0;
    }

private:
    TProcessTrack& fTrack;
    TCaptureScript& fScript;
};

// The device as it ships, except that the test makes its passes instead of its thread.
class SteppedProcessDevice : public TProcessDevice {
public:
    using TProcessDevice::TProcessDevice;
    void Start() override {}
    void Pass() { PollOnce(); }
};

// Options for a device in the active instance over that store and database, its capture
// scripted.
inline TProcessDevice::TOptions ScriptedDeviceOptions(TProcessTrack& track, TCaptureScript& script,
                                                      TSQLiteDBEx& database) {
    TProcessDevice::TOptions options;
    options.IsActiveInstance = [] {
        return true;
    };
    options.NewCollector = [&track, &script] {
        return std::make_unique<ScriptedCollector>(track, script);
    };
    options.Database = &database;
    options.Track = &track;
    return options;
}
