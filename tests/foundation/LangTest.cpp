/*
 * Tests the TLanguage translation dictionary and its formatting helpers. INI-like text is parsed
 * into named sections of key=value entries, and one section is current. Translate looks a text up
 * as a key of that section, or maps a text shown in any language back to its key; a trailing "..."
 * is split off and put back. LoadFromFile replaces the sections with a single user section, and
 * LoadBuiltIn restores them; a refused file leaves the built-in state in place. The built-in
 * resource is checked for order, completeness, matching placeholders, a unique back-mapping and
 * native style, and further tests cover FormatText, window scales, parsing rules and concurrent
 * readers.
 */
#include "Core.Lang.h"
#include "TestNames.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The order of the sections in the built-in resource. It differs from the sorted order that
// GetLanguageNames gives.
const QStringList kBuiltInOrder = {"English",
                                   "Russian",
                                   "French",
                                   "German",
                                   "Chinese (Simplified)",
                                   "Chinese (Traditional)",
                                   "Polish",
                                   "Italian",
                                   "Portuguese",
                                   "Swedish",
                                   "Spanish",
                                   "Korean",
                                   "Finnish",
                                   "Czech",
                                   "Dutch",
                                   "Japanese",
                                   "Norwegian",
                                   "Danish"};

// A small built-in set: "Main" is translated into German by another English key, "General".
const QString kSmallBuiltIn = QStringLiteral("[English]\r\n"
                                             "; how to translate\r\n"
                                             "WindowScale=100\r\n"
                                             "Settings=Settings\r\n"
                                             "Colourful icon=Colorful icon\r\n"
                                             "Main=Main\r\n"
                                             "General=General\r\n"
                                             "%s of %s=%s of %s\r\n"
                                             "Save to File=Save to File\r\n"
                                             "Save to file=Save to file\r\n"
                                             "\r\n"
                                             "[German]\r\n"
                                             "WindowScale=120\r\n"
                                             "Settings=Einstellungen\r\n"
                                             "Main=General\r\n"
                                             "General=Allgemein\r\n"
                                             "%s of %s=%s von %s\r\n"
                                             "Save to File=In Datei speichern\r\n"
                                             "Save to file=In Datei speichern\r\n"
                                             "\r\n"
                                             "[French]\r\n"
                                             "WindowScale=100\r\n"
                                             "Settings=Paramètres\r\n"
                                             "Main=Principal\r\n"
                                             "General=Général\r\n"
                                             "Save to File=Enregistrer sous\r\n"
                                             "Save to file=Enregistrer dans un fichier\r\n"
                                             "\r\n");

// Returns a default section, with no name and no entries, when none matches, so a missing English
// makes the later assertions fail instead of crashing.
TLanguageSection SectionNamed(const TLanguageSections& sections, const QString& name) {
    for (const TLanguageSection& section : sections)
        if (section.Name == name)
            return section;
    return {};
}

// Lists as one readable text, for comparisons.
std::string Joined(const QStringList& list) {
    return list.join(", ").toStdString();
}

// Section names joined in the order Parse produced them.
std::string NamesInOrder(const TLanguageSections& sections) {
    QStringList names;
    for (const TLanguageSection& section : sections)
        names.append(section.Name);
    return Joined(names);
}

// --- The built-in resource -------------------------------------------------------------

class BuiltInLanguages : public ::testing::Test {
protected:
    // Parsed afresh for each test from the resource that the default constructor also uses.
    TLanguageSections sections = TLanguage::Parse(TLanguage::BuiltInText());
    TLanguageSection english = SectionNamed(sections, "English");
};

TEST_F(BuiltInLanguages, EnglishMapsItsKeysToThemselvesButColourfulIcon) {
    // WindowScale is a key of English too, hence 383 entries for 382 texts.
    ASSERT_GE(english.Entries.size(), 383) << "at least the first 382 texts and WindowScale";
    EXPECT_EQ(english.Entries.value("WindowScale"), "100");
    for (auto it = english.Entries.cbegin(); it != english.Entries.cend(); ++it) {
        // Every other key must map to itself, so English needs no texts of its own; "Colourful
        // icon" is the one key whose English text differs.
        if (it.key() != "WindowScale" && it.key() != "Colourful icon") {
            EXPECT_EQ(it.value(), it.key());
        }
    }
    EXPECT_EQ(english.Entries.value("Colourful icon"), "Colorful icon");
}

TEST_F(BuiltInLanguages, EverySectionHasEveryKeyWithTheSamePlaceholders) {
    ASSERT_FALSE(english.Entries.isEmpty());
    for (const TLanguageSection& section : sections) {
        SCOPED_TRACE(section.Name.toStdString());
        for (auto it = english.Entries.cbegin(); it != english.Entries.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            ASSERT_TRUE(section.Entries.contains(it.key()));
            const QString translation = section.Entries.value(it.key());
            EXPECT_FALSE(translation.isEmpty());
            // FormatPlaceholders lists the placeholders in order, so a translation that swaps %s
            // and %d is caught as well.
            EXPECT_EQ(FormatPlaceholders(translation), FormatPlaceholders(it.key()));
        }
    }
}

