#pragma once

// Fakes shared by the adapter tests: poll threads, interface snapshots and a database file.

#include "Core.AdapterList.h"
#include "Core.DB.h"
#include "Core.Lang.h"
#include "NetUtil.h"

#include <QStringList>
#include <QTemporaryDir>

#include <ostream>
#include <utility>
#include <vector>

class FakeSourceLog;

// A poll thread whose counters the test sets.
class FakeCounterSource : public TCounterSource {
public:
    explicit FakeCounterSource(FakeSourceLog& log);
    ~FakeCounterSource() override;

    void SetConfig(const QString& config) override { Config = config; }
    QString GetConfig() const override { return Config; }
    void Start() override { Started = true; }
    uint32_t BytesIn() const override { return fBytesIn; }
    uint32_t BytesOut() const override { return fBytesOut; }
    uint32_t PacketsIn() const override { return fPacketsIn; }
    uint32_t PacketsOut() const override { return fPacketsOut; }
    bool Error() const override { return Failed; }
    QString LastError() const override { return Failed ? QStringLiteral("failed") : QString(); }
    // As the applications collector does: its totals start again from 0.
    void ResetCounters() override {
        ++Resets;
        SetCounters(0, 0, 0, 0);
    }
    bool HasReading() const override { return Readable; }
    TCounterReading Reading() const override {
        return {fBytesIn, fBytesOut, fPacketsIn, fPacketsOut, Readable, Failures, Restarts};
    }
    QString ToString() const override { return QStringLiteral("source of ") + Config; }

    void SetCounters(uint32_t bytesIn, uint32_t bytesOut, uint32_t packetsIn, uint32_t packetsOut) {
        fBytesIn = bytesIn;
        fBytesOut = bytesOut;
        fPacketsIn = packetsIn;
        fPacketsOut = packetsOut;
        Readable = true;
    }

    QString Config;
    bool Started = false;
    bool Failed = false;
    // Set by SetCounters: a new source has no reading until its first poll.
    bool Readable = false;
    // Polls that failed and restarts seen, as the source counts them.
    uint32_t Failures = 0;
    uint32_t Restarts = 0;
    int Resets = 0;

private:
    FakeSourceLog& fLog;
    uint32_t fBytesIn = 0;
    uint32_t fBytesOut = 0;
    uint32_t fPacketsIn = 0;
    uint32_t fPacketsOut = 0;
};

// Which fake sources were made and which still live.
class FakeSourceLog {
public:
    int Created() const { return fCreated; }
    int Live() const { return static_cast<int>(fLive.size()); }
    // The most recently made source that still lives.
    FakeCounterSource* Last() const { return fLive.empty() ? nullptr : fLive.back(); }

private:
    friend class FakeCounterSource;
    int fCreated = 0;
    std::vector<FakeCounterSource*> fLive;
};

// Makes every poll thread a FakeCounterSource recorded in the log.
void InstallFakeCounterSources(FakeSourceLog& log);

// An interface snapshot the test fills and changes.
class FakeIfList : public TIfList {
public:
    // Adds (or finds) an interface with the given counters.
    TIfItem& Set(const QString& name, uint64_t rxBytes, uint64_t txBytes, uint64_t rxPackets,
                 uint64_t txPackets);
    void Remove(const QString& name);

protected:
    std::unique_ptr<TIfItem> NewItem(const QString& name) const override;
};

class FakeSnapshot : public TIfSnapshotSource {
public:
    const TIfList& Take() override {
        ++Takes;
        fAfresh = std::exchange(fStartAfresh, false);
        return List;
    }
    TLinkArrival Origin(const TIfItem& item) const override {
        if (fAfresh)
            return {};
        if (NewLinks.contains(item.Name))
            return {TLinkOrigin::Made, {}};
        const auto returned = ReturnedLinks.find(item.Name);
        return returned == ReturnedLinks.end() ? TLinkArrival{}
                                               : TLinkArrival{TLinkOrigin::Returned, *returned};
    }
    std::vector<TLinkDeparture> Departures() const override {
        return fAfresh ? std::vector<TLinkDeparture>{} : Departed;
    }
    void StartAfresh() override {
        ++FreshStarts;
        fStartAfresh = true;
    }

    FakeIfList List;
    int Takes = 0;
    int FreshStarts = 0;
    // Interfaces the source reports as made since the previous Take.
    QStringList NewLinks;
    // Interfaces the source reports as back from another network namespace, with what their
    // counters gained away.
    QMap<QString, TLinkCounters> ReturnedLinks;
    // Interfaces the source reports as gone since the previous Take, with their last counters.
    std::vector<TLinkDeparture> Departed;

private:
    bool fStartAfresh = false;
    // The last Take started afresh: every interface is known.
    bool fAfresh = false;
};

// A usage database in its own temporary folder.
class TTestDatabase {
public:
    TTestDatabase();
    TVelquarDB& DB() { return *fDB; }

    void Exec(const QString& sql);
    void InsertAdapter(const QString& name, TAdapterKind kind, const QString& description,
                       bool active = true);
    QStringList AdapterNames();
    // Rows of a query with that many columns, each row's texts joined by "|".
    QStringList Rows(const QString& sql, int columns);

private:
    QTemporaryDir fDir;
    std::unique_ptr<TVelquarDB> fDB;
};
