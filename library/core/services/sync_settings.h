#pragma once

// The user's settings the engine keeps, each declared once: its type and default are the member
// of SyncSettings, its preference key the SyncSetting beside it. StorageService reads them all in
// one pass and writes one at a time; the engine holds one SyncSettings value.

#include <QString>

#include <array>
#include <optional>

namespace paxlume {

struct SyncSettings {
    bool startAtLogin = true;
    bool autoApproveDownloadsEnabled = false;
    bool androidPersistentNotificationEnabled = false;
    bool dashboardActivationCompleted = false;
    // Trimmed; none when unset or blank (the default folder is used then).
    std::optional<QString> incomingDownloadDirectory;

    friend bool operator==(const SyncSettings &, const SyncSettings &) = default;
};

// One setting: the member that holds it and the preference key it is stored under.
template <typename T>
struct SyncSetting {
    const char *key;
    T SyncSettings::*member;
};

namespace sync_settings {

inline constexpr SyncSetting<bool> kStartAtLogin {"start_at_login", &SyncSettings::startAtLogin};
inline constexpr SyncSetting<bool> kAutoApproveDownloads {
    "auto_approve_downloads", &SyncSettings::autoApproveDownloadsEnabled};
inline constexpr SyncSetting<bool> kAndroidPersistentNotification {
    "android_persistent_notification_enabled", &SyncSettings::androidPersistentNotificationEnabled};
inline constexpr SyncSetting<bool> kDashboardActivationCompleted {
    "dashboard_activation_completed", &SyncSettings::dashboardActivationCompleted};
inline constexpr SyncSetting<std::optional<QString>> kIncomingDownloadDirectory {
    "incoming_download_directory", &SyncSettings::incomingDownloadDirectory};

// Every switch, in the order the preferences list them.
inline constexpr std::array kFlags {kStartAtLogin, kAutoApproveDownloads,
    kAndroidPersistentNotification, kDashboardActivationCompleted};
// Every text.
inline constexpr std::array kTexts {kIncomingDownloadDirectory};

} // namespace sync_settings

} // namespace paxlume
