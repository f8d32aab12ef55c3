#pragma once

// The settings section's user texts (AppStrings.settings in QML).

#include <QVariantMap>

namespace paxlume {

namespace settings_texts {
inline constexpr auto kStartAtLoginFailed = "Unable to update the Linux login setting.";
inline constexpr auto kUnpair = "Unpair";
// The accessible name of a paired device's "Unpair" button; %1 is the device's name.
inline constexpr auto kUnpairDevice = "Unpair %1";
} // namespace settings_texts

QVariantMap settingsTexts();

} // namespace paxlume
