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
