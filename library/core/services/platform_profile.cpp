/*
 * Matches a platform label against four fixed desktop names, so " MacOS " counts as one and "ios"
 * does not.
 */
#include "core/services/platform_profile.h"

namespace paxlume {

bool PlatformProfile::isDesktopPlatformLabel(const QString &label)
{
    const QString value = label.trimmed().toLower();
    return value == QLatin1StringView("macos") || value == QLatin1StringView("windows")
        || value == QLatin1StringView("linux") || value == QLatin1StringView("desktop");
}

} // namespace paxlume
