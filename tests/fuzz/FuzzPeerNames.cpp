// Computer names peers announce, held against a kept name (the input's first line, when it
// has more than one) and this computer's: a name let in must not have ICU's confusable
// skeleton of a name refused, as received or folded to one case.
#include "Core.PeerNames.h"
#include "FuzzCheck.h"
#include "OSUtil.h"

#include <cstddef>
#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

namespace {

icu::UnicodeString IcuText(const QString& text) {
    return {reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size())};
}

icu::UnicodeString Folded(const icu::UnicodeString& text) {
    icu::UnicodeString folded;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
        folded.append(u_foldCase(text.char32At(i), U_FOLD_CASE_DEFAULT));
    return folded;
}

icu::UnicodeString Skeleton(const icu::UnicodeString& text) {
    static USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        FuzzCheck(U_SUCCESS(status));
        return opened;
    }();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0, text, skeleton, &status);
    FuzzCheck(U_SUCCESS(status));
    return skeleton;
}

bool LookAlike(const QString& one, const QString& other) {
    const icu::UnicodeString a = IcuText(one), b = IcuText(other);
    return Skeleton(a) == Skeleton(b) || Skeleton(Folded(a)) == Skeleton(Folded(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype cut = input.indexOf(u'\n');
    const QString kept = cut < 0 ? QStringLiteral("Kitchen") : input.left(cut);
    const QString name = input.mid(cut + 1);
    if (IsBlankPeerName(name) || NamesThisComputer(name) || LooksLikeAnother(name, {kept}))
        return 0;
    FuzzCheck(name == kept || !LookAlike(name, kept));
    for (const QString& refused :
         {QStringLiteral("This Computer"), TOSUtil::Instance().ComputerName()})
        FuzzCheck(!LookAlike(name, refused));
    return 0;
}
