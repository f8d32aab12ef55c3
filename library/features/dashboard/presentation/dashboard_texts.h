#pragma once

// The texts of the dashboard (heading, chips, navigation bar) and of the window-wide drop zone.

#include <QVariantMap>

namespace paxlume::dashboard_texts {

inline constexpr auto kSyncTitle = "Send and receive clipboard and files.";
inline constexpr auto kSyncSubtitle = "Send a file or the current clipboard to a trusted device, "
                                      "and review incoming clipboard updates and file approvals "
                                      "here.";
inline constexpr auto kHistoryTitle = "History";
inline constexpr auto kHistorySubtitle
    = "Clipboard updates, pending approvals, and completed transfers appear here.";
inline constexpr auto kPairingTitle = "Pairing";
inline constexpr auto kPairingSubtitle = "Start pairing from one device, then approve it on the "
                                         "other. Status updates in real time.";
inline constexpr auto kSettingsTitle = "Settings";
inline constexpr auto kSettingsSubtitle
    = "Change preferences, check permissions, and manage your devices.";

inline constexpr auto kClearHistory = "Clear history";
// %1: the number of connected devices.
inline constexpr auto kConnected = "%1 connected";
inline constexpr auto kPaused = "Paused";
inline constexpr auto kLive = "Live";

inline constexpr auto kNavigationSync = "Sync";
inline constexpr auto kNavigationHistory = "History";
inline constexpr auto kNavigationPairing = "Pair";
inline constexpr auto kNavigationSettings = "Settings";
inline constexpr auto kNavigationLabel = "Sections";

inline constexpr auto kDropTitle = "Drop files or folders anywhere";
inline constexpr auto kDropSubtitle
    = "Paxlume will stage each file right away and let you choose a trusted device next.";
inline constexpr auto kFinishSetupFirst = "Finish setup before sending files.";
inline constexpr auto kOpenToChooseDevice = "File ready. Open Paxlume to choose a device.";
// "File ready. Pair a device to send it." and its plural are the sync section's
// (sync_texts::kFileReadyPairDevice, kFilesReadyPairDevice).

} // namespace paxlume::dashboard_texts

namespace paxlume {
// The texts above by camelCase key (the constant's name without its "k").
QVariantMap dashboardTexts();
} // namespace paxlume
