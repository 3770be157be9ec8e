/*
 * Judges the traffic notification rule from the settings, fed one second of traffic per Check
 * call. Bytes add up in Counters over a period, the rule compares them with a threshold built from
 * the settings' value and unit, and when it fires its actions run in a fixed order. Everything
 * that reaches outside the handler goes through TNotifyHooks: the hour's status, saving settings,
 * finding and starting programs, and shutting down. The defaults start detached processes. The
 * handler is process-wide and created on first use.
 */
#include "Core.Notify.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "OSUtil.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

std::unique_ptr<TNotifyHandler>& NotifyHandlerSlot() {
    static std::unique_ptr<TNotifyHandler> handler;
    return handler;
}

QString Tr(const char* text) {
    return TLanguage::Instance().Translate(QString::fromUtf8(text));
}

// All three standard streams go to the null device and the process is detached, so nothing waits
// on it; the result only tells whether it started.
bool StartDetached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

} // namespace

void TNotifyCounters::Reset() {
    StartTime = Now();
    Downloaded = 0;
    Uploaded = 0;
}

void TNotifyCounters::Add(uint32_t downloaded, uint32_t uploaded) {
    Downloaded += downloaded;
    Uploaded += uploaded;
}

int64_t TNotifyCounters::ElapsedSeconds() const {
    return ToQDateTime(StartTime).secsTo(ToQDateTime(Now()));
}

// The factor gains one multiplication per unit step above kilo, capped at GB. Example: 5 with suMB
// and base 1024 gives 5 × 1024 × 1024 = 5242880; with base 1000 it gives 5000000.
uint64_t NotifyThresholdBytes(uint32_t value, uint8_t unit, uint64_t volumeBase) {
    uint64_t factor = volumeBase;
    for (uint8_t step = suKB; step < unit && step < suGB; ++step)
        factor *= volumeBase;
    return value * factor;
}

// Example: 90 with tuMinutes is 5400; an unknown unit counts as seconds.
uint64_t NotifyPeriodSeconds(uint32_t value, uint8_t unit) {
    switch (unit) {
    case tuMinutes:
        return value * uint64_t{60};
    case tuHours:
        return value * uint64_t{3600};
    default:
        return value;
    }
}

bool IsAudioFile(const QString& fileName) {
    static const QStringList extensions{".mp3", ".wav",  ".flac", ".m4a",  ".aac", ".wma",
                                        ".ogg", ".aiff", ".ape",  ".alac", ".dts", ".midi"};
    for (const QString& extension : extensions)
        if (fileName.endsWith(extension, Qt::CaseInsensitive))
            return true;
    return false;
}

// Example: run "a b" 'c'd gives run, a b and cd; quotes join text into the current word and are
// dropped. A lone pair of quotes still yields an empty word, since inWord is set at the opening
// quote. An unclosed quote takes the rest of the text.
QStringList SplitCommandLine(const QString& text) {
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            inWord = true;
        } else if (IsBlank(c)) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

QStringList ShutdownCommand(TShutdownKind kind) {
    switch (kind) {
    case skHibernate:
        return {"systemctl", "hibernate"};
    case skStandBy:
        return {"systemctl", "suspend"};
    case skRestart:
        return {"systemctl", "reboot"};
    default:
        return {"systemctl", "poweroff"};
    }
}

const QList<TAudioPlayer>& AudioPlayers() {
    static const QList<TAudioPlayer> players{
        {"play", {"-q"}},
        {"aplay", {"-q"}},
        {"paplay", {}},
        {"mplayer", {"-really-quiet"}},
        {"pacat", {"-p"}},
        {"ffplay", {"-autoexit", "-nodisp", "-loglevel", "quiet"}},
        {"cvlc", {"-q", "--play-and-exit"}},
        {"canberra-gtk-play", {"-c", "never", "-f"}},
    };
    return players;
}

TNotifyHooks DefaultNotifyHooks() {
    TNotifyHooks hooks;
    hooks.CurrentHourStatus = [] {
        return TVelquarDB::Instance().CurrentHourStatus();
    };
    hooks.SaveSettings = [] {
        TSettings::Instance().Save();
    };
    hooks.IsAdmin = [] {
        return TOSUtil::Instance().IsAdmin();
    };
    hooks.FindProgram = [](const QString& name) {
        return QStandardPaths::findExecutable(name);
    };
    hooks.StartProgram = StartDetached;
    hooks.Shutdown = [](TShutdownKind kind) {
        QStringList command = ShutdownCommand(kind);
        const QString program = command.takeFirst();
        StartDetached(program, command);
    };
    return hooks;
}

TNotifyHandler::TNotifyHandler(TNotifyHooks hooks) : fHooks(std::move(hooks)) {}

// Example: a rule of more than 5 MB uploaded within 60 s. If Uploaded passes 5242880 at second 20,
// the actions run and the period restarts there; otherwise the counters restart once 60 s have
// passed. A less-than rule is judged only when the period is over, and the counters restart then
// whatever the outcome.
void TNotifyHandler::Check(uint32_t downloaded, uint32_t uploaded) {
    const TSettings& settings = TSettings::Instance();
    if (!settings.NotificationEnabled)
        return;
    // Traffic in hours of another status is not counted, and the period does not restart during
    // them.
    if (settings.NotifyHours != kNotifyAllHours &&
        fHooks.CurrentHourStatus() != static_cast<THourStatus>(settings.NotifyHours))
        return;
    Counters.Add(downloaded, uploaded);
    const int64_t elapsed = Counters.ElapsedSeconds();
    const bool fired = Fires(elapsed);
    if (fired)
        RunActions();
    if (fired || elapsed >= static_cast<int64_t>(NotifyPeriodSeconds(settings.NotifyTimeValue,
                                                                     settings.NotifyTimeUnit)))
        Counters.Reset();
}

