/*
 * Tests the traffic notification rule: TNotifyHandler::Check takes one second's downloaded and
 * uploaded bytes, adds them to Counters over a period timed by a test clock, and runs the
 * configured actions through TNotifyHooks when the comparison holds. The NotifyRule fixture swaps
 * in the settings, the clock and hooks that log each action as text in fLog, and Tick advances the
 * clock one second per call. NotifyPrograms keeps the default program hooks and checks real
 * scripts' arguments. Threshold sizes, period lengths, audio detection, command-line splitting and
 * shutdown commands are tested as free functions.
 */
#include "AdapterTestSupport.h"

#include "Core.DateTime.h"
#include "Core.Notify.h"
#include "Core.Settings.h"
#include "TestNames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr uint32_t KB = 1024;

// The rule under test: the live settings with one rule, a clock that the test moves one
// second per tick, and hooks that record what the actions start instead of starting it.
class NotifyRule : public ::testing::Test {
protected:
    // Settings are snapshotted first so the destructor can restore them. The clock hook reads fNow
    // on every call, so Tick moves the handler's time by moving fNow. Counters are reset once the
    // hooks are in place.
    NotifyRule() : fSaved(TSettings::Instance().Snapshot()) {
        SetClockForTesting([this] { return fNow; });
        fHandler = std::make_unique<TNotifyHandler>(RecordingHooks());
        fHandler->OnShowGraph = [this] {
            fLog << "graph";
        };
        fHandler->OnShowMessage = [this] {
            fLog << "message";
        };
        fHandler->OnMailError = [this](const QString& text) {
            fLog << "mail error: " + text;
        };
        fHandler->Counters.Reset();
    }
    // The clock hook captures this fixture, so it is removed along with restoring the settings.
    ~NotifyRule() override {
        fHandler.reset();
        TSettings::Instance().Modify([this](TSettingsValues& v) { v = fSaved; });
        SetClockForTesting(nullptr);
    }

    // Each hook either writes a line to fLog or answers from a fixture field, so tests steer the
    // handler by setting fields and check it by reading the log. FindProgram finds only names in
    // fPrograms, as /opt/bin/<name>, and StartProgram always reports success.
    TNotifyHooks RecordingHooks() {
        TNotifyHooks hooks;
        hooks.CurrentHourStatus = [this] {
            return fHourStatus;
        };
        hooks.SaveSettings = [this] {
            // Logs NotificationEnabled at the moment of saving, which shows whether the shutdown
            // turned the rule off first.
            fLog
                << QStringLiteral("save enabled=%1").arg(TSettings::Instance().NotificationEnabled);
        };
        hooks.IsAdmin = [this] {
            return fAdmin;
        };
        hooks.FindProgram = [this](const QString& name) {
            return fPrograms.contains(name) ? "/opt/bin/" + name : QString();
        };
        hooks.StartProgram = [this](const QString& program, const QStringList& arguments) {
            fLog << "start " + QStringList(QStringList{program} + arguments).join('|');
            return true;
        };
        hooks.Shutdown = [this](TShutdownKind kind) {
            fLog << QStringLiteral("shutdown %1").arg(kind);
        };
        return hooks;
    }

    // A rule of every hour whose only action is the message.
    static void Rule(TNotifyCondition condition, TNotifyComparison comparison, uint32_t size,
                     TNotifySizeUnit sizeUnit, uint32_t time, TNotifyTimeUnit timeUnit) {
        // Each call rewrites the whole rule and clears the program file and the mail address, so a
        // test that changes rules midway starts from a known rule.
        TSettings::Instance().Modify([&](TSettingsValues& v) {
            v.NotificationEnabled = true;
            v.NotifyCondition = condition;
            v.NotifyComparison = comparison;
            v.NotifySizeValue = size;
            v.NotifySizeUnit = sizeUnit;
            v.NotifyTimeValue = time;
            v.NotifyTimeUnit = timeUnit;
            v.NotifyHours = kNotifyAllHours;
            v.NotifyActions = naMessage;
            v.NotifyExecFile.clear();
            v.SmtpAddr.clear();
            v.Hidden.VolumeMult = 0;
        });
    }
    static void Set(void (*change)(TSettingsValues&)) { TSettings::Instance().Modify(change); }

