#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>


#include <functional>
#include <memory>

// Where the base address of the web search comes from and how programs and addresses are
// started; tests replace the two starters.
struct TProcessLookupServices {
    // Scheme and host of the web-search service; empty: no web search.
    QString SearchBase;
    // Starts a program with an argument list, without a shell and without waiting.
    std::function<void(const QString& program, const QStringList& arguments)> Run;
    // Opens an address with the desktop's handler.
    std::function<void(const QUrl& url)> OpenUrl;
};

// The services of the build: the configured search base, QProcess and QDesktopServices.
TProcessLookupServices DefaultProcessLookupServices();

// Opens an application's folder and searches the web for its name.
class TProcessLookup {
public:
    explicit TProcessLookup(TProcessLookupServices services = DefaultProcessLookupServices());

    static TProcessLookup& Instance();
    static void FreeInstance();
    static void SetInstanceForTesting(std::unique_ptr<TProcessLookup> lookup);

    // Starts "xdg-open" on the folder of an absolute executable path when that folder
    // exists; nothing for others. Whether a file manager opens it is not reported.
    void OpenLocation(const QString& path) const;
    // Opens the search address for a name; without a search base says that web search is not
    // configured. Nothing for an empty name.
    void SearchWeb(const QString& name) const;
    bool CanSearchWeb() const { return !fServices.SearchBase.isEmpty(); }

private:
    TProcessLookupServices fServices;
};

inline TProcessLookup& ProcessLookup() {
    return TProcessLookup::Instance();
}


// The folder of a path without a trailing "/" ("/" for a file in the root); the " (deleted)"
// mark of a replaced executable is not part of the path.
QString LocationOf(const QString& path);
// base + "/search?q=" + the name percent-encoded as a query value (unreserved characters
// kept, every other UTF-8 byte as %XX).
QUrl WebSearchUrl(const QString& base, const QString& name);