// A translated text is mapped back to its English key across all languages, so one text may
// stand for one key only (keys that differ in case alone mean the same).
TEST_F(BuiltInLanguages, NoTextTranslatesTwoDifferentKeys) {
    // Maps each translated text to the first key and language that used it.
    QHash<QString, QPair<QString, QString>> firstUse; // text -> key, language
    for (const TLanguageSection& section : sections) {
        for (auto it = section.Entries.cbegin(); it != section.Entries.cend(); ++it) {
            if (it.key() == "WindowScale")
                continue;
            // The default is the current key and language, so a text seen for the first time
            // compares its key with itself and passes.
            const auto [other, language] = firstUse.value(it.value(), {it.key(), section.Name});
            // Keys are compared without case, so "Save to File" and "Save to file" may share one
            // text.
            EXPECT_EQ(other.compare(it.key(), Qt::CaseInsensitive), 0)
                << "\"" << it.value().toStdString() << "\" is \"" << other.toStdString() << "\" in "
                << language.toStdString() << " and \"" << it.key().toStdString() << "\" in "
                << section.Name.toStdString();
            // Stores the first owner again, so later uses keep being compared against it.
            firstUse.insert(it.value(), {other, language});
        }
    }
}

TEST_F(BuiltInLanguages, AreTheEighteenLanguagesInOrder) {
    EXPECT_EQ(NamesInOrder(sections), Joined(kBuiltInOrder));
}

TEST_F(BuiltInLanguages, EachSectionOpensWithWindowScaleAndEndsWithOneEmptyLine) {
    // The resource uses CRLF line ends, so splitting on them leaves an empty string after the
    // final CRLF.
    const QStringList lines = TLanguage::BuiltInText().split("\r\n");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith('['))
            continue;
        SCOPED_TRACE(lines[i].toStdString());
        qsizetype first = i + 1;
        // Comment lines starting with ';' may sit between the header and WindowScale, as in
        // kSmallBuiltIn.
        while (first < lines.size() && lines[first].startsWith(';'))
            ++first;
        ASSERT_LT(first, lines.size());
        EXPECT_TRUE(lines[first].startsWith("WindowScale=")) << lines[first].toStdString();
        if (i > 0) {
            // Every header except the first must have exactly one empty line before it: the line
            // before is empty, and the one before that is not.
            EXPECT_TRUE(i >= 2 && lines[i - 1].isEmpty() && !lines[i - 2].isEmpty());
        }
    }
    // The last section also ends with its single empty line.
    EXPECT_TRUE(TLanguage::BuiltInText().endsWith("\r\n\r\n"));
}

// Terms of the built-in languages as a native speaker writes them: one word per concept,
// the language's own quotation marks and question mark, placeholders where they were.
struct BuiltInTermCase {
    const char* language;
    const char* key;
    QStringList args; // empty: the text itself
    const char* expected;
};

void PrintTo(const BuiltInTermCase& c, std::ostream* os) {
    *os << c.language << ':' << c.key;
}

class BuiltInTerm : public ::testing::TestWithParam<BuiltInTermCase> {};

