#include "Core.PeerNames.h"

#include "Core.Lang.h"
#include "OSUtil.h"

#include <QHash>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

namespace {

// Shown as nothing, or as no more than a blank: besides the blanks, the invisible, format and
// control characters, the symbols and the filler whose glyph is empty.
bool Unseen(char32_t c) {
    const auto type = UCharCategory(u_charType(UChar32(c)));
    return u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           type == U_FORMAT_CHAR || type == U_CONTROL_CHAR || u_isUWhiteSpace(UChar32(c)) ||
           c == U'\u2800' || c == U'\U0001D159' || c == U'\U00016FE4';
}

template <class Drop> QString Without(const QString& text, Drop drop) {
    QList<uint> characters = text.toUcs4();
    characters.removeIf([&](uint c) { return drop(char32_t(c)); });
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                             characters.size());
}

struct TCheckerClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Used by every thread: a configured checker only reads its data.
const USpoofChecker* Checker() {
    static const std::unique_ptr<USpoofChecker, TCheckerClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        if (U_FAILURE(status)) {
            uspoof_close(opened);
            opened = nullptr;
        }
        return std::unique_ptr<USpoofChecker, TCheckerClose>(opened);
    }();
    return checker.get();
}

// The text as the characters it is confused with; the text itself without the checker.
QString Skeleton(const QString& text) {
    const USpoofChecker* checker = Checker();
    if (!checker || text.isEmpty())
        return text;
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uspoof_getSkeleton(checker, 0, source, int32_t(text.size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return text;
    QString skeleton(length, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    uspoof_getSkeleton(checker, 0, source, int32_t(text.size()),
                       reinterpret_cast<UChar*>(skeleton.data()), length, &status);
    return U_FAILURE(status) ? text : skeleton;
}

// A name reduced to how it looks, in two ways: folded to one case before and after the
// skeleton, so that a capital confused with a letter of no small twin (Cyrillic Т, T) and a
// capital whose skeleton differs from its small letter's (I, l) are both caught. Each is taken
// of the name as received and of its compatibility form (full-width letters as plain ones),
// since that form can turn a look-alike into a letter of another skeleton (Ϲ into Σ).
struct TNameKeys {
    QString FoldedFirst[2], SkeletonFirst[2];

    explicit TNameKeys(const QString& name) {
        const QString received = Without(name, Unseen);
        const QString forms[2] = {
            received, Without(received.normalized(QString::NormalizationForm_KC), Unseen)};
        for (int i = 0; i < 2; ++i) {
            FoldedFirst[i] = Skeleton(forms[i].toCaseFolded());
            SkeletonFirst[i] = Skeleton(Skeleton(forms[i]).toCaseFolded());
        }
    }
    bool LookAlike(const TNameKeys& other) const {
        const auto shared = [](const QString(&mine)[2], const QString(&theirs)[2]) {
            return std::any_of(std::begin(mine), std::end(mine), [&](const QString& key) {
                return key == theirs[0] || key == theirs[1];
            });
        };
        return shared(FoldedFirst, other.FoldedFirst) || shared(SkeletonFirst, other.SkeletonFirst);
    }
};

// The keys of the names every announcement is held against (this computer's, those kept),
// made once: a flood of announcements makes only the keys of the names it brings.
TNameKeys KnownKeys(const QString& name) {
    static std::mutex mutex;
    static QHash<QString, TNameKeys> known;
    std::lock_guard guard(mutex);
    if (const auto found = known.constFind(name); found != known.cend())
        return *found;
    if (known.size() >= 64)
        known.clear();
    return *known.insert(name, TNameKeys(name));
}

} // namespace

bool IsBlankPeerName(const QString& name) {
    return Without(name, Unseen).isEmpty();
}

bool LooksLikeAnother(const QString& name, const QStringList& others) {
    const TNameKeys keys(name);
    return std::any_of(others.begin(), others.end(), [&](const QString& other) {
        return other != name && keys.LookAlike(KnownKeys(other));
    });
}

bool NamesThisComputer(const QString& name) {
    const QString label = QStringLiteral("This Computer");
    const QString own = TOSUtil::Instance().ComputerName();
    const QStringList names = {label, Language().Translate(label), own};
    const TNameKeys keys(name);
    return std::any_of(names.begin(), names.end(), [&](const QString& other) {
        return !IsBlankPeerName(other) && keys.LookAlike(KnownKeys(other));
    });
}

QString PeerDisplayName(const QString& name) {
    return Without(name,
                   [](char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_BIDI_CONTROL); });
}
