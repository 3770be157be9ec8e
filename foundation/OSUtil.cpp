/*
 * Holds the platform-neutral half of TOSUtil and THotKeyGrabber. The process-wide TOSUtil is made
 * lazily by NewOSUtil behind a function-local slot, and FreeInstance empties that slot. SetHotKey
 * splits a shortcut word into a key byte and modifier bits, then hands over to the platform's
 * Register.
 */
#include "OSUtil.h"

namespace {

std::unique_ptr<TOSUtil>& InstanceSlot() {
    static std::unique_ptr<TOSUtil> instance;
    return instance;
}

} // namespace

TOSUtil& TOSUtil::Instance() {
    auto& instance = InstanceSlot();
    if (!instance)
        instance = NewOSUtil();
    return *instance;
}

void TOSUtil::FreeInstance() {
    InstanceSlot().reset();
}

QString TOSUtil::ConfigPath(const QString& first, const QString& second) {
    QString path = Instance().ConfigDir();
    for (const QString& part : {first, second})
        if (!part.isEmpty())
            path += QLatin1Char('/') + part;
    return path;
}

void THotKeyGrabber::SetHotKey(uint16_t shortCut) {
    fShortCut = shortCut;
    // The low byte is the key. For example, 0x6041 gives key 0x41 with Ctrl (0x4000) and Shift
    // (0x2000), so fModifiers becomes kShift | kCtrl = 5.
    fKey = shortCut & 0xFF;
    fModifiers = 0;
    const std::pair<uint16_t, uint8_t> bits[] = {
        {kShiftBit, kShift}, {kAltBit, kAlt}, {kCtrlBit, kCtrl}, {kMetaBit, kMeta}};
    for (auto [shortCutBit, modifier] : bits)
        if (shortCut & shortCutBit)
            fModifiers |= modifier;
    // Runs after all three fields are set, so Register sees the new key and modifiers.
    Register();
}

void THotKeyGrabber::DoHotKey() {
    Guarded([this] {
        if (OnHotKey)
            OnHotKey(*this);
    });
}

bool THotKeyGrabber::IsSupported() {
    return PlatformHotKeysSupported();
}
