/*
 * Loads translation dictionaries written as bracket-headed sections of key=value lines and
 * translates texts through the current section. TLanguage keeps an immutable TState behind a
 * shared pointer, holding the sections, the current index, the name and a reverse map. Readers
 * copy that pointer under a small lock and work on the snapshot; every change builds a new state
 * and swaps it in. Built-in sections are split by header line and parse their entries on first
 * use, while a loaded file replaces them with one already parsed section. Translate first maps a
 * text back to its English key through the reverse map, then looks it up in the current section.
 */
#include "Core.Lang.h"

#include <QCollator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <atomic>

namespace {

const QString kWindowScaleKey = QStringLiteral("WindowScale");
const QString kEllipsis = QStringLiteral("...");

// Pascal-style format specifiers: %[index:][-][width][.precision]type, and "%%".
const QRegularExpression& PlaceholderPattern() {
    // Matches "%%" or one specifier. A key and its translation must have equal lists of these, and
    // FormatText fills them in order.
    static const QRegularExpression pattern(
        QStringLiteral(R"(%(?:%|(?:\d+:)?-?(?:\d+|\*)?(?:\.(?:\d+|\*))?[dufegnmpsx]))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool IsBlank(QChar c) {
    return c.unicode() <= ' ';
}

// Removes leading and trailing blanks and control characters.
QString Trimmed(QStringView text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.mid(first, last - first).toString();
}

[[noreturn]] void FailDuplicate() {
    throw EVelquarError(QStringLiteral("Duplicates not allowed in dictionary"));
}

// Entries that can stand in for their key: not empty, with the key's placeholders in order.
bool IsUsableEntry(const QString& key, const QString& value) {
    // Order matters: a key "%d of %s" with the value "%s of %d" is dropped, and "%%" never counts.
    return !value.isEmpty() && FormatPlaceholders(key) == FormatPlaceholders(value);
}

QHash<QString, QString> UsableEntries(QHash<QString, QString> entries) {
    entries.removeIf([](const auto& entry) { return !IsUsableEntry(entry.key(), entry.value()); });
    return entries;
}

qsizetype IndexOf(const TLanguageSections& sections, const QString& name) {
    auto found =
        std::find_if(sections.begin(), sections.end(),
                     [&](const TLanguageSection& section) { return section.Name == name; });
    return found == sections.end() ? -1 : found - sections.begin();
}

template <class Sections> qsizetype IndexOfName(const Sections& sections, const QString& name) {
    auto found = std::find_if(sections.begin(), sections.end(),
                              [&](const auto& section) { return section->Name() == name; });
    return found == sections.end() ? -1 : found - sections.begin();
}

// The name a section header line gives: "[German]" is German.
QString SectionName(QStringView line) {
    // The whole line is trimmed before the bracket goes, but the name inside is not: "[German"
    // gives German, and "[ German ]" gives " German ".
    QString name = Trimmed(line).mid(1);
    if (name.endsWith(QLatin1Char(']')))
        name.chop(1);
    return name;
}

// A whole percentage from 100 to 200 as a factor; anything else (or none) is 1.0.
double ScaleOf(const QHash<QString, QString>& entries) {
    bool ok = false;
    const int percent = entries.value(kWindowScaleKey).toInt(&ok);
    return ok && percent >= 100 && percent <= 200 ? percent / 100.0 : 1.0;
}

std::mutex gInstanceLock;
std::unique_ptr<TLanguage> gInstance;
// Lets Instance return an existing language without taking the mutex; it is written only under
// gInstanceLock.
std::atomic<TLanguage*> gInstancePointer{nullptr};

} // namespace

QStringList FormatPlaceholders(const QString& text) {
    QStringList placeholders;
    for (const auto& match : PlaceholderPattern().globalMatch(text))
        if (match.captured() != QLatin1String("%%"))
            placeholders.append(match.captured());
    return placeholders;
}

QString FormatText(const QString& format, const QStringList& args) {
    QString result;
    qsizetype copied = 0;
    qsizetype nextArg = 0;
    for (const auto& match : PlaceholderPattern().globalMatch(format)) {
        // Literal text between matches is copied as is, and each placeholder's index, width,
        // precision and type are ignored. Example: "%d%% of %s" with 40 and disk gives "40% of
        // disk". A placeholder past the last argument drops out, and extra arguments go unused.
        result += QStringView(format).mid(copied, match.capturedStart() - copied);
        if (match.captured() == QLatin1String("%%"))
            result += QLatin1Char('%');
        else if (nextArg < args.size())
            result += args[nextArg++];
        copied = match.capturedEnd();
    }
    result += QStringView(format).mid(copied);
    return result;
}

TLanguage::TSection::TSection(QString name, QString source, qsizetype begin, qsizetype length)
    : fName(std::move(name)), fSource(std::move(source)), fBegin(begin), fLength(length) {}

TLanguage::TSection::TSection(TLanguageSection parsed) : fName(parsed.Name) {
    // Running the once flag here marks the section as parsed, so Entries never parses the empty
    // source range this constructor leaves.
    std::call_once(fParsed, [&] { fEntries = UsableEntries(std::move(parsed.Entries)); });
}

const QHash<QString, QString>& TLanguage::TSection::Entries() const {
    std::call_once(fParsed, [this] {
        // The range starts at the section's own header line, so Parse sees exactly one section. A
        // duplicate key throws out of Entries; std::call_once then stays unset, and the next call
        // parses again.
        const TLanguageSections parsed = Parse(fSource.mid(fBegin, fLength));
        if (!parsed.isEmpty())
            fEntries = UsableEntries(parsed.front().Entries);
    });
    return fEntries;
}

// Every translation mapped back to its English key; where one text translates several keys,
// the last section, then the last key in sort order, wins, so the result never depends on
// hashing. A translation that is itself a key keeps mapping to that key, so the English text
// of one entry never turns into another entry.
const QHash<QString, QString>& TLanguage::TReverseMap::Map() const {
    std::call_once(fBuilt, [this] {
        QSet<QString> keys;
        for (const auto& section : fSections)
            for (const QString& key : section->Entries().keys())
                keys.insert(key);
        for (const auto& section : fSections) {
            const QHash<QString, QString>& entries = section->Entries();
            QStringList sectionKeys = entries.keys();
            sectionKeys.sort();
            for (const QString& key : sectionKeys) {
                const QString translation = entries.value(key);
                // The WindowScale key is not display text and never enters the map. Because insert
                // overwrites, when sections A and B translate different keys to the same X, and X
                // is not itself a key, X maps to B's key.
                if (key != kWindowScaleKey && (translation == key || !keys.contains(translation)))
                    fMap.insert(translation, key);
            }
        }
    });
    return fMap;
}

TLanguage::TLanguage() : TLanguage(BuiltInText()) {}

TLanguage::TLanguage(const QString& builtInText)
    : fBuiltInText(builtInText), fState(std::make_shared<TState>()) {
    LoadBuiltIn();
    SetLanguage(QStringLiteral("English"));
}

TLanguage::TStatePtr TLanguage::State() const {
    std::lock_guard lock(fStateLock);
    return fState;
}

void TLanguage::SetState(TStatePtr state) {
    std::lock_guard lock(fStateLock);
    // The old state ends up in the parameter and is released after the lock is let go; readers
    // holding the old snapshot keep it alive.
    fState.swap(state);
}

QString TLanguage::Translate(const QString& text) const {
    const TStatePtr state = State();
    const bool hasEllipsis = text.endsWith(kEllipsis);
    // A trailing ellipsis is stripped before the lookup and added back afterwards, so "Open..."
    // uses the entry for "Open".
    QString english = hasEllipsis ? text.chopped(kEllipsis.size()) : text;
    const QHash<QString, QString>* entries =
        state->Current < 0 ? nullptr : &state->Sections[size_t(state->Current)]->Entries();
    // A key of the section in use is a key of the reverse map's sections, which never maps
    // a key to another one.
    if (!entries || !state->ReverseOfSections || !entries->contains(english))
        english = state->Reverse->Map().value(english, english);
    // Without a current section, the text mapped back to English is returned as is; a key the
    // current section lacks also stays English.
    QString result = entries ? entries->value(english, english) : english;
    return hasEllipsis ? result + kEllipsis : result;
}

bool TLanguage::HasEntry(const QString& text) const {
    const TStatePtr state = State();
    return state->Current >= 0 && state->Sections[size_t(state->Current)]->Entries().contains(text);
}

QString TLanguage::TranslateDelimited(const QString& text, QChar delimiter) const {
    QStringList parts = text.split(delimiter);
    for (QString& part : parts)
        part = Translate(part);
    return parts.join(delimiter);
}

QString TLanguage::TranslateFormat(const QString& format, const QStringList& args) const {
    const QString translated = Translate(format);
    const bool trusted = FormatPlaceholders(translated) == FormatPlaceholders(format);
    // Falls back to the untranslated format whenever the placeholder lists differ, so the
    // arguments always fill the placeholders the caller wrote.
    return FormatText(trusted ? translated : format, args);
}

void TLanguage::SetLanguage(const QString& name) {
    const TStatePtr state = State();
    // The same name or an unknown one leaves the state untouched; otherwise a copy with the new
    // index and name is published.
    if (name == state->Name)
        return;
    const qsizetype index = IndexOfName(state->Sections, name);
    if (index < 0)
        return;
    auto changed = std::make_shared<TState>(*state);
    changed->Current = index;
    changed->Name = name;
    SetState(std::move(changed));
}

std::shared_ptr<TLanguage::TState> TLanguage::WithSections(const TState& base, TSections sections) {
    auto state = std::make_shared<TState>(base);
    state->Sections = std::move(sections);
    // Current keeps the base's language when the new sections have it, else English, else the
    // first section; with no sections it is -1 and the name is empty.
    state->Current = IndexOfName(state->Sections, base.Name);
    if (state->Current < 0)
        state->Current = IndexOfName(state->Sections, QStringLiteral("English"));
    if (state->Current < 0 && !state->Sections.empty())
        state->Current = 0;
    state->Name = state->Current < 0 ? QString() : state->Sections[size_t(state->Current)]->Name();
    return state;
}

TLanguage::TSections TLanguage::SplitSections(const QString& text) {
    TSections sections;
    const qsizetype size = text.size();
    qsizetype lineStart = text.startsWith(QChar(0xFEFF)) ? 1 : 0;
    qsizetype sectionStart = -1;
    QString name;
    const auto close = [&](qsizetype end) {
        if (sectionStart >= 0)
            sections.push_back(
                std::make_shared<TSection>(name, text, sectionStart, end - sectionStart));
    };
    while (lineStart < size) {
        qsizetype lineEnd = lineStart;
        while (lineEnd < size && text[lineEnd] != QLatin1Char('\r') &&
               text[lineEnd] != QLatin1Char('\n'))
            ++lineEnd;
        // A header counts only when it starts in the first column. The previous section closes
        // before name is replaced, and it must already be listed for the duplicate check to
        // include it. A header, one entry line and a second header give the first section its two
        // lines and the second everything from its header on. Text before the first header belongs
        // to no section.
        if (text[lineStart] == QLatin1Char('[')) {
            close(lineStart);
            name = SectionName(QStringView(text).mid(lineStart, lineEnd - lineStart));
            if (IndexOfName(sections, name) >= 0)
                FailDuplicate();
            sectionStart = lineStart;
        }
        const bool crlf = lineEnd + 1 < size && text[lineEnd] == QLatin1Char('\r') &&
                          text[lineEnd + 1] == QLatin1Char('\n');
        lineStart = lineEnd + (crlf ? 2 : 1);
    }
    close(size);
    return sections;
}

void TLanguage::LoadBuiltIn() {
    TSections sections = SplitSections(fBuiltInText);
    auto state = WithSections(*State(), sections);
    // The reverse map shares the same TSection objects, so each section's entries are parsed once
    // for both uses.
    state->Reverse = std::make_shared<TReverseMap>(std::move(sections));
    state->ReverseOfSections = true;
    SetState(std::move(state));
}

void TLanguage::LoadFromFile(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EVelquarError(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EVelquarError(file.errorString());
    TLanguageSections sections = Parse(QString::fromUtf8(bytes));
    if (sections.size() != 1) {
        // Zero sections or several, an empty file for example, restore the built-in sections
        // before throwing.
        LoadBuiltIn();
        throw EVelquarError(QStringLiteral("Language file must contain one section"));
    }
    TState base = *State();
    // Setting the name first makes WithSections pick the file's only section as current.
    base.Name = sections.front().Name;
    // The reverse map kept from base was built from the built-in sections, not from this file, so
    // this flag makes Translate always map texts back through it first.
    base.ReverseOfSections = false;
    SetState(WithSections(base, {std::make_shared<TSection>(std::move(sections.front()))}));
}

QStringList TLanguage::GetLanguageNames() const {
    QStringList names;
    for (const auto& section : State()->Sections)
        names.append(section->Name());
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(), collator);
    return names;
}

double TLanguage::WindowScale() const {
    const TStatePtr state = State();
    return state->Current < 0 ? 1.0 : ScaleOf(state->Sections[size_t(state->Current)]->Entries());
}

double TLanguage::MaxWindowScale() const {
    double scale = 1.0;
    // Reads the entries of every section, so this parses any section not yet used.
    for (const auto& section : State()->Sections)
        scale = std::max(scale, ScaleOf(section->Entries()));
    return scale;
}

QString TLanguage::LanguageName() const {
    return State()->Name;
}

TLanguageSections TLanguage::Parse(const QString& text) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringView content(text);
    if (content.startsWith(QChar(0xFEFF)))
        content = content.mid(1);
    TLanguageSections sections;
    // Lines split on CR LF, CR or LF. Lines before the first header are skipped, as are lines
    // starting with ';' and lines without '='.
    for (QStringView line : content.toString().split(lineBreak)) {
        if (line.startsWith(QLatin1Char('['))) {
            const QString name = SectionName(line);
            if (IndexOf(sections, name) >= 0)
                FailDuplicate();
            sections.append(TLanguageSection{name, {}});
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (sections.isEmpty() || line.startsWith(QLatin1Char(';')) || equals < 0)
            continue;
        // Splitting at the first '=' lets values hold '=': "a = b=c" gives the key a and the value
        // b=c. An empty key is skipped, and a repeated key in one section throws.
        const QString key = Trimmed(line.left(equals));
        if (key.isEmpty())
            continue;
        QHash<QString, QString>& entries = sections.back().Entries;
        if (entries.contains(key))
            FailDuplicate();
        entries.insert(key, Trimmed(line.mid(equals + 1)));
    }
    return sections;
}

QString TLanguage::BuiltInText() {
    QFile resource(QStringLiteral(":/LANGUAGES"));
    // A missing resource gives no sections: Current becomes -1 and Translate returns every text
    // unchanged.
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(resource.readAll());
}

TLanguage& TLanguage::Instance() {
    // Double-checked creation: this acquire load pairs with the release store below, so a caller
    // that sees the pointer also sees a fully built language.
    if (TLanguage* language = gInstancePointer.load(std::memory_order_acquire))
        return *language;
    std::lock_guard lock(gInstanceLock);
    if (!gInstance) {
        gInstance = std::make_unique<TLanguage>();
        gInstancePointer.store(gInstance.get(), std::memory_order_release);
    }
    return *gInstance;
}

void TLanguage::FreeInstance() {
    std::lock_guard lock(gInstanceLock);
    // The pointer is cleared before the object is destroyed, so later callers of Instance cannot
    // get a deleted language through the fast path.
    gInstancePointer.store(nullptr, std::memory_order_release);
    gInstance.reset();
}

QLocale LanguageLocale(const QString& languageName) {
    static const QHash<QString, QString> kLocales = {
        {QStringLiteral("Russian"), QStringLiteral("ru")},
        {QStringLiteral("French"), QStringLiteral("fr")},
        {QStringLiteral("German"), QStringLiteral("de")},
        {QStringLiteral("Chinese (Simplified)"), QStringLiteral("zh_CN")},
        {QStringLiteral("Chinese (Traditional)"), QStringLiteral("zh_TW")},
        {QStringLiteral("Polish"), QStringLiteral("pl")},
        {QStringLiteral("Italian"), QStringLiteral("it")},
        {QStringLiteral("Portuguese"), QStringLiteral("pt")},
        {QStringLiteral("Swedish"), QStringLiteral("sv")},
        {QStringLiteral("Spanish"), QStringLiteral("es")},
        {QStringLiteral("Korean"), QStringLiteral("ko")},
        {QStringLiteral("Finnish"), QStringLiteral("fi")},
        {QStringLiteral("Czech"), QStringLiteral("cs")},
        {QStringLiteral("Dutch"), QStringLiteral("nl")},
        {QStringLiteral("Japanese"), QStringLiteral("ja")},
        {QStringLiteral("Norwegian"), QStringLiteral("nb")},
        {QStringLiteral("Danish"), QStringLiteral("da")},
    };
    return QLocale(kLocales.value(languageName, QStringLiteral("en_US")));
}