    // One heartbeat a second later; true when the rule fired on it.
    bool Tick(uint32_t downloaded, uint32_t uploaded) {
        // Only actions that write to fLog count as firing here; a mail sent through the sender
        // leaves fLog alone.
        fNow = fNow.addSecs(1);
        const qsizetype before = fLog.size();
        fHandler->Check(downloaded, uploaded);
        return fLog.size() > before;
    }
    // The ticks (1-based) of `count` equal seconds on which the rule fired.
    QList<int> FiringTicks(int count, uint32_t downloaded, uint32_t uploaded) {
        QList<int> ticks;
        for (int tick = 1; tick <= count; ++tick)
            if (Tick(downloaded, uploaded))
                ticks << tick;
        return ticks;
    }

    TSettingsValues fSaved;
    QDateTime fNow{QDate(2026, 3, 5), QTime(10, 0, 0)};
    // What the CurrentHourStatus hook answers; tests flip it to move between peak and off-peak.
    THourStatus fHourStatus = hsOnPeakHour;
    bool fAdmin = false;
    QStringList fPrograms;
    QStringList fLog;
    std::unique_ptr<TNotifyHandler> fHandler;
};

// With 1 MB as 1048576 bytes, five ticks of 200 KB make 1024000 bytes, still below it, and the
// sixth makes 1228800, so the rule fires. Firing empties the counters and starts the period at
// that second, so ticks 7 to 12 repeat the count.
TEST_F(NotifyRule, MoreThanFiresOnTheSecondThatPassesTheThresholdAndStartsANewPeriod) {
    Rule(ncDownloaded, cmMoreThan, 1, suMB, 10, tuSeconds);
    EXPECT_EQ(FiringTicks(12, 200 * KB, 0), (QList<int>{6, 12}));
    EXPECT_EQ(fHandler->Counters.Downloaded, 0u);
    EXPECT_EQ(ToQDateTime(fHandler->Counters.StartTime), fNow);
}

// The period ends at ticks 10, 20 and 30 without firing, and each end drops what was counted, so
// only ticks 31 to 35 remain.
TEST_F(NotifyRule, MoreThanRestartsItsWindowWhenThePeriodEndsWithoutFiring) {
    Rule(ncDownloaded, cmMoreThan, 1, suMB, 10, tuSeconds);
    // 100 KB a second never passes 1 MB within a 10-second window.
    EXPECT_EQ(FiringTicks(35, 100 * KB, 0), QList<int>{});
    EXPECT_EQ(fHandler->Counters.Downloaded, 5 * 100 * KB);
}

// 60 ticks of 10 KB make 614400 bytes, below 1 MB, but the rule is judged only when the minute has
// passed, at tick 60; the next period ends at tick 120.
TEST_F(NotifyRule, LessThanIsJudgedOnlyWhenThePeriodHasPassed) {
    Rule(ncUploaded, cmLessThan, 1, suMB, 1, tuMinutes);
    EXPECT_EQ(FiringTicks(130, 0, 10 * KB), (QList<int>{60, 120}));
}

// 59 × 20 KB is 1208320 bytes, already over 1 MB. At tick 60 the period is judged and does not
// fire, and the count restarts at 0 without that tick's bytes.
TEST_F(NotifyRule, LessThanDoesNotFireWhenThePeriodReachedTheThreshold) {
    Rule(ncUploaded, cmLessThan, 1, suMB, 1, tuMinutes);
    EXPECT_EQ(FiringTicks(59, 0, 20 * KB), QList<int>{});
    EXPECT_EQ(fHandler->Counters.Uploaded, 59 * 20 * KB);
    EXPECT_FALSE(Tick(0, 20 * KB));
    EXPECT_EQ(fHandler->Counters.Uploaded, 0u) << "the period ended and a new one began";
}

