#pragma once

// The user's settings the engine keeps, each declared once: its type and default are the member
// of SyncSettings, its preference key the SyncSetting beside it, listed in sync_settings::forEach.
// StorageService reads them all in one pass and writes one at a time; the engine holds one
// SyncSettings value and the settings snapshot carries it.

#include <QString>

#include <optional>
#include <tuple>
#include <type_traits>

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
inline constexpr SyncSetting<std::optional<QString>> kIncomingDownloadDirectory {
    "incoming_download_directory", &SyncSettings::incomingDownloadDirectory};
inline constexpr SyncSetting<bool> kAndroidPersistentNotification {
    "android_persistent_notification_enabled", &SyncSettings::androidPersistentNotificationEnabled};
inline constexpr SyncSetting<bool> kDashboardActivationCompleted {
    "dashboard_activation_completed", &SyncSettings::dashboardActivationCompleted};

// Every setting, in the order the preferences list them.
inline constexpr std::tuple kAll {kStartAtLogin, kAutoApproveDownloads, kIncomingDownloadDirectory,
    kAndroidPersistentNotification, kDashboardActivationCompleted};

// Calls `visit` with each setting of kAll, in order.
template <typename Visit>
constexpr void forEach(Visit &&visit)
{
    std::apply([&visit](const auto &...setting) { (visit(setting), ...); }, kAll);
}

// The switch stored under `key`, or none.
inline std::optional<SyncSetting<bool>> flagOf(const QString &key)
{
    std::optional<SyncSetting<bool>> found;
    forEach([&key, &found]<typename T>(const SyncSetting<T> &setting) {
        if constexpr (std::is_same_v<T, bool>) {
            if (key == QLatin1StringView(setting.key))
                found = setting;
        }
    });
    return found;
}

// The value a setting holds for `value`: a switch as it is; a text trimmed, none when blank.
inline bool normalized(bool value)
{
    return value;
}
inline std::optional<QString> normalized(const std::optional<QString> &value)
{
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    return value->trimmed();
}

} // namespace sync_settings

} // namespace paxlume
