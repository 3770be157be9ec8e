/*
 * Opens an application's folder with xdg-open, or a web search for its name, through starters that
 * can be replaced. One process-wide TProcessLookup lives in Slot. Instance creates it with the
 * build's services on first use, FreeInstance drops it, and SetInstanceForTesting puts another in
 * its place. The default Run starts a detached process with its output discarded; OpenUrl hands
 * the address to the desktop.
 */
#include "GUI.ProcessLookup.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.ProcessIcons.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>

namespace {

std::unique_ptr<TProcessLookup>& Slot() {
    static std::unique_ptr<TProcessLookup> lookup;
    return lookup;
}

} // namespace

TProcessLookupServices DefaultProcessLookupServices() {
    TProcessLookupServices services;
    services.SearchBase = QStringLiteral(VQ_WEB_SEARCH_URL);
    // Detached, with stdout and stderr sent to the null device, so the caller neither waits nor
    // collects output.
    services.Run = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.startDetached();
    };
    services.OpenUrl = [](const QUrl& url) {
        QDesktopServices::openUrl(url);
    };
    return services;
}

QString LocationOf(const QString& path) {
    return QFileInfo(LiveExecutablePath(path)).path();
}

// Example: the name "My App" becomes "My%20App", giving base + "/search?q=My%20App". With
// StrictMode, a malformed result yields an invalid URL rather than a repaired one.
QUrl WebSearchUrl(const QString& base, const QString& name) {
    const QByteArray query = QUrl::toPercentEncoding(name);
    return QUrl(base + QStringLiteral("/search?q=") + QString::fromLatin1(query), QUrl::StrictMode);
}

TProcessLookup::TProcessLookup(TProcessLookupServices services) : fServices(std::move(services)) {}

// A null slot, after FreeInstance or a null test instance, gets a fresh instance with the default
// services.
TProcessLookup& TProcessLookup::Instance() {
    if (!Slot())
        Slot() = std::make_unique<TProcessLookup>();
    return *Slot();
}

void TProcessLookup::FreeInstance() {
    Slot().reset();
}

void TProcessLookup::SetInstanceForTesting(std::unique_ptr<TProcessLookup> lookup) {
    Slot() = std::move(lookup);
}

void TProcessLookup::OpenLocation(const QString& path) const {
    // Only an absolute path: a relative one names no known folder, and an argument that
    // begins with "-" would read as an option. Only a folder: xdg-open would run a file.
    const QString folder = LocationOf(path);
    if (!QFileInfo(path).isAbsolute() || !QFileInfo(folder).isDir())
        return;
    fServices.Run(QStringLiteral("xdg-open"), {folder});
}

void TProcessLookup::SearchWeb(const QString& name) const {
    if (name.isEmpty())
        return;
    if (!CanSearchWeb()) {
        ShowInfo(
            Language().Translate(QStringLiteral("Web search is not configured in this build")));
        return;
    }
    fServices.OpenUrl(WebSearchUrl(fServices.SearchBase, name));
}