struct DirectionCase {
    TNotifyCondition condition;
    TNotifyComparison comparison;
    uint32_t downloaded;
    uint32_t uploaded;
    bool fires;
};

void PrintTo(const DirectionCase& c, std::ostream* os) {
    *os << "condition " << int(c.condition) << " comparison " << int(c.comparison) << " down "
        << c.downloaded << " up " << c.uploaded;
}

class NotifyDirection : public NotifyRule, public testing::WithParamInterface<DirectionCase> {};

// A period of 0 seconds judges every second on its own, against 1 KB.
TEST_P(NotifyDirection, TestsTheChosenCounterStrictly) {
    const DirectionCase& c = GetParam();
    Rule(c.condition, c.comparison, 1, suKB, 0, tuSeconds);
    // Each row is one second against 1024 bytes. 1025 passes and 1024 does not, so both
    // comparisons are strict. ncEither fires when either amount meets the comparison; the other
    // conditions look only at their own amount.
    EXPECT_EQ(Tick(c.downloaded, c.uploaded), c.fires);
}

INSTANTIATE_TEST_SUITE_P(Conditions, NotifyDirection,
                         testing::Values(DirectionCase{ncUploaded, cmMoreThan, 5000, 0, false},
                                         DirectionCase{ncUploaded, cmMoreThan, 0, 1025, true},
                                         DirectionCase{ncUploaded, cmMoreThan, 0, 1024, false},
                                         DirectionCase{ncDownloaded, cmMoreThan, 1025, 0, true},
                                         DirectionCase{ncDownloaded, cmMoreThan, 0, 5000, false},
                                         DirectionCase{ncEither, cmMoreThan, 0, 1025, true},
                                         DirectionCase{ncEither, cmMoreThan, 1025, 0, true},
                                         DirectionCase{ncEither, cmMoreThan, 1024, 1024, false},
                                         DirectionCase{ncUploaded, cmLessThan, 0, 1023, true},
                                         DirectionCase{ncUploaded, cmLessThan, 0, 1024, false},
                                         DirectionCase{ncDownloaded, cmLessThan, 1023, 5000, true},
                                         DirectionCase{ncDownloaded, cmLessThan, 5000, 0, false},
                                         DirectionCase{ncEither, cmLessThan, 5000, 0, true},
                                         DirectionCase{ncEither, cmLessThan, 5000, 5000, false}),
                         NamedBy([](const DirectionCase& c) {
                             return "condition_" + std::to_string(c.condition) + "_comparison_" +
                                    std::to_string(c.comparison);
                         }));

// Summed, five seconds of 600 bytes would pass 1024, but each second alone stays below it.
TEST_F(NotifyRule, APeriodOfZeroSecondsNeverAddsUpSeconds) {
    Rule(ncDownloaded, cmMoreThan, 1, suKB, 0, tuSeconds);
    EXPECT_EQ(FiringTicks(5, 600, 0), QList<int>{});
}

// Against a size of 0, 1 uploaded byte is more and fires, while 1000 downloaded bytes leave the
// upload at 0; nothing is less than 0, so the second rule never fires.
TEST_F(NotifyRule, ASizeOfZeroFiresOnAnyByteWhenMoreAndNeverWhenLess) {
    Rule(ncUploaded, cmMoreThan, 0, suGB, 1, tuHours);
    EXPECT_FALSE(Tick(1000, 0));
    EXPECT_TRUE(Tick(0, 1));
    Rule(ncUploaded, cmLessThan, 0, suKB, 0, tuSeconds);
    EXPECT_EQ(FiringTicks(3, 0, 0), QList<int>{});
}

