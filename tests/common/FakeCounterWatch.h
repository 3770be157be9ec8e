#pragma once

// Counter watches for tests of the sleeping heartbeat: they read nothing, and the test calls
// for a change itself.
#include "Core.CounterWatch.h"

#include <functional>
#include <memory>

// The watches made, those still alive, and the last one's call for a change.
struct TWatchRecord {
    int Made = 0;
    int Alive = 0;
    std::function<void()> Fire;
};

class TFakeCounterWatch : public TCounterWatch {
public:
    explicit TFakeCounterWatch(TWatchRecord& record) : fRecord(record) {
        ++fRecord.Made;
        ++fRecord.Alive;
    }
    ~TFakeCounterWatch() override { --fRecord.Alive; }

private:
    TWatchRecord& fRecord;
};

// Makes fake watches that keep their count and call for a change in the record.
inline TCounterWatchFactory FakeCounterWatches(TWatchRecord& record) {
    return [&record](std::function<void()> onChange) {
        record.Fire = std::move(onChange);
        return std::make_unique<TFakeCounterWatch>(record);
    };
}
