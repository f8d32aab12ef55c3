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
    const auto backend = _backend;
    AppRolloutConfig config;
    if (backend) {
        // Awaited in a statement of its own: GCC 12 mishandles a co_await inside ?:.
        const RemoteConfigSnapshot snapshot = co_await backend->loadRemoteConfig();
        config.desktopUpdateFeedUrl = snapshot.desktopUpdateFeedUrl;
    }
    co_return config;
}

} // namespace paxlume
