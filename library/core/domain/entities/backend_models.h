#pragma once

// The remote configuration: one row of the account backend's "app_config" table, or the cached
// copy of it. Rows use snake_case keys; caches written by earlier installations used camelCase,
// so the optional texts fall back to the camelCase key.

#include "core/domain/json/json_codec.h"

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace paxlume {

// Never stored by name; the names serve the debug text form only.
enum class AppUpdateKind { none, fullRelease };

template <>
struct EnumNames<AppUpdateKind> {
    static constexpr const char *kTypeName = "AppUpdateKind";
    static constexpr std::array<std::string_view, 2> kValues {"none", "fullRelease"};
};

// An update of the companion phone application. A desktop reads and caches it, nothing more.
struct AppUpdateCampaign {
    AppUpdateKind kind = AppUpdateKind::none;
    std::optional<QString> androidUpdateTargetVersion;
    std::optional<QString> androidUpdateTitle;
    std::optional<QString> androidUpdateMessage;
    std::optional<QString> androidUpdateDownloadUrl;
    std::optional<QString> androidUpdateButtonLabel;
    std::optional<QString> androidUpdateDownloadFileName;
    bool androidUpdateIsBreaking = false;

    // Kind none, every text null, not breaking.
    static const AppUpdateCampaign &empty();

    // Reads the campaign keys of a configuration map. Without a known kind or a non-blank target
    // version the result is the empty campaign and no other key is looked at. A present value of
    // the wrong JSON kind is a JsonTypeError.
    static AppUpdateCampaign fromJson(const Json &json);
};

struct RemoteConfigSnapshot {
    QString environment = QStringLiteral("production");
    std::optional<QString> minSupportedAndroidVersion;
    std::optional<QString> minSupportedDesktopVersion;
    std::optional<QString> maintenanceMessage;
    bool desktopLinkEnabled = true;
    std::optional<QString> desktopUpdateFeedUrl;
    AppUpdateCampaign updateCampaign;

    // The built-in configuration: production, desktop link enabled, nothing else.
    static RemoteConfigSnapshot defaults() { return RemoteConfigSnapshot {}; }

    // The snake_case key first, then for the optional texts the camelCase key; a missing key and
    // null count alike. A present value of the wrong JSON kind is a JsonTypeError.
    static RemoteConfigSnapshot fromJson(const Json &json);
};

} // namespace paxlume
