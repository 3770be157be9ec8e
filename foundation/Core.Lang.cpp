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
    return !value.isEmpty() && FormatPlaceholders(key) == FormatPlaceholders(value);
}

TLanguageSections UsableEntries(TLanguageSections sections) {
    for (TLanguageSection& section : sections)
        section.Entries.removeIf(
            [](const auto& entry) { return !IsUsableEntry(entry.key(), entry.value()); });
    return sections;
}

qsizetype IndexOf(const TLanguageSections& sections, const QString& name) {
    auto found =
        std::find_if(sections.begin(), sections.end(),
                     [&](const TLanguageSection& section) { return section.Name == name; });
    return found == sections.end() ? -1 : found - sections.begin();
}

// Every translation mapped back to its English key; where one text translates several keys,
// the last section, then the last key in sort order, wins, so the result never depends on
// hashing. A translation that is itself a key keeps mapping to that key, so the English text
// of one entry never turns into another entry.
QHash<QString, QString> ReverseMap(const TLanguageSections& sections) {
    QSet<QString> keys;
    for (const TLanguageSection& section : sections)
        for (const QString& key : section.Entries.keys())
            keys.insert(key);
    QHash<QString, QString> reverse;
    for (const TLanguageSection& section : sections) {
        QStringList sectionKeys = section.Entries.keys();
        sectionKeys.sort();
        for (const QString& key : sectionKeys) {
            const QString translation = section.Entries.value(key);
            if (key != kWindowScaleKey && (translation == key || !keys.contains(translation)))
                reverse.insert(translation, key);
        }
    }
    return reverse;
}

// A whole percentage from 100 to 200 as a factor; anything else (or none) is 1.0.
double ScaleOf(const TLanguageSection& section) {
    bool ok = false;
    const int percent = section.Entries.value(kWindowScaleKey).toInt(&ok);
    return ok && percent >= 100 && percent <= 200 ? percent / 100.0 : 1.0;
}

std::mutex gInstanceLock;
std::unique_ptr<TLanguage> gInstance;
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
    fState.swap(state);
}

QString TLanguage::Translate(const QString& text) const {
    const TStatePtr state = State();
    const bool hasEllipsis = text.endsWith(kEllipsis);
    QString english = hasEllipsis ? text.chopped(kEllipsis.size()) : text;
    english = state->Reverse.value(english, english);
    QString result = state->Current < 0
                         ? english
                         : state->Sections[state->Current].Entries.value(english, english);
    return hasEllipsis ? result + kEllipsis : result;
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
    return FormatText(trusted ? translated : format, args);
}

void TLanguage::SetLanguage(const QString& name) {
    const TStatePtr state = State();
    if (name == state->Name)
        return;
    const qsizetype index = IndexOf(state->Sections, name);
    if (index < 0)
        return;
    auto changed = std::make_shared<TState>(*state);
    changed->Current = index;
    changed->Name = name;
    SetState(std::move(changed));
}

std::shared_ptr<TLanguage::TState> TLanguage::WithSections(const TState& base,
                                                           TLanguageSections sections) {
    auto state = std::make_shared<TState>(base);
    state->Sections = UsableEntries(std::move(sections));
    state->Current = IndexOf(state->Sections, base.Name);
    if (state->Current < 0)
        state->Current = IndexOf(state->Sections, QStringLiteral("English"));
    if (state->Current < 0 && !state->Sections.isEmpty())
        state->Current = 0;
    state->Name = state->Current < 0 ? QString() : state->Sections[state->Current].Name;
    return state;
}

void TLanguage::LoadBuiltIn() {
    auto state = WithSections(*State(), Parse(fBuiltInText));
    state->Reverse = ReverseMap(state->Sections);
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
    if (sections.size() != 1)
        throw EVelquarError(QStringLiteral("Language file must contain one section"));
    TState base = *State();
    base.Name = sections.front().Name;
    SetState(WithSections(base, std::move(sections)));
}

QStringList TLanguage::GetLanguageNames() const {
    QStringList names;
    for (const TLanguageSection& section : State()->Sections)
        names.append(section.Name);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(), collator);
    return names;
}

double TLanguage::WindowScale() const {
    const TStatePtr state = State();
    return state->Current < 0 ? 1.0 : ScaleOf(state->Sections[state->Current]);
}

double TLanguage::MaxWindowScale() const {
    double scale = 1.0;
    for (const TLanguageSection& section : State()->Sections)
        scale = std::max(scale, ScaleOf(section));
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
    for (QStringView line : content.toString().split(lineBreak)) {
        if (line.startsWith(QLatin1Char('['))) {
            QString name = Trimmed(line).mid(1);
            if (name.endsWith(QLatin1Char(']')))
                name.chop(1);
            if (IndexOf(sections, name) >= 0)
                FailDuplicate();
            sections.append(TLanguageSection{name, {}});
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (sections.isEmpty() || line.startsWith(QLatin1Char(';')) || equals < 0)
            continue;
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
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(resource.readAll());
}

TLanguage& TLanguage::Instance() {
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
