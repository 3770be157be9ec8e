#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// One language: English text -> translation.
struct TLanguageSection {
    QString Name;
    QHash<QString, QString> Entries;
};
using TLanguageSections = QList<TLanguageSection>;

// The format placeholders of a text in order ("%s", "%d", "%u", ...; "%%" is none).
QStringList FormatPlaceholders(const QString& text);
// Puts args, already rendered as text, in place of the placeholders in order; "%%" gives
// "%". A placeholder without an argument gives nothing, surplus arguments are ignored.
QString FormatText(const QString& format, const QStringList& args);

// The translation dictionary. Reads (Translate and friends) are safe from any thread while
// the user-interface thread switches the language or loads a file: every change builds a
// new immutable table and swaps it in.
class TLanguage {
public:
    // Built-in sections from the resource, English current.
    TLanguage();
    // Built-in sections from the given text instead of the resource (tests).
    explicit TLanguage(const QString& builtInText);

    QString Translate(const QString& text) const;
    // The language in use has an entry for the English text, be it the text itself.
    bool HasEntry(const QString& text) const;
    // Translates each part between delimiters; the delimiters stay.
    QString TranslateDelimited(const QString& text, QChar delimiter) const;
    // Translates an English format and puts the args in; a translation whose placeholders
    // differ from the English ones is never used as a format.
    QString TranslateFormat(const QString& format, const QStringList& args) const;

    // Makes that section current; a name no section bears changes nothing.
    void SetLanguage(const QString& name);
    // Replaces all sections by the one section of a user's file and makes it current.
    // Throws EVelquarError (and changes nothing) when the file cannot be read or holds
    // duplicates; a file without exactly one section brings the built-in sections back
    // (the current one looked up again by name, else English) before it throws.
    void LoadFromFile(const QString& fileName);
    // Replaces all sections by the built-in ones and rebuilds the reverse map.
    void LoadBuiltIn();

    // Section names sorted case-insensitively by the locale.
    QStringList GetLanguageNames() const;
    // The current section's window scale as a factor (1.0 to 2.0).
    double WindowScale() const;
    // The largest window scale of all sections, at least 1.0.
    double MaxWindowScale() const;
    bool IsScaled() const { return WindowScale() > 1.0; }
    bool IsEnglish() const { return LanguageName() == QLatin1String("English"); }
    QString LanguageName() const;

    // Sections of translation-file text, in file order. Lines before the first section,
    // comments, empty lines and lines without "=" are skipped. Throws EVelquarError on a
    // duplicate key within a section or a duplicate section name.
    static TLanguageSections Parse(const QString& text);
    // The text of the built-in resource.
    static QString BuiltInText();

    // The process-wide dictionary, created on first call (main() creates it first thing).
    static TLanguage& Instance();
    // Frees it; main() calls it at shutdown after every worker thread stopped.
    static void FreeInstance();

private:
    // A section, parsed on first use: the built-in ones other than the language in use are
    // only read when the language list needs them or a text is mapped back to its key.
    class TSection {
    public:
        TSection(QString name, QString source, qsizetype begin, qsizetype length);
        explicit TSection(TLanguageSection parsed);
        const QString& Name() const { return fName; }
        // The usable entries: not empty, with the key's placeholders in order.
        const QHash<QString, QString>& Entries() const;

    private:
        QString fName;
        QString fSource;
        qsizetype fBegin = 0;
        qsizetype fLength = 0;
        mutable std::once_flag fParsed;
        mutable QHash<QString, QString> fEntries;
    };
    using TSections = std::vector<std::shared_ptr<const TSection>>;
    // Every translation of some sections mapped back to its English key, built on first use.
    class TReverseMap {
    public:
        explicit TReverseMap(TSections sections) : fSections(std::move(sections)) {}
        const QHash<QString, QString>& Map() const;

    private:
        TSections fSections;
        mutable std::once_flag fBuilt;
        mutable QHash<QString, QString> fMap;
    };
    struct TState {
        TSections Sections;
        std::shared_ptr<const TReverseMap> Reverse = std::make_shared<TReverseMap>(TSections());
        // True when Reverse maps the translations of Sections: a key of the section in use
        // then maps to itself without reading the others.
        bool ReverseOfSections = true;
        QString Name;
        qsizetype Current = -1;
    };
    using TStatePtr = std::shared_ptr<const TState>;

    TStatePtr State() const;
    void SetState(TStatePtr state);
    static std::shared_ptr<TState> WithSections(const TState& base, TSections sections);
    // The sections of translation-file text with their names, unparsed; throws EVelquarError
    // on a duplicate section name.
    static TSections SplitSections(const QString& text);

    QString fBuiltInText;
    mutable std::mutex fStateLock;
    TStatePtr fState;
};

// The process-wide dictionary.
inline TLanguage& Language() {
    return TLanguage::Instance();
}

// The locale of a built-in language by its English name, for names of days and the like in
// the program's language rather than the system's; English for any other name.
QLocale LanguageLocale(const QString& languageName);
