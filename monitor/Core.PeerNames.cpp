#include "Core.PeerNames.h"

#include "Core.Lang.h"
#include "OSUtil.h"

#include <QHash>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

namespace {

// Shown as nothing, or as no more than a blank.
bool Unseen(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_charType(UChar32(c)) == U_FORMAT_CHAR || u_isUWhiteSpace(UChar32(c));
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
// capital whose skeleton differs from its small letter's (I, l) are both caught.
struct TNameKeys {
    QString FoldedFirst, SkeletonFirst;

    explicit TNameKeys(const QString& name) {
        const QString visible = Without(name, Unseen).normalized(QString::NormalizationForm_KC);
        FoldedFirst = Skeleton(visible.toCaseFolded());
        SkeletonFirst = Skeleton(Skeleton(visible).toCaseFolded());
    }
    bool LookAlike(const TNameKeys& other) const {
        return FoldedFirst == other.FoldedFirst || SkeletonFirst == other.SkeletonFirst;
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