TEST_F(NotifyRule, CountsNothingWhileTheRuleIsOff) {
    Rule(ncDownloaded, cmMoreThan, 1, suKB, 1, tuHours);
    Set([](TSettingsValues& v) { v.NotificationEnabled = false; });
    EXPECT_FALSE(Tick(5000, 5000));
    EXPECT_EQ(fHandler->Counters.Downloaded, 0u);
}

// The rule counts only peak hours. Off-peak ticks add nothing, even though the 10-second period
// runs out during them. The first peak tick after them adds its 100 bytes, finds the period over
// with 200 bytes below 1 MB, fires, and starts a new period.
TEST_F(NotifyRule, PeakHoursOnlyIgnoreOffPeakTrafficAndJudgeAnExpiredPeriodOnTheFirstPeakTick) {
    Rule(ncDownloaded, cmLessThan, 1, suMB, 10, tuSeconds);
    Set([](TSettingsValues& v) { v.NotifyHours = hsOnPeakHour; });
    EXPECT_FALSE(Tick(100, 0));
    fHourStatus = hsOffPeakHour;
    EXPECT_EQ(FiringTicks(20, 100, 0), QList<int>{});
    EXPECT_EQ(fHandler->Counters.Downloaded, 100u) << "off-peak traffic was counted";
    fHourStatus = hsOnPeakHour;
    EXPECT_TRUE(Tick(100, 0));
    EXPECT_EQ(fHandler->Counters.Downloaded, 0u);
}

TEST_F(NotifyRule, ReadsThePresentHoursStatusFromTheUsageDatabase) {
    QTemporaryDir dir;
    // A usage database in a temporary directory replaces the shared one, and only the hour-status
    // hook is the real one.
    TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(dir.path()));
    TNotifyHooks hooks = RecordingHooks();
    hooks.CurrentHourStatus = DefaultNotifyHooks().CurrentHourStatus;
    fHandler = std::make_unique<TNotifyHandler>(hooks);
    fHandler->Counters.Reset();
    Rule(ncDownloaded, cmMoreThan, 1, suMB, 1, tuHours);
    Set([](TSettingsValues& v) { v.NotifyHours = hsOffPeakHour; });
    auto markEveryHour = [](const char* status) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.ExecSQL(QStringLiteral("UPDATE HOUR SET STATUS = '%1'").arg(status));
        db.InvalidateHourStatus();
    };
    markEveryHour("P");
    Tick(100, 0);
    markEveryHour("N");
    Tick(10, 0);
    TVelquarDB::FreeInstance();
    // The rule counts off-peak hours only: the 100 bytes sent after the rows were set to "P" are
    // left out and the 10 sent after "N" are counted, so the status came from the HOUR table.
    EXPECT_EQ(fHandler->Counters.Downloaded, 10u);
}

TEST_F(NotifyRule, RunsTheActionsInOrderAndTheShutdownTurnsTheRuleOffOnce) {
    Rule(ncDownloaded, cmMoreThan, 1, suKB, 1, tuHours);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naMessage | naRunFile | naShutdown | naGraph | naEmail;
        v.NotifyExecFile = "/usr/local/bin/alert --loud";
        v.NotifyShutdown = skHibernate;
        v.SmtpAddr = "me@example.invalid";
    });
    QStringList mails;
    fHandler->SetMailSender(
        [&](const QStringList& body, const QString& recipients, const QString& subject, TMailDone) {
            mails << recipients + "|" + subject + "|" + body.join('/');
        });
    // Actions run as graph, message, program, then save and shutdown, and the save already sees
    // the rule off. The command text is split into program and arguments, and the shutdown kind is
    // logged as its number. In the mail, 2000 bytes show as 2.0 KB.
    EXPECT_TRUE(Tick(2000, 0));
    EXPECT_EQ(fLog, (QStringList{"graph", "message", "start /usr/local/bin/alert|--loud",
                                 "save enabled=0", "shutdown 1"}));
    EXPECT_EQ(mails, QStringList{"me@example.invalid|Velquar Notification|▲ 0 bytes\t▼ 2.0 KB"})
        << "the mail tells the amounts of the period that fired";
    EXPECT_FALSE(TSettings::Instance().NotificationEnabled);
    EXPECT_FALSE(Tick(5000, 0));
}