bool TNotifyHandler::Fires(int64_t elapsedSeconds) const {
    const TSettings& settings = TSettings::Instance();
    const uint64_t threshold = NotifyThresholdBytes(
        settings.NotifySizeValue, settings.NotifySizeUnit, TFormatter::Instance().VolumeBase());
    const bool moreThan = settings.NotifyComparison == cmMoreThan;
    // A total can only be known to have stayed low once its period is over.
    if (!moreThan && elapsedSeconds < static_cast<int64_t>(NotifyPeriodSeconds(
                                          settings.NotifyTimeValue, settings.NotifyTimeUnit)))
        return false;
    auto passes = [&](uint64_t counter) {
        return moreThan ? counter > threshold : counter < threshold;
    };
    switch (settings.NotifyCondition) {
    case ncUploaded:
        return passes(Counters.Uploaded);
    case ncDownloaded:
        return passes(Counters.Downloaded);
    default:
        return passes(Counters.Uploaded) || passes(Counters.Downloaded);
    }
}

// Each callback is skipped when unset; the file action is skipped for an administrator, and the
// e-mail needs an SMTP address.
void TNotifyHandler::RunActions() {
    const TSettings& settings = TSettings::Instance();
    const uint8_t actions = settings.NotifyActions;
    if ((actions & naGraph) && OnShowGraph)
        OnShowGraph();
    if ((actions & naMessage) && OnShowMessage)
        OnShowMessage();
    if ((actions & naRunFile) && !settings.NotifyExecFile.isEmpty() && !fHooks.IsAdmin())
        RunAction(settings.NotifyExecFile);
    if (actions & naShutdown)
        ShutDown();
    if ((actions & naEmail) && !settings.SmtpAddr.isEmpty())
        SendNotificationMail();
}

// Exceptions from either path are swallowed so that the actions after this one in RunActions still
// run.
void TNotifyHandler::RunAction(const QString& execFile) {
    try {
        if (IsAudioFile(execFile))
            PlaySound(execFile);
        else
            RunFile(execFile);
    } catch (...) {
        // A file that cannot be run or played is not the rule's concern.
    }
}

void TNotifyHandler::RunFile(const QString& commandLine) {
    // Variables are expanded before splitting, so an expanded value with blanks becomes several
    // words unless the command line quotes it.
    QStringList words = SplitCommandLine(TOSUtil::Instance().ExpandEnvVars(commandLine));
    if (words.isEmpty())
        return;
    const QString program = words.takeFirst();
    fHooks.StartProgram(program, words);
}

void TNotifyHandler::PlaySound(const QString& fileName) {
    for (const TAudioPlayer& player : AudioPlayers()) {
        // The first player found on PATH plays the file, with its arguments followed by the file
        // name; when none is found, nothing plays.
        const QString path = fHooks.FindProgram(QString::fromLatin1(player.Program));
        if (path.isEmpty())
            continue;
        fHooks.StartProgram(path, QStringList(player.Arguments) << fileName);
        return;
    }
}

void TNotifyHandler::ShutDown() {
    TSettings& settings = TSettings::Instance();
    // The rule is switched off and saved before the shutdown command starts, so Check returns at
    // once from then on.
    settings.Modify([](TSettingsValues& values) { values.NotificationEnabled = false; });
    fHooks.SaveSettings();
    fHooks.Shutdown(static_cast<TShutdownKind>(settings.NotifyShutdown));
}

void TNotifyHandler::SendNotificationMail() {
    if (!fSendMail)
        return;
    // Only a weak_ptr to fAlive is captured, so the callback keeps nothing alive and reaches
    // MailDone only while the handler's fAlive still exists.
    std::weak_ptr<char> alive = fAlive;
    // The body is GetText for the counters as they stand, because Check resets them only after
    // RunActions returns.
    fSendMail({GetText()}, TSettings::Instance().SmtpAddr, "Velquar " + Tr("Notification"),
              [this, alive](bool success, const QString& errorText) {
                  if (!alive.expired())
                      MailDone(success, errorText);
              });
}

void TNotifyHandler::MailDone(bool success, const QString& errorText) {
    if (!success && OnMailError)
        OnMailError(errorText);
}

QString TNotifyHandler::GetText() const {
    const TFormatter& formatter = TFormatter::Instance();
    return QStringLiteral("▲ ") + formatter.FormatVolume(Counters.Uploaded) +
           QStringLiteral("\t▼ ") + formatter.FormatVolume(Counters.Downloaded);
}

TNotifyHandler& NotifyHandler() {
    auto& handler = NotifyHandlerSlot();
    // After FreeNotifyHandler, the next call creates a fresh handler with default hooks, zeroed
    // counters and no callbacks or mail sender.
    if (!handler)
        handler = std::make_unique<TNotifyHandler>();
    return *handler;
}

void FreeNotifyHandler() {
    NotifyHandlerSlot().reset();
}
