/*
 * Parses the remote configuration, and the update campaign that lies flat among its fields, from
 * one JSON object. Most fields are looked up under a snake_case key first and then a camelCase
 * one. A campaign without a known kind or a target version collapses to the empty one, so callers
 * never get a half-filled campaign.
 */
#include "core/domain/entities/backend_models.h"

#include <initializer_list>

namespace paxlume {

namespace {

// The value of the first key that is present and not null, read as T.
template <class T>
std::optional<T> readFirstPresent(const Json &object, std::initializer_list<std::string_view> keys)
{
    // Null counts as absent: with the first key null and the second "2.0", the result is "2.0".
    // The first non-null value decides, and later keys are not tried even if it has the wrong
    // type.
    for (const std::string_view key : keys) {
        const auto it = object.find(key);
        if (it != object.end() && !it->is_null())
            return readJsonValue<T>(*it, key);
    }
    return std::nullopt;
}

AppUpdateKind parseUpdateKind(const std::optional<QString> &raw)
{
    if (!raw)
        return AppUpdateKind::none;
    // Case and outer spaces do not matter, so " Full_Release " matches the first alias.
    // Unrecognized text gives none, as a missing kind does.
    const QString kind = raw->trimmed().toLower();
    for (const char *alias : {"full_release", "fullrelease", "release", "apk"}) {
        if (kind == QLatin1String(alias))
            return AppUpdateKind::fullRelease;
    }
    return AppUpdateKind::none;
}

void requireObject(const Json &json)
{
    if (!json.is_object())
        throw JsonTypeError("Expected a JSON object");
}

} // namespace

// One shared instance, built on the first call; fromJson() returns a copy of it.
const AppUpdateCampaign &AppUpdateCampaign::empty()
{
    static const AppUpdateCampaign campaign;
    return campaign;
}

AppUpdateCampaign AppUpdateCampaign::fromJson(const Json &json)
{
    requireObject(json);
    auto targetVersion = readFirstPresent<QString>(json,
        {"android_update_target_version", "androidUpdateTargetVersion", "android_update_version",
            "androidUpdateVersion"});
    const AppUpdateKind kind = parseUpdateKind(
        readFirstPresent<QString>(json, {"android_update_kind", "androidUpdateKind"}));
    // Both a known kind and a non-blank version are required. Otherwise the remaining campaign
    // fields are not even read.
    if (kind == AppUpdateKind::none || !targetVersion || targetVersion->trimmed().isEmpty())
        return empty();

    AppUpdateCampaign campaign;
    campaign.kind = kind;
    // The version is stored untrimmed; trimming above served only the blank check.
    campaign.androidUpdateTargetVersion = std::move(targetVersion);
    campaign.androidUpdateTitle
        = readFirstPresent<QString>(json, {"android_update_title", "androidUpdateTitle"});
    campaign.androidUpdateMessage
        = readFirstPresent<QString>(json, {"android_update_message", "androidUpdateMessage"});
    campaign.androidUpdateDownloadUrl = readFirstPresent<QString>(
        json, {"android_update_download_url", "androidUpdateDownloadUrl"});
    campaign.androidUpdateButtonLabel = readFirstPresent<QString>(
        json, {"android_update_button_label", "androidUpdateButtonLabel"});
    campaign.androidUpdateDownloadFileName = readFirstPresent<QString>(
        json, {"android_update_download_file_name", "androidUpdateDownloadFileName"});
    campaign.androidUpdateIsBreaking
        = readFirstPresent<bool>(json, {"android_update_is_breaking", "androidUpdateIsBreaking"})
              .value_or(false);
    return campaign;
}

RemoteConfigSnapshot RemoteConfigSnapshot::fromJson(const Json &json)
{
    requireObject(json);
    RemoteConfigSnapshot snapshot;
    // The default-constructed snapshot's own value serves as the fallback.
    snapshot.environment = readJsonField<QString>(json, "environment", snapshot.environment);
    snapshot.minSupportedAndroidVersion = readFirstPresent<QString>(
        json, {"min_supported_android_version", "minSupportedAndroidVersion"});
    snapshot.minSupportedDesktopVersion = readFirstPresent<QString>(
        json, {"min_supported_desktop_version", "minSupportedDesktopVersion"});
    snapshot.maintenanceMessage
        = readFirstPresent<QString>(json, {"maintenance_message", "maintenanceMessage"});
    // Enabled unless the backend says otherwise; only the snake_case key is read here.
    snapshot.desktopLinkEnabled = readJsonField<bool>(json, "desktop_link_enabled", true);
    snapshot.desktopUpdateFeedUrl
        = readFirstPresent<QString>(json, {"desktop_update_feed_url", "desktopUpdateFeedUrl"});
    // Gets the same top-level object, as the campaign keys are not nested. What it throws fails
    // the whole snapshot.
    snapshot.updateCampaign = AppUpdateCampaign::fromJson(json);
    return snapshot;
}

} // namespace paxlume