TEST_P(BuiltInTerm, ReadsAsANativeSpeakerWritesIt) {
    TLanguage language;
    language.SetLanguage(GetParam().language);
    // SetLanguage ignores unknown names, so this check stops a misspelt case from silently testing
    // English.
    ASSERT_EQ(language.LanguageName(), GetParam().language);
    const QString key = QString::fromUtf8(GetParam().key);
    const QString text = GetParam().args.isEmpty() ? language.Translate(key)
                                                   : language.TranslateFormat(key, GetParam().args);
    EXPECT_EQ(text, QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltInTerm,
    ::testing::Values(
        BuiltInTermCase{"German", "Parameter", {}, "Parameter"},
        BuiltInTermCase{"German", "Value", {}, "Wert"},
        BuiltInTermCase{"German", "Uptime", {}, "Verbindungsdauer"},
        BuiltInTermCase{"German", "Num", {}, "Num"},
        BuiltInTermCase{"German", "Hours", {}, "Tarif"},
        BuiltInTermCase{"German",
                        "Are you sure you want to reset all statistics for",
                        {},
                        "Möchten Sie wirklich alle Statistiken zurücksetzen für"},
        BuiltInTermCase{"French", "Uptime", {}, "Durée de connexion"},
        BuiltInTermCase{"French", "Parameter", {}, "Paramètre"},
        BuiltInTermCase{"French", "Value", {}, "Valeur"},
        BuiltInTermCase{
            "French", "Never in this period", {}, "Ne plus me le rappeler pendant cette période"},
        BuiltInTermCase{"French", "Go back", {}, "Précédent"},
        BuiltInTermCase{"French", "Go forward", {}, "Suivant"},
        BuiltInTermCase{"French", "Hours", {}, "Tarif"},
        BuiltInTermCase{"French", "PORTABLE BUILD", {}, "VERSION PORTABLE"},
        BuiltInTermCase{"French",
                        "Checking for updates is not configured in this build",
                        {},
                        "La recherche de mises à jour n'est pas configurée dans cette version"},
        BuiltInTermCase{"Spanish", "Parameter", {}, "Parámetro"},
        BuiltInTermCase{"Spanish", "Value", {}, "Valor"},
        BuiltInTermCase{
            "Spanish", "Never in this period", {}, "No volver a recordármelo en este período"},
        BuiltInTermCase{"Spanish", "Unmetered", {}, "No contabilizado"},
        BuiltInTermCase{"Spanish", "Save to File", {}, "Guardar en archivo"},
        BuiltInTermCase{"Spanish", "Save to file", {}, "Guardar en archivo"},
        BuiltInTermCase{"Spanish",
                        "Your quota has been used by %s. Please choose 'Quota' from the "
                        "popup menu for details.",
                        {"90%"},
                        "Cuota consumida: 90%. Elija «Cuota» en el menú contextual para ver los "
                        "detalles."},
        BuiltInTermCase{"Spanish",
                        "Are you sure you want to reset all statistics for",
                        {},
                        "¿Seguro que desea restablecer todas las estadísticas de"},
        BuiltInTermCase{"Russian", "Test", {}, "Проверить"},
        BuiltInTermCase{"Russian", "More than", {}, "Больше"},
        BuiltInTermCase{"Russian", "Less than", {}, "Меньше"},
        BuiltInTermCase{"Russian", "Daily", {}, "Суточная"},
        BuiltInTermCase{"Russian", "Speed Meter", {}, "Тест скорости"},
        BuiltInTermCase{"Russian",
                        "The speed test service is not configured",
                        {},
                        "Служба теста скорости не настроена"},
        BuiltInTermCase{"Russian", "Hours", {}, "Тариф"},
        BuiltInTermCase{"Japanese", "Speed Meter", {}, "速度テスト"},
        BuiltInTermCase{"Japanese",
                        "The speed test service is not configured",
                        {},
                        "速度テストのサービスが設定されていません"},
        BuiltInTermCase{"Japanese", "Not Configured", {}, "未設定"},
        BuiltInTermCase{"Japanese", "<not configured>", {}, "<未設定>"},
        BuiltInTermCase{"Japanese", "▲ Uploaded", {}, "▲ アップロード量"},
        BuiltInTermCase{"Japanese", "▼ Downloaded", {}, "▼ ダウンロード量"},
        BuiltInTermCase{"Japanese", "Clear all records?", {}, "すべての記録を消去しますか？"},
        BuiltInTermCase{"Japanese",
                        "Are you sure you want to reset all statistics for",
                        {},
                        "すべての統計をリセットする対象:"},
        BuiltInTermCase{"Japanese", "Daily", {}, "日単位"},
        BuiltInTermCase{"Japanese", "Graph data file", {}, "グラフデータファイル"},
        BuiltInTermCase{"Japanese", "Save to File", {}, "ファイルに保存"},
        BuiltInTermCase{"Japanese", "Save to file", {}, "ファイルに保存"},
        BuiltInTermCase{"Chinese (Simplified)", "▲ Uploaded", {}, "▲ 上传量"},
        BuiltInTermCase{"Chinese (Simplified)", "▼ Downloaded", {}, "▼ 下载量"},
        BuiltInTermCase{"Chinese (Simplified)",
                        "Checking for updates is not configured in this build",
                        {},
                        "此版本未配置更新检查"},
        BuiltInTermCase{"Chinese (Simplified)", "Save to File", {}, "保存到文件"},
        BuiltInTermCase{"Chinese (Simplified)", "Save to file", {}, "保存到文件"},
        BuiltInTermCase{"Chinese (Simplified)", "Histogram", {}, "直方图"},
        BuiltInTermCase{"Chinese (Simplified)", "Columns", {}, "分组柱形图"},
        BuiltInTermCase{"Chinese (Traditional)", "▲ Uploaded", {}, "▲ 上傳量"},
        BuiltInTermCase{"Chinese (Traditional)", "Save to File", {}, "儲存至檔案"},
        BuiltInTermCase{"Chinese (Traditional)", "Save to file", {}, "儲存至檔案"},
        BuiltInTermCase{"Chinese (Traditional)", "Columns", {}, "分組柱狀圖"}),
    NamedBy([](const BuiltInTermCase& c) { return std::string(c.language) + "_" + c.key; }));

// Quoted names, question marks and katakana compounds keep one style within a language.
TEST_F(BuiltInLanguages, QuoteNamesAndAskInTheLanguagesOwnStyle) {
    // For each language, the characters that none of its texts may contain: the ASCII apostrophe
    // and double quote, plus the ASCII question mark for the three East Asian languages. Languages
    // not listed get an empty string and so no check.
    const QHash<QString, QString> foreign = {{"German", "'\""},
                                             {"Spanish", "'\""},
                                             {"Russian", "'\""},
                                             {"Japanese", "'\"?"},
                                             {"Chinese (Simplified)", "'\"?"},
                                             {"Chinese (Traditional)", "'\"?"}};
    // Two katakana characters (U+30A0 to U+30FF) with a space between them; no Japanese text may
    // contain this.
    const QRegularExpression spacedKatakana(
        QStringLiteral("[\\x{30A0}-\\x{30FF}] [\\x{30A0}-\\x{30FF}]"));
    for (const TLanguageSection& section : sections) {
        const QString marks = foreign.value(section.Name);
        for (auto it = section.Entries.cbegin(); it != section.Entries.cend(); ++it) {
            for (QChar mark : marks) {
                EXPECT_FALSE(it.value().contains(mark))
                    << section.Name.toStdString() << ": " << it.value().toStdString();
            }
            if (section.Name == "Japanese") {
                EXPECT_FALSE(it.value().contains(spacedKatakana)) << it.value().toStdString();
            }
        }
    }
}

TEST(BuiltInLanguage, ScalesOnlyRussianAndGerman) {
    TLanguage language;
    // The largest scale over all built-in sections, reported even while English is current.
    EXPECT_DOUBLE_EQ(language.MaxWindowScale(), 1.2);
    for (const QString& name : language.GetLanguageNames()) {
        language.SetLanguage(name);
        EXPECT_EQ(language.IsScaled(), name == "Russian" || name == "German") << name.toStdString();
    }
}

TEST(BuiltInLanguage, StartsInEnglishAndSortsTheNames) {
    TLanguage language;
    EXPECT_EQ(language.LanguageName(), "English");
    EXPECT_TRUE(language.IsEnglish());
    const QStringList names = language.GetLanguageNames();
    ASSERT_FALSE(names.isEmpty());
    // Sorted alphabetically, unlike the resource order in kBuiltInOrder.
    EXPECT_EQ(names.front(), "Chinese (Simplified)");
    EXPECT_EQ(names.back(), "Swedish");
}

TEST(BuiltInLanguage, TranslatesAnEllipsisTextInEveryLanguage) {
    TLanguage language;
    const TLanguageSections sections = TLanguage::Parse(TLanguage::BuiltInText());
    for (const TLanguageSection& section : sections) {
        language.SetLanguage(section.Name);
        // The "..." is split off, the rest is translated, and the dots are put back, so German
        // gives "Einstellungen..." for "Settings...".
        EXPECT_EQ(language.Translate("Settings..."), section.Entries.value("Settings") + "...");
    }
}

// The sections other than the one in use are read only when a text is not one of its keys;
// the answers are those of mapping every text back first, which a dictionary loaded from a
// file always does.
TEST(BuiltInLanguage, KeysOfTheLanguageInUseNeedNoOtherSection) {
    const TLanguageSections sections = TLanguage::Parse(TLanguage::BuiltInText());
    // Collects every key and every translated text of every section, so both direct lookups and
    // back-mapped texts are tried.
    QSet<QString> texts;
    for (const TLanguageSection& section : sections)
        for (auto entry = section.Entries.begin(); entry != section.Entries.end(); ++entry)
            texts << entry.key() << entry.value();
    QTemporaryDir dir;
    for (const TLanguageSection& section : sections) {
        // Only the English, German and Japanese sections are written out and compared.
        if (section.Name != "English" && section.Name != "German" && section.Name != "Japanese")
            continue;
        // The same file is truncated and rewritten for each section.
        QFile file(dir.filePath("section.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QString content = "[" + section.Name + "]\n";
        for (auto entry = section.Entries.begin(); entry != section.Entries.end(); ++entry)
            content += entry.key() + "=" + entry.value() + "\n";
        file.write(content.toUtf8());
        file.close();
        // builtIn keeps all sections and reads the others only for texts that are not keys of its
        // current one. loaded has just the one section and maps every text back, so equal answers
        // show that both paths agree.
        TLanguage builtIn, loaded;
        builtIn.SetLanguage(section.Name);
        loaded.LoadFromFile(file.fileName());
        for (const QString& text : texts)
            ASSERT_EQ(builtIn.Translate(text), loaded.Translate(text))
                << section.Name.toStdString() << ": " << text.toStdString();
    }
}

TEST(BuiltInLanguage, ProcessWideDictionaryIsOneObject) {
    // Language() and Instance() must return the same object.
    EXPECT_EQ(&Language(), &TLanguage::Instance());
    EXPECT_EQ(Language().LanguageName(), "English");
    // FreeInstance destroys the object; the next Language() makes a fresh dictionary, which starts
    // in English again.
    TLanguage::FreeInstance();
    EXPECT_EQ(Language().LanguageName(), "English");
    // Freed again so that no instance is left over for the tests that follow.
    TLanguage::FreeInstance();
}

// --- Translate ------------------------------------------------------------------------

struct TranslateCase {
    const char* language;
    const char* text;
    const char* expected;
};

void PrintTo(const TranslateCase& c, std::ostream* os) {
    *os << c.language << ':' << c.text;
}

class Translate : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(Translate, GivesTheCurrentLanguagesText) {
    // The given text replaces the built-in resource, so only English, German and French exist.
    TLanguage language(kSmallBuiltIn);
    language.SetLanguage(GetParam().language);
    ASSERT_EQ(language.LanguageName(), GetParam().language);
    EXPECT_EQ(language.Translate(QString::fromUtf8(GetParam().text)),
              QString::fromUtf8(GetParam().expected));
}

// Lookup is case-sensitive and handles exactly three trailing dots, so "Settings.." and "settings"
// stay as they are, and "..." and "" are unchanged. A text from any section maps back to its key
// and then forward, as with "Einstellungen" in French or "Colorful icon" in English. A key without
// an entry in the current section, such as "%s of %s" in French, gives the key itself.
INSTANTIATE_TEST_SUITE_P(
    Table, Translate,
    ::testing::Values(TranslateCase{"English", "Settings", "Settings"},
                      TranslateCase{"German", "Settings", "Einstellungen"},
                      TranslateCase{"German", "Settings...", "Einstellungen..."},
                      TranslateCase{"German", "Settings..", "Settings.."},
                      TranslateCase{"German", "...", "..."}, TranslateCase{"German", "", ""},
                      TranslateCase{"German", "No such text", "No such text"},
                      TranslateCase{"German", "No such text...", "No such text..."},
                      TranslateCase{"German", "settings", "settings"},
                      TranslateCase{"German", "Einstellungen", "Einstellungen"},
                      TranslateCase{"French", "Einstellungen", "Paramètres"},
                      TranslateCase{"French", "Einstellungen...", "Paramètres..."},
                      TranslateCase{"English", "Paramètres", "Settings"},
                      TranslateCase{"English", "Colourful icon", "Colorful icon"},
                      TranslateCase{"English", "Colorful icon", "Colorful icon"},
                      // "General" is the German for "Main" but stays the key General.
                      TranslateCase{"French", "General", "Général"},
                      TranslateCase{"German", "General", "Allgemein"},
                      TranslateCase{"French", "Allgemein", "Général"},
                      TranslateCase{"French", "Main", "Principal"},
                      TranslateCase{"French", "%s of %s", "%s of %s"},
                      // One text for two keys maps back to the last key in sort order.
                      TranslateCase{"French", "In Datei speichern", "Enregistrer dans un fichier"},
                      // Window scales are no translations.
                      TranslateCase{"German", "120", "120"}),
    NamedBy([](const TranslateCase& c) { return std::string(c.language) + "_" + c.text; }));

TEST(TranslateDelimited, TranslatesEachPartAndKeepsTheDelimiters) {
    TLanguage language(kSmallBuiltIn);
    language.SetLanguage("German");
    // Every part between the delimiters is translated on its own. "*.txt" has no entry and passes
    // through, and the empty parts at "||" stay empty.
    EXPECT_EQ(language.TranslateDelimited("Settings|*.txt|General|*.csv||", '|'),
              "Einstellungen|*.txt|Allgemein|*.csv||");
    EXPECT_EQ(language.TranslateDelimited("", '|'), "");
}

TEST(TranslateFormat, PutsTheArgumentsIntoTheTranslation) {
    TLanguage language(kSmallBuiltIn);
    language.SetLanguage("German");
    // The German "%s von %s" gets the arguments in order.
    EXPECT_EQ(language.TranslateFormat("%s of %s", {"3", "7"}), "3 von 7");
}

TEST(SetLanguage, UnknownNameChangesNothing) {
    TLanguage language(kSmallBuiltIn);
    language.SetLanguage("German");
    // An unknown name keeps German current.
    language.SetLanguage("Klingon");
    EXPECT_EQ(language.LanguageName(), "German");
    EXPECT_FALSE(language.IsEnglish());
    // The names come out sorted, not in section order, where French follows German.
    EXPECT_EQ(Joined(language.GetLanguageNames()), "English, French, German");
}

// --- Placeholders and the checked formatter -------------------------------------------

struct FormatCase {
    const char* format;
    QStringList args;
    const char* expected;
    QStringList placeholders;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.format;
}

class Format : public ::testing::TestWithParam<FormatCase> {};

// Arguments fill the placeholders in order, whatever their type letter. A missing argument becomes
// empty, extra arguments are ignored, and inserted arguments are not scanned again.
TEST_P(Format, SubstitutesInOrderAndNeverReadsPastTheArguments) {
    EXPECT_EQ(FormatText(GetParam().format, GetParam().args), GetParam().expected);
    EXPECT_EQ(Joined(FormatPlaceholders(GetParam().format)), Joined(GetParam().placeholders));
}

// Worked cases: "%s of %s" with one argument gives "1 of ". A lone trailing "%" stays, and "%%"
// becomes "%" without counting as a placeholder. Flags, width, precision and an index, as in
// "%-8.2f" or "%0:s", are all part of one placeholder. An argument "%d" or "%s%s" is copied
// literally.
INSTANTIATE_TEST_SUITE_P(
    Table, Format,
    ::testing::Values(
        FormatCase{"%s (%d days left)", {"June", "4"}, "June (4 days left)", {"%s", "%d"}},
        FormatCase{"Display %u", {"2"}, "Display 2", {"%u"}},
        FormatCase{"%s of %s", {"1"}, "1 of ", {"%s", "%s"}},
        FormatCase{"%s", {"a", "b"}, "a", {"%s"}},
        FormatCase{"Window opacity, %", {}, "Window opacity, %", {}},
        FormatCase{"100%% sure %s", {"%d"}, "100% sure %d", {"%s"}},
        FormatCase{"%-8.2f|%0:s|%x", {"1", "2", "3"}, "1|2|3", {"%-8.2f", "%0:s", "%x"}},
        FormatCase{"[%s]", {"%s%s"}, "[%s%s]", {"%s"}}),
    NamedBy(&FormatCase::format));

// --- Window scale ---------------------------------------------------------------------

struct ScaleCase {
    // A null value means the section has no WindowScale line at all.
    const char* value;
    double expected;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << (c.value ? c.value : "none");
}

class WindowScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(WindowScale, IsAWholePercentageFrom100To200) {
    const QString entry =
        GetParam().value ? QStringLiteral("WindowScale=%1\n").arg(GetParam().value) : QString();
    // There is one section only, so its scale is also the maximum.
    TLanguage language("[Klingon]\n" + entry + "Settings=Settings\n");
    ASSERT_EQ(language.LanguageName(), "Klingon");
    EXPECT_DOUBLE_EQ(language.WindowScale(), GetParam().expected);
    EXPECT_DOUBLE_EQ(language.MaxWindowScale(), GetParam().expected);
    EXPECT_EQ(language.IsScaled(), GetParam().expected > 1.0);
}

// A whole number from 100 to 200 is a percentage, so 150 gives 1.5. Anything else (99, 201, 120.5,
// a word, a blank or no line) counts as 1.0.
INSTANTIATE_TEST_SUITE_P(Table, WindowScale,
                         ::testing::Values(ScaleCase{"150", 1.5}, ScaleCase{"99", 1.0},
                                           ScaleCase{"201", 1.0}, ScaleCase{"word", 1.0},
                                           ScaleCase{"100", 1.0}, ScaleCase{"200", 2.0},
                                           ScaleCase{"120.5", 1.0}, ScaleCase{" ", 1.0},
                                           ScaleCase{nullptr, 1.0}),
                         NamedBy(&ScaleCase::value));

TEST(MaxWindowScale, IsTheLargestOverAllSections) {
    TLanguage language(kSmallBuiltIn);
    EXPECT_DOUBLE_EQ(language.WindowScale(), 1.0);
    // The maximum is German's 120, taken while English is current.
    EXPECT_DOUBLE_EQ(language.MaxWindowScale(), 1.2);
}

// --- Parse ----------------------------------------------------------------------------

TEST(Parse, ReadsTheFileFormat) {
    // The input starts with a BOM and a line before any section, ends one line with a bare "\r",
    // and mixes comments, a line without "=", an empty line, an empty key and a header with a
    // trailing space.
    const TLanguageSections sections =
        TLanguage::Parse(QStringLiteral("\uFEFFstray=line before any section\n"
                                        "[Klingon]\r"
                                        "; comment=not an entry\r\n"
                                        "  Settings =  tlh = Settings\t\n"
                                        "no equals sign here\n"
                                        "\n"
                                        "=no key\n"
                                        "[Vulcan] \n"
                                        "Main=\x01Vulcan Main \n"));
    // The stray line before the first header is dropped, and no section is made for it.
    ASSERT_EQ(NamesInOrder(sections), "Klingon, Vulcan");
    // Splitting happens at the first '=' and both sides are trimmed. The comment, the line without
    // "=", the empty line and the empty key add nothing.
    EXPECT_EQ(sections[0].Entries, (QHash<QString, QString>{{"Settings", "tlh = Settings"}}));
    // The header's trailing space is trimmed, and the value loses its leading control character
    // and trailing space.
    EXPECT_EQ(sections[1].Entries, (QHash<QString, QString>{{"Main", "Vulcan Main"}}));
}

TEST(Parse, RefusesDuplicates) {
    // Refuses both a key repeated within a section and a repeated section name.
    for (const char* text : {"[A]\nx=1\nx=2\n", "[A]\nx=1\n[A]\ny=2\n"}) {
        try {
            TLanguage::Parse(text);
            ADD_FAILURE() << text;
        } catch (const EVelquarError& e) {
            EXPECT_EQ(e.Message(), "Duplicates not allowed in dictionary");
        }
    }
}

// --- LoadFromFile ---------------------------------------------------------------------

class LoadFromFile : public ::testing::Test {
protected:
    // Every test starts from the small built-in set with German current, the state that
    // ExpectRefused checks for.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        language.SetLanguage("German");
    }

    QString Write(const QByteArray& content) {
        // Each call writes a new numbered file, so a test can write several files without
        // overwriting one.
        const QString path = dir.filePath(QStringLiteral("lang%1.ini").arg(++files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile is closed and flushed when it goes out of scope at the return.
        file.write(content);
        return path;
    }

    void ExpectFailure(const QString& path, const QString& message) {
        try {
            language.LoadFromFile(path);
            ADD_FAILURE() << "loaded " << path.toStdString();
        } catch (const EVelquarError& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }

    // Loading fails with the message and leaves the built-in languages, German current.
    void ExpectRefused(const QString& path, const QString& message) {
        ExpectFailure(path, message);
        EXPECT_EQ(Joined(language.GetLanguageNames()), "English, French, German");
        EXPECT_EQ(language.LanguageName(), "German");
        EXPECT_EQ(language.Translate("Settings"), "Einstellungen");
    }

    QTemporaryDir dir;
    int files = 0;
    TLanguage language{kSmallBuiltIn};
};

TEST_F(LoadFromFile, OneSectionReplacesTheBuiltInLanguages) {
    // The file starts with the UTF-8 BOM bytes and uses CRLF line ends.
    language.LoadFromFile(Write("\xEF\xBB\xBF[Klingon]\r\nWindowScale=150\r\nSettings=tlhIn\r\n"));
    EXPECT_EQ(language.LanguageName(), "Klingon");
    EXPECT_EQ(Joined(language.GetLanguageNames()), "Klingon");
    EXPECT_EQ(language.Translate("Settings..."), "tlhIn...");
    // The section has no "Main" entry, so the key itself is returned.
    EXPECT_EQ(language.Translate("Main"), "Main");
    // Texts already shown in a built-in language still map back.
    EXPECT_EQ(language.Translate("Einstellungen"), "tlhIn");
    // 150 in the file gives a scale of 1.5.
    EXPECT_DOUBLE_EQ(language.WindowScale(), 1.5);
    // German no longer exists after the load, so the name is ignored.
    language.SetLanguage("German");
    EXPECT_EQ(language.LanguageName(), "Klingon");
}

TEST_F(LoadFromFile, SectionNamedLikeTheCurrentLanguageBecomesCurrent) {
    language.LoadFromFile(Write("[German]\nWindowScale=100\nSettings=Optionen\n"));
    // Because the section carries the current name, German stays current but with the file's
    // texts.
    EXPECT_EQ(language.LanguageName(), "German");
    EXPECT_EQ(language.Translate("Settings"), "Optionen");
}

TEST_F(LoadFromFile, MissingWindowScaleCountsAs100) {
    language.LoadFromFile(Write("[Klingon]\nSettings=tlhIn\n"));
    EXPECT_DOUBLE_EQ(language.WindowScale(), 1.0);
    EXPECT_FALSE(language.IsScaled());
    // Only the loaded section counts for the maximum now, so built-in German's 1.2 no longer
    // applies.
    EXPECT_DOUBLE_EQ(language.MaxWindowScale(), 1.0);
}

TEST_F(LoadFromFile, EntriesWithOtherPlaceholdersOrNoTextFallBackToEnglish) {
    language.LoadFromFile(Write("[Klingon]\n"
                                "%s of %s=%d vo' %s\n"
                                "Display %u=%u %s\n"
                                "Settings=\n"
                                "Main=Main %s\n"
                                "General=%%\n"));
    // The placeholders differ (%d against %s), so the entry is dropped and the English key is
    // used.
    EXPECT_EQ(language.Translate("%s of %s"), "%s of %s");
    EXPECT_EQ(language.TranslateFormat("%s of %s", {"1", "2"}), "1 of 2");
    // "%u %s" has one placeholder more than "Display %u".
    EXPECT_EQ(language.TranslateFormat("Display %u", {"2"}), "Display 2");
    // An empty value falls back to the key as well.
    EXPECT_EQ(language.Translate("Settings"), "Settings");
    // "Main %s" adds a placeholder that the key lacks.
    EXPECT_EQ(language.Translate("Main"), "Main");
    // "%%" is not a placeholder, so both lists are empty and the entry is kept as written.
    EXPECT_EQ(language.Translate("General"), "%%");
}

struct RefusedFile {
    const char* label;
    const char* content;
    const char* message;
};

void PrintTo(const RefusedFile& c, std::ostream* os) {
    *os << c.label;
}

class LoadFromFileRefused : public LoadFromFile,
                            public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(LoadFromFileRefused, ChangesNothing) {
    ExpectRefused(Write(GetParam().content), GetParam().message);
}

// Two sections, none, an empty file and a repeated key are all refused, each with the message
// shown.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadFromFileRefused,
    ::testing::Values(
        RefusedFile{"TwoSections", "[Klingon]\nSettings=tlhIn\n[Vulcan]\nSettings=V\n",
                    "Language file must contain one section"},
        RefusedFile{"NoSection", "Settings=tlhIn\n", "Language file must contain one section"},
        RefusedFile{"Empty", "", "Language file must contain one section"},
        RefusedFile{"DuplicateKey", "[Klingon]\nSettings=tlhIn\nSettings=x\n",
                    "Duplicates not allowed in dictionary"}),
    ParamName());

TEST_F(LoadFromFile, UnreadableFileChangesNothing) {
    const QString missing = dir.filePath("missing.ini");
    try {
        language.LoadFromFile(missing);
        ADD_FAILURE();
    } catch (const EVelquarError& e) {
        // The message is only checked to be non-empty.
        EXPECT_FALSE(e.Message().isEmpty());
    }
    EXPECT_EQ(language.LanguageName(), "German");
    EXPECT_EQ(language.GetLanguageNames().size(), 3);
}

TEST_F(LoadFromFile, LoadBuiltInBringsTheLanguagesBack) {
    language.LoadFromFile(Write("[Klingon]\nSettings=tlhIn\n"));
    // There is no built-in Klingon, so English becomes current.
    language.LoadBuiltIn();
    EXPECT_EQ(language.GetLanguageNames().size(), 3);
    EXPECT_EQ(language.LanguageName(), "English");
    language.LoadFromFile(Write("[French]\nSettings=Réglages\n"));
    language.LoadBuiltIn();
    // French has a built-in section, so it stays current and the built-in text replaces the file's
    // "Réglages".
    EXPECT_EQ(language.LanguageName(), "French");
    EXPECT_EQ(language.Translate("Settings"), "Paramètres");
}

// A refused file after a user's file brings the built-in languages back; the user's language
// stays current where a built-in section bears its name, else English.
TEST_F(LoadFromFile, RefusedFileAfterAUsersFileRestoresTheBuiltInLanguages) {
    const struct {
        const char* UsersFile;
        const char* Current;
        const char* Settings;
    } cases[] = {{"[Klingon]\nSettings=tlhIn\n", "English", "Settings"},
                 {"[French]\nSettings=Options\n", "French", "Paramètres"}};
    for (const auto& c : cases) {
        language.LoadFromFile(Write(c.UsersFile));
        // A file with two sections is refused after a user's file was loaded.
        ExpectFailure(Write("[Klingon]\nSettings=tlhIn\n[Vulcan]\nSettings=V\n"),
                      "Language file must contain one section");
        EXPECT_EQ(Joined(language.GetLanguageNames()), "English, French, German") << c.UsersFile;
        EXPECT_EQ(language.LanguageName(), c.Current) << c.UsersFile;
        EXPECT_EQ(language.Translate("Settings"), QString::fromUtf8(c.Settings)) << c.UsersFile;
        // Built-in German must be reachable again after the restore.
        language.SetLanguage("German");
        EXPECT_EQ(language.Translate("Settings"), "Einstellungen") << c.UsersFile;
    }
}

// --- Threads --------------------------------------------------------------------------

TEST(LanguageThreads, ReadersSeeOneWholeLanguageWhileItChanges) {
    TLanguage language(kSmallBuiltIn);
    QTemporaryDir dir;
    const QString file = dir.filePath("klingon.ini");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("[Klingon]\nSettings=tlhIn\n");
    }
    // Every complete state gives one of these: English, German, French, or Klingon from the file.
    // A reader that saw a half-changed dictionary would get something else.
    const QSet<QString> valid = {"Settings...", "Einstellungen...", "Paramètres...", "tlhIn..."};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // Four threads call Translate while the main thread changes the dictionary, and the
            // test takes no lock, so TLanguage has to guard its own state.
            while (!stop)
                if (!valid.contains(language.Translate("Einstellungen...")))
                    ++wrong;
        });
    // Alternates between German and French. Every tenth round also loads the Klingon file and then
    // the built-in set, which falls back to English because no built-in Klingon exists.
    for (int round = 0; round < 300; ++round) {
        language.SetLanguage(round % 2 ? "German" : "French");
        if (round % 10 == 0) {
            language.LoadFromFile(file);
            language.LoadBuiltIn();
        }
    }
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    // Counts every reader result outside the valid set.
    EXPECT_EQ(wrong, 0);
}

} // namespace
