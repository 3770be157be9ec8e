#pragma once

#include "Core.Common.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

// The traffic notification rule's settings values; stored as their numbers.
enum TNotifyCondition : uint8_t { ncUploaded = 0, ncDownloaded = 1, ncEither = 2 };
enum TNotifyComparison : uint8_t { cmMoreThan = 0, cmLessThan = 1 };
enum TNotifyTimeUnit : uint8_t { tuSeconds = 0, tuMinutes = 1, tuHours = 2 };
enum TNotifySizeUnit : uint8_t { suKB = 0, suMB = 1, suGB = 2 };
enum TShutdownKind : uint8_t { skPowerOff = 0, skHibernate = 1, skStandBy = 2, skRestart = 3 };
// Bits of the NotifyActions byte.
enum TNotifyAction : uint8_t {
    naMessage = 1 << 0,
    naRunFile = 1 << 1,
    naShutdown = 1 << 2,
    naGraph = 1 << 3,
    naEmail = 1 << 4,
};
// NotifyHours value that counts every hour; 0 and 1 are a THourStatus.
constexpr uint8_t kNotifyAllHours = 2;

// The traffic of the current period.
struct TNotifyCounters {
    TDateTime StartTime = 0;
    uint64_t Downloaded = 0;
    uint64_t Uploaded = 0;

    // A new period starts now.
    void Reset();
    void Add(uint32_t downloaded, uint32_t uploaded);
    // Whole seconds since StartTime, by the clock (a change of daylight saving time in
    // between does not count).
    int64_t ElapsedSeconds() const;
};

// NotifySizeValue in bytes by its unit, kilo being volumeBase (1024 or 1000).
uint64_t NotifyThresholdBytes(uint32_t value, uint8_t unit, uint64_t volumeBase);
// NotifyTimeValue in seconds by its unit.
uint64_t NotifyPeriodSeconds(uint32_t value, uint8_t unit);

// Whether the name ends in one of the audio extensions, in any case.
bool IsAudioFile(const QString& fileName);
// Words of a command line: separated by blanks, tabs and line breaks; a part in double or
// single quotes stays in one word, without its quotes.
QStringList SplitCommandLine(const QString& text);
// The command that shuts the computer down by that kind, program first.
QStringList ShutdownCommand(TShutdownKind kind);

// One audio player: the program looked up on PATH and its arguments before the file.
struct TAudioPlayer {
    const char* Program;
    QStringList Arguments;
};
// The players tried in order.
const QList<TAudioPlayer>& AudioPlayers();

// Completion of a notification e-mail: success, or failure with the error text.
using TMailDone = std::function<void(bool success, const QString& errorText)>;
// Sends one text e-mail on a thread of its own and calls onDone on the user-interface thread.
using TNotifyMailSender = std::function<void(const QStringList& body, const QString& recipients,
                                             const QString& subject, TMailDone onDone)>;

// What the rule reads and starts outside the handler. The defaults use the usage database,
// the settings store and this machine's programs; tests replace them.
struct TNotifyHooks {
    std::function<THourStatus()> CurrentHourStatus;
    std::function<void()> SaveSettings;
    std::function<bool()> IsAdmin;
    // Full path of a program found on PATH; empty when there is none.
    std::function<QString(const QString& name)> FindProgram;
    // Starts a program with its arguments, without a shell and without waiting; false when
    // it could not be started.
    std::function<bool(const QString& program, const QStringList& arguments)> StartProgram;
    // Shuts the computer down by the kind.
    std::function<void(TShutdownKind kind)> Shutdown;
};

TNotifyHooks DefaultNotifyHooks();

// The traffic notification rule of the settings, judged once a second with the newest second
// of the summed traffic, and its actions. User-interface thread only.
class TNotifyHandler {
public:
    explicit TNotifyHandler(TNotifyHooks hooks = DefaultNotifyHooks());
    TNotifyHandler(const TNotifyHandler&) = delete;
    TNotifyHandler& operator=(const TNotifyHandler&) = delete;

    TNotifyCounters Counters;
    // Bring up the graphs.
    std::function<void()> OnShowGraph;
    // Show GetText() as a message.
    std::function<void()> OnShowMessage;
    // The notification e-mail failed, with the error text.
    std::function<void(const QString&)> OnMailError;

    // The e-mail layer sets it at start-up; without it the e-mail action sends nothing.
    void SetMailSender(TNotifyMailSender sender) { fSendMail = std::move(sender); }

    // One second's received and sent bytes.
    void Check(uint32_t downloaded, uint32_t uploaded);
    // "▲ uploaded<tab>▼ downloaded" of the current period.
    QString GetText() const;

private:
    bool Fires(int64_t elapsedSeconds) const;
    void RunActions();
    // Plays the file or runs it; failures are dropped.
    void RunAction(const QString& execFile);
    void RunFile(const QString& commandLine);
    // The file goes to the player as it stands, variables unexpanded.
    void PlaySound(const QString& fileName);
    void ShutDown();
    void SendNotificationMail();
    void MailDone(bool success, const QString& errorText);

    TNotifyHooks fHooks;
    TNotifyMailSender fSendMail;
    // Expires with the handler, so a late e-mail completion is dropped.
    std::shared_ptr<char> fAlive = std::make_shared<char>();
};

// The process-wide handler, created on first use; FreeNotifyHandler() frees it at shutdown.
TNotifyHandler& NotifyHandler();
void FreeNotifyHandler();
