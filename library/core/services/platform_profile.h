#pragma once

#include <QLatin1StringView>
#include <QString>

namespace paxlume {

class PlatformProfile {
public:
    PlatformProfile() = delete;

    // The platform label this device announces to its peers.
    static constexpr QLatin1StringView kLocalPlatformLabel {"Linux"};
    // The display name of a device that has not been named yet.
    static constexpr QLatin1StringView kDefaultDisplayName {"Linux"};

    // A desktop owns its own pause state; the labels are compared trimmed and in lower case.
    static bool isDesktopPlatformLabel(const QString &label);
};

} // namespace paxlume