TEST_F(NotifyRule, RunFileIsSkippedWhenRunningAsRootOrWithoutAFile) {
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naRunFile;
        v.NotifyExecFile = "/usr/local/bin/alert";
    });
    fAdmin = true;
    // The admin run has a file and the second run has none; neither starts anything.
    Tick(1, 0);
    Set([](TSettingsValues& v) { v.NotifyExecFile.clear(); });
    fAdmin = false;
    Tick(1, 0);
    EXPECT_EQ(fLog, QStringList{});
}

TEST_F(NotifyRule, RunFileExpandsVariablesAndKeepsQuotedWordsTogether) {
    qputenv("VQ_NOTIFY_DIR", "/srv/my tools");
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naRunFile;
        v.NotifyExecFile = "\"$VQ_NOTIFY_DIR/alert.sh\" 'two words'\t--x";
    });
    // Double quotes expand $VQ_NOTIFY_DIR and keep its space inside one word, single quotes keep
    // two words together, and a tab separates words.
    Tick(1, 0);
    EXPECT_EQ(fLog, QStringList{"start /srv/my tools/alert.sh|two words|--x"});
}

TEST_F(NotifyRule, AFailingStartIsDroppedAndTheOtherActionsGoOn) {
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naRunFile | naEmail;
        v.NotifyExecFile = "/usr/local/bin/alert";
        v.SmtpAddr = "me@example.invalid";
    });
    // The start hook throws; Check must absorb it and still send the mail.
    fHandler = std::make_unique<TNotifyHandler>([this] {
        TNotifyHooks hooks = RecordingHooks();
        hooks.StartProgram = [](const QString&, const QStringList&) -> bool {
            throw EVelquarError("cannot start");
        };
        return hooks;
    }());
    int mails = 0;
    fHandler->SetMailSender([&](auto&&...) { ++mails; });
    EXPECT_NO_THROW(fHandler->Check(1, 0));
    EXPECT_EQ(mails, 1);
}

// The sound file goes to the player as it was typed: no variable is expanded in it.
TEST_F(NotifyRule, PlaysAnAudioFileInAnyCaseWithTheFirstPlayerFoundOnPath) {
    qputenv("VQ_SOUNDS", "/srv/sounds");
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naRunFile;
        v.NotifyExecFile = "$VQ_SOUNDS/Alarm Bell.MP3";
    });
    // With both players findable, ffplay is started with its options and the file. With none
    // findable, the second tick starts nothing. ".MP3" in capitals still counts as audio.
    fPrograms = QStringList{"canberra-gtk-play", "ffplay"};
    Tick(1, 0);
    fPrograms.clear();
    Tick(1, 0);
    EXPECT_EQ(fLog, QStringList{"start /opt/bin/ffplay|-autoexit|-nodisp|-loglevel|quiet|"
                                "$VQ_SOUNDS/Alarm Bell.MP3"})
        << "no player found: nothing happens";
}

TEST_F(NotifyRule, TheMailGoesOnlyToAnAddressAndReportsOnlyFailures) {
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) { v.NotifyActions = naEmail; });
    std::optional<TMailDone> done;
    // Keeping the completion lets the test call it by hand, both while the handler lives and after
    // it is gone.
    fHandler->SetMailSender([&](const QStringList&, const QString&, const QString&,
                                TMailDone onDone) { done = onDone; });
    Tick(1, 0);
    EXPECT_FALSE(done) << "no recipient, no mail";

    Set([](TSettingsValues& v) { v.SmtpAddr = "me@example.invalid"; });
    Tick(1, 0);
    ASSERT_TRUE(done);
    (*done)(true, QString());
    (*done)(false, "535 Authentication failed");
    EXPECT_EQ(fLog, QStringList{"mail error: 535 Authentication failed"});

    fHandler.reset();
    (*done)(false, "late");
    EXPECT_EQ(fLog.size(), 1) << "a completion after the handler is gone is dropped";
}

