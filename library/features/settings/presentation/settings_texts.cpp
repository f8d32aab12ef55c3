#include "features/settings/presentation/settings_texts.h"

namespace paxlume {

QVariantMap settingsTexts()
{
    using namespace settings_texts;
    return {
        {QStringLiteral("startAtLoginFailed"), QString::fromUtf8(kStartAtLoginFailed)},
        {QStringLiteral("unpair"), QString::fromUtf8(kUnpair)},
        {QStringLiteral("unpairDevice"), QString::fromUtf8(kUnpairDevice)},
    };
}

} // namespace paxlume
