/*
 * Chooses one update feed and hands it to the updater, or asks the host to check a given feed.
 * _resolveFeedUrl() prefers the remote address and falls back to the built-in one; configure()
 * passes the result on and remembers it in _configuredFeedUrl, which checkForUpdates() relies on
 * and resolvedFeedUrl() reads first. DesktopUpdateBridge shares none of that state.
 */
#include "core/services/desktop_auto_update_service.h"

#include "contract/host_channels.h"
#include "core/build_settings.h"
#include "core/logging.h"
#include "core/services/app_remote_config_service.h"

#include <QUrl>

namespace paxlume {

namespace {

const QString kReleaseAppcastPath
    = QStringLiteral("/storage/v1/object/public/releases/production/appcast.xml");

bool isAcceptedFeed(const QString &address, FeedUrlPolicy policy)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https")
        return true;
    // QUrl gives the host in lower case and an IPv6 host without its brackets, so the comparison
    // is with "::1". Hosts must match exactly: "localhost.example" is refused.
    const QString host = url.host();
    return policy == FeedUrlPolicy::loopbackHttpAllowed && url.scheme() == u"http"
        && (host == u"127.0.0.1" || host == u"localhost" || host == u"::1");
}

QVariantMap feedArgument(const QString &feedUrl)
{
    return {{desktop_updates_channel::kFeedUrl, feedUrl}};
}

} // namespace

QString builtInDesktopUpdateFeedUrl()
{
    const QString configured = build_settings::desktopUpdateFeedUrl().trimmed();
    if (!configured.isEmpty())
        return configured;
    // The path constant starts with a slash, so trailing slashes are cut first: a backend ending
    // in "//" still yields a single slash at the join. A backend of slashes alone ends up empty
    // and gives no feed.
    QString backend = build_settings::backendUrl().trimmed();
    while (backend.endsWith(u'/'))
        backend.chop(1);
    return backend.isEmpty() ? QString() : backend + kReleaseAppcastPath;
}

DesktopAutoUpdateService::DesktopAutoUpdateService(
    std::shared_ptr<AppRemoteConfigService> remoteConfig,
    std::shared_ptr<DesktopReleaseUpdater> updater, QString builtInFeedUrl, FeedUrlPolicy policy)
    : _remoteConfig(std::move(remoteConfig))
    , _updater(std::move(updater))
    , _builtInFeedUrl(builtInFeedUrl.trimmed())
    , _policy(policy)
{
}

// Static, with its inputs taken by value, so that the waiting coroutine owns what it uses and does
// not depend on the service object.
QCoro::Task<std::optional<QString>> DesktopAutoUpdateService::_resolveFeedUrl(
    std::shared_ptr<AppRemoteConfigService> remoteConfig, QString builtIn, FeedUrlPolicy policy)
{
    std::optional<QString> remote;
    if (remoteConfig) {
        // A configuration that cannot be loaded counts as none.
        try {
            const AppRolloutConfig config = co_await remoteConfig->load();
            remote = config.desktopUpdateFeedUrl;
        } catch (...) {
            qCDebug(lcUpdates) << "Paxlume update feed: remote configuration not loaded";
        }
    }
    const QString trimmed = remote.value_or(QString()).trimmed();
    // A blank remote value is the same as an absent one. A refused address is no error either;
    // both lead to the built-in feed.
    if (!trimmed.isEmpty()) {
        if (isAcceptedFeed(trimmed, policy))
            co_return trimmed;
        qCDebug(lcUpdates) << "Paxlume update feed: the remote feed is not https; built-in used";
    }
    if (builtIn.isEmpty())
        co_return std::nullopt;
    co_return builtIn;
}

QCoro::Task<bool> DesktopAutoUpdateService::configure()
{
    // This copy keeps the updater alive across the waits. The members read and written after them
    // still need the service to outlive the task.
    const std::shared_ptr<DesktopReleaseUpdater> updater = _updater;
    const std::optional<QString> feedUrl
        = co_await _resolveFeedUrl(_remoteConfig, _builtInFeedUrl, _policy);
    if (!feedUrl)
        co_return false;
    // An empty optional differs from any address, so the first successful resolution always
    // configures the updater.
    if (_configuredFeedUrl != feedUrl) {
        co_await updater->setFeedUrl(*feedUrl);
        co_await updater->setScheduledCheckInterval(kScheduledCheckIntervalSeconds);
        // Remembered only after both calls succeed. If either throws, the old value stays and the
        // next configure() repeats both steps.
        _configuredFeedUrl = feedUrl;
    }
    co_return true;
}

QCoro::Task<bool> DesktopAutoUpdateService::checkForUpdates()
{
    const std::shared_ptr<DesktopReleaseUpdater> updater = _updater;
    const bool configured = co_await configure();
    if (!configured)
        co_return false;
    co_await updater->checkForUpdates();
    co_return true;
}

QCoro::Task<std::optional<QString>> DesktopAutoUpdateService::resolvedFeedUrl()
{
    if (_configuredFeedUrl && !_configuredFeedUrl->isEmpty()) {
        const QString configured = *_configuredFeedUrl;
        co_return configured;
    }
    co_return co_await _resolveFeedUrl(_remoteConfig, _builtInFeedUrl, _policy);
}

DesktopUpdateBridge::DesktopUpdateBridge(Messenger messenger)
    : _messenger(std::move(messenger))
{
}

QCoro::Task<void> DesktopUpdateBridge::checkForUpdates(QString feedUrl) const
{
    // The coroutine holds its own messenger and arguments, so the call does not use the bridge
    // after it has suspended.
    const Messenger messenger = _messenger;
    const QVariantMap arguments = feedArgument(feedUrl);
    co_await messenger.invokeMethod(
        channel::kDesktopUpdates, desktop_updates_channel::kCheckForUpdates, arguments);
}

} // namespace paxlume