TEST_F(NotifyRule, WithoutAMailSenderTheMailActionDoesNothing) {
    Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
    Set([](TSettingsValues& v) {
        v.NotifyActions = naEmail;
        v.SmtpAddr = "me@example.invalid";
    });
    EXPECT_NO_THROW(Tick(1, 0));
    EXPECT_EQ(fLog, QStringList{});
}

TEST_F(NotifyRule, GetTextShowsUploadedThenDownloaded) {
    Rule(ncDownloaded, cmMoreThan, 1, suGB, 1, tuHours);
    // 3 × 1024 KB downloaded show as 3.0 MB, after the 2 KB uploaded.
    Tick(3 * 1024 * KB, 2 * KB);
    EXPECT_EQ(fHandler->GetText(), "▲ 2.0 KB\t▼ 3.0 MB");
}

// The real program starter and PATH lookup, with scripts that write down their arguments.
class NotifyPrograms : public NotifyRule {
protected:
    // The default hooks find and start real programs. Only the admin check, hour status, saving
    // and shutdown are replaced, so nothing is saved or shut down. PATH is kept so the destructor
    // can restore it after a test changes it.
    NotifyPrograms() : fOldPath(qgetenv("PATH")) {
        TNotifyHooks hooks = DefaultNotifyHooks();
        hooks.IsAdmin = [] {
            return false;
        };
        hooks.CurrentHourStatus = [] {
            return hsOnPeakHour;
        };
        hooks.SaveSettings = [] {
        };
        hooks.Shutdown = [](TShutdownKind) {
        };
        fHandler = std::make_unique<TNotifyHandler>(hooks);
        fHandler->Counters.Reset();
        Rule(ncDownloaded, cmMoreThan, 0, suKB, 0, tuSeconds);
        Set([](TSettingsValues& v) { v.NotifyActions = naRunFile; });
    }
    ~NotifyPrograms() override { qputenv("PATH", fOldPath); }

    // A script that writes its arguments, one a line, to args.txt.
    QString Script(const QString& name) {
        const QString path = fDir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The script writes a temporary file and moves it into place, so args.txt only ever
        // appears whole.
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                   fDir.filePath("args.txt").toUtf8() + ".tmp\"\n/bin/mv \"" +
                   fDir.filePath("args.txt").toUtf8() + ".tmp\" \"" +
                   fDir.filePath("args.txt").toUtf8() + "\"\n");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // The arguments the script received, waiting up to 10 seconds for it.
    QStringList Arguments() {
        QFile file(fDir.filePath("args.txt"));
        // Polls every 50 ms, up to 200 times, for the file the script moves into place; "<not
        // run>" marks a script that never ran.
        for (int i = 0; i < 200 && !file.exists(); ++i)
            QThread::msleep(50);
        if (!file.open(QIODevice::ReadOnly))
            return {"<not run>"};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir fDir;
    QByteArray fOldPath;
};

TEST_F(NotifyPrograms, RunsTheProgramWithoutAShell) {
    const QString script = Script("alert.sh");
    TSettings::Instance().Modify([&](TSettingsValues& v) {
        v.NotifyExecFile = "'" + script + "' '$(touch pwned)' ';' \"a b\"";
    });
    Tick(1, 0);
    // Each quoted word reaches the script unchanged, shell syntax included, and no file made by
    // the touch command appears, so no shell read the line.
    EXPECT_EQ(Arguments(), (QStringList{"$(touch pwned)", ";", "a b"}));
    EXPECT_FALSE(QFile::exists(QDir::current().filePath("pwned")));
}

TEST_F(NotifyPrograms, PlaysWithThePlayerFoundOnPath) {
    Script("aplay");
    // PATH holds only the test directory with its script named aplay, so aplay is the player found
    // and gets -q before the file.
    qputenv("PATH", fDir.path().toUtf8());
    TSettings::Instance().Modify([&](TSettingsValues& v) { v.NotifyExecFile = "/srv/bell.wav"; });
    Tick(1, 0);
    EXPECT_EQ(Arguments(), (QStringList{"-q", "/srv/bell.wav"}));
}

struct ThresholdCase {
    uint32_t value;
    TNotifySizeUnit unit;
    uint64_t base;
    uint64_t bytes;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << c.value << " unit " << int(c.unit) << " base " << c.base;
}

class NotifyThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(NotifyThreshold, ScalesTheSizeByTheVolumeBase) {
    const ThresholdCase& c = GetParam();
    EXPECT_EQ(NotifyThresholdBytes(c.value, c.unit, c.base), c.bytes);
}

// The size is multiplied by the base once per unit step: 3 GB at base 1024 is 3 × 2^30 =
// 3221225472, and the largest 32-bit size in GB still fits in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Units, NotifyThreshold,
    testing::Values(ThresholdCase{1, suKB, 1024, 1024}, ThresholdCase{1, suMB, 1024, 1048576},
                    ThresholdCase{3, suGB, 1024, 3221225472ull},
                    ThresholdCase{1, suGB, 1000, 1000000000ull},
                    ThresholdCase{4294967295u, suGB, 1024, 4294967295ull << 30}),
    NamedBy([](const ThresholdCase& c) {
        return std::to_string(c.value) + "_unit_" + std::to_string(c.unit);
    }));

