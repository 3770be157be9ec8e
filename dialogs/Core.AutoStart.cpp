/*
 * Turns autostart on and off by writing or deleting one desktop entry in the autostart folder
 * under the object's home folder. One process-wide object sits in a function-local slot: Instance
 * makes it on first use, and FreeInstance or SetInstanceForTesting clears or replaces it.
 * SetEnabled compares the wanted state with whether the file exists and calls Enable or Disable
 * only when they differ. Enable writes the text from DesktopEntryText, whose Exec value goes
 * through shell-style quoting, then percent doubling, then string-value escapes. Every failure is
 * raised as an EVelquarError carrying a translated message.
 */
#include "Core.AutoStart.h"

#include "Core.Common.h"
#include "Core.Lang.h"
#include "OSUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const QString kAppName = QStringLiteral("Velquar");

std::unique_ptr<TAutoStart>& InstanceSlot() {
    static std::unique_ptr<TAutoStart> instance;
    return instance;
}

// True for an empty argument or for one holding any reserved character. For example, /opt/app/bin
// stays bare, while a path containing a space is quoted.
bool NeedsQuoting(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (QChar c : argument)
        if (reserved.contains(c))
            return true;
    return argument.isEmpty();
}

// Inside double quotes only these four take a backslash.
QString QuoteArgument(const QString& argument) {
    // Each double quote, backquote, dollar sign or backslash gets a backslash before it; for
    // example, a$b becomes "a\$b" with the surrounding quotes.
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The escapes of a string value, applied by readers before the Exec quoting rules.
QString EscapeStringValue(const QString& value) {
    // A backslash added by QuoteArgument is doubled again here, so it reaches the file as two
    // backslashes.
    QString escaped;
    for (QChar c : value) {
        switch (c.unicode()) {
        case u'\\':
            escaped += QStringLiteral("\\\\");
            break;
        case u'\n':
            escaped += QStringLiteral("\\n");
            break;
        case u'\t':
            escaped += QStringLiteral("\\t");
            break;
        case u'\r':
            escaped += QStringLiteral("\\r");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Puts the file name and the reason into one translated message. It never returns, so callers need
// no code path after it.
[[noreturn]] void RaiseEntryError(const QString& fileName, const QString& reason) {
    throw EVelquarError(Language().TranslateFormat(
        QStringLiteral("Cannot change the autostart entry %s: %s"), {fileName, reason}));
}

} // namespace

TAutoStart::TAutoStart(QString home, QString executable)
    : fHome(std::move(home)), fExecutable(std::move(executable)) {}

TAutoStart& TAutoStart::Instance() {
    auto& instance = InstanceSlot();
    // Made on first call from the folder that contains ConfigDir and from the running executable's
    // path. Later calls return this same object until the slot is reset or replaced.
    if (!instance)
        instance = std::make_unique<TAutoStart>(QFileInfo(TOSUtil::Instance().ConfigDir()).path(),
                                                QCoreApplication::applicationFilePath());
    return *instance;
}

void TAutoStart::FreeInstance() {
    InstanceSlot().reset();
}

void TAutoStart::SetInstanceForTesting(std::unique_ptr<TAutoStart> instance) {
    InstanceSlot() = std::move(instance);
}

QString TAutoStart::EntryFolder() const {
    return QDir(fHome).filePath(QStringLiteral(".config/autostart"));
}

QString TAutoStart::EntryFileName() const {
    return QDir(EntryFolder()).filePath(kAppName + QStringLiteral(".desktop"));
}

bool TAutoStart::IsEnabled() const {
    return QFileInfo::exists(EntryFileName());
}

void TAutoStart::SetEnabled(bool value) {
    // Returning early leaves an existing entry untouched, so enabling again does not rewrite a
    // file that is already there.
    if (IsEnabled() == value)
        return;
    if (value)
        Enable();
    else
        Disable();
}

void TAutoStart::Enable() {
    // mkpath also succeeds when the folder already exists, so only a real failure to create it
    // raises.
    if (!QDir().mkpath(EntryFolder()))
        RaiseEntryError(EntryFileName(),
                        Language().Translate(QStringLiteral("the folder cannot be created")));
    // Written beside the target and renamed over it, so a session starting meanwhile never
    // reads half an entry.
    QSaveFile file(EntryFileName());
    if (!file.open(QIODevice::WriteOnly) || file.write(DesktopEntryText(fExecutable)) < 0 ||
        !file.commit())
        RaiseEntryError(EntryFileName(), file.errorString());
}

void TAutoStart::Disable() {
    QFile file(EntryFileName());
    // A failed remove counts as an error only while the entry still exists; an entry that is
    // already gone counts as disabled.
    if (!file.remove() && IsEnabled())
        RaiseEntryError(EntryFileName(), file.errorString());
}

QString DesktopExecValue(const QString& executable) {
    // The order matters: quote first, then double each percent sign, then escape. For example,
    // /opt/v%1/app has no reserved character, stays bare and becomes /opt/v%%1/app.
    const QString argument = NeedsQuoting(executable) ? QuoteArgument(executable) : executable;
    return EscapeStringValue(QString(argument).replace(u'%', QStringLiteral("%%")));
}

QByteArray DesktopEntryText(const QString& executable) {
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Exec=") + DesktopExecValue(executable),
        QStringLiteral("Hidden=false"),
        QStringLiteral("NoDisplay=false"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
        QStringLiteral("Name=") + kAppName,
        QStringLiteral("Comment=") + kAppName,
    };
    // Each line ends with a newline, the last one included, and the text is encoded as UTF-8.
    return (lines.join(u'\n') + u'\n').toUtf8();
}
