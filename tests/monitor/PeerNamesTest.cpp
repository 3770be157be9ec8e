// Peers' computer names told apart by how they look.
#include "Core.Lang.h"
#include "Core.PeerNames.h"
#include "OSUtil.h"

#include <gtest/gtest.h>

namespace {

// The values index kVerdicts, so their order must stay the same as that array's strings.
enum TVerdict { vAccepted, vBlank, vThisComputer, vLooksLikeKept };

// Indexed by TVerdict; comparing these strings makes a failing case print both verdicts by name
// rather than as numbers.
const char* const kVerdicts[] = {"accepted", "blank", "this computer", "like a kept name"};

// In the order the synchroniser refuses them.
TVerdict Verdict(const QString& name, const QStringList& kept) {
    if (IsBlankPeerName(name))
        return vBlank;
    // Reached only by names that are not blank; a name that both names this computer and looks
    // like a kept one is reported as this computer.
    if (NamesThisComputer(name))
        return vThisComputer;
    // Reached only when neither check above matched; the cases expect the exact kept name
    // ("office-pc" against {"office-pc"}) to be accepted and only its look-alikes to be refused.
    return LooksLikeAnother(name, kept) ? vLooksLikeKept : vAccepted;
}

// This computer's name with its Latin letters that have a Cyrillic twin swapped for it, or
// in full-width letters when it has none.
QString OwnNameLookAlike() {
    const QString own = TOSUtil::Instance().ComputerName();
    // The two strings pair by position: latin[i] is replaced by cyrillic[i], and both hold 17
    // characters, so an index found in the first is always valid in the second.
    const QString latin = QStringLiteral("aceopxyACEHKMOPTX"),
                  cyrillic = QStringLiteral("асеорхуАСЕНКМОРТХ");
    // A copy, so that own stays unchanged for the comparison below.
    QString twin = own;
    for (QChar& c : twin)
        if (const qsizetype at = latin.indexOf(c); at >= 0)
            c = cyrillic[at];
    if (twin != own)
        return twin;
    // Printable ASCII 0x21 to 0x7E is shifted into the full-width block by adding 0xFEE0, so '1'
    // (0x31) becomes U+FF11; the blank 0x20 is left as it is.
    for (QChar& c : twin)
        if (c.unicode() > 0x20 && c.unicode() < 0x7F)
            c = QChar(c.unicode() - 0x20 + 0xFF00);
    return twin;
}

// One expectation; Kept defaults to empty and Language to English, so most rows in the table give
// only the first three fields.
struct TNameCase {
    const char* Why;
    QString Name;
    TVerdict Verdict;
    QStringList Kept = {};
    const char* Language = "English";
};

// Each case is checked under its own language, because whether a name is this computer's label
// depends on the language set.
TEST(PeerNames, LookAlikesAreToldByTheirSkeleton) {
    const QString own = TOSUtil::Instance().ComputerName();
    const QStringList office = {QStringLiteral("office-pc")}, kitchen = {QStringLiteral("Kitchen")};
    const TNameCase cases[] = {
        {"the label", QStringLiteral("This Computer"), vThisComputer},
        {"another case", QStringLiteral("this computer"), vThisComputer},
        {"more blanks", QStringLiteral(" This   Computer "), vThisComputer},
        {"no blank", QStringLiteral("ThisComputer"), vThisComputer},
        {"zero-width space", QStringLiteral("This \u200BComputer"), vThisComputer},
        {"no-break space", QStringLiteral("This\u00A0Computer"), vThisComputer},
        {"Cyrillic Te", QStringLiteral("\u0422his Computer"), vThisComputer},
        {"Cyrillic Es", QStringLiteral("This \u0421omputer"), vThisComputer},
        {"Cyrillic o", QStringLiteral("This C\u043Emputer"), vThisComputer},
        {"r and n for m", QStringLiteral("This Cornputer"), vThisComputer},
        {"full-width letters", QStringLiteral("\uFF34\uFF48\uFF49\uFF53 Computer"), vThisComputer},
        {"combining grapheme joiner", QStringLiteral("This Com\u034Fputer"), vThisComputer},
        {"Hangul filler for the blank", QStringLiteral("This\u3164Computer"), vThisComputer},
        {"Hangul filler after", QStringLiteral("This Computer\u3164"), vThisComputer},
        {"left-to-right mark", QStringLiteral("\u200EThis Computer"), vThisComputer},
        // Their compatibility forms are Greek sigmas, whose skeleton is no longer a c.
        {"lunate sigma capital", QStringLiteral("This \u03F9omputer"), vThisComputer},
        {"lunate sigma", QStringLiteral("this \u03F2omputer"), vThisComputer},
        {"Braille blank for the blank", QStringLiteral("This\u2800Computer"), vThisComputer},
        {"null notehead for the blank", QStringLiteral("This\U0001D159Computer"), vThisComputer},
        {"own name", own, vThisComputer},
        {"own name in capitals", own.toUpper(), vThisComputer},
        {"own name and a joiner", own + QStringLiteral("\u200D"), vThisComputer},
        {"own name look-alike", OwnNameLookAlike(), vThisComputer},
        {"Russian label with a Latin o",
         QStringLiteral("\u042D\u0442\u043E\u0442 "
                        "к\u006Fмпьютер"),
         vThisComputer,
         {},
         "Russian"},
        {"German label with a Cyrillic o",
         QStringLiteral("Dieser C\u043Emputer"),
         vThisComputer,
         {},
         "German"},
        {"German label in English", QStringLiteral("Dieser Computer"), vAccepted},
        // Only what the override does is taken away: the rest reads backwards.
        {"right-to-left override", QStringLiteral("\u202EretupmoC sihT"), vAccepted},
        {"empty", QString(), vBlank},
        {"blanks", QStringLiteral("   "), vBlank},
        {"zero-width space", QStringLiteral("\u200B"), vBlank},
        {"ideographic space and filler", QStringLiteral("\u3000\u3164"), vBlank},
        {"bidi controls", QStringLiteral("\u202E\u2066\u2069"), vBlank},
        {"Braille blank", QStringLiteral("\u2800"), vBlank},
        {"null notehead", QStringLiteral("\U0001D159"), vBlank},
        {"Khitan filler and Braille blanks", QStringLiteral("\u2800\U00016FE4\u2800"), vBlank},
        {"control characters", QStringLiteral("\u0007\u001B\u0090"), vBlank},
        {"kept and a Braille blank", QStringLiteral("Kitchen\u2800"), vLooksLikeKept, kitchen},
        {"kept and a null notehead", QStringLiteral("Kit\U0001D159chen"), vLooksLikeKept, kitchen},
        {"kept and a control character", QStringLiteral("Kitchen\u0007"), vLooksLikeKept, kitchen},
        {"kept with a lunate sigma", QStringLiteral("Kit\u03F2hen"), vLooksLikeKept, kitchen},
        {"kept itself", QStringLiteral("office-pc"), vAccepted, office},
        {"kept with a zero-width space", QStringLiteral("office\u200B-pc"), vLooksLikeKept, office},
        {"kept with a soft hyphen", QStringLiteral("office-\u00ADpc"), vLooksLikeKept, office},
        {"kept in capitals", QStringLiteral("OFFICE-PC"), vLooksLikeKept, office},
        {"kept with a hyphen look-alike", QStringLiteral("office\u2010pc"), vLooksLikeKept, office},
        {"kept with Cyrillic o", QStringLiteral("\u043Effice-pc"), vLooksLikeKept, office},
        {"another name", QStringLiteral("office-pc2"), vAccepted, office},
        {"a blank for the hyphen", QStringLiteral("office pc"), vAccepted, office},
        {"a name of its own", QStringLiteral("This Computer 2"), vAccepted, office},
        {"own name and more", own + QStringLiteral("-2"), vAccepted},
        {"Greek", QStringLiteral("\u03B3\u03C1\u03B1\u03C6\u03B5\u03AF\u03BF"), vAccepted, office},
        {"Greek with a sigma", QStringLiteral("\u03A3\u03BF\u03C6\u03AF\u03B1"), vAccepted,
         kitchen},
    };
    // Every case runs, even after a failure, so one run reports all the verdicts that differ.
    for (const TNameCase& c : cases) {
        Language().SetLanguage(QString::fromLatin1(c.Language));
        const TVerdict verdict = Verdict(c.Name, c.Kept);
        // The message names the case and its name, so duplicate Why labels such as "zero-width
        // space" are still told apart.
        EXPECT_STREQ(kVerdicts[verdict], kVerdicts[c.Verdict])
            << c.Why << ": " << c.Name.toStdString();
    }
    // Restores English whatever the cases set, since the language is shared state that later tests
    // read.
    Language().SetLanguage(QStringLiteral("English"));
}

// No bidirectional control reaches the screen; every other character stays.
TEST(PeerNames, DisplayNamesHoldNoBidiControls) {
    // Each case pairs a name with the text expected on screen.
    const struct {
        QString Name, Shown;
    } cases[] = {
        {QStringLiteral("\u202EretupmoC sihT"), QStringLiteral("retupmoC sihT")},
        {QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De\u202Ef"), QStringLiteral("abcdef")},
        {QStringLiteral("\u2066x\u2067y\u2068z\u2069"), QStringLiteral("xyz")},
        {QStringLiteral("\u200Eo\u200Fk\u061C"), QStringLiteral("ok")},
        {QStringLiteral("office\u200B-pc\u00AD"), QStringLiteral("office\u200B-pc\u00AD")},
        {QStringLiteral("\u05E9\u05DC\u05D5\u05DD \U0001F600"),
         QStringLiteral("\u05E9\u05DC\u05D5\u05DD \U0001F600")},
    };
    // The cases expect U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F and U+061C to be
    // dropped, while zero-width space, soft hyphen, Hebrew letters and an emoji outside the Basic
    // Multilingual Plane stay.
    for (const auto& c : cases)
        EXPECT_EQ(PeerDisplayName(c.Name), c.Shown) << c.Name.toStdString();
}

} // namespace