TEST(NotifyPeriod, CountsSecondsMinutesAndHours) {
    EXPECT_EQ(NotifyPeriodSeconds(10, tuSeconds), 10u);
    EXPECT_EQ(NotifyPeriodSeconds(2, tuMinutes), 120u);
    // The product is 64-bit: 4294967295 hours is 15461882262000 seconds.
    EXPECT_EQ(NotifyPeriodSeconds(4294967295u, tuHours), 4294967295ull * 3600);
}

// Only the last extension counts, and ".mid" is not accepted although ".midi" is; a bare "mp3" has
// no extension.
TEST(NotifyAudio, KnowsTheAudioExtensionsInAnyCase) {
    for (const char* name : {"a.mp3", "b.WAV", "c.Flac", "/x y/d.midi", "e.ogg", "f.aiff"})
        EXPECT_TRUE(IsAudioFile(name)) << name;
    for (const char* name : {"a.sh", "mp3", "b.mp3.sh", "c.mid", ""})
        EXPECT_FALSE(IsAudioFile(name)) << name;
}

TEST(NotifyCommandLine, SplitsIntoWordsKeepingQuotedParts) {
    // Quoted parts join the text beside them into one word, so a"b c"d gives ab cd. An empty pair
    // of quotes gives an empty word, and a quote left open runs to the end.
    const std::pair<const char*, QStringList> cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"prog", {"prog"}},
        {"  prog  a\tb\nc ", {"prog", "a", "b", "c"}},
        {"\"/my dir/prog\" 'x y' z", {"/my dir/prog", "x y", "z"}},
        {"a\"b c\"d", {"ab cd"}},
        {"say \"it's\" ''", {"say", "it's", ""}},
        {"open 'unclosed rest", {"open", "unclosed rest"}},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(SplitCommandLine(text), words) << text;
}

TEST(NotifyShutdown, NamesTheCommandOfEachKind) {
    // Each shutdown kind maps to one systemctl verb; standby maps to suspend.
    EXPECT_EQ(ShutdownCommand(skPowerOff), (QStringList{"systemctl", "poweroff"}));
    EXPECT_EQ(ShutdownCommand(skHibernate), (QStringList{"systemctl", "hibernate"}));
    EXPECT_EQ(ShutdownCommand(skStandBy), (QStringList{"systemctl", "suspend"}));
    EXPECT_EQ(ShutdownCommand(skRestart), (QStringList{"systemctl", "reboot"}));
}

} // namespace
