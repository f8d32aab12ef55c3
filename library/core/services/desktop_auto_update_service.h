#pragma once

// The desktop's update checks: which feed to read (the remote configuration's
// "desktop_update_feed_url", else the built-in one), configuring the update facility with it,
// and the host's side for a check that the user asked for (DesktopUpdateBridge).

#include "channels/messenger.h"
#include "core/services/updates/appcast_updater.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

class AppRemoteConfigService;

// Which feed addresses are taken. Production takes https only; tests serve their feed over
// plain http on loopback.
enum class FeedUrlPolicy { httpsOnly, loopbackHttpAllowed };

// The built-in feed: the build setting when one is given, else the release appcast on the
// account backend's public file storage, else none (no backend configured).
QString builtInDesktopUpdateFeedUrl();

class DesktopAutoUpdateService {
public:
    static constexpr qint64 kScheduledCheckIntervalSeconds = 3'600;

    DesktopAutoUpdateService(std::shared_ptr<AppRemoteConfigService> remoteConfig,
        std::shared_ptr<DesktopReleaseUpdater> updater,
        QString builtInFeedUrl = builtInDesktopUpdateFeedUrl(),
        FeedUrlPolicy policy = FeedUrlPolicy::httpsOnly);

    // Resolves the feed; gives false without one. Gives the facility a changed feed and then
    // the scheduled interval (once per change) and true.
    QCoro::Task<bool> configure();
    // configure(), then a background check when that gave true.
    QCoro::Task<bool> checkForUpdates();
    // The feed last given to the facility, else one resolved afresh; none when there is none.
    QCoro::Task<std::optional<QString>> resolvedFeedUrl();

    const std::shared_ptr<DesktopReleaseUpdater> &updater() const { return _updater; }

private:
    static QCoro::Task<std::optional<QString>> _resolveFeedUrl(
        std::shared_ptr<AppRemoteConfigService> remoteConfig, QString builtIn,
        FeedUrlPolicy policy);

    std::shared_ptr<AppRemoteConfigService> _remoteConfig;
    std::shared_ptr<DesktopReleaseUpdater> _updater;
    QString _builtInFeedUrl;
    FeedUrlPolicy _policy;
    std::optional<QString> _configuredFeedUrl;
};

// The host's update check over "paxlume/desktop_updates": the host reads the feed and shows its
// own result. Every failure reaches the caller.
class DesktopUpdateBridge {
public:
    explicit DesktopUpdateBridge(Messenger messenger);

    QCoro::Task<void> checkForUpdates(QString feedUrl) const;

private:
    Messenger _messenger;
};

} // namespace paxlume
