/*
 * Narrows the backend's remote configuration snapshot to the rollout values the application uses.
 */
#include "core/services/app_remote_config_service.h"

#include "core/services/app_backend_service.h"

namespace paxlume {

AppRemoteConfigService::AppRemoteConfigService(std::shared_ptr<AppBackendService> backend)
    : _backend(std::move(backend))
{
}

AppRemoteConfigService::~AppRemoteConfigService() = default;

QCoro::Task<AppRolloutConfig> AppRemoteConfigService::load()
{
    // The copied pointer keeps the backend alive while load() is suspended, even if this service
    // is destroyed meanwhile.
    const auto backend = _backend;
    const RemoteConfigSnapshot snapshot
        = backend ? co_await backend->loadRemoteConfig() : RemoteConfigSnapshot::defaults();
    AppRolloutConfig config;
    config.desktopUpdateFeedUrl = snapshot.desktopUpdateFeedUrl;
    co_return config;
}

} // namespace paxlume
